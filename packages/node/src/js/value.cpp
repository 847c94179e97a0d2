#include "js/value.h"

#include <array>
#include <memory>

namespace kvl_node::js {
namespace {

// Below this, a copy costs the host less than tracking memory that is not its own.
constexpr std::size_t SMALLEST_EXTERNAL_BUFFER = 32 * 1024;

// Makes a Node-API call whose last parameter receives a value.
template <class Function, class... Arguments>
JsResult<napi_value> obtain(const char* failure, Function function, Arguments... arguments) {
  napi_value value = nullptr;
  TRY(check(function(arguments..., &value), failure));
  return value;
}

}  // namespace

napi_valuetype type_of(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  host.napi_typeof(env, value, &type);
  return type;
}

bool is_buffer(napi_env env, napi_value value) {
  bool answer = false;
  host.napi_is_buffer(env, value, &answer);
  return answer;
}

std::unexpected<StatusError> wrong_type(napi_env env, napi_value value, napi_status status, std::string_view expected) {
  static constexpr std::array TYPES = {"undefined", "null",      "a boolean",  "a number",    "a string",
                                       "a symbol",  "an object", "a function", "an external", "a bigint"};
  return refuse(status, "Expected ", expected, " but got ", TYPES.at(type_of(env, value)));
}

JsResult<std::string> string_from_js(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (const napi_status status = host.napi_get_value_string_utf8(env, value, nullptr, 0, &length)) {
    return wrong_type(env, value, status, "a string");
  }
  std::string text(length, '\0');
  host.napi_get_value_string_utf8(env, value, text.data(), length + 1, &length);
  return text;
}

JsResult<std::uint32_t> u32_from_js(napi_env env, napi_value value) {
  std::uint32_t number = 0;
  if (const napi_status status = host.napi_get_value_uint32(env, value, &number)) {
    return wrong_type(env, value, status, "an unsigned 32-bit number");
  }
  return number;
}

JsResult<bool> bool_from_js(napi_env env, napi_value value) {
  bool answer = false;
  if (const napi_status status = host.napi_get_value_bool(env, value, &answer)) {
    return wrong_type(env, value, status, "a boolean");
  }
  return answer;
}

JsResult<kvl::ByteView> buffer_from_js(napi_env env, napi_value value) {
  void* data = nullptr;
  std::size_t size = 0;
  // Some hosts abort when asked for the bytes of anything else.
  TRY(check(is_buffer(env, value) ? host.napi_get_buffer_info(env, value, &data, &size) : napi_invalid_arg,
            "Failed to get Buffer pointer and length"));
  return kvl::ByteView(static_cast<const std::uint8_t*>(data), size);
}

JsResult<napi_value> make_undefined(napi_env env) {
  return obtain("Failed to create napi undefined value", host.napi_get_undefined, env);
}

JsResult<napi_value> make_null(napi_env env) { return obtain("Failed to create null", host.napi_get_null, env); }

JsResult<napi_value> make_boolean(napi_env env, bool value) {
  return obtain("Failed to create a boolean", host.napi_get_boolean, env, value);
}

JsResult<napi_value> make_number(napi_env env, std::uint32_t value) {
  return obtain("Failed to create a number", host.napi_create_uint32, env, value);
}

JsResult<napi_value> make_bigint(napi_env env, std::uint64_t value) {
  return obtain("Failed to create a bigint", host.napi_create_bigint_uint64, env, value);
}

JsResult<napi_value> make_string(napi_env env, std::string_view text) {
  return obtain("Failed to create a string", host.napi_create_string_utf8, env, text.data(), text.size());
}

JsResult<napi_value> make_buffer(napi_env env, kvl::Bytes bytes) {
  constexpr const char* FAILURE = "Failed to create napi buffer";
  if (bytes.size() >= SMALLEST_EXTERNAL_BUFFER) {
    auto* owned = new kvl::Bytes(std::move(bytes));
    const auto release = [](auto, void*, void* hint) { delete static_cast<kvl::Bytes*>(hint); };
    auto buffer = obtain(FAILURE, host.napi_create_external_buffer, env, owned->size(), owned->data(), release, owned);
    // A host that got as far as trying has taken the bytes over, even if it failed.
    const napi_status status = buffer ? napi_ok : buffer.error().status;
    if (status == napi_ok || status == napi_generic_failure) return buffer;
    bytes = std::move(*std::unique_ptr<kvl::Bytes>(owned));
  }
  return obtain(FAILURE, host.napi_create_buffer_copy, env, bytes.size(),
                bytes.empty() ? "" : kvl::as_text(bytes).data(), nullptr);
}

JsResult<napi_value> make_object(napi_env env) {
  return obtain("Failed to create napi Object", host.napi_create_object, env);
}

JsResult<napi_value> make_array(napi_env env, std::size_t length) {
  return obtain("Failed to create napi Array", host.napi_create_array_with_length, env, length);
}

JsResult<napi_value> read_named_property(napi_env env, napi_value object, const char* name) {
  napi_value value = nullptr;
  TRY(check(host.napi_get_named_property(env, object, name, &value), "Failed to get property with field `", name, "`"));
  return type_of(env, value) == napi_undefined ? nullptr : value;
}

JsResult<std::uint32_t> array_length(napi_env env, napi_value value) {
  bool is_array = false;
  TRY(check(host.napi_is_array(env, value, &is_array), "Failed to check given napi value is array"));
  if (!is_array) return refuse(napi_invalid_arg, "Given napi value is not an array");
  std::uint32_t length = 0;
  TRY(check(host.napi_get_array_length(env, value, &length), "Failed to get Array length"));
  return length;
}

JsResult<napi_value> get_element(napi_env env, napi_value array, std::uint32_t index) {
  napi_value element = nullptr;
  if (const napi_status status = host.napi_get_element(env, array, index, &element)) {
    return refuse(status, "Failed to get element with index `", std::to_string(index), "`");
  }
  return element;
}

JsResult<> define_property(napi_env env, napi_value object, std::string_view key, napi_value value) {
  const napi_property_descriptor property{
      .name = TRY(make_string(env, key)), .value = value, .attributes = napi_default_jsproperty};
  return check(host.napi_define_properties(env, object, 1, &property), "Failed to define property `", key, "`");
}

JsResult<napi_value> call_function(napi_env env, napi_value receiver, napi_value function,
                                   std::span<const napi_value> arguments) {
  return obtain("Call JavaScript callback failed in threadsafe function", host.napi_call_function, env, receiver,
                function, arguments.size(), arguments.data());
}

JsResult<napi_value> read_call_args(napi_env env, napi_callback_info info, std::span<napi_value> arguments,
                                    void** data) {
  std::size_t count = arguments.size();
  napi_value self = nullptr;
  TRY(check(host.napi_get_cb_info(env, info, &count, arguments.data(), &self, data),
            "Failed to initialize napi function call."));
  return self;
}

}  // namespace kvl_node::js
