#pragma once

#include <cstdint>
#include <string_view>

namespace kvl {

enum class Decoder : std::uint8_t {
  Utf8,
  Utf16Le,
  Utf16Be,
  /// By the single-byte index of the encoding's name.
  SingleByte,
  /// Also GBK's.
  Gb18030,
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  UserDefined,
  /// For encodings too dangerous to read: any text is one U+FFFD.
  Replacement,
};

/// An encoding of the WHATWG Encoding Standard.
struct Encoding {
  Decoder decoder;
  /// Separated by spaces.
  std::string_view labels;
  /// The standard's name, for those whose decoder needs it.
  std::string_view name = {};
};

/// The encoding with this label, in either case; UTF-8 if there is none.
const Encoding& find_encoding(std::string_view label);

}  // namespace kvl
