#include "http/range.h"

#include <algorithm>
#include <limits>

#include "util/text.h"

namespace kvl {
namespace {

// Adds the item's range if it overlaps the data. False when the item is malformed.
bool add_range(std::string_view item, std::uint64_t size, std::vector<ByteRange>& ranges) {
  const std::size_t dash = item.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view first = trim_blanks(item.substr(0, dash));
  const std::string_view last = trim_blanks(item.substr(dash + 1));

  if (first.empty()) {
    const auto suffix = parse_unsigned<std::uint64_t>(last);
    if (suffix > 0U && size > 0) ranges.push_back({size - std::min(*suffix, size), size - 1});
    return suffix.has_value();
  }
  const auto start = parse_unsigned<std::uint64_t>(first);
  const auto end = last.empty() ? std::numeric_limits<std::uint64_t>::max() : parse_unsigned<std::uint64_t>(last);
  if (!start || !end) return false;
  if (*start >= size) return true;
  if (*end < *start) return false;
  ranges.push_back({*start, std::min(*end, size - 1)});
  return true;
}

}  // namespace

std::optional<std::vector<ByteRange>> parse_range(std::string_view header, std::uint64_t size) {
  constexpr std::string_view UNIT = "bytes=";
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  if (!equals_ignoring_case(header.substr(0, UNIT.size()), UNIT)) return std::nullopt;

  bool names_a_range = false;
  for (const std::string_view item : split(header.substr(UNIT.size()), ',')) {
    if (trim_blanks(item).empty()) continue;
    if (!add_range(item, size, ranges)) return std::nullopt;
    names_a_range = true;
  }
  if (names_a_range && ranges.empty()) return std::nullopt;
  return ranges;
}

}  // namespace kvl
