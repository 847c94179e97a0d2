#pragma once

#include <string>

namespace kvl {

/// The environment variables that bear on a request; one that is not set is empty. They are copied when the request
/// starts, on its caller's thread, because reading them on another would race with the host's changes to them.
struct ClientEnvironment {
  std::string http_proxy;
  std::string https_proxy;
  std::string all_proxy;
  std::string no_proxy;
  std::string ssl_cert_file;
  std::string ssl_cert_dir;

  static ClientEnvironment read();
};

}  // namespace kvl
