#pragma once

#include <functional>

#include "js/status_error.h"
#include "runtime/task.h"

namespace kvl_node::js {

/// Makes a task's value once the task is back on the JavaScript thread.
using Outcome = std::move_only_function<JsResult<napi_value>(napi_env)>;

/// A task that settles a Promise.
using PromiseTask = kvl::Task<Outcome>;

/// Starts `task` and gives the Promise of its outcome, which keeps the host alive until it is settled. An exception
/// that ends the task rejects it. If the environment ends first, the task still runs to its end, unheard.
JsResult<napi_value> spawn(napi_env env, PromiseTask task);

}  // namespace kvl_node::js
