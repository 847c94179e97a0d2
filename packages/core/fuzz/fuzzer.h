#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Each NAME_fuzzer.cpp defines `seeds` and `check`, and becomes a program of that name.

namespace kvl::fuzz {

/// Sound inputs to start from.
std::vector<std::string> seeds();

/// Reads `input`, which may be anything, and requires what must hold of the outcome.
void check(std::string_view input);

inline void require(bool holds, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: the property does not hold\n", where.file_name(), where.line());
  std::abort();
}

/// The first line and the rest, for a reader that takes two texts.
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view input) {
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) return {input, {}};
  return {input.substr(0, end), input.substr(end + 1)};
}

}  // namespace kvl::fuzz
