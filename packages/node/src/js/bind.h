#pragma once

#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

#include "js/arguments.h"
#include "js/class.h"
#include "js/environment.h"
#include "js/promise_task.h"

// Turns a C++ function into a JavaScript one. Its parameters say how the arguments are read and its result how the
// value is made; one that gives a `Task` returns a Promise. One that can fail is bound together with a `Shape`: the
// function that turns its error into what JavaScript sees.

namespace kvl_node::js {
namespace detail {

template <class T, class E>
std::true_type is_expected(const std::expected<T, E>*);
std::false_type is_expected(const void*);

/// Whether `T` is a `std::expected`, or derives from one as `kvl::Result` does.
template <class T>
inline constexpr bool IS_EXPECTED = decltype(is_expected(static_cast<const T*>(nullptr)))::value;

template <class T>
inline constexpr bool IS_TASK = false;
template <class T>
inline constexpr bool IS_TASK<kvl::Task<T>> = true;

template <auto Shape, class T>
JsResult<napi_value> result_to_js(napi_env env, T result) {
  if constexpr (!IS_EXPECTED<T>) {
    return to_js(env, std::move(result));
  } else if (!result) {
    return std::unexpected(Shape(std::move(result).error()));
  } else if constexpr (std::is_void_v<typename T::value_type>) {
    return make_undefined(env);
  } else {
    return to_js(env, *std::move(result));
  }
}

// The frame owns `this` and the arguments, so `Function` may borrow them for as long as it runs.
template <auto Function, auto Shape, class... Arguments>
PromiseTask call_as_task(std::tuple<Arguments...> arguments) {
  auto result = co_await std::apply(Function, std::move(arguments));
  co_return [result = std::move(result)](napi_env env) mutable { return result_to_js<Shape>(env, std::move(result)); };
}

template <auto Function, auto Shape, class... Arguments>
JsResult<napi_value> call(napi_env env, std::tuple<Arguments...> arguments) {
  using Returned = decltype(std::apply(Function, std::move(arguments)));
  if constexpr (IS_TASK<Returned>) {
    static_assert(!(std::is_same_v<Arguments, kvl::ByteView> || ...), "a task cannot borrow a Buffer");
    return spawn(env, call_as_task<Function, Shape>(std::move(arguments)));
  } else if constexpr (std::is_void_v<Returned>) {
    std::apply(Function, std::move(arguments));
    return make_undefined(env);
  } else {
    return result_to_js<Shape>(env, std::apply(Function, std::move(arguments)));
  }
}

// The first argument of a method: it stands for the native object, or for a share of it.
template <class T>
struct This {
  std::shared_ptr<T> share;

  T& operator*() const { return *share; }
  operator T&() const { return *share; }
  operator const std::shared_ptr<T>&() const { return share; }
};

template <class Self, class... Parameters>
struct Method {
  template <auto Function, auto Shape>
  static napi_value callback(napi_env env, napi_callback_info info) {
    return return_or_throw(env, [&]() -> JsResult<napi_value> {
      std::array<napi_value, sizeof...(Parameters)> values{};
      std::tuple self(This<Self>{TRY(unwrap_this<Self>(env, TRY(read_call_args(env, info, values))))});
      auto arguments = TRY(read_arguments<Argument<Parameters>...>(env, values));
      return call<Function, Shape>(env, std::tuple_cat(std::move(self), std::move(arguments)));
    });
  }
};

template <class R, class C, class... P>
Method<C, P...> method_of(R (C::*)(P...));
template <class R, class C, class... P>
Method<C, P...> method_of(R (C::*)(P...) const);
template <class R, class C>
Method<C> method_of(R C::*);
template <class R, Wrapped C, class... P>
Method<C, P...> method_of(R (*)(C&, P...));
template <class R, Wrapped C, class... P>
Method<C, P...> method_of(R (*)(const std::shared_ptr<C>&, P...));

template <class... Parameters>
struct FreeFunction {
  static JsResult<std::tuple<Argument<Parameters>...>> read(napi_env env, napi_callback_info info) {
    std::array<napi_value, sizeof...(Parameters)> values{};
    TRY(read_call_args(env, info, values));
    return read_arguments<Argument<Parameters>...>(env, values);
  }
};

template <class R, class... P>
FreeFunction<P...> function_of(R (*)(P...));

template <auto Function, auto Shape>
napi_value function_callback(napi_env env, napi_callback_info info) {
  return return_or_throw(env, [&]() -> JsResult<napi_value> {
    return call<Function, Shape>(env, TRY(decltype(function_of(Function))::read(env, info)));
  });
}

template <auto Shape, class T>
JsResult<> construct(napi_env env, napi_value self, T made) {
  if constexpr (IS_EXPECTED<T>) {
    if (!made) return std::unexpected(Shape(std::move(made).error()));
    return construct<Shape>(env, self, *std::move(made));
  } else {
    const ClassDescription& type = CLASS<typename T::element_type>;
    return check(attach(env, self, type, std::move(made)), "Failed to initialize class `constructor`");
  }
}

template <class Owner, class Part>
Owner owner_of(Part Owner::*);
template <class Owner, class Part>
Part part_of(Part Owner::*);

template <auto Member>
napi_value view_callback(napi_env env, napi_callback_info info) {
  using Owner = decltype(owner_of(Member));
  using Part = decltype(part_of(Member));
  return return_or_throw(env, [&]() -> JsResult<napi_value> {
    napi_value self = TRY(read_call_args(env, info, {}));
    const std::shared_ptr<Owner> owner = TRY(unwrap_this<Owner>(env, self));
    return new_view(env, CLASS<Part>, std::shared_ptr<Part>(owner, &((*owner).*Member)), self);
  });
}

template <auto Make, auto Shape>
napi_value constructor_callback(napi_env env, napi_callback_info info) {
  if (Environment::of(env).native_construction) return nullptr;
  return return_or_throw(env, [&]() -> JsResult<napi_value> {
    napi_value new_target = nullptr;
    host.napi_get_new_target(env, info, &new_target);
    if (!new_target) return refuse(napi_invalid_arg, "Class constructor cannot be invoked without `new`");
    napi_value self = TRY(read_call_args(env, info, {}));
    TRY(construct<Shape>(env, self, std::apply(Make, TRY(decltype(function_of(Make))::read(env, info)))));
    return self;
  });
}

}  // namespace detail

/// `Function` is a member of the native type, or takes the native object (or a share of it) first.
template <auto Function, auto Shape = nullptr>
constexpr ClassMember method(const char* name) {
  return {name, MemberKind::Method, decltype(detail::method_of(Function))::template callback<Function, Shape>};
}

template <auto Function>
constexpr ClassMember getter(const char* name) {
  return {name, MemberKind::Getter, method<Function>(name).callback};
}

/// A method that gives the native object's `Member` as an instance of its own class, which reads it in place and keeps
/// `this` alive.
template <auto Member>
constexpr ClassMember view(const char* name) {
  return {name, MemberKind::Method, detail::view_callback<Member>};
}

/// The `Make` of a native type whose own constructor takes the arguments.
template <Wrapped T, class... Parameters>
std::shared_ptr<T> make(Parameters... arguments) {
  return std::make_shared<T>(std::move(arguments)...);
}

/// `Make` gives a `std::shared_ptr` to the new native object.
template <auto Make, auto Shape = nullptr>
constexpr ClassMember constructor() {
  return {"constructor", MemberKind::Constructor, detail::constructor_callback<Make, Shape>};
}

}  // namespace kvl_node::js
