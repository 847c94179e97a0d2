#include "runtime/async_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/thread.h"

namespace kvl {

namespace asio = boost::asio;

constexpr std::size_t WORKER_STACK_SIZE = 1024 * 1024;

AsyncRuntime::AsyncRuntime() : context_(std::make_unique<asio::io_context>()) {}

AsyncRuntime& AsyncRuntime::instance() {
  static AsyncRuntime& runtime = *new AsyncRuntime;
  if (!runtime.has_workers_.exchange(true)) runtime.start_workers();
  return runtime;
}

void AsyncRuntime::start_workers() {
  const auto work = [this] {
    const auto keep_running = asio::make_work_guard(*context_);
    context_->run();
  };
  const unsigned wanted = processor_count();
  unsigned started = 0;
  while (started < wanted && start_thread("kvl-worker", WORKER_STACK_SIZE, work)) ++started;
  has_workers_ = started > 0;
}

void AsyncRuntime::post(Job job) { asio::post(*context_, std::move(job)); }

AsyncRuntime::Timer AsyncRuntime::after(std::chrono::milliseconds delay, Job job) {
  auto timer = std::make_shared<asio::steady_timer>(*context_, delay);
  timer->async_wait([job = std::move(job)](boost::system::error_code stopped) mutable {
    if (!stopped) job();
  });
  return timer;
}

}  // namespace kvl
