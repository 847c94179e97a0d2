#include "runtime/concurrently.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "runtime/one_shot.h"

namespace kvl {
namespace {

// One lane takes the next step that no other has taken, until none is left.
Detached run_lane(std::atomic<std::size_t>& next, std::size_t count, const std::function<Task<>(std::size_t)>& step,
                  OneShot<std::exception_ptr> ended) {
  std::exception_ptr escaped;
  try {
    for (std::size_t taken = next++; taken < count; taken = next++) co_await step(taken);
  } catch (...) {
    escaped = std::current_exception();
  }
  ended.send(escaped);
}

}  // namespace

Task<> for_each_concurrently(std::size_t count, std::size_t limit, std::function<Task<>(std::size_t)> step) {
  std::atomic<std::size_t> next = 0;
  const std::vector<OneShot<std::exception_ptr>> lanes(std::min(count, std::max<std::size_t>(limit, 1)));
  for (const auto& ended : lanes) run_lane(next, count, step, ended);

  std::exception_ptr escaped;
  for (const auto& ended : lanes) {
    if (const std::exception_ptr exception = co_await ended) escaped = exception;
  }
  if (escaped) std::rethrow_exception(escaped);
}

}  // namespace kvl
