#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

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
  std::optional<OneShot<bool>> take_or_queue(Access access);
  bool admits(Access access) const;
  void admit(Access access);
  void release();

  std::mutex mutex_;
  std::size_t holders_ = 0;
  Access held_as_ = Access::Shared;
  std::deque<Waiter> waiters_;
};

}  // namespace kvl
