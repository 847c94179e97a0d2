#pragma once

#include <cstddef>
#include <functional>

#include "runtime/task.h"

namespace kvl {

/// Runs `step(0)` to `step(count - 1)`, at most `limit` at a time and on any threads, starting them in order. Ends when
/// all have ended, and only then rethrows an exception that escaped one.
Task<> for_each_concurrently(std::size_t count, std::size_t limit, std::function<Task<>(std::size_t)> step);

}  // namespace kvl
