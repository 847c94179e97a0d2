#include <ctime>

#include "fuzzer.h"
#include "util/time.h"

namespace kvl::fuzz {

std::vector<std::string> seeds() {
  return {"2024-02-29T12:34:56.789Z", "0000-01-01t00:00:00+23:59", "9999-12-31 23:59:60.1234567891-01:30"};
}

// The C library turns the moment back into the date and time that were written.
void check(std::string_view input) {
  const std::optional<Instant> instant = parse_rfc3339(input);
  if (!instant) return;
  require(instant->nanoseconds < 1'000'000'000);

  const auto number = [&](std::size_t position, std::size_t length = 2) {
    return std::stoi(std::string(input.substr(position, length)));
  };
  std::time_t local = instant->seconds;
  if (!input.ends_with('Z') && !input.ends_with('z')) {
    const std::size_t sign = input.size() - 6;
    local += (input[sign] == '-' ? -60 : 60) * (number(sign + 1) * 60 + number(sign + 4));
  }
  std::tm parts{};
  require(gmtime_r(&local, &parts) != nullptr);
  require(parts.tm_year + 1900 == number(0, 4) && parts.tm_mon + 1 == number(5) && parts.tm_mday == number(8));
  require(parts.tm_hour == number(11) && parts.tm_min == number(14) && parts.tm_sec == std::min(number(17), 59));
}

}  // namespace kvl::fuzz
