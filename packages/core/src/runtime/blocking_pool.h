#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <new>
#include <type_traits>
#include <vector>

#include "runtime/async_runtime.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "runtime/thread.h"

namespace kvl {

/// Threads on which a task may block. They start on demand and end when idle; beyond the limit, or when the system
/// has no thread to give, tasks queue. Safe to use from any thread. A pool must outlive its threads.
class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds idle_lifetime = std::chrono::seconds(10);
    decltype(&kvl::start_thread) start_thread = kvl::start_thread;
  };

  explicit BlockingPool(Options options);

  /// The process's pool. Like the `AsyncRuntime`, it is never destroyed.
  static BlockingPool& instance();

  /// Awaiting the result moves the task onto one of the pool's threads, unless it is on one already: a task that
  /// goes on from a trip here makes its next trip at once.
  auto enter() { return Entry{*this, true}; }

  /// Like `enter`, but always onto another thread: for work that is to run beside the task that starts it.
  auto enter_another() { return Entry{*this, false}; }

 private:
  struct Entry {
    BlockingPool& pool;
    bool may_stay;
    bool await_ready() const noexcept { return may_stay && pool.runs_this_thread(); }
    void await_suspend(std::coroutine_handle<> task) { pool.submit(task); }
    void await_resume() const noexcept {}
  };

  struct Sleeper {
    std::condition_variable alarm;
    bool summoned = false;
  };

  bool runs_this_thread() const;
  void submit(std::coroutine_handle<> task) EXCLUDES(mutex_);
  void summon_thread() REQUIRES(mutex_);
  bool linger() REQUIRES(mutex_);
  bool sleep(MutexLock& lock) REQUIRES(mutex_);
  void run_thread() EXCLUDES(mutex_);

  const Options options_;
  Mutex mutex_;
  std::deque<std::coroutine_handle<>> queue_ GUARDED_BY(mutex_);
  std::atomic<std::size_t> submissions_ = 0;
  /// Each sleeper's `summoned` too is guarded by `mutex_`.
  std::vector<Sleeper*> sleepers_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  bool thread_on_its_way_ GUARDED_BY(mutex_) = false;
  AsyncRuntime::Timer retry_ GUARDED_BY(mutex_);
};

/// Calls `work` on another of the pool's threads, to help the caller with work that the caller does itself too: when
/// the pool cannot take it, for want of memory, it is left out. `work` lets no exception escape.
template <class Work>
Detached help_beside(Work work) {
  try {
    co_await BlockingPool::instance().enter_another();
  } catch (const std::bad_alloc&) {
    co_return;
  }
  work();
}

/// Calls `work` on the blocking pool. The awaiting task goes on from that thread: hopping back to a worker, often
/// only to hand the result on, would cost a wake-up.
template <class Work>
Task<std::invoke_result_t<Work>> blocking(Work work) {
  co_await BlockingPool::instance().enter();
  co_return work();
}

}  // namespace kvl
