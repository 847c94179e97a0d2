#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "js/convert.h"

namespace kvl_node::js {

/// The value that backs a parameter of type `Parameter` while the call lasts.
template <class Parameter>
using Argument =
    std::conditional_t<std::is_same_v<Parameter, std::string_view>, std::string, std::remove_cvref_t<Parameter>>;

/// A record that requires nothing. As an argument, it may be left out.
template <class T>
concept Options = kvl::Record<T> && !kvl::DESCRIPTION<T>.requires_any();

namespace detail {

template <class T>
JsResult<T> read_argument(napi_env env, napi_value value) {
  if constexpr (std::is_same_v<T, kvl::ByteView>) {
    return buffer_from_js(env, value);
  } else if constexpr (Options<T>) {
    return TRY(from_js<std::optional<T>>(env, value)).value_or(T{});
  } else {
    return from_js<T>(env, value);
  }
}

// Reading a later argument can run a getter that detaches or shrinks a Buffer whose bytes were borrowed.
template <class T>
JsResult<> check_unchanged(napi_env env, napi_value value, const T& argument) {
  if constexpr (std::is_same_v<T, kvl::ByteView>) {
    const kvl::ByteView now = TRY(buffer_from_js(env, value));
    if (now.data() != argument.data() || now.size() != argument.size()) {
      return refuse(napi_invalid_arg, "The Buffer was detached or resized while the arguments were read");
    }
  }
  return {};
}

}  // namespace detail

/// Converts the arguments in order, up to the first failure. A `ByteView` borrows its Buffer's bytes, and stays valid
/// until JavaScript next runs.
template <class... T>
JsResult<std::tuple<T...>> read_arguments(napi_env env, const std::array<napi_value, sizeof...(T)>& values) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> JsResult<std::tuple<T...>> {
    std::tuple<std::optional<T>...> read;
    JsResult<> outcome;
    [[maybe_unused]] const auto read_one = [&]<class U>(napi_value value, std::optional<U>& slot) -> JsResult<> {
      slot.emplace(TRY(detail::read_argument<U>(env, value)));
      return {};
    };
    static_cast<void>(((outcome = read_one(values[I], std::get<I>(read))) && ...) &&
                      ((outcome = detail::check_unchanged(env, values[I], *std::get<I>(read))) && ...));
    TRY(std::move(outcome));
    return std::tuple<T...>(*std::move(std::get<I>(read))...);
  }(std::index_sequence_for<T...>{});
}

}  // namespace kvl_node::js
