#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

// A record or an enumeration is described once, by a `describe(Tag<T>)` in its own namespace. The JSON and JavaScript
// conversions, and the texts of their failures, all follow from that description.

namespace kvl {

template <class T>
struct Tag {};

template <class T>
struct Unwrapped : std::type_identity<T> {};
template <class T>
struct Unwrapped<std::optional<T>> : std::type_identity<T> {};

template <class T>
using WithoutOptional = Unwrapped<T>::type;

template <class T>
inline constexpr bool IS_OPTIONAL = !std::is_same_v<T, WithoutOptional<T>>;

template <class T>
constexpr bool is_absent(const T& member) {
  if constexpr (IS_OPTIONAL<T>) return !member;
  return false;
}

/// What it means that a field is not there.
enum class Absence : std::uint8_t {
  /// Reading fails, unless the member is a `std::optional`. JSON writes an empty one as null.
  Usual,
  /// The member keeps its default value. JSON leaves an empty one out.
  Default,
  /// As `Default`, for a field added to a record that files written before may lack: JSON's array form may also end
  /// before it.
  Added,
};

template <class Owner, class Member>
struct Field {
  const char* name;
  Member Owner::* member;
  Absence absence;

  constexpr bool required() const { return absence == Absence::Usual && !IS_OPTIONAL<Member>; }
  constexpr bool keeps_default() const { return absence != Absence::Usual; }
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(const char* name, Member Owner::* member) {
  return {name, member, Absence::Usual};
}

template <class Owner, class Member>
constexpr Field<Owner, Member> defaulted(const char* name, Member Owner::* member) {
  return {name, member, Absence::Default};
}

template <class Owner, class Member>
constexpr Field<Owner, Member> added(const char* name, Member Owner::* member) {
  return {name, member, Absence::Added};
}

template <class... Fields>
struct RecordDescription {
  static constexpr std::size_t SIZE = sizeof...(Fields);

  std::string_view name;
  std::tuple<Fields...> fields;

  constexpr bool requires_any() const {
    return std::apply([](const auto&... each) { return (each.required() || ...); }, fields);
  }

  /// Calls `visit(field)`, which gives a `std::expected<void, …>`, in order until one call fails.
  template <class Visit>
  auto try_each(Visit visit) const {
    decltype(visit(std::get<0>(fields))) outcome;
    std::apply([&](const auto&... each) { static_cast<void>(((outcome = visit(each)) && ...)); }, fields);
    return outcome;
  }
};

template <class... Fields>
constexpr RecordDescription<Fields...> record(std::string_view name, Fields... fields) {
  return {name, {fields...}};
}

struct Enumerator {
  const char* key;
  std::string_view text;
};

template <std::size_t N>
struct EnumDescription {
  const char* name;
  std::array<Enumerator, N> members;
};

/// `members` are in the order of the enumeration, which counts from 0.
template <std::size_t N>
constexpr EnumDescription<N> enumeration(const char* name, const Enumerator (&members)[N]) {
  return {name, std::to_array(members)};
}

template <class T>
inline constexpr auto DESCRIPTION = describe(Tag<T>{});

template <class T>
concept Record = requires { describe(Tag<T>{}).fields; };

template <class T>
concept Enumeration = requires { describe(Tag<T>{}).members; };

template <Enumeration E>
constexpr std::string_view to_text(E value) {
  return DESCRIPTION<E>.members[std::to_underlying(value)].text;
}

/// The member with exactly this text.
template <Enumeration E>
constexpr std::optional<E> from_text(std::string_view text) {
  for (std::size_t i = 0; i < DESCRIPTION<E>.members.size(); ++i) {
    if (DESCRIPTION<E>.members[i].text == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace kvl
