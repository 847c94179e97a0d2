#include "runtime/lock.h"

namespace kvl {

Task<AsyncLock::Guard> AsyncLock::acquire(Access access, std::optional<std::chrono::milliseconds> timeout) {
  if (const std::optional<OneShot<bool>> granted = take_or_queue(access)) {
    AsyncRuntime::Timer timer;
    if (timeout) timer = AsyncRuntime::instance().after(*timeout, [granted] { granted->send(false); });
    if (!co_await *granted) co_return nullptr;
  }
  co_return Guard(this);
}

std::optional<OneShot<bool>> AsyncLock::take_or_queue(Access access) {
  const MutexLock lock(mutex_);
  if (!waiters_.empty() || !admits(access)) return waiters_.emplace_back(Waiter{.access = access}).granted;
  admit(access);
  return std::nullopt;
}

bool AsyncLock::admits(Access access) const {
  return holders_ == 0 || (access == Access::Shared && held_as_ == Access::Shared);
}

void AsyncLock::admit(Access access) {
  ++holders_;
  held_as_ = access;
}

void AsyncLock::release() {
  const MutexLock lock(mutex_);
  --holders_;
  for (; !waiters_.empty() && admits(waiters_.front().access); waiters_.pop_front()) {
    // A waiter whose time-out has passed refuses its turn.
    if (waiters_.front().granted.send(true)) admit(waiters_.front().access);
  }
}

}  // namespace kvl
