#pragma once

#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/async_runtime.h"

namespace kvl {

/// Carries one value from any thread to one task, which gets it with `co_await`. Copies share the value. Several
/// senders may race (a result, a time-out, a cancellation): the first one wins.
template <class T>
class OneShot {
 public:
  /// False if another value came first. A waiting task goes on on a worker, never inside this call.
  bool send(T value) const {
    std::unique_lock lock(state_->mutex);
    if (state_->value) return false;
    state_->value.emplace(std::move(value));
    const std::coroutine_handle<> receiver = state_->receiver;
    lock.unlock();
    if (receiver) AsyncRuntime::instance().post(receiver);
    return true;
  }

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> receiver) const {
    const std::lock_guard lock(state_->mutex);
    state_->receiver = receiver;
    return !state_->value;
  }

  T await_resume() const { return std::move(*state_->value); }

 private:
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    std::coroutine_handle<> receiver;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kvl
