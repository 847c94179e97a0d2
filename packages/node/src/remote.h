/*
 * Registers `Remote` under its JavaScript name for its own binding and the updater's.
 */
#pragma once

#include "binding_error.h"
#include "js/class.h"
#include "remote/remote.h"

namespace kvl_node {

template <>
inline constexpr js::ClassDescription js::CLASS<kvl::Remote>{"Remote", "remote"};

js::JsResult<napi_value> remote_class(napi_env env);

}  // namespace kvl_node
