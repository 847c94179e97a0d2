#include "client/environment.h"

#include <cstdlib>
#include <initializer_list>

namespace kvl {
namespace {

std::string first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (const char* value = std::getenv(name); value && *value) return value;
  }
  return {};
}

}  // namespace

ClientEnvironment ClientEnvironment::read() {
  return {.http_proxy = first_set({"HTTP_PROXY", "http_proxy"}),
          .https_proxy = first_set({"HTTPS_PROXY", "https_proxy"}),
          .all_proxy = first_set({"ALL_PROXY", "all_proxy"}),
          .no_proxy = first_set({"NO_PROXY", "no_proxy"}),
          .ssl_cert_file = first_set({"SSL_CERT_FILE"}),
          .ssl_cert_dir = first_set({"SSL_CERT_DIR"})};
}

}  // namespace kvl
