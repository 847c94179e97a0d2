/*
 * Makes a BindingError from a core or header failure, and turns it into one of three shapes for
 * JavaScript.
 */
#include "binding_error.h"

namespace kvl_node {

using namespace kvl;

// The cast keeps the number, since ErrorCode starts its own codes after the last core kind.
BindingError::BindingError(const CoreError& error)
    : BindingError(static_cast<ErrorCode>(error.kind()), error.message()) {}

BindingError::BindingError(HeaderError error)
    : BindingError(error == HeaderError::InvalidName ? ErrorCode::InvalidHeaderName : ErrorCode::InvalidHeaderValue,
                   std::string(to_text(error))) {}

js::StatusError to_napi_error(const BindingError& error) {
  // Relies on InvalidHeaderName being the lowest of the binding's own codes; those give
  // napi_invalid_arg, core kinds napi_generic_failure.
  const bool is_core = error.code < ErrorCode::InvalidHeaderName;
  return {is_core ? napi_generic_failure : napi_invalid_arg,
          concat("[code=", to_text(error.code), "] ", error.message)};
}

js::StatusError to_coded_error(const BindingError& error) {
  return {.held = js::CodedError{.code = to_text(error.code), .reason = error.message}};
}

js::StatusError to_korvel_error(const BindingError& error) {
  return {.held = js::CodedError{.code = to_text(error.code), .reason = error.message, .name = "KorvelError"}};
}

}  // namespace kvl_node
