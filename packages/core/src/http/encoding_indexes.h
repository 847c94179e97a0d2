#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kvl {

/// One of the Encoding Standard's indexes of code points by pointer. The tables are made at build time from the
/// standard's own data; a pointer before `first` or past the table has no code point, nor has one that reads 0.
struct CodePointIndex {
  std::uint32_t first;
  std::span<const std::uint16_t> low_bits;
  /// A bit for each entry whose code point lies in plane 2, above its low 16 bits; empty where there is none.
  std::span<const std::uint64_t> plane_2;

  /// 0 for a pointer that has no code point.
  constexpr char32_t operator[](std::uint32_t pointer) const {
    const std::uint32_t entry = pointer - first;
    if (pointer < first || entry >= low_bits.size()) return 0;
    const bool high = !plane_2.empty() && (plane_2[entry / 64] >> (entry % 64) & 1) != 0;
    return high ? 0x20000 + char32_t{low_bits[entry]} : char32_t{low_bits[entry]};
  }
};

extern const CodePointIndex BIG5_INDEX;
extern const CodePointIndex EUC_KR_INDEX;
extern const CodePointIndex GB18030_INDEX;
extern const CodePointIndex JIS0208_INDEX;
extern const CodePointIndex JIS0212_INDEX;

/// gb18030's four-byte sequences beyond its index: each range's first pointer and its code point, in order.
struct Gb18030Range {
  std::uint32_t pointer;
  char32_t code_point;
};
extern const std::span<const Gb18030Range> GB18030_RANGES;

/// The code points of bytes 0x80 to 0xFF in one single-byte encoding, 0 for a byte that has none.
struct SingleByteIndex {
  std::string_view name;
  std::array<std::uint16_t, 128> code_points;
};
/// Sorted by name.
extern const std::span<const SingleByteIndex> SINGLE_BYTE_INDEXES;

}  // namespace kvl
