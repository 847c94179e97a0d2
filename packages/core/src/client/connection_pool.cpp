#include "client/connection_pool.h"

#include <poll.h>

#include <algorithm>
#include <new>
#include <utility>

namespace kvl {
namespace {

Connection empty_connection() {
  Connection connection;
  connection.cache.reset(curl_share_init());
  if (curl_share_setopt(connection.cache.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    throw std::bad_alloc();
  }
  return connection;
}

// curl would take whatever came meanwhile, such as a server's parting 408, for the answer to the next request.
bool was_disturbed(const Connection& connection) {
  if (!connection.silent_socket) return false;
  pollfd socket{.fd = *connection.silent_socket, .events = POLLIN};
  return ::poll(&socket, 1, 0) != 0;
}

}  // namespace

Connection ConnectionPool::take(const std::string& route) {
  const MutexLock lock(mutex_);
  while (true) {
    const auto found = std::ranges::find(idle_, route, &Idle::route);
    if (found == idle_.end()) return empty_connection();
    Connection connection = std::move(found->connection);
    idle_.erase(found);
    if (!was_disturbed(connection)) return connection;
  }
}

void ConnectionPool::put(const std::string& route, Connection connection) {
  const MutexLock lock(mutex_);
  if (idle_timeout_.count() == 0) return;
  if (max_idle_per_route_ &&
      std::cmp_greater_equal(std::ranges::count(idle_, route, &Idle::route), *max_idle_per_route_)) {
    return;
  }
  const std::uint64_t id = next_id_++;
  auto expiry = AsyncRuntime::instance().after(idle_timeout_, [weak = weak_from_this(), id] {
    if (const auto pool = weak.lock()) pool->expire(id);
  });
  idle_.push_front({id, route, std::move(connection), std::move(expiry)});
}

void ConnectionPool::expire(std::uint64_t id) {
  const MutexLock lock(mutex_);
  std::erase_if(idle_, [id](const Idle& idle) { return idle.id == id; });
}

}  // namespace kvl
