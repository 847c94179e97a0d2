#pragma once

#include <cstddef>
#include <functional>

namespace kvl {

/// How many processors this process may run on; at least 1.
unsigned processor_count();

/// Runs `body` on a new thread that nobody joins. False when the system has no thread to give.
[[nodiscard]] bool start_thread(const char* name, std::size_t stack_size, std::function<void()> body) noexcept;

}  // namespace kvl
