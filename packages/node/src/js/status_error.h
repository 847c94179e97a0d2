#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "js/api.h"
#include "try.h"
#include "util/text.h"

namespace kvl_node::js {

/// An Error with a code of the add-on's own and, if given, a name.
struct CodedError {
  std::string_view code;
  std::string reason;
  std::string_view name;
};

/// A failure on its way to JavaScript. It holds no JavaScript value, so any thread may make and move one.
struct StatusError {
  napi_status status = napi_generic_failure;
  std::string reason;
  /// When set, JavaScript gets this instead of an Error made of the status and the reason.
  std::optional<CodedError> held = std::nullopt;

  /// The status name and the reason.
  std::string text() const;
};

template <class T = void>
using JsResult = std::expected<T, StatusError>;

template <class... Pieces>
std::unexpected<StatusError> refuse(napi_status status, const Pieces&... reason) {
  return std::unexpected(StatusError{status, kvl::concat(reason...)});
}

/// The outcome of a Node-API call. The reason is put together only if it failed.
template <class... Pieces>
JsResult<> check(napi_status status, const Pieces&... reason) {
  if (status == napi_ok) return {};
  return refuse(status, reason...);
}

/// The failure for the C++ exception that is being handled.
StatusError current_exception_error();

/// Calls `body`, which gives a `JsResult`, and turns an exception into a failure: none may cross into the host.
template <class Body>
auto catching(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    return std::unexpected(current_exception_error());
  }
}

/// Takes the pending JavaScript exception off the host. Null if there is none.
napi_value take_exception(napi_env env);

/// The Error for a failure. A pending JavaScript exception wins: it is taken and given instead.
napi_value status_error_into_value(napi_env env, const StatusError& error);

void throw_status_error(napi_env env, const StatusError& error);

/// What a Node-API callback returns: the value of `body`, or nothing, with its failure thrown.
template <class Body>
napi_value return_or_throw(napi_env env, Body&& body) noexcept {
  const JsResult<napi_value> result = catching(body);
  if (!result) throw_status_error(env, result.error());
  return result.value_or(nullptr);
}

}  // namespace kvl_node::js
