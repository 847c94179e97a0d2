#include "js/promise_task.h"

#include "js/environment.h"

namespace kvl_node::js {
namespace {

JsResult<> promise_resolver(napi_env env, napi_deferred deferred, Outcome& outcome) {
  Environment::of(env).channel->release(env);
  const JsResult<napi_value> value = catching([&] { return outcome(env); });
  if (value) return check(host.napi_resolve_deferred(env, deferred, *value), "Resolve deferred value failed");
  return check(host.napi_reject_deferred(env, deferred, status_error_into_value(env, value.error())),
               "Reject deferred value failed");
}

kvl::Detached run(PromiseTask task, std::shared_ptr<Channel> channel, napi_deferred deferred) {
  Outcome outcome;
  try {
    // Moved here so that whatever the task holds is dropped before its Promise is settled.
    outcome = co_await PromiseTask(std::move(task));
  } catch (...) {
    outcome = [error = current_exception_error()](napi_env) -> JsResult<napi_value> { return std::unexpected(error); };
  }
  channel->post([deferred, outcome = std::move(outcome)](napi_env env) mutable {
    return promise_resolver(env, deferred, outcome);
  });
}

}  // namespace

JsResult<napi_value> spawn(napi_env env, PromiseTask task) {
  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  TRY(check(host.napi_create_promise(env, &deferred, &promise), "Failed to create a Promise"));
  const std::shared_ptr<Channel>& channel = Environment::of(env).channel;
  run(std::move(task), channel, deferred);
  channel->hold(env);
  return promise;
}

}  // namespace kvl_node::js
