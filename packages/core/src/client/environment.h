#pragma once

#include <string>

namespace kvl {

/// The environment variables that bear on a request; one that is not set is empty. They are copied when a client is
/// made, which is on the host's thread. A request may start on any other, where reading them while the host sets a
/// variable can crash.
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
