#include "http/charset.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "http/encoding_indexes.h"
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

/// For an encoding that extends ASCII: `high` gives the code point of each byte from 0x80 up, 0 for none.
std::string decode_single_bytes(ByteView bytes, auto high) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    const char32_t c = byte < 0x80 ? byte : high(byte);
    append_utf8(text, c != 0 || byte == 0 ? c : REPLACEMENT_CHARACTER);
  }
  return text;
}

std::string decode_with_index(ByteView bytes, std::string_view name) {
  const auto found = std::ranges::lower_bound(SINGLE_BYTE_INDEXES, name, {}, &SingleByteIndex::name);
  if (found == SINGLE_BYTE_INDEXES.end() || found->name != name) return to_utf8_lossy(as_text(bytes));
  return decode_single_bytes(bytes, [&](std::uint8_t byte) -> char32_t { return found->code_points[byte - 0x80]; });
}

bool is_in(std::uint8_t byte, std::uint8_t low, std::uint8_t high) { return byte >= low && byte <= high; }

/// Appends `c` if it is a code point, else U+FFFD, and says which.
bool put(std::string& text, char32_t c) {
  append_utf8(text, c != 0 ? c : REPLACEMENT_CHARACTER);
  return c != 0;
}

/// The shape that big5, EUC-KR and Shift_JIS share: ASCII stands for itself; `alone` gives the code point of another
/// byte, 0 for none, or LEAD for one that waits for a second. `pair` appends what a lead and the byte after it stand
/// for and says whether they stand for anything. When they don't, an ASCII byte after the lead is read again.
constexpr char32_t LEAD = 0x110000;

std::string decode_double_bytes(ByteView bytes, auto alone, auto pair) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t byte = bytes[i++];
    const char32_t c = byte < 0x80 ? byte : alone(byte);
    if (c != LEAD) {
      append_utf8(text, c != 0 || byte == 0 ? c : REPLACEMENT_CHARACTER);
    } else if (i == bytes.size()) {
      text += REPLACEMENT;
    } else if (pair(text, byte, bytes[i]) || bytes[i] >= 0x80) {
      ++i;
    }
  }
  return text;
}

std::string decode_big5(ByteView bytes) {
  const auto alone = [](std::uint8_t byte) { return is_in(byte, 0x81, 0xFE) ? LEAD : 0; };
  const auto pair = [](std::string& text, std::uint8_t lead, std::uint8_t byte) {
    if (!is_in(byte, 0x40, 0x7E) && !is_in(byte, 0xA1, 0xFE)) return put(text, 0);
    const std::uint32_t pointer = (lead - 0x81) * 157 + (byte - (byte < 0x7F ? 0x40 : 0x62));
    // Four pointers stand for a letter and a combining mark.
    switch (pointer) {
      case 1133: return put(text, 0xCA) && put(text, 0x304);
      case 1135: return put(text, 0xCA) && put(text, 0x30C);
      case 1164: return put(text, 0xEA) && put(text, 0x304);
      case 1166: return put(text, 0xEA) && put(text, 0x30C);
      default: return put(text, BIG5_INDEX[pointer]);
    }
  };
  return decode_double_bytes(bytes, alone, pair);
}

std::string decode_euc_kr(ByteView bytes) {
  const auto alone = [](std::uint8_t byte) { return is_in(byte, 0x81, 0xFE) ? LEAD : 0; };
  const auto pair = [](std::string& text, std::uint8_t lead, std::uint8_t byte) {
    return put(text, is_in(byte, 0x41, 0xFE) ? EUC_KR_INDEX[(lead - 0x81) * 190 + (byte - 0x41)] : 0);
  };
  return decode_double_bytes(bytes, alone, pair);
}

