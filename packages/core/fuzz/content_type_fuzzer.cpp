#include <algorithm>

#include "format/content_type.h"
#include "fuzzer.h"
#include "http/header_map.h"

namespace kvl::fuzz {

// The formats that take more than a comparison to recognise.
std::vector<std::string> seeds() {
  using namespace std::string_literals;
  const auto zeros = [](std::size_t count) { return std::string(count, '\0'); };
  const std::string zip_header = "PK\3\4" + zeros(26);
  return {"/a.HTML\n<?xml?> <!-- --> <!DOCTYPE html>",
          "/a.b/c\n#!/usr/bin/env -S bash\n",
          "/.\n\0\0\0\024ftypmif1\0\0\0\0avif"s,
          "\n\x1A\x45\xDF\xA3..webm",
          "\nFWS.\x08" + zeros(3),
          "\nMZ" + zeros(58) + "\x40\0\0\0PE"s + zeros(22),
          "\n" + zip_header + "_rels/" + zip_header + "word/",
          "\n\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + zeros(504) + "W\0o\0r\0k\0b\0o\0o\0k\0"s};
}

// The input is a path and data. Whatever they are, they get a media type.
void check(std::string_view input) {
  const auto [path, data] = split_first_line(input);
  const std::string_view type = detect_content_type(path, as_bytes(data), std::nullopt);
  const auto halves = split(type.substr(0, type.find(';')), '/');
  require(halves.size() == 2 && std::ranges::all_of(halves, is_token));
}

}  // namespace kvl::fuzz
