#include "http/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "http/encodings.h"
#include "http/header_map.h"
#include "util/text.h"

namespace kvl {
namespace {

constexpr char REPLACEMENT[] = "\uFFFD";

/// Takes what stands before the first of `stops`, or all, off the front of `text`.
std::string_view take_until(std::string_view& text, std::string_view stops) {
  return take_prefix(text, text.find_first_of(stops));
}

/// Takes a parameter's value, quoted or not, and whatever follows it up to the next semicolon.
std::string take_value(std::string_view& text) {
  if (!text.starts_with('"')) return std::string(take_until(text, ";"));
  std::string value;
  for (text.remove_prefix(1); !text.empty() && text.front() != '"'; text.remove_prefix(1)) {
    if (text.front() == '\\' && text.size() > 1) text.remove_prefix(1);
    value += text.front();
  }
  take_until(text, ";");
  return value;
}

/// Empty if `content_type` is no media type or names no charset.
std::string charset_label(std::string_view content_type) {
  if (!is_visible_ascii(content_type)) return {};
  const auto essence = split(trim_blanks(take_until(content_type, ";")), '/');
  if (essence.size() != 2 || !std::ranges::all_of(essence, is_token)) return {};

  while (!content_type.empty()) {
    content_type = trim_start(content_type, "; \t");
    const std::string_view name = take_until(content_type, "=;");
    if (!content_type.starts_with('=')) continue;
    content_type.remove_prefix(1);
    std::string value = take_value(content_type);
    if (equals_ignoring_case(name, "charset")) return value;
  }
  return {};
}

std::string decode_utf16(ByteView bytes, bool big_endian) {
  const auto front_unit = [&]() -> char32_t { return bytes[big_endian ? 0 : 1] << 8 | bytes[big_endian ? 1 : 0]; };
  std::string text;
  while (bytes.size() >= 2) {
    char32_t c = front_unit();
    bytes = bytes.subspan(2);
    if ((c & 0xFC00) == 0xD800) {
      if (bytes.size() < 2) return text + REPLACEMENT;
      if ((front_unit() & 0xFC00) == 0xDC00) {
        c = 0x10000 + ((c & 0x3FF) << 10 | (front_unit() & 0x3FF));
        bytes = bytes.subspan(2);
      }
    }
    append_utf8(text, c >= 0xD800 && c <= 0xDFFF ? REPLACEMENT_CHARACTER : c);
  }
  if (!bytes.empty()) text += REPLACEMENT;
  return text;
}

/// For an encoding that extends ASCII: `high` gives the code point of each byte from 0x80 up.
std::string decode_single_bytes(ByteView bytes, auto high) {
  std::string text;
  for (const std::uint8_t byte : bytes) append_utf8(text, byte < 0x80 ? byte : high(byte));
  return text;
}

char32_t from_windows_1252(std::uint8_t byte) {
  constexpr std::u16string_view FROM_0X80 = u"€\x81‚ƒ„…†‡ˆ‰Š‹Œ\x8DŽ\x8F\x90‘’“”•–—˜™š›œ\x9DžŸ";
  static_assert(FROM_0X80.size() == 32);
  return byte < 0xA0 ? FROM_0X80[byte - 0x80] : byte;
}

/// The C library's conversion from one encoding to code points.
class Converter {
 public:
  explicit Converter(const char* encoding) : handle_(iconv_open("WCHAR_T", encoding)) {}
  Converter(const Converter&) = delete;
  ~Converter() {
    if (is_open()) iconv_close(handle_);
  }

  bool is_open() const { return reinterpret_cast<std::intptr_t>(handle_) != -1; }

  std::string decode(ByteView bytes) {
    std::string text;
    while (!bytes.empty()) {
      const auto [converted, error] = convert(&bytes);
      for (const wchar_t c : converted) append_utf8(text, c);
      if (error == 0 || error == E2BIG) continue;
      text += REPLACEMENT;
      if (error == EINVAL) break;  // The text ends inside a character.
      bytes = bytes.subspan(malformed_size(bytes));
    }
    return text;
  }

  /// One byte at a time, since iconv would join letters with the accents that follow them.
  std::array<char32_t, 128> high_bytes() {
    std::array<char32_t, 128> table{};
    for (std::uint8_t byte = 0x80; byte != 0; ++byte) {
      ByteView input(&byte, 1);
      std::wstring_view converted = convert(&input).first;
      if (converted.empty()) converted = convert(nullptr).first;
      // The web fills a code page's gaps below 0xA0 with the control characters.
      table[byte - 0x80] = !converted.empty() ? converted.front() : byte < 0xA0 ? byte : REPLACEMENT_CHARACTER;
    }
    return table;
  }

 private:
  /// Takes what it can off the front of `input`; given null, gives up what it was holding back. The number is `errno`
  /// or 0, and the view lasts until the next call.
  std::pair<std::wstring_view, int> convert(ByteView* input) {
    char* in = input ? const_cast<char*>(as_text(*input).data()) : nullptr;
    std::size_t in_left = input ? input->size() : 0;
    char* out = reinterpret_cast<char*>(buffer_.data());
    std::size_t out_left = sizeof(buffer_);
    const int error = iconv(handle_, &in, &in_left, &out, &out_left) == static_cast<std::size_t>(-1) ? errno : 0;
    if (input) *input = input->last(in_left);
    return {{buffer_.data(), buffer_.size() - out_left / sizeof(wchar_t)}, error};
  }

  /// A lead byte takes the next one with it, unless that is ASCII: a stray lead must not swallow a closing quote.
  std::size_t malformed_size(ByteView bytes) {
    if (bytes.size() < 2 || bytes[1] < 0x80) return std::min<std::size_t>(bytes.size(), 1);
    ByteView first = bytes.first(1);
    return convert(&first).second == EINVAL ? 2 : 1;
  }

  iconv_t handle_;
  std::array<wchar_t, 1024> buffer_{};
};

std::string decode_with_iconv(ByteView bytes, const Encoding& encoding) {
  Converter converter(encoding.iconv_name);
  if (!converter.is_open()) return to_utf8_lossy(as_text(bytes));
  if (encoding.decoder == Decoder::IconvMultiByte) return converter.decode(bytes);
  const auto table = converter.high_bytes();
  return decode_single_bytes(bytes, [&](std::uint8_t byte) { return table[byte - 0x80]; });
}

}  // namespace

std::string decode_text(ByteView body, std::optional<std::string_view> content_type) {
  const std::string_view raw = as_text(body);
  if (raw.starts_with("\xEF\xBB\xBF")) return to_utf8_lossy(raw.substr(3));
  if (raw.starts_with("\xFF\xFE") || raw.starts_with("\xFE\xFF")) return decode_utf16(body.subspan(2), body[0] == 0xFE);

  const Encoding& encoding = find_encoding(charset_label(content_type.value_or("")));
  switch (encoding.decoder) {
    using enum Decoder;
    case Utf8: return to_utf8_lossy(raw);
    case Utf16Le:
    case Utf16Be: return decode_utf16(body, encoding.decoder == Utf16Be);
    case Windows1252: return decode_single_bytes(body, from_windows_1252);
    case UserDefined: return decode_single_bytes(body, [](std::uint8_t byte) -> char32_t { return 0xF700 + byte; });
    case Replacement: return body.empty() ? "" : REPLACEMENT;
    case IconvSingleByte:
    case IconvMultiByte: return decode_with_iconv(body, encoding);
  }
  std::unreachable();
}

}  // namespace kvl
