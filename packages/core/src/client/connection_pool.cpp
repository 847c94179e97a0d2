#include "client/connection_pool.h"

#include <poll.h>

#include <algorithm>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "client/curl_loop.h"

namespace kvl {
namespace {

bool is_idle(const Connection& connection) { return connection.users == 0; }

}  // namespace

void ConnectionPool::request(const void* owner, std::string route, bool may_multiplex, Start start, bool first) {
  Waiter waiter{owner, std::move(route), may_multiplex, std::move(start)};
  waiting_.insert(first ? waiting_.begin() : waiting_.end(), std::move(waiter));
  serve();
}

void ConnectionPool::request_again(const void* owner, std::string route, bool may_multiplex, Start start,
                                   std::uint64_t failed_id, bool alone) {
  Waiter waiter{owner, std::move(route), may_multiplex, std::move(start)};
  waiter.again = Waiter::Again{.last_id = next_id_ - 1, .failed_id = failed_id, .alone = alone};
  waiting_.push_front(std::move(waiter));
  serve();
}

void ConnectionPool::withdraw(const void* owner) {
  std::erase_if(waiting_, [owner](const Waiter& waiter) { return waiter.owner == owner; });
}

void ConnectionPool::learn(Connection& connection, bool multiplexed) {
  if (connection.kind != Connection::Kind::Unknown) return;
  connection.kind = multiplexed ? Connection::Kind::Multiplexed : Connection::Kind::Serial;
  connection.max_users = multiplexed && !connection.alone ? curl_loop::MAX_STREAMS : 1;
  // Those waiting for it may now share it, or else open their own.
  curl_loop::post([pool = shared_from_this()] { pool->serve(); });
}

// A connection that is free goes first to a request that waits for it, whatever the limit on idle ones.
void ConnectionPool::release(Connection& connection, std::optional<curl_socket_t> socket) {
  std::optional<std::uint64_t> idle_id;
  if (--connection.users == 0 && socket) {
    set_idle(connection, *socket);
    idle_id = connection.idle_id;
  } else if (connection.users == 0) {
    close(connection);
  }
  serve();
  if (Connection* const kept = idle_id ? find_idle(*idle_id) : nullptr; kept && !keeps_idle(*kept)) close(*kept);
}

void ConnectionPool::release_full(Connection& connection) {
  connection.max_users = connection.users - 1;
  release(connection, std::nullopt);
}

// The requests are granted in order, and started only once all are, since a start that fails comes back here. Once a
// request finds nothing, so do the others of its route; but one that is to go again may wait for room on a connection
// that has answered, where others may open their own.
void ConnectionPool::serve() {
  drop_disturbed_idle();
  std::vector<std::pair<Start, Connection*>> granted;
  std::vector<std::string_view> blocked;
  bool may_open = true;
  for (auto waiter = waiting_.begin(); waiter != waiting_.end();) {
    const bool is_blocked = std::ranges::find(blocked, waiter->route) != blocked.end();
    Connection* const connection = is_blocked ? nullptr : find(*waiter, may_open);
    if (!connection) {
      if (!is_blocked && !waiter->again) blocked.emplace_back(waiter->route);
      ++waiter;
      continue;
    }
    ++connection->users;
    ++connection->uses;
    connection->expiry = nullptr;
    connection->silent_socket.reset();
    granted.emplace_back(std::move(waiter->start), connection);
    waiter = waiting_.erase(waiter);
  }
  for (auto& [start, connection] : granted) start(*connection);
}

// curl would take whatever came meanwhile on an idle connection, such as a server's parting 408 or the end of the
// connection, for the answer to the next request. One look serves all of them.
void ConnectionPool::drop_disturbed_idle() {
  std::vector<pollfd> sockets;
  for (const Connection& connection : connections_) {
    if (is_idle(connection) && connection.silent_socket) {
      sockets.push_back({.fd = *connection.silent_socket, .events = POLLIN, .revents = 0});
    }
  }
  if (sockets.empty() || ::poll(sockets.data(), sockets.size(), 0) <= 0) return;
  std::erase_if(connections_, [&](const Connection& connection) {
    return is_idle(connection) && connection.silent_socket && std::ranges::any_of(sockets, [&](const pollfd& socket) {
             return socket.fd == *connection.silent_socket && socket.revents != 0;
           });
  });
}

Connection* ConnectionPool::find(const Waiter& waiter, bool& may_open) {
  if (waiter.again) return find_again(waiter, *waiter.again, may_open);
  bool learning = false;
  bool serial = false;
  std::size_t on_route = 0;
  for (Connection& connection : connections_) {
    if (connection.route != waiter.route) continue;
    if (!is_idle(connection) && connection.users < connection.max_users) return &connection;
    learning |= connection.kind == Connection::Kind::Unknown && !connection.alone;
    serial |= connection.kind == Connection::Kind::Serial;
    ++on_route;
  }
  if (Connection* const idle = take_idle(waiter)) return idle;
  if (learning && waiter.may_multiplex && !serial) return nullptr;
  return open_if_room(waiter, on_route, nullptr, may_open);
}

Connection* ConnectionPool::find_again(const Waiter& waiter, Waiter::Again again, bool& may_open) {
  std::size_t on_route = 0;
  Connection* passed_over = nullptr;
  bool answered_elsewhere = false;
  for (Connection& connection : connections_) {
    if (connection.route != waiter.route) continue;
    ++on_route;
    if (is_idle(connection) && connection.id <= again.last_id) passed_over = &connection;
    if (again.alone || is_idle(connection) || connection.id == again.failed_id || !connection.answered) continue;
    if (connection.kind != Connection::Kind::Multiplexed) continue;
    if (connection.users < connection.max_users) return &connection;
    answered_elsewhere = true;
  }
  if (Connection* const idle = take_idle(waiter)) {
    if (again.alone) {
      idle->alone = true;
      idle->max_users = 1;
    }
    return idle;
  }
  if (answered_elsewhere) return nullptr;
  return open_if_room(waiter, on_route, passed_over, may_open);
}

// `may_open` turns false once a request has found no room in all, so that none behind it takes that room first. An
// idle connection of the route that the request may not take, `closable`, makes way for a new one.
Connection* ConnectionPool::open_if_room(const Waiter& waiter, std::size_t on_route, Connection* closable,
                                         bool& may_open) {
  if (!may_open) return nullptr;
  if (on_route >= MAX_CONNECTIONS_PER_ROUTE) {
    if (!closable) return nullptr;
    close(*closable);
  }
  if (connections_.size() >= MAX_CONNECTIONS && !close_oldest_idle()) {
    may_open = false;
    return nullptr;
  }
  return &open(waiter);
}

Connection* ConnectionPool::take_idle(const Waiter& waiter) {
  const std::uint64_t after_id = waiter.again ? waiter.again->last_id : 0;
  Connection* latest = nullptr;
  for (Connection& connection : connections_) {
    if (connection.route == waiter.route && connection.id > after_id && is_idle(connection) &&
        (!latest || connection.idle_id > latest->idle_id)) {
      latest = &connection;
    }
  }
  return latest;
}

Connection& ConnectionPool::open(const Waiter& waiter) {
  Connection& connection = connections_.emplace_back();
  connection.cache.reset(curl_share_init());
  connection.route = waiter.route;
  connection.id = next_id_++;
  connection.alone = waiter.again.has_value();
  connection.kind = waiter.may_multiplex ? Connection::Kind::Unknown : Connection::Kind::Serial;
  if (curl_share_setopt(connection.cache.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    connections_.pop_back();
    throw std::bad_alloc();
  }
  return connection;
}

bool ConnectionPool::close_oldest_idle() {
  Connection* oldest = nullptr;
  for (Connection& connection : connections_) {
    if (is_idle(connection) && (!oldest || connection.idle_id < oldest->idle_id)) oldest = &connection;
  }
  if (oldest) close(*oldest);
  return oldest != nullptr;
}

bool ConnectionPool::keeps_idle(const Connection& connection) const {
  const auto idle_on_route = std::ranges::count_if(connections_, [&](const Connection& other) {
    return other.route == connection.route && is_idle(other) && &other != &connection;
  });
  return idle_timeout_.count() > 0 && (!max_idle_per_route_ || std::cmp_less(idle_on_route, *max_idle_per_route_));
}

void ConnectionPool::set_idle(Connection& connection, curl_socket_t socket) {
  const std::uint64_t id = next_idle_id_++;
  connection.idle_id = id;
  connection.alone = false;
  // The room that a server gave its streams may have been short for a while only.
  if (connection.kind == Connection::Kind::Multiplexed) connection.max_users = curl_loop::MAX_STREAMS;
  if (connection.kind == Connection::Kind::Serial) connection.silent_socket = socket;
  connection.expiry = AsyncRuntime::instance().after(idle_timeout_, [weak = weak_from_this(), id] {
    curl_loop::post([weak, id] {
      if (const auto pool = weak.lock()) pool->expire(id);
    });
  });
}

void ConnectionPool::expire(std::uint64_t idle_id) {
  if (Connection* const connection = find_idle(idle_id)) close(*connection);
  serve();
}

Connection* ConnectionPool::find_idle(std::uint64_t idle_id) {
  const auto found = std::ranges::find_if(connections_, [idle_id](const Connection& connection) {
    return is_idle(connection) && connection.idle_id == idle_id;
  });
  return found == connections_.end() ? nullptr : &*found;
}

void ConnectionPool::close(Connection& connection) {
  connections_.remove_if([&](const Connection& each) { return &each == &connection; });
}

}  // namespace kvl
