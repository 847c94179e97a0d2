#pragma once

#include <cstddef>
#include <functional>

namespace kvl {

/// Runs `body` on a new thread that nobody joins. False when the system has no thread to give.
[[nodiscard]] bool start_thread(const char* name, std::size_t stack_size, std::function<void()> body) noexcept;

}  // namespace kvl
