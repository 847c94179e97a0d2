#include <atomic>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/lock.h"
#include "runtime/once_cell.h"
#include "support.h"

namespace kvl::test {
namespace {

using namespace std::chrono_literals;

template <class T>
bool is_ready(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

// Pools outlive their threads, so these are kept for good.
BlockingPool& new_pool(BlockingPool::Options options) {
  static auto& pools = *new std::deque<BlockingPool>;
  return pools.emplace_back(options);
}

Task<> on_pool(BlockingPool& pool, std::function<void()> work) {
  co_await pool.enter();
  work();
}

std::atomic<int> threads_alive;
std::atomic<int> starts_to_refuse;

bool start_counted(const char* name, std::size_t stack_size, std::function<void()> body) noexcept {
  if (starts_to_refuse-- > 0) return false;
  ++threads_alive;
  return start_thread(name, stack_size, [body = std::move(body)] {
    body();
    --threads_alive;
  });
}

void await_no_threads() {
  while (threads_alive > 0) std::this_thread::sleep_for(1ms);
}

TEST(BlockingPool, GrowsToItsLimitQueuesBeyondItAndShrinks) {
  constexpr int LIMIT = 40;
  BlockingPool& pool = new_pool({.max_threads = LIMIT, .idle_lifetime = 20ms, .start_thread = start_counted});
  std::latch all_blocked(LIMIT);
  std::latch released(1);
  std::vector<std::future<void>> tasks;
  tasks.reserve(LIMIT);
  for (int i = 0; i < LIMIT; ++i) {
    tasks.push_back(start(on_pool(pool, [&] {
      all_blocked.count_down();
      released.wait();
    })));
  }
  all_blocked.wait();
  tasks.push_back(start(on_pool(pool, [] {})));
  EXPECT_EQ(threads_alive, LIMIT);
  EXPECT_FALSE(is_ready(tasks.back()));

  released.count_down();
  for (auto& task : tasks) task.get();
  await_no_threads();
  run(on_pool(pool, [] {}));
  await_no_threads();
}

TEST(BlockingPool, QueuesWorkWhileNoThreadCanStart) {
  starts_to_refuse = 2;
  BlockingPool& pool = new_pool({.idle_lifetime = 1ms, .start_thread = start_counted});
  run(on_pool(pool, [] {}));
  EXPECT_LT(starts_to_refuse, 0);
  await_no_threads();
}

TEST(Task, HandsAnExceptionToItsAwaiter) {
  EXPECT_THROW(run(blocking([]() -> int { throw std::runtime_error("lost"); })), std::runtime_error);
}

TEST(Task, LongRunsOfTasksThatNeverWaitNeedNoStack) {
  const auto sum = []() -> Task<int> {
    co_await BlockingPool::instance().enter();
    int total = 0;
    for (int i = 0; i < 200'000; ++i) total += co_await []() -> Task<int> { co_return 1; }();
    co_return total;
  };
  EXPECT_EQ(run(sum()), 200'000);
}

TEST(AsyncLock, AWaitingWriterGoesBeforeLaterReaders) {
  AsyncLock lock;
  auto first = run(lock.read());
  auto second = run(lock.read());
  auto writer = start(lock.write());
  auto late_reader = start(lock.read());

  first.reset();
  EXPECT_FALSE(is_ready(writer));
  second.reset();
  auto writing = writer.get();
  EXPECT_FALSE(is_ready(late_reader));
  writing.reset();
  EXPECT_TRUE(late_reader.get());
}

TEST(AsyncLock, AWaiterThatTimedOutDoesNotKeepItsTurn) {
  AsyncLock lock;
  auto held = run(lock.write());
  auto impatient = start(lock.write(1ms));
  auto patient = start(lock.write(1h));
  EXPECT_FALSE(impatient.get());
  held.reset();
  EXPECT_TRUE(patient.get());
}

TEST(AsyncLock, KeepsWritersApartWithFarMoreWaitersThanThreads) {
  AsyncLock lock;
  int count = 0;
  const auto visit = [](AsyncLock& shared, int& counter, bool writes) -> Task<> {
    co_await BlockingPool::instance().enter();
    const auto guard = co_await (writes ? shared.write() : shared.read());
    const int seen = counter;
    co_await BlockingPool::instance().enter();
    EXPECT_EQ(counter, seen);
    if (writes) counter = seen + 1;
  };
  std::vector<std::future<void>> tasks;
  tasks.reserve(3000);
  for (int i = 0; i < 3000; ++i) tasks.push_back(start(visit(lock, count, i % 3 == 0)));
  for (auto& task : tasks) task.get();
  EXPECT_EQ(count, 1000);
}

TEST(OnceCell, FillsOnceAndGivesAFailureOnlyToItsFiller) {
  OnceCell<int> cell;
  std::latch all_waiting(1);
  int fills = 0;
  const auto fill = [&] {
    return blocking([&]() -> Result<int> {
      all_waiting.wait();
      if (++fills == 1) return fail(ErrorKind::Timeout);
      return fills;
    });
  };
  auto first = start(cell.get_or_fill(fill));
  std::vector<std::future<Result<int*>>> others;
  others.reserve(50);
  for (int i = 0; i < 50; ++i) others.push_back(start(cell.get_or_fill(fill)));
  all_waiting.count_down();

  EXPECT_EQ(outcome(first.get()), "timeout");
  for (auto& other : others) EXPECT_EQ(*other.get().value(), 2);
}

}  // namespace
}  // namespace kvl::test
