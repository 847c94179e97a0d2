#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "js/status_error.h"
#include "runtime/mutex.h"

namespace kvl_node::js {

/// The one way from any thread to an environment's JavaScript thread. Messages arrive in the order they were posted.
/// A channel may outlive its environment: from then on it drops them.
class Channel {
 public:
  /// A message that fails is reported to the host as an uncaught exception.
  using Message = std::move_only_function<JsResult<>(napi_env)>;

  static JsResult<std::shared_ptr<Channel>> open(napi_env env);

  /// Never waits for the JavaScript thread. False when the environment has ended.
  bool post(Message message) EXCLUDES(mutex_);

  /// The host's event loop stays alive while there are more holds than releases. JavaScript thread only.
  void hold(napi_env env) EXCLUDES(mutex_);
  void release(napi_env env) EXCLUDES(mutex_);

 private:
  void close() EXCLUDES(mutex_);

  kvl::Mutex mutex_;
  napi_threadsafe_function function_ GUARDED_BY(mutex_) = nullptr;
  /// The JavaScript thread's alone.
  std::size_t holds_ = 0;
};

}  // namespace kvl_node::js
