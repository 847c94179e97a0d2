#include "runtime/blocking_pool.h"

#include <new>
#include <utility>

namespace kvl {

// Small, so that a full pool leaves room in a 32-bit address space.
constexpr std::size_t STACK_SIZE = 256 * 1024;
constexpr std::chrono::microseconds LINGER_TIME(150);
constexpr std::chrono::milliseconds START_RETRY_DELAY(50);

namespace {

thread_local const BlockingPool* pool_of_this_thread = nullptr;

// Tells the processor that this thread spins: it draws less power meanwhile, and gives its core's other hardware thread
// the turn.
void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  __builtin_arm_yield();
#endif
}

}  // namespace

BlockingPool::BlockingPool(Options options) : options_(options) { sleepers_.reserve(options.max_threads); }

BlockingPool& BlockingPool::instance() {
  static BlockingPool& pool = *new BlockingPool(Options{});
  return pool;
}

bool BlockingPool::runs_this_thread() const { return pool_of_this_thread == this; }

// A task that cannot be queued, or whose thread cannot be summoned, goes on where it is, with the failure.
void BlockingPool::submit(std::coroutine_handle<> task) {
  const MutexLock lock(mutex_);
  queue_.push_back(task);
  ++submissions_;
  try {
    summon_thread();
  } catch (const std::bad_alloc&) {
    // Only a retry could fail, and there is then no thread that could have taken the task.
    queue_.pop_back();
    throw;
  }
}

// At most one thread is on its way at a time, and it summons the next if it leaves work behind. So a burst of tasks
// costs its submitter one wake-up, and the pool grows only as fast as its threads fall behind.
void BlockingPool::summon_thread() {
  if (queue_.empty() || thread_on_its_way_) return;

  if (!sleepers_.empty()) {
    // The latest sleeper has the warmest cache, and passing over the others lets them end.
    Sleeper& sleeper = *sleepers_.back();
    sleepers_.pop_back();
    thread_on_its_way_ = sleeper.summoned = true;
    sleeper.alarm.notify_one();
  } else if (threads_ < options_.max_threads &&
             options_.start_thread("kvl-blocking", STACK_SIZE, [this] { run_thread(); })) {
    thread_on_its_way_ = true;
    ++threads_;
  } else if (threads_ == 0) {
    retry_ = AsyncRuntime::instance().after(START_RETRY_DELAY, [this] {
      const MutexLock lock(mutex_);
      summon_thread();
    });
  }
}

// Waking a thread costs more than most tasks do, and tasks come in runs. So one thread at a time stays awake for a
// moment, and counts as being on its way. False when no task came.
bool BlockingPool::linger() {
  static const bool has_processor_to_spare = processor_count() > 1;
  if (!has_processor_to_spare || std::exchange(thread_on_its_way_, true)) return false;
  const std::size_t seen = submissions_;
  mutex_.unlock();
  const auto deadline = std::chrono::steady_clock::now() + LINGER_TIME;
  while (submissions_ == seen && std::chrono::steady_clock::now() < deadline) {
    // Yielding to the system here would cost the next task a whole time slice on a busy machine.
    pause_processor();
  }
  mutex_.lock();
  thread_on_its_way_ = false;
  return !queue_.empty();
}

// False when the idle lifetime passed without a summons.
bool BlockingPool::sleep(MutexLock& lock) {
  Sleeper sleeper;
  sleepers_.push_back(&sleeper);
  if (sleeper.alarm.wait_for(lock.native(), options_.idle_lifetime, [&] { return sleeper.summoned; })) return true;
  std::erase(sleepers_, &sleeper);
  return false;
}

void BlockingPool::run_thread() {
  pool_of_this_thread = this;
  MutexLock lock(mutex_);
  do {
    thread_on_its_way_ = false;
    while (!queue_.empty() || linger()) {
      const std::coroutine_handle<> task = queue_.front();
      queue_.pop_front();
      summon_thread();
      lock.unlock();
      task.resume();
      lock.lock();
    }
  } while (sleep(lock));
  --threads_;
}

}  // namespace kvl