std::string decode_shift_jis(ByteView bytes) {
  const auto alone = [](std::uint8_t byte) -> char32_t {
    if (byte == 0x80) return byte;
    if (is_in(byte, 0xA1, 0xDF)) return 0xFF61 - 0xA1 + byte;
    return is_in(byte, 0x81, 0x9F) || is_in(byte, 0xE0, 0xFC) ? LEAD : 0;
  };
  const auto pair = [](std::string& text, std::uint8_t lead, std::uint8_t byte) {
    if (!is_in(byte, 0x40, 0x7E) && !is_in(byte, 0x80, 0xFC)) return put(text, 0);
    const std::uint32_t pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + byte - (byte < 0x7F ? 0x40 : 0x41);
    // The range that the index leaves empty is for characters of the user's own.
    if (pointer >= 8836 && pointer <= 10715) return put(text, 0xE000 - 8836 + pointer);
    return put(text, JIS0208_INDEX[pointer]);
  };
  return decode_double_bytes(bytes, alone, pair);
}

std::string decode_euc_jp(ByteView bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    std::uint8_t lead = bytes[i++];
    if (lead < 0x80) {
      append_utf8(text, lead);
      continue;
    }
    if (lead != 0x8E && lead != 0x8F && !is_in(lead, 0xA1, 0xFE)) {
      text += REPLACEMENT;
      continue;
    }
    if (i == bytes.size()) return text + REPLACEMENT;
    std::uint8_t byte = bytes[i];
    if (lead == 0x8E && is_in(byte, 0xA1, 0xDF)) {
      append_utf8(text, 0xFF61 - 0xA1 + byte);
      ++i;
      continue;
    }
    // 0x8F starts three bytes, of which the last two point into the JIS X 0212 index.
    const bool is_jis0212 = lead == 0x8F && is_in(byte, 0xA1, 0xFE);
    if (is_jis0212) {
      if (++i == bytes.size()) return text + REPLACEMENT;
      lead = byte;
      byte = bytes[i];
    }
    char32_t c = 0;
    if (is_in(lead, 0xA1, 0xFE) && is_in(byte, 0xA1, 0xFE)) {
      c = (is_jis0212 ? JIS0212_INDEX : JIS0208_INDEX)[(lead - 0xA1) * 94 + byte - 0xA1];
    }
    if (put(text, c) || byte >= 0x80) ++i;
  }
  return text;
}

/// Four-byte sequences stand for the code points that the two-byte index lacks, counted in ranges.
char32_t gb18030_range_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  const auto after = std::ranges::upper_bound(GB18030_RANGES, pointer, {}, &Gb18030Range::pointer);
  const Gb18030Range& range = *std::prev(after);
  return range.code_point + pointer - range.pointer;
}

