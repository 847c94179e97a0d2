#include "js/channel.h"

#include "js/value.h"

namespace kvl_node::js {

using kvl::MutexLock;

namespace {

// Without an environment the host is only emptying its queue.
void deliver(napi_env env, napi_value /*function*/, void* /*context*/, void* data) {
  const std::unique_ptr<Channel::Message> message(static_cast<Channel::Message*>(data));
  if (!env) return;
  if (const JsResult<> outcome = catching([&] { return (*message)(env); }); !outcome) {
    host.napi_fatal_exception(env, status_error_into_value(env, outcome.error()));
  }
}

}  // namespace

JsResult<std::shared_ptr<Channel>> Channel::open(napi_env env) {
  // The host frees the function when the environment ends, whoever still holds it, and calls this just before.
  const auto finalize = [](napi_env, void* data, void*) {
    const std::unique_ptr<std::shared_ptr<Channel>> share(static_cast<std::shared_ptr<Channel>*>(data));
    (*share)->close();
  };
  auto channel = std::make_shared<Channel>();
  auto share = std::make_unique<std::shared_ptr<Channel>>(channel);
  napi_value name = TRY(make_string(env, "napi_resolve_deferred"));
  napi_threadsafe_function function = nullptr;
  TRY(check(host.napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, share.get(), finalize, nullptr,
                                                 deliver, &function),
            "Failed to create a threadsafe function"));
  std::ignore = share.release();
  {
    const MutexLock lock(channel->mutex_);
    channel->function_ = function;
  }
  TRY(check(host.napi_unref_threadsafe_function(env, function), "Unref threadsafe function failed in Weak mode"));
  return channel;
}

bool Channel::post(Message message) {
  // Declared before the lock: dropping a message may post another.
  auto queued = std::make_unique<Message>(std::move(message));
  const MutexLock lock(mutex_);
  if (!function_ || host.napi_call_threadsafe_function(function_, queued.get(), napi_tsfn_nonblocking) != napi_ok) {
    // A function that has refused a call is closing and must not be used again.
    function_ = nullptr;
    return false;
  }
  std::ignore = queued.release();
  return true;
}

void Channel::hold(napi_env env) {
  if (holds_++ > 0) return;
  const MutexLock lock(mutex_);
  if (function_) host.napi_ref_threadsafe_function(env, function_);
}

void Channel::release(napi_env env) {
  if (--holds_ > 0) return;
  const MutexLock lock(mutex_);
  if (function_) host.napi_unref_threadsafe_function(env, function_);
}

void Channel::close() {
  const MutexLock lock(mutex_);
  function_ = nullptr;
}

}  // namespace kvl_node::js
