#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/async_runtime.h"
#include "util/owned.h"

namespace kvl {

/// A place for one of curl's connections, which is closed with it. curl fills it when a transfer first uses it.
///
/// curl's own pool can neither close a connection on time nor limit the idle ones of a host, so it gets a cache of
/// its own for each connection. That also gives every HTTP/2 transfer a connection to itself: were it shared, curl
/// would buffer up to 32 MiB for a transfer that is paused.
struct Connection {
  Owned<CURLSH, curl_share_cleanup> cache;
  /// Its socket, if the protocol has nothing to say between answers.
  std::optional<curl_socket_t> silent_socket;
};

/// The idle connections of one client. Safe to use from any thread; to be held by a `std::shared_ptr`.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  ConnectionPool(std::chrono::milliseconds idle_timeout, std::optional<std::uint32_t> max_idle_per_route)
      : idle_timeout_(idle_timeout), max_idle_per_route_(max_idle_per_route) {}

  /// The connection of `route` that was used last, or else an empty one. curl must have been initialised.
  Connection take(const std::string& route);

  /// Keeps `connection` until it has been idle for too long, if there is room.
  void put(const std::string& route, Connection connection);

 private:
  struct Idle {
    std::uint64_t id;
    std::string route;
    Connection connection;
    AsyncRuntime::Timer expiry;
  };

  void expire(std::uint64_t id);

  const std::chrono::milliseconds idle_timeout_;
  const std::optional<std::uint32_t> max_idle_per_route_;
  std::mutex mutex_;
  /// The latest first.
  std::list<Idle> idle_;
  std::uint64_t next_id_ = 0;
};

}  // namespace kvl
