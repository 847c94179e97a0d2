#include "js/callback.h"

#include <array>
#include <list>
#include <vector>

#include "js/environment.h"

namespace kvl_node::js {
namespace {

using Handler = std::function<void(napi_env, napi_value)>;

// A function of one argument, whose `handler` is dropped when the function is collected.
JsResult<napi_value> make_handler(napi_env env, Handler handler) {
  const auto callback = [](napi_env caller, napi_callback_info info) {
    return return_or_throw(caller, [&]() -> JsResult<napi_value> {
      std::array<napi_value, 1> arguments{};
      void* data = nullptr;
      TRY(read_call_args(caller, info, arguments, &data));
      (*static_cast<Handler*>(data))(caller, arguments[0]);
      return make_undefined(caller);
    });
  };
  const auto finalize = [](auto, void* data, void*) { delete static_cast<Handler*>(data); };
  constexpr const char* FAILURE = "Failed to create the handler of a Promise";

  auto owned = std::make_unique<Handler>(std::move(handler));
  napi_value function = nullptr;
  TRY(check(host.napi_create_function(env, nullptr, 0, callback, owned.get(), &function), FAILURE));
  TRY(check(host.napi_add_finalizer(env, function, owned.get(), finalize, nullptr, nullptr), FAILURE));
  std::ignore = owned.release();
  return function;
}

JsResult<napi_value> call_method(napi_env env, napi_value object, const char* name, napi_value argument) {
  return call_function(env, object, TRY(read_named_property(env, object, name)), {&argument, 1});
}

// The failure that stands for what a function threw, or what its Promise was rejected with.
std::unexpected<StatusError> failure_of(napi_env env, napi_value reason) {
  napi_value text = nullptr;
  if (host.napi_coerce_to_string(env, reason, &text) != napi_ok) {
    take_exception(env);
    return refuse(napi_generic_failure, "a value that has no text");
  }
  return refuse(napi_generic_failure, string_from_js(env, text).value_or(""));
}

}  // namespace

// The reference belongs to the environment, which may end first and whose thread alone may touch it.
struct JsCallback::Held {
  std::shared_ptr<Channel> channel;
  std::list<Reference>::iterator function;

  ~Held() {
    channel->post([released = function](napi_env env) {
      Environment::of(env).callbacks.erase(released);
      return JsResult<>();
    });
  }
};

JsCallback::Reply::~Reply() { send(nullptr, refuse(napi_generic_failure, "oneshot canceled")); }

JsResult<JsCallback> JsCallback::hold(napi_env env, napi_value function) {
  if (type_of(env, function) != napi_function) return wrong_type(env, function, napi_function_expected, "a function");
  Environment& environment = Environment::of(env);
  environment.callbacks.push_front(TRY(Reference::to(env, function)));
  return JsCallback(std::make_shared<const Held>(environment.channel, environment.callbacks.begin()));
}

bool JsCallback::post(Channel::Message message) const { return held_->channel->post(std::move(message)); }

JsResult<napi_value> JsCallback::invoke(napi_env env, std::initializer_list<JsResult<napi_value>> arguments) const {
  std::vector<napi_value> values;
  for (const JsResult<napi_value>& argument : arguments) values.push_back(TRY(argument));
  napi_value function = TRY(held_->function->get());
  return call_function(env, TRY(make_undefined(env)), function, values);
}

void JsCallback::await_promise(napi_env env, const JsResult<napi_value>& returned,
                               const std::shared_ptr<Reply>& reply) {
  const JsResult<> chained = returned ? chain_handlers(env, *returned, reply) : std::unexpected(returned.error());
  if (chained) return;
  napi_value thrown = take_exception(env);
  reply->send(env, thrown ? failure_of(env, thrown) : std::unexpected(chained.error()));
}

// `catch` goes on what `then` gives: attached side by side, they would leave a rejection unhandled.
JsResult<> JsCallback::chain_handlers(napi_env env, napi_value promise, const std::shared_ptr<Reply>& reply) {
  bool is_promise = false;
  host.napi_is_promise(env, promise, &is_promise);
  if (!is_promise) return refuse(napi_invalid_arg, "UNKNOWN_RETURN_VALUE. Cannot convert unknown");

  napi_value on_value = TRY(make_handler(env, [reply](napi_env at, napi_value value) { reply->send(at, value); }));
  napi_value on_error =
      TRY(make_handler(env, [reply](napi_env at, napi_value reason) { reply->send(at, failure_of(at, reason)); }));
  TRY(call_method(env, TRY(call_method(env, promise, "then", on_value)), "catch", on_error));
  return {};
}

}  // namespace kvl_node::js
