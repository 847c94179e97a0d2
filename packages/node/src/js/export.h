#pragma once

#include <span>

#include "js/bind.h"

namespace kvl_node::js {

/// One property of the module's exports. `create` makes its value anew in each environment.
struct ModuleExport {
  const char* name;
  JsResult<napi_value> (*create)(napi_env env);
};

/// A string literal as a template argument.
template <std::size_t N>
struct Literal {
  constexpr Literal(const char (&literal)[N]) { std::copy_n(literal, N, text); }
  char text[N]{};
};

JsResult<napi_value> make_function(napi_env env, const char* name, napi_callback callback);
JsResult<napi_value> make_enumeration(napi_env env, const char* name, std::span<const kvl::Enumerator> members);

template <Literal Name, auto Function, auto Shape = nullptr>
constexpr ModuleExport function() {
  return {Name.text,
          [](napi_env env) { return make_function(env, Name.text, detail::function_callback<Function, Shape>); }};
}

template <kvl::Enumeration E>
constexpr ModuleExport enumeration() {
  return {kvl::DESCRIPTION<E>.name,
          [](napi_env env) { return make_enumeration(env, kvl::DESCRIPTION<E>.name, kvl::DESCRIPTION<E>.members); }};
}

template <const auto& Value>
constexpr ModuleExport constant(const char* name) {
  return {name, [](napi_env env) { return to_js(env, Value); }};
}

/// The module's entry: sets up the environment and puts `list` on `exports`. An export that fails is thrown.
napi_value register_module(napi_env env, napi_value exports, std::span<const ModuleExport> list);

}  // namespace kvl_node::js
