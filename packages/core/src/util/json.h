#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "util/describe.h"
#include "util/json_tokenizer.h"
#include "util/text.h"

namespace kvl {

/// How a `T` is kept in JSON: a specialization has `read(tokenizer)` and `write(text, t)`.
template <class T>
struct Json;

/// Reads a whole document. Failures are `Json`, with line and column.
template <Record T>
Result<T> from_json(std::string_view text) {
  JsonTokenizer in(text);
  T value = TRY(Json<T>::read(in));
  TRY(in.finish());
  return value;
}

/// Compact, with maps in the order of their keys.
template <Record T>
std::string to_json(const T& value) {
  std::string out;
  Json<T>::write(out, value);
  return out;
}

namespace detail {

/// Takes the next token, which must be of this kind.
Result<JsonToken> expect_token(JsonTokenizer& in, JsonToken::Kind kind, std::string_view expected);

/// Writes the comma that goes before every element but the first.
inline void begin_element(std::string& out) {
  if (out.back() != '{' && out.back() != '[') out += ',';
}

void begin_member(std::string& out, std::string_view key);

}  // namespace detail

template <>
struct Json<std::string> {
  static Result<std::string> read(JsonTokenizer& in);
  static void write(std::string& out, std::string_view text);
};

template <>
struct Json<std::uint8_t> {
  static Result<std::uint8_t> read(JsonTokenizer& in);
  static void write(std::string& out, std::uint8_t number) { out += std::to_string(number); }
};

template <class T>
struct Json<std::optional<T>> {
  static Result<std::optional<T>> read(JsonTokenizer& in) {
    if (TRY(in.accept(JsonToken::Null))) return std::nullopt;
    return TRY(Json<T>::read(in));
  }

  static void write(std::string& out, const std::optional<T>& value) {
    if (value) return Json<T>::write(out, *value);
    out += "null";
  }
};

template <class T>
struct Json<std::vector<T>> {
  static Result<std::vector<T>> read(JsonTokenizer& in) {
    TRY(detail::expect_token(in, JsonToken::Array, "a sequence"));
    std::vector<T> elements;
    while (!TRY(in.accept(JsonToken::Close))) elements.push_back(TRY(Json<T>::read(in)));
    return elements;
  }

  static void write(std::string& out, const std::vector<T>& elements) {
    out += '[';
    for (const T& element : elements) {
      detail::begin_element(out);
      Json<T>::write(out, element);
    }
    out += ']';
  }
};

/// Of a key that is repeated, the later value holds.
template <class T>
struct Json<Map<T>> {
  static Result<Map<T>> read(JsonTokenizer& in) {
    TRY(detail::expect_token(in, JsonToken::Object, "a map"));
    Map<T> map;
    while (!TRY(in.accept(JsonToken::Close))) {
      std::string key = TRY(in.next()).text;
      map.insert_or_assign(std::move(key), TRY(Json<T>::read(in)));
    }
    return map;
  }

  static void write(std::string& out, const Map<T>& map) {
    out += '{';
    for (const auto& [key, value] : map) {
      detail::begin_member(out, key);
      Json<T>::write(out, value);
    }
    out += '}';
  }
};

/// An object, whose unknown keys are skipped; or, when reading, an array of the fields in their order, where added ones
/// at the end may be left out.
template <Record T>
struct Json<T> {
  static Result<T> read(JsonTokenizer& in) {
    if (TRY(in.accept(JsonToken::Object))) return read_members(in);
    TRY(detail::expect_token(in, JsonToken::Array, concat("struct ", RECORD.name)));
    return read_elements(in);
  }

  static void write(std::string& out, const T& record) {
    out += '{';
    std::apply([&](const auto&... field) { (write_field(out, record, field), ...); }, RECORD.fields);
    out += '}';
  }

 private:
  static constexpr const auto& RECORD = DESCRIPTION<T>;

  template <class Member>
  static void write_field(std::string& out, const T& record, const Field<T, Member>& field) {
    if (field.keeps_default() && is_absent(record.*field.member)) return;
    detail::begin_member(out, field.name);
    Json<Member>::write(out, record.*field.member);
  }

  template <class Member>
  static Result<> read_field(JsonTokenizer& in, T& record, const Field<T, Member>& field) {
    record.*field.member = TRY(Json<Member>::read(in));
    return {};
  }

  static Result<T> read_members(JsonTokenizer& in) {
    T record;
    std::set<std::string_view> seen;
    while (!TRY(in.accept(JsonToken::Close))) {
      const std::string key = TRY(in.next()).text;
      if (seen.contains(key)) return in.refuse(concat("duplicate field `", key, "`"));
      TRY(RECORD.try_each([&](const auto& field) -> Result<> {
        if (key != field.name) return {};
        seen.insert(field.name);
        return read_field(in, record, field);
      }));
      if (!seen.contains(key)) TRY(in.skip_value());
    }
    TRY(RECORD.try_each([&](const auto& field) -> Result<> {
      if (!field.required() || seen.contains(field.name)) return {};
      return in.refuse(concat("missing field `", field.name, "`"));
    }));
    return record;
  }

  static Result<T> read_elements(JsonTokenizer& in) {
    T record;
    std::size_t count = 0;
    bool closed = false;
    TRY(RECORD.try_each([&](const auto& field) -> Result<> {
      if (closed) return {};
      if (TRY(in.accept(JsonToken::Close))) {
        closed = field.absence == Absence::Added;
        if (closed) return {};
        return in.refuse(concat("invalid length ", std::to_string(count), ", expected struct ", RECORD.name, " with ",
                                std::to_string(RECORD.SIZE), RECORD.SIZE == 1 ? " element" : " elements"));
      }
      ++count;
      return read_field(in, record, field);
    }));
    if (!closed && !TRY(in.accept(JsonToken::Close))) return in.refuse("trailing characters");
    return record;
  }
};

}  // namespace kvl
