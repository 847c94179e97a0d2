#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kvl {

struct ByteRange {
  std::uint64_t start;
  /// Inclusive.
  std::uint64_t end;

  std::uint64_t length() const { return end - start + 1; }
};

/// The ranges that a Range header asks of `size` bytes, in its order, each cut to fit; those that lie outside are
/// dropped. Empty when the header names no range at all. Nothing when it is malformed or none of its ranges is left.
std::optional<std::vector<ByteRange>> parse_range(std::string_view header, std::uint64_t size);

}  // namespace kvl
