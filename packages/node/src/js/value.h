#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "js/status_error.h"
#include "util/bytes.h"

// Node-API's operations on values, each with the text of its failure. JavaScript thread only.

namespace kvl_node::js {

napi_valuetype type_of(napi_env env, napi_value value);
bool is_buffer(napi_env env, napi_value value);

/// The failure of a conversion that expected one kind of value and got another.
std::unexpected<StatusError> wrong_type(napi_env env, napi_value value, napi_status status, std::string_view expected);

JsResult<std::string> string_from_js(napi_env env, napi_value value);
JsResult<std::uint32_t> u32_from_js(napi_env env, napi_value value);
JsResult<bool> bool_from_js(napi_env env, napi_value value);

/// Valid only until JavaScript next runs, which may detach the Buffer.
JsResult<kvl::ByteView> buffer_from_js(napi_env env, napi_value value);

JsResult<napi_value> make_undefined(napi_env env);
JsResult<napi_value> make_null(napi_env env);
JsResult<napi_value> make_boolean(napi_env env, bool value);
JsResult<napi_value> make_number(napi_env env, std::uint32_t value);
JsResult<napi_value> make_bigint(napi_env env, std::uint64_t value);
JsResult<napi_value> make_string(napi_env env, std::string_view text);
JsResult<napi_value> make_buffer(napi_env env, kvl::Bytes bytes);
JsResult<napi_value> make_object(napi_env env);
JsResult<napi_value> make_array(napi_env env, std::size_t length);

/// Null when the property reads as undefined.
JsResult<napi_value> read_named_property(napi_env env, napi_value object, const char* name);

/// The length of `value`, which must be an array. It is a claim: a sparse array has any length for free.
JsResult<std::uint32_t> array_length(napi_env env, napi_value value);
JsResult<napi_value> get_element(napi_env env, napi_value array, std::uint32_t index);

/// Defines an own property, whatever the key: "__proto__", or one that holds NUL.
JsResult<> define_property(napi_env env, napi_value object, std::string_view key, napi_value value);

JsResult<napi_value> call_function(napi_env env, napi_value receiver, napi_value function,
                                   std::span<const napi_value> arguments);

/// Fills `arguments`, with undefined where the caller gave none, and gives `this`.
JsResult<napi_value> read_call_args(napi_env env, napi_callback_info info, std::span<napi_value> arguments,
                                    void** data = nullptr);

}  // namespace kvl_node::js
