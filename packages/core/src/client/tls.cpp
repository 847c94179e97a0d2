#include "client/tls.h"

#include <openssl/ssl.h>

namespace kvl {
namespace {

// Each in the order of preference.
constexpr const char* TLS_1_3_SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* TLS_1_2_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* GROUPS = "X25519:P-256:P-384";

// No SHA-1 and no RSA key under 2048 bits, whatever default OpenSSL was built with.
constexpr int SECURITY_LEVEL = 2;

}  // namespace

bool configure_tls(SSL_CTX* context, X509_STORE* roots) {
  SSL_CTX_set_security_level(context, SECURITY_LEVEL);
  // curl would write the session's secrets to the file that SSLKEYLOGFILE names.
  SSL_CTX_set_keylog_callback(context, nullptr);
  // The roots go in as the store to verify by, since curl changes the context's main store and they are shared. Each of
  // them ends a chain, whether or not it is self-signed.
  return SSL_CTX_set1_verify_cert_store(context, roots) == 1 &&
         X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN) == 1 &&
         SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(context, TLS_1_3_SUITES) == 1 &&
         SSL_CTX_set_cipher_list(context, TLS_1_2_SUITES) == 1 && SSL_CTX_set1_groups_list(context, GROUPS) == 1;
}

}  // namespace kvl
