#pragma once

#include <coroutine>
#include <memory>
#include <optional>

#include "runtime/async_runtime.h"
#include "runtime/mutex.h"

namespace kvl {

/// Carries one value from any thread to one task, which gets it with `co_await`. Copies share the value. Several
/// senders may race (a result, a time-out, a cancellation): the first one wins.
template <class T>
class OneShot {
 public:
  /// False if another value came first. A waiting task goes on on a worker, never inside this call.
  bool send(T value) const {
    MutexLock lock(state_->mutex);
    if (state_->value) return false;
    state_->value.emplace(std::move(value));
    const std::coroutine_handle<> receiver = state_->receiver;
    lock.unlock();
    if (receiver) AsyncRuntime::instance().post(receiver);
    return true;
  }

  bool await_ready() const noexcept { return false; }

  bool await_suspend(std::coroutine_handle<> receiver) const {
    const MutexLock lock(state_->mutex);
    state_->receiver = receiver;
    return !state_->value;
  }

  T await_resume() const {
    const MutexLock lock(state_->mutex);
    return std::move(*state_->value);
  }

 private:
  struct State {
    Mutex mutex;
    std::optional<T> value GUARDED_BY(mutex);
    std::coroutine_handle<> receiver GUARDED_BY(mutex);
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kvl
