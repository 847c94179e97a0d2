/*
 * Parses a date-time in two stages. The fixed front of 19 characters is matched against a shape
 * first, which is what lets number_at read its digits unchecked; then the optional fraction and
 * the required offset are taken from the rest. Ranges are checked before any arithmetic on the
 * date, and a fault in any part gives nullopt.
 */
#include "util/time.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "util/text.h"

namespace kvl {
namespace {

// In `shape`, "0" stands for any digit and "T" for any separator of date and time.
bool has_shape(std::string_view text, std::string_view shape) {
  // Lengths must match as well, so text that is too short or too long fails.
  return std::ranges::equal(text, shape, [](char c, char wanted) {
    if (wanted == 'T') return c == 'T' || c == 't' || c == ' ';
    return wanted == '0' ? is_digit(c) : c == wanted;
  });
}

// Of digits that were checked.
unsigned number_at(std::string_view text, std::size_t position, std::size_t length = 2) {
  // The dereference relies on the caller having matched the shape. At most nine digits are asked
  // for, which fit an unsigned.
  return *parse_unsigned<unsigned>(text.substr(position, length));
}

// "hh:mm" as seconds.
std::optional<std::int64_t> parse_hours_and_minutes(std::string_view text) {
  if (!has_shape(text, "00:00") || number_at(text, 0) > 23 || number_at(text, 3) > 59) return std::nullopt;
  return (number_at(text, 0) * 60 + number_at(text, 3)) * 60;
}

std::optional<std::int64_t> parse_offset(std::string_view text) {
  if (text == "Z" || text == "z") return 0;
  if (!text.starts_with('+') && !text.starts_with('-')) return std::nullopt;
  const std::optional<std::int64_t> seconds = parse_hours_and_minutes(text.substr(1));
  // A failed parse passes through as nullopt. As the shape is matched against all that follows the
  // sign, nothing may trail the offset.
  return seconds && text.starts_with('-') ? -*seconds : seconds;
}

// Takes the fraction of a second, if there is one, off the front of `rest`.
std::optional<std::uint32_t> take_nanoseconds(std::string_view& rest) {
  if (!rest.starts_with('.')) return 0;
  const std::string_view after = trim_start(rest.substr(1), "0123456789");
  std::string digits(rest.substr(1, rest.size() - after.size() - 1));
  // A point with no digits after it is refused.
  if (digits.empty()) return std::nullopt;
  rest = after;
  // Pads or cuts to nine digits, so that the number is in nanoseconds: ".5" becomes 500000000.
  digits.resize(9, '0');
  return number_at(digits, 0, 9);
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  constexpr std::string_view SHAPE = "0000-00-00T00:00:00";
  if (!has_shape(text.substr(0, SHAPE.size()), SHAPE)) return std::nullopt;

  const year_month_day date(year(static_cast<int>(number_at(text, 0, 4))), month(number_at(text, 5)),
                            day(number_at(text, 8)));
  const std::optional<std::int64_t> time_of_day = parse_hours_and_minutes(text.substr(11, 5));
  const unsigned second = number_at(text, 17);
  std::string_view rest = text.substr(SHAPE.size());
  const std::optional<std::uint32_t> fraction = take_nanoseconds(rest);
  const std::optional<std::int64_t> offset = parse_offset(rest);
  if (!date.ok() || !time_of_day || second > 60 || !fraction || !offset) return std::nullopt;

  // Local time is ahead of UTC by the offset, so it is subtracted: 01:00 at +01:00 on 1970-01-01
  // gives 3600 - 3600 = 0.
  const std::int64_t minute_start = sys_seconds(sys_days(date)).time_since_epoch().count() + *time_of_day - *offset;
  // The fraction of a leap second is dropped, so the result stays before the next minute.
  return second == 60 ? Instant{minute_start + 59, 999'999'999} : Instant{minute_start + second, *fraction};
}

}  // namespace kvl
