#include "js/status_error.h"

#include <array>
#include <exception>

namespace kvl_node::js {
namespace {

std::string_view status_name(napi_status status) {
  static constexpr std::array NAMES = {"Ok",
                                       "InvalidArg",
                                       "ObjectExpected",
                                       "StringExpected",
                                       "NameExpected",
                                       "FunctionExpected",
                                       "NumberExpected",
                                       "BooleanExpected",
                                       "ArrayExpected",
                                       "GenericFailure",
                                       "PendingException",
                                       "Cancelled",
                                       "EscapeCalledTwice",
                                       "HandleScopeMismatch",
                                       "CallbackScopeMismatch",
                                       "QueueFull",
                                       "Closing",
                                       "BigintExpected",
                                       "DateExpected",
                                       "ArrayBufferExpected",
                                       "DetachableArraybufferExpected",
                                       "WouldDeadlock",
                                       "NoExternalBuffersAllowed"};
  const auto number = static_cast<std::size_t>(status);
  return number < NAMES.size() ? NAMES[number] : "Unknown";
}

// A step that fails leaves null, which the next one refuses: there is no better error to give in its place.
napi_value make_error(napi_env env, std::string_view code, std::string_view message, std::string_view name) {
  const auto string = [env](std::string_view text) {
    napi_value value = nullptr;
    if (host.napi_create_string_utf8(env, text.data(), text.size(), &value) != napi_ok) {
      host.napi_create_string_utf8(env, "(the text is too long)", NAPI_AUTO_LENGTH, &value);
    }
    return value;
  };
  napi_value error = nullptr;
  host.napi_create_error(env, string(code), string(message), &error);
  if (!name.empty()) {
    const napi_property_descriptor hidden{.utf8name = "name", .value = string(name), .attributes = napi_default_method};
    host.napi_define_properties(env, error, 1, &hidden);
  }
  return error;
}

}  // namespace

std::string StatusError::text() const { return kvl::concat(status_name(status), reason.empty() ? "" : ", ", reason); }

StatusError current_exception_error() {
  try {
    throw;
  } catch (const std::exception& exception) {
    return {napi_generic_failure, exception.what()};
  } catch (...) {
    return {napi_generic_failure, "Panic in async function"};
  }
}

napi_value take_exception(napi_env env) {
  bool pending = false;
  napi_value exception = nullptr;
  host.napi_is_exception_pending(env, &pending);
  if (pending) host.napi_get_and_clear_last_exception(env, &exception);
  return exception;
}

napi_value status_error_into_value(napi_env env, const StatusError& error) {
  if (napi_value pending = take_exception(env)) return pending;
  if (error.held) return make_error(env, error.held->code, error.held->reason, error.held->name);
  return make_error(env, status_name(error.status), error.reason, {});
}

void throw_status_error(napi_env env, const StatusError& error) {
  bool pending = false;
  host.napi_is_exception_pending(env, &pending);
  if (!pending) host.napi_throw(env, status_error_into_value(env, error));
}

}  // namespace kvl_node::js