std::string decode_gb18030(ByteView bytes) {
  std::string text;
  const auto at = [&](std::size_t i) -> int { return i < bytes.size() ? bytes[i] : -1; };
  const auto is_digit_byte = [](int byte) { return byte >= 0x30 && byte <= 0x39; };
  const auto is_high = [](int byte) { return byte >= 0x81 && byte <= 0xFE; };
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t first = bytes[i++];
    if (first < 0x80) {
      append_utf8(text, first);
      continue;
    }
    if (first == 0x80) {
      append_utf8(text, 0x20AC);
      continue;
    }
    const int second = at(i);
    if (!is_high(first) || second < 0) {
      text += REPLACEMENT;
      continue;
    }
    if (is_digit_byte(second)) {
      // What does not make four bytes is read again from the second.
      const int third = at(i + 1);
      const int fourth = at(i + 2);
      if (third < 0 || (is_high(third) && fourth < 0)) return text + REPLACEMENT;
      if (!is_high(third) || !is_digit_byte(fourth)) {
        text += REPLACEMENT;
        continue;
      }
      const auto pointer =
          static_cast<std::uint32_t>((((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + fourth - 0x30);
      // Four bytes that stand for no code point are one error, none of them read again.
      put(text, gb18030_range_code_point(pointer));
      i += 3;
      continue;
    }
    const auto byte = static_cast<std::uint8_t>(second);
    char32_t c = 0;
    if (is_in(byte, 0x40, 0x7E) || is_in(byte, 0x80, 0xFE)) {
      c = GB18030_INDEX[(first - 0x81) * 190 + byte - (byte < 0x7F ? 0x40 : 0x41)];
    }
    if (put(text, c) || byte >= 0x80) ++i;
  }
  return text;
}

/// A stateful encoding: escape sequences switch between ASCII, its Roman variant, half-width katakana and JIS X 0208
/// pairs. An escape sequence right after another counts as an error, so that nothing can hide between the two.
std::string decode_iso_2022_jp(ByteView bytes) {
  enum class State : std::uint8_t { Ascii, Roman, Katakana, Lead, Trail, EscapeStart, Escape };
  State state = State::Ascii;
  State output_state = State::Ascii;
  std::uint8_t lead = 0;
  bool output = false;
  std::string text;
  const auto emit = [&](char32_t c) {
    output = false;
    put(text, c);
  };
  for (std::size_t i = 0; i <= bytes.size();) {
    const bool end = i == bytes.size();
    const std::uint8_t byte = end ? 0 : bytes[i++];
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::Lead:
        if (end) return text;
        if (byte == 0x1B) {
          state = State::EscapeStart;
        } else if (state == State::Katakana) {
          emit(is_in(byte, 0x21, 0x5F) ? 0xFF61 - 0x21 + byte : 0);
        } else if (state == State::Lead) {
          if (is_in(byte, 0x21, 0x7E)) {
            output = false;
            lead = byte;
            state = State::Trail;
          } else {
            emit(0);
          }
        } else if (byte > 0x7F || byte == 0x0E || byte == 0x0F) {
          emit(0);
        } else if (state == State::Roman && (byte == 0x5C || byte == 0x7E)) {
          emit(byte == 0x5C ? 0xA5 : 0x203E);
        } else {
          // NUL stands for itself, which `emit` would take for an error.
          output = false;
          append_utf8(text, byte);
        }
        break;
      case State::Trail:
        if (end) return text + REPLACEMENT;
        if (byte == 0x1B) {
          state = State::EscapeStart;
          text += REPLACEMENT;
          break;
        }
        state = State::Lead;
        put(text, is_in(byte, 0x21, 0x7E) ? JIS0208_INDEX[(lead - 0x21) * 94 + byte - 0x21] : 0);
        break;
      case State::EscapeStart:
        if (!end && (byte == 0x24 || byte == 0x28)) {
          lead = byte;
          state = State::Escape;
          break;
        }
        if (!end) --i;
        output = false;
        state = output_state;
        text += REPLACEMENT;
        break;
      case State::Escape: {
        std::optional<State> next;
        if (lead == 0x28 && byte == 0x42) next = State::Ascii;
        if (lead == 0x28 && byte == 0x4A) next = State::Roman;
        if (lead == 0x28 && byte == 0x49) next = State::Katakana;
        if (lead == 0x24 && (byte == 0x40 || byte == 0x42)) next = State::Lead;
        if (next) {
          state = output_state = *next;
          if (std::exchange(output, true)) text += REPLACEMENT;
          break;
        }
        // The escape's second byte, and what followed it, are read again.
        i -= end ? 1 : 2;
        output = false;
        state = output_state;
        text += REPLACEMENT;
        break;
      }
    }
  }
  return text;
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
    case SingleByte: return decode_with_index(body, encoding.name);
    case Gb18030: return decode_gb18030(body);
    case Big5: return decode_big5(body);
    case EucJp: return decode_euc_jp(body);
    case Iso2022Jp: return decode_iso_2022_jp(body);
    case ShiftJis: return decode_shift_jis(body);
    case EucKr: return decode_euc_kr(body);
    case UserDefined: return decode_single_bytes(body, [](std::uint8_t byte) -> char32_t { return 0xF700 + byte; });
    case Replacement: return body.empty() ? "" : REPLACEMENT;
  }
  std::unreachable();
}

}  // namespace kvl
