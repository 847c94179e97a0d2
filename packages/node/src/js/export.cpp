#include "js/export.h"

#include "js/environment.h"
#include "runtime/async_runtime.h"

namespace kvl_node::js {
namespace {

std::string to_snake_case(std::string_view camel_case) {
  std::string name;
  for (const char c : camel_case) {
    if (kvl::is_upper(c)) name += '_';
    name += c;
  }
  return kvl::to_lower(name);
}

}  // namespace

JsResult<napi_value> make_function(napi_env env, const char* name, napi_callback callback) {
  napi_value function = nullptr;
  if (const napi_status status = host.napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function)) {
    return refuse(status, "Failed to register function `", to_snake_case(name), "`");
  }
  return function;
}

JsResult<napi_value> make_enumeration(napi_env env, const char* name, std::span<const kvl::Enumerator> members) {
  napi_value object = nullptr;
  if (const napi_status status = host.napi_create_object(env, &object)) {
    return refuse(status, "Failed to create napi object");
  }
  for (const auto& [key, text] : members) {
    const JsResult<> defined = define_property(env, object, key, TRY(make_string(env, text)));
    if (!defined) return refuse(defined.error().status, "Failed to defined enum `", name, "`");
  }
  return object;
}

napi_value register_module(napi_env env, napi_value exports, std::span<const ModuleExport> list) {
  if (const char* missing = resolve_node_api()) {
    if (host.napi_throw_error) host.napi_throw_error(env, missing, "The host lacks a function of Node-API 8");
    return nullptr;
  }
  return return_or_throw(env, [&]() -> JsResult<napi_value> {
    TRY(Environment::create(env));
    kvl::AsyncRuntime::instance();
    // A failure is thrown, and the exports after it are still defined.
    JsResult<> all_defined;
    for (const auto& [name, create] : list) {
      const JsResult<> defined = [&]() -> JsResult<> {
        return define_property(env, exports, name, TRY(create(env)));
      }();
      if (!defined && all_defined) all_defined = defined;
    }
    TRY(all_defined);
    return exports;
  });
}

}  // namespace kvl_node::js
