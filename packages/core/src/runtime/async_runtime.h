#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kvl {

/// The process's one event loop, run by one worker thread per processor. Safe to use from any thread.
///
/// It is never destroyed and its threads are never joined, so leaving the process waits for none of them.
class AsyncRuntime {
 public:
  using Job = std::move_only_function<void()>;

  /// Dropping the handle stops the timer, unless its job is on its way already.
  using Timer = std::shared_ptr<void>;

  /// The runtime, with its workers running. If the system has no thread to give, work queues until a later call
  /// can start one.
  static AsyncRuntime& instance();

  /// Runs `job` on a worker. It must neither block nor throw.
  void post(Job job);

  /// Posts `job` once `delay` has passed.
  [[nodiscard]] Timer after(std::chrono::milliseconds delay, Job job);

  /// For code that waits on sockets.
  boost::asio::io_context& context() { return *context_; }

 private:
  AsyncRuntime();
  void start_workers();

  std::unique_ptr<boost::asio::io_context> context_;
  std::atomic<bool> has_workers_ = false;
};

}  // namespace kvl
