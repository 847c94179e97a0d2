#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <type_traits>

#include "js/convert.h"

namespace kvl_node::js {

/// A JavaScript class whose instances each hold one share of a native object. Its address is its identity.
struct ClassDescription {
  const char* name = nullptr;
  /// Where the binding lives, for the texts of failures.
  const char* module = nullptr;
};

/// Specialized for each native type that has a class.
template <class T>
inline constexpr ClassDescription CLASS;

template <class T>
concept Wrapped = CLASS<std::remove_const_t<T>>.name != nullptr;

enum class MemberKind : std::uint8_t { Method, Getter, Constructor };

struct ClassMember {
  const char* name;
  MemberKind kind;
  napi_callback callback;
};

/// A class without a `Constructor` member refuses `new`: only the add-on makes its instances.
JsResult<napi_value> define_class(napi_env env, const ClassDescription& type,
                                  std::initializer_list<ClassMember> members);

template <Wrapped T>
JsResult<napi_value> define_class(napi_env env, std::initializer_list<ClassMember> members) {
  return define_class(env, CLASS<T>, members);
}

/// Makes `instance` an object of the class, holding `native` until it is collected. The collector is told that
/// collecting it frees `weight` bytes.
napi_status attach(napi_env env, napi_value instance, const ClassDescription& type, std::shared_ptr<void> native,
                   std::size_t weight = 0);

JsResult<napi_value> new_instance(napi_env env, const ClassDescription& type, std::shared_ptr<void> native,
                                  std::size_t weight = 0);

/// An instance that reads `part`, which lies inside the native object of `owner`, in place. It keeps `owner` alive
/// until it is collected itself.
JsResult<napi_value> new_view(napi_env env, const ClassDescription& type, std::shared_ptr<void> part, napi_value owner);

/// Null unless `value` is an object of this very class.
std::shared_ptr<void> unwrap(napi_env env, napi_value value, const ClassDescription& type);

template <Wrapped T>
JsResult<std::shared_ptr<T>> unwrap_this(napi_env env, napi_value self) {
  const ClassDescription& type = CLASS<std::remove_const_t<T>>;
  if (auto native = unwrap(env, self, type)) return std::static_pointer_cast<T>(std::move(native));
  return refuse(napi_invalid_arg, "Failed to unwrap exclusive reference of `", type.name, "` type from napi value");
}

/// An instance that shares the native object.
template <Wrapped T>
struct Convert<std::shared_ptr<T>> {
  static constexpr const ClassDescription& TYPE = CLASS<std::remove_const_t<T>>;

  static JsResult<std::shared_ptr<T>> from(napi_env env, napi_value value) {
    if (auto native = unwrap(env, value, TYPE)) return std::static_pointer_cast<T>(std::move(native));
    return refuse(napi_invalid_arg, "Failed to recover `", TYPE.name, "` type from napi value");
  }

  static JsResult<napi_value> to(napi_env env, std::shared_ptr<T> native) {
    return new_instance(env, TYPE, std::const_pointer_cast<std::remove_const_t<T>>(std::move(native)));
  }
};

/// The bulk memory that a `T` owns, where that can be much. Specialized like `CLASS`.
template <class T>
std::size_t weight_of(const T& /*native*/) {
  return 0;
}

/// An instance that owns the native object.
template <Wrapped T>
struct Convert<T> {
  static JsResult<T> from(napi_env env, napi_value value) { return *TRY(from_js<std::shared_ptr<T>>(env, value)); }

  static JsResult<napi_value> to(napi_env env, T native) {
    const std::size_t weight = weight_of(native);
    return new_instance(env, CLASS<T>, std::make_shared<T>(std::move(native)), weight);
  }
};

}  // namespace kvl_node::js
