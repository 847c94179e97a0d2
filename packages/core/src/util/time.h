#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kvl {

/// A moment since 1970, in two parts: nanoseconds alone would overflow 64 bits in 2262.
struct Instant {
  std::int64_t seconds;
  std::uint32_t nanoseconds;

  auto operator<=>(const Instant&) const = default;
};

/// An RFC 3339 date-time. Digits beyond the nanosecond are dropped, and a leap second counts as the last nanosecond
/// before it.
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace kvl
