#pragma once

#include <cstdint>
#include <string_view>

namespace kvl {

enum class Decoder : std::uint8_t {
  Utf8,
  Utf16Le,
  Utf16Be,
  Windows1252,
  UserDefined,
  /// For encodings too dangerous to read: any text is one U+FFFD.
  Replacement,
  IconvSingleByte,
  IconvMultiByte,
};

/// An encoding of the WHATWG Encoding Standard.
struct Encoding {
  Decoder decoder;
  /// Separated by spaces.
  std::string_view labels;
  const char* iconv_name = nullptr;
};

/// The encoding with this label, in either case; UTF-8 if there is none.
const Encoding& find_encoding(std::string_view label);

}  // namespace kvl
