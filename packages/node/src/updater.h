/*
 * Declares the function that builds the JavaScript `Updater` class.
 */
#pragma once

#include "js/status_error.h"

namespace kvl_node {

js::JsResult<napi_value> updater_class(napi_env env);

}  // namespace kvl_node
