#include "client/trust_store.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/once_cell.h"
#include "util/fs.h"
#include "util/openssl.h"
#include "util/owned.h"
#include "util/text.h"

namespace kvl {
namespace {

using Store = Owned<X509_STORE, X509_STORE_free>;

constexpr std::array SYSTEM_FILES = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, Red Hat
    "/etc/pki/tls/certs/ca-bundle.crt",                   // older Red Hat
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine
};

constexpr std::array SYSTEM_FOLDERS = {
    "/apex/com.android.conscrypt/cacerts",  // Android 14 and later
    "/system/etc/security/cacerts",         // older Android
    "/etc/ssl/certs",
};

// Each of these tells whether it found a certificate.

bool add_file(X509_STORE* store, const std::string& path) { return X509_STORE_load_file(store, path.c_str()) == 1; }

// OpenSSL's own look-up in a folder would read files during handshakes, and does not know Android's file names.
bool add_folder(X509_STORE* store, const std::string& folder) {
  bool found = false;
  for (const std::string& name : list_folder(folder).value_or(std::vector<std::string>())) {
    found |= add_file(store, join_path(folder, name));
  }
  return found;
}

bool add_named_roots(X509_STORE* store, const ClientEnvironment& environment) {
  bool found = add_file(store, environment.ssl_cert_file);
  for (const std::string_view folder : split(environment.ssl_cert_dir, ':')) {
    found |= add_folder(store, std::string(folder));
  }
  return found;
}

// The first place that has any is enough: the others are copies of it, or out of date.
bool add_system_roots(X509_STORE* store) {
  return std::ranges::any_of(SYSTEM_FILES, [&](const char* file) { return add_file(store, file); }) ||
         std::ranges::any_of(SYSTEM_FOLDERS, [&](const char* folder) { return add_folder(store, folder); });
}

Result<Store> load(const ClientEnvironment& environment) {
  init_openssl();
  Store store(X509_STORE_new());
  const bool named = !environment.ssl_cert_file.empty() || !environment.ssl_cert_dir.empty();
  const bool found = store && (named ? add_named_roots(store.get(), environment) : add_system_roots(store.get()));
  ERR_clear_error();
  if (!found) {
    return fail(ErrorKind::HttpClient,
                concat("no root certificates found ", named ? "in SSL_CERT_FILE or SSL_CERT_DIR" : "on this system"));
  }
  return store;
}

}  // namespace

Task<Result<X509_STORE*>> trust_store(const ClientEnvironment& environment) {
  static auto& cell = *new OnceCell<Store>;
  const auto fill = [&] { return blocking([&] { return load(environment); }); };
  co_return CO_TRY(co_await cell.get_or_fill(fill))->get();
}

}  // namespace kvl
