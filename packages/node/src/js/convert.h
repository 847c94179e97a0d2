#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "js/value.h"
#include "util/bytes.h"
#include "util/describe.h"
#include "util/text.h"

namespace kvl_node::js {

/// How a `T` crosses the boundary: a specialization has `from(env, value)`, `to(env, t)` or both. Containers and
/// records delegate to their elements.
template <class T>
struct Convert;

template <class T>
JsResult<T> from_js(napi_env env, napi_value value) {
  return Convert<T>::from(env, value);
}

template <class T>
JsResult<napi_value> to_js(napi_env env, T&& value) {
  return Convert<std::remove_cvref_t<T>>::to(env, std::forward<T>(value));
}

template <>
struct Convert<bool> {
  static constexpr auto from = bool_from_js;
  static constexpr auto to = make_boolean;
};

template <>
struct Convert<std::uint32_t> {
  static constexpr auto from = u32_from_js;
  static constexpr auto to = make_number;
};

template <std::unsigned_integral T>
  requires(sizeof(T) < sizeof(std::uint32_t))
struct Convert<T> {
  static constexpr auto to = make_number;
};

template <>
struct Convert<std::uint64_t> {
  static constexpr auto to = make_bigint;
};

template <>
struct Convert<std::string> {
  static constexpr auto from = string_from_js;
  static constexpr auto to = make_string;
};

template <>
struct Convert<std::string_view> {
  static constexpr auto to = make_string;
};

/// A Buffer, copied at once.
template <>
struct Convert<kvl::Bytes> {
  static JsResult<kvl::Bytes> from(napi_env env, napi_value value) {
    return kvl::Bytes::copy_of(TRY(buffer_from_js(env, value)));
  }
  static constexpr auto to = make_buffer;
};

/// As an argument, undefined or null is absent; as a result, absent is null. A record's fields go by other rules.
template <class T>
struct Convert<std::optional<T>> {
  static JsResult<std::optional<T>> from(napi_env env, napi_value value) {
    if (const napi_valuetype type = type_of(env, value); type == napi_undefined || type == napi_null) {
      return std::nullopt;
    }
    return TRY(from_js<T>(env, value));
  }

  static JsResult<napi_value> to(napi_env env, std::optional<T> value) {
    return value ? to_js(env, *std::move(value)) : make_null(env);
  }
};

template <class T>
struct Convert<std::vector<T>> {
  static JsResult<std::vector<T>> from(napi_env env, napi_value array) {
    std::vector<T> elements;
    for (std::uint32_t i = 0, length = TRY(array_length(env, array)); i < length; ++i) {
      elements.push_back(TRY(from_js<T>(env, TRY(get_element(env, array, i)))));
    }
    return elements;
  }

  static JsResult<napi_value> to(napi_env env, std::vector<T> elements) {
    napi_value array = TRY(make_array(env, elements.size()));
    for (std::uint32_t i = 0; i < elements.size(); ++i) {
      napi_value element = TRY(to_js(env, std::move(elements[i])));
      TRY(check(host.napi_set_element(env, array, i, element), "Failed to set an element of napi Array"));
    }
    return array;
  }
};

/// An object's enumerable properties, inherited ones included. Those that are undefined are skipped.
template <class T>
struct Convert<kvl::Map<T>> {
  static JsResult<kvl::Map<T>> from(napi_env env, napi_value object) {
    if (const napi_valuetype type = type_of(env, object); type != napi_object && type != napi_function) {
      return wrong_type(env, object, napi_object_expected, "an object");
    }
    napi_value keys = nullptr;
    TRY(check(host.napi_get_property_names(env, object, &keys), "Failed to get the property names of an object"));

    kvl::Map<T> map;
    for (std::uint32_t i = 0, count = TRY(array_length(env, keys)); i < count; ++i) {
      napi_value key = TRY(get_element(env, keys, i));
      std::string name = TRY(string_from_js(env, key));
      napi_value value = nullptr;
      TRY(check(host.napi_get_property(env, object, key, &value), "Failed to get property with field `", name, "`"));
      if (type_of(env, value) != napi_undefined) map.insert_or_assign(std::move(name), TRY(from_js<T>(env, value)));
    }
    return map;
  }

  static JsResult<napi_value> to(napi_env env, kvl::Map<T> map) {
    napi_value object = TRY(make_object(env));
    for (auto& [key, value] : map) TRY(define_property(env, object, key, TRY(to_js(env, std::move(value)))));
    return object;
  }
};

/// Whether the text that refuses a value of `E` shows it as a quoted literal.
template <class E>
inline constexpr bool QUOTES_MISMATCH = false;

template <kvl::Enumeration E>
struct Convert<E> {
  static JsResult<E> from(napi_env env, napi_value value) {
    const char* name = kvl::DESCRIPTION<E>.name;
    const JsResult<std::string> text = string_from_js(env, value);
    if (!text) {
      return refuse(text.error().status, "Failed to convert napi value into enum `", name, "`. ", text.error().text());
    }
    if (const std::optional<E> member = kvl::from_text<E>(*text)) return *member;
    return refuse(napi_invalid_arg, "value `", QUOTES_MISMATCH<E> ? kvl::to_quoted(*text) : *text,
                  "` does not match any variant of enum `", name, "`");
  }

  static JsResult<napi_value> to(napi_env env, E value) { return make_string(env, kvl::to_text(value)); }
};

/// Reads a record's field: nothing if the property is undefined, and null like any other value. A failure says where
/// it happened.
template <class T>
JsResult<std::optional<T>> read_field(napi_env env, napi_value object, std::string_view record, const char* name) {
  auto field = [&]() -> JsResult<std::optional<T>> {
    napi_value value = TRY(read_named_property(env, object, name));
    if (!value) return std::nullopt;
    return TRY(from_js<T>(env, value));
  }();
  if (!field) field.error().reason += kvl::concat(" on ", record, ".", name);
  return field;
}

inline std::unexpected<StatusError> missing_field(const char* name) {
  return refuse(napi_invalid_arg, "Missing field `", name, "`");
}

template <kvl::Record T>
struct Convert<T> {
  static JsResult<T> from(napi_env env, napi_value object) {
    T record{};
    TRY(kvl::DESCRIPTION<T>.try_each(
        [&]<class Owner, class Member>(const kvl::Field<Owner, Member>& field) -> JsResult<> {
          auto value = TRY(read_field<kvl::WithoutOptional<Member>>(env, object, kvl::DESCRIPTION<T>.name, field.name));
          if (!value && field.required()) return missing_field(field.name);
          if (!value) return {};
          if constexpr (std::same_as<Member, decltype(value)>) {
            record.*field.member = std::move(value);
          } else {
            record.*field.member = *std::move(value);
          }
          return {};
        }));
    return record;
  }

  /// A field that is absent is left out.
  static JsResult<napi_value> to(napi_env env, T record) {
    std::array<napi_property_descriptor, kvl::DESCRIPTION<T>.SIZE> properties{};
    std::size_t count = 0;
    TRY(kvl::DESCRIPTION<T>.try_each([&](const auto& field) -> JsResult<> {
      if (kvl::is_absent(record.*field.member)) return {};
      napi_value value = TRY(to_js(env, std::move(record.*field.member)));
      properties[count++] = {.utf8name = field.name, .value = value, .attributes = napi_default_jsproperty};
      return {};
    }));
    napi_value object = TRY(make_object(env));
    TRY(check(host.napi_define_properties(env, object, count, properties.data()), "Failed to create napi Object"));
    return object;
  }
};

}  // namespace kvl_node::js
