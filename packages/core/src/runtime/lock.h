#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "runtime/mutex.h"
#include "runtime/one_shot.h"
#include "runtime/task.h"

namespace kvl {

/// A read-write lock for tasks; taken only for writing, it is their mutex. A waiting task holds no thread. Turns go
/// in order of arrival, so a stream of readers cannot starve a writer.
class AsyncLock {
  struct Release {
    void operator()(AsyncLock* lock) const { lock->release(); }
  };

 public:
  /// Holds the lock until it is dropped, on whichever thread.
  using Guard = std::unique_ptr<AsyncLock, Release>;

  Task<Guard> read() { return acquire(Access::Shared, std::nullopt); }

  /// With a `timeout`, the guard is empty if that passes first.
  Task<Guard> write(std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return acquire(Access::Exclusive, timeout);
  }

 private:
  enum class Access : std::uint8_t { Shared, Exclusive };

  struct Waiter {
    Access access;
    OneShot<bool> granted;
  };

  Task<Guard> acquire(Access access, std::optional<std::chrono::milliseconds> timeout);
  std::optional<OneShot<bool>> take_or_queue(Access access) EXCLUDES(mutex_);
  bool admits(Access access) const REQUIRES(mutex_);
  void admit(Access access) REQUIRES(mutex_);
  void release() EXCLUDES(mutex_);

  Mutex mutex_;
  std::size_t holders_ GUARDED_BY(mutex_) = 0;
  Access held_as_ GUARDED_BY(mutex_) = Access::Shared;
  std::deque<Waiter> waiters_ GUARDED_BY(mutex_);
};

}  // namespace kvl
