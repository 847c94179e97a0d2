#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvl {

/// Sorted, so that whatever is written or listed from it comes out the same every time.
template <class T>
using Map = std::map<std::string, T, std::less<>>;
using StringMap = Map<std::string>;

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string text;
  text.reserve((std::string_view(pieces).size() + ...));
  (text.append(pieces), ...);
  return text;
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_alphanumeric(char c) { return is_digit(c) || is_lower(c) || is_upper(c); }

/// Only ASCII letters change.
std::string to_lower(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);

std::string_view trim_start(std::string_view text, std::string_view characters);
std::string_view trim_end(std::string_view text, std::string_view characters);

/// Without spaces and tabs at either end.
std::string_view trim_blanks(std::string_view text);

/// UTF-8 `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

/// Empty pieces count, so there is always at least one.
std::vector<std::string_view> split(std::string_view text, char separator);

/// Takes the first `length` bytes, or all if there are fewer, off the front of `text`.
std::string_view take_prefix(std::string_view& text, std::size_t length);

/// A number of nothing but digits that fits `T`.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view digits, int base = 10) {
  T value = 0;
  const char* const end = digits.data() + digits.size();
  const auto parsed = std::from_chars(std::to_address(digits.begin()), end, value, base);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return value;
}

/// In lower case, without leading zeros.
std::string to_hex(std::uint32_t value);

constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

void append_utf8(std::string& text, char32_t code_point);
bool is_utf8(std::string_view bytes);

/// Each invalid sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

/// In double quotes, with backslash escapes for quotes, backslashes and the characters that Unicode does not class as
/// printable, unassigned ones among them.
std::string to_quoted(std::string_view text);

}  // namespace kvl
