/*
 * Helpers for text, some working on bytes and some on UTF-8. Those that read UTF-8 share
 * take_utf8, which removes at least one byte on each call, so their loops end on any input.
 * Trimming, splitting and prefix functions copy nothing: they return views into the caller's text,
 * which must outlive them. Bytes that are not UTF-8 are either reported, by is_utf8, or treated as
 * U+FFFD.
 */
#include "util/text.h"

#include <algorithm>
#include <array>
#include <span>

#include "util/text_unprintable.h"

namespace kvl {
namespace {

using unicode::CodePointRange;

constexpr CodePointRange WHITE_SPACE[] = {{0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                                          {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                                          {0x205F, 0x205F}, {0x3000, 0x3000}};

// `set` is sorted.
bool is_among(char32_t c, std::span<const CodePointRange> set) {
  // Finds the first range that does not end before `c`, which is the only one that can hold it. In
  // WHITE_SPACE, 0x2005 finds 0x2000 to 0x200A and is in it; 0x2010 finds 0x2028 to 0x2029, which
  // begins too late.
  const auto range = std::ranges::lower_bound(set, c, {}, &CodePointRange::last);
  return range != set.end() && range->first <= c;
}

char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Takes one character off the front of non-empty `bytes`. Of an invalid sequence it takes the longest part that could
// have begun a valid one, as the WHATWG Encoding Standard asks.
std::optional<char32_t> take_utf8(std::string_view& bytes) {
  const auto lead = static_cast<std::uint8_t>(bytes.front());
  bytes.remove_prefix(1);
  if (lead < 0x80) return lead;
  // 0x80 to 0xBF only continue a character, 0xC0 and 0xC1 could only begin overlong forms, and
  // leads above 0xF4 would pass U+10FFFF.
  if (lead < 0xC2 || lead > 0xF4) return std::nullopt;

  int following = lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  // Keeps the lead's payload: five, four or three bits for one, two or three following bytes. E2
  // 82 AC grows from 0x2 to 0x82 to 0x20AC.
  char32_t code_point = lead & (0x3F >> following);
  // The second byte's range rules out overlong forms, surrogates and values above U+10FFFF.
  int low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  int high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  for (; following > 0; --following, low = 0x80, high = 0xBF) {
    // The end of the input reads as 0, which is below every `low`, so a sequence cut short is
    // invalid.
    const int next = bytes.empty() ? 0 : static_cast<std::uint8_t>(bytes.front());
    // The byte that does not fit is left in `bytes`, as it may begin a character: E2 82 41 gives
    // one invalid sequence, then "A".
    if (next < low || next > high) return std::nullopt;
    code_point = code_point << 6 | (next & 0x3F);
    bytes.remove_prefix(1);
  }
  return code_point;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string lowered(text);
  std::ranges::transform(lowered, lowered.begin(), lower);
  return lowered;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return std::ranges::equal(a, b, {}, lower, lower); }

std::string_view trim_start(std::string_view text, std::string_view characters) {
  // If nothing but `characters` is found, npos is cut to the size and the result is empty.
  return text.substr(std::min(text.find_first_not_of(characters), text.size()));
}

std::string_view trim_end(std::string_view text, std::string_view characters) {
  // If nothing but `characters` is found, npos + 1 wraps to 0 and the result is empty.
  return text.substr(0, text.find_last_not_of(characters) + 1);
}

std::string_view trim_blanks(std::string_view text) { return trim_start(trim_end(text, " \t"), " \t"); }

std::string_view take_prefix(std::string_view& text, std::size_t length) {
  const std::string_view taken = text.substr(0, length);
  // Uses the size taken, since `length` may exceed the text and remove_prefix must not.
  text.remove_prefix(taken.size());
  return taken;
}

std::string_view trim_white_space(std::string_view text) {
  // Both start at the end, so text that is all white space, or empty, gives an empty view.
  std::size_t begin = text.size();
  std::size_t end = text.size();
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t position = text.size() - rest.size();
    // An invalid sequence counts as U+FFFD, which is not white space, so it is kept.
    if (is_among(take_utf8(rest).value_or(REPLACEMENT_CHARACTER), WHITE_SPACE)) continue;
    begin = std::min(begin, position);
    end = text.size() - rest.size();
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  // After the last piece, npos + 1 wraps to 0 and nothing is removed. "a,,b" gives "a", "" and
  // "b".
  for (std::size_t end = 0; end != std::string_view::npos; text.remove_prefix(end + 1)) {
    end = text.find(separator);
    pieces.push_back(text.substr(0, end));
  }
  return pieces;
}

std::string to_hex(std::uint32_t value) {
  // Eight digits hold any 32-bit value, so the conversion cannot run out of room.
  std::array<char, 8> digits{};
  return {digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), value, 16).ptr};
}

void append_utf8(std::string& text, char32_t code_point) {
  constexpr std::array<char32_t, 4> LEADS = {0x00, 0xC0, 0xE0, 0xF0};
  // The number of bytes after the lead. U+20AC needs two: the lead is 0xE0 | 0x2, then come 0x82
  // and 0xAC, six bits each from the top down.
  int following = code_point < 0x80 ? 0 : code_point < 0x800 ? 1 : code_point < 0x10000 ? 2 : 3;
  text += static_cast<char>(LEADS[following] | code_point >> (6 * following));
  while (following-- > 0) text += static_cast<char>(0x80 | (code_point >> (6 * following) & 0x3F));
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!take_utf8(bytes)) return false;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string text;
  while (!bytes.empty()) append_utf8(text, take_utf8(bytes).value_or(REPLACEMENT_CHARACTER));
  return text;
}

std::string to_quoted(std::string_view text) {
  std::string quoted = "\"";
  while (!text.empty()) {
    switch (const char32_t c = take_utf8(text).value_or(REPLACEMENT_CHARACTER)) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      case '\0': quoted += "\\0"; break;
      default:
        if (is_among(c, unicode::UNPRINTABLE)) {
          quoted += concat("\\u{", to_hex(c), "}");
        } else {
          append_utf8(quoted, c);
        }
    }
  }
  return quoted + '"';
}

}  // namespace kvl
