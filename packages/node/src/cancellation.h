/*
 * Names the Cancellation class for JavaScript and declares the function that defines it.
 */
#pragma once

#include "binding_error.h"
#include "js/class.h"
#include "util/cancellation.h"

namespace kvl_node {

template <>
inline constexpr js::ClassDescription js::CLASS<kvl::Cancellation>{"Cancellation", "cancellation"};

js::JsResult<napi_value> cancellation_class(napi_env env);

}  // namespace kvl_node
