#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "js/channel.h"
#include "js/convert.h"
#include "runtime/one_shot.h"
#include "runtime/task.h"

namespace kvl_node::js {

/// A JavaScript function that any thread may call. Copies share it, and the last one lets it be collected. It does not
/// keep the host alive. Calls run on the JavaScript thread, in the order they were made.
class JsCallback {
 public:
  static JsResult<JsCallback> hold(napi_env env, napi_value function);

  /// Does not wait. What the function throws is reported to the host as an uncaught exception.
  template <class... Arguments>
  void notify(Arguments... arguments) const {
    post([self = *this, ... values = std::move(arguments)](napi_env env) mutable -> JsResult<> {
      TRY(self.invoke(env, {to_js(env, std::move(values))...}));
      return {};
    });
  }

  /// The value of the Promise that the function returns. Every other course is a failure: it throws, returns something
  /// else, the Promise is rejected or collected unsettled, or the environment ends.
  template <class T, class... Arguments>
  kvl::Task<JsResult<T>> call(Arguments... arguments) const {
    const kvl::OneShot<JsResult<T>> answer;
    auto reply = std::make_shared<Reply>([answer](napi_env env, JsResult<napi_value> value) {
      answer.send(value ? from_js<T>(env, *value) : std::unexpected(std::move(value).error()));
    });
    const bool posted =
        post([self = *this, reply, ... values = std::move(arguments)](napi_env env) mutable -> JsResult<> {
          await_promise(env, self.invoke(env, {to_js(env, std::move(values))...}), reply);
          return {};
        });
    if (!posted) co_return std::unexpected(StatusError{napi_closing, ""});
    reply.reset();
    co_return co_await answer;
  }

 private:
  struct Held;

  /// Where an awaited call's answer goes. If it is dropped unused, it answers with a failure.
  struct Reply {
    std::function<void(napi_env, JsResult<napi_value>)> send;
    ~Reply();
  };

  explicit JsCallback(std::shared_ptr<const Held> held) : held_(std::move(held)) {}

  bool post(Channel::Message message) const;
  JsResult<napi_value> invoke(napi_env env, std::initializer_list<JsResult<napi_value>> arguments) const;
  static void await_promise(napi_env env, const JsResult<napi_value>& returned, const std::shared_ptr<Reply>& reply);
  static JsResult<> chain_handlers(napi_env env, napi_value promise, const std::shared_ptr<Reply>& reply);

  std::shared_ptr<const Held> held_;
};

template <>
struct Convert<JsCallback> {
  static constexpr auto from = JsCallback::hold;
};

}  // namespace kvl_node::js
