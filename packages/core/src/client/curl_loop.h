#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>

#include "core_error.h"
#include "runtime/async_runtime.h"

// The process's one loop that drives curl's transfers, on the runtime's workers. A transfer that waits occupies none.
// Everything on the loop, curl's callbacks included, runs one thing at a time.

namespace kvl::curl_loop {

/// The most transfers that curl puts on one connection as streams.
inline constexpr std::uint32_t MAX_STREAMS = 100;

/// Runs `job` on the loop, after the jobs posted before it and with curl initialised. It must neither block nor throw.
/// Safe to call from any thread.
void post(AsyncRuntime::Job job);

/// Starts the transfer. When it ends by itself, `on_done` is called and must `remove` it. Only on the loop, which
/// builds with assertions check.
Result<> add(CURL* easy, std::move_only_function<void(CURLcode)> on_done);

/// Stops the transfer, if it was added. Only on the loop, and not in a callback of curl: builds with assertions check
/// both.
void remove(CURL* easy);

}  // namespace kvl::curl_loop
