#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async_runtime.h"
#include "util/owned.h"

namespace kvl {

/// The most connections that one pool holds to one route, busy or idle, and in all. Requests beyond them wait.
inline constexpr std::size_t MAX_CONNECTIONS_PER_ROUTE = 6;
inline constexpr std::size_t MAX_CONNECTIONS = 32;

/// One of curl's connections, in a cache of its own that closes it.
///
/// curl's own pool can neither close a connection on time nor limit the idle ones of a host, so each connection gets a
/// cache of its own, which the transfers that share the connection share too. The pool hands a connection only to a
/// transfer that curl can put on it, so that curl never opens a second one in the cache.
struct Connection {
  enum class Kind : std::uint8_t {
    /// Its first transfer has not yet learnt whether it carries streams.
    Unknown,
    /// One transfer at a time.
    Serial,
    /// Several transfers at once, as HTTP/2 streams.
    Multiplexed,
  };

  Owned<CURLSH, curl_share_cleanup> cache;
  std::string route;
  /// Counts up in the order the connections were opened.
  std::uint64_t id = 0;
  Kind kind;
  /// The transfers that use it, and how many may.
  std::uint32_t users = 0;
  std::uint32_t max_users = 1;
  /// The transfers that it was given to, in all.
  std::uint64_t uses = 0;
  /// Whether a transfer that is sent again has it alone, until it is idle.
  bool alone = false;
  /// Whether an answer has come on it since curl made it, and so whatever the server had to say first, such as how
  /// many streams it allows. curl makes a connection anew for a transfer that finds it ended while idle.
  bool answered = false;

  // While it is idle:
  std::uint64_t idle_id = 0;
  /// Its socket, if the protocol has nothing to say between answers.
  std::optional<curl_socket_t> silent_socket;
  AsyncRuntime::Timer expiry;
};

/// The connections of one client, and the requests that wait for one. To be held by a `std::shared_ptr`, and used only
/// on the curl loop, but for its destruction, which comes when no transfer holds it any more.
///
/// A request gets, in this order of preference: a connection of its route that has room for another stream; the idle
/// one that was used last; a new one, for which the oldest idle connection of another route is closed if need be.
/// While the first connection to an https route is learning whether it carries streams, the requests behind it wait,
/// so that they can share it. Requests that can get none wait in the order they came, but those that are to go again
/// hold up no other request. Only connections that are alive count towards the limits: an idle one that the server
/// has closed is dropped before any request is served.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Start = std::move_only_function<void(Connection&)>;

  ConnectionPool(std::chrono::milliseconds idle_timeout, std::optional<std::uint32_t> max_idle_per_route)
      : idle_timeout_(idle_timeout), max_idle_per_route_(max_idle_per_route) {}

  /// Calls `start` with a connection of `route` once it is the turn of `owner`, maybe at once. The connection may
  /// carry streams only if `may_multiplex`. `first` puts the request before all that wait.
  void request(const void* owner, std::string route, bool may_multiplex, Start start, bool first = false);

  /// Like `request` with `first`, for a request that failed on the connection `failed_id` and is to be sent again
  /// elsewhere. It takes no connection that was idle when it failed, since that may have ended too. It shares one only
  /// where an answer has come, and waits for room there if need be; else it opens one that it has alone until it is
  /// done, lest it go beyond the streams that a new connection's server allows before the server has said how many.
  /// One that is to be sent `alone` shares none: a server that reset its stream for the load on its connection, as
  /// Node.js does once one holds 10 MB, would do so again.
  void request_again(const void* owner, std::string route, bool may_multiplex, Start start, std::uint64_t failed_id,
                     bool alone);

  /// Forgets the request of `owner`, if it is still waiting.
  void withdraw(const void* owner);

  /// What the first transfer of `connection` learnt once it was connected. Safe in a callback of curl.
  void learn(Connection& connection, bool multiplexed);

  /// A transfer is done with `connection`, and curl has let go of its handle. `socket` is the connection's, if it may
  /// serve another.
  void release(Connection& connection, std::optional<curl_socket_t> socket);

  /// Like `release`, for a transfer that found no room among the streams of `connection`: it takes no more until it
  /// is idle.
  void release_full(Connection& connection);

 private:
  struct Waiter {
    const void* owner;
    std::string route;
    bool may_multiplex;
    Start start;
    /// For a request that is sent again: the last connection opened before it failed, the one it failed on, and
    /// whether it is to have one alone.
    struct Again {
      std::uint64_t last_id;
      std::uint64_t failed_id;
      bool alone;
    };
    std::optional<Again> again = std::nullopt;
  };

  void serve();
  void drop_disturbed_idle();
  Connection* find(const Waiter& waiter, bool& may_open);
  Connection* find_again(const Waiter& waiter, Waiter::Again again, bool& may_open);
  Connection* open_if_room(const Waiter& waiter, std::size_t on_route, Connection* closable, bool& may_open);
  Connection* take_idle(const Waiter& waiter);
  Connection& open(const Waiter& waiter);
  bool close_oldest_idle();
  bool keeps_idle(const Connection& connection) const;
  void set_idle(Connection& connection, curl_socket_t socket);
  void expire(std::uint64_t idle_id);
  Connection* find_idle(std::uint64_t idle_id);
  void close(Connection& connection);

  const std::chrono::milliseconds idle_timeout_;
  const std::optional<std::uint32_t> max_idle_per_route_;
  std::list<Connection> connections_;
  std::list<Waiter> waiting_;
  /// Counts up, so that a later idle time has a larger id.
  std::uint64_t next_idle_id_ = 1;
  std::uint64_t next_id_ = 1;
};

}  // namespace kvl
