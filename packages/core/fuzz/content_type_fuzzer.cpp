#include <algorithm>

#include "format/content_type.h"
#include "fuzzer.h"
#include "http/header_map.h"

namespace kvl::fuzz {

std::vector<std::string> seeds() {
  using namespace std::string_literals;
  return {"/a.HTML\n <!DOCTYPE html>", "/a.b/c\n\0\0\0\x14"s + "ftypisom\0\0\0\0avif"s, "/a.js\nRIFF....WEBPVP8 ",
          "/.\nPK\3\4" + std::string(26, '\0') + "mimetypeapplication/epub+zip", "/a\n" + std::string(600, '\0')};
}

// The input is a path and data. Whatever they are, they get a media type.
void check(std::string_view input) {
  const auto [path, data] = split_first_line(input);
  const std::string_view type = detect_content_type(path, as_bytes(data), std::nullopt);
  const auto halves = split(type.substr(0, type.find(';')), '/');
  require(halves.size() == 2 && std::ranges::all_of(halves, is_token));
}

}  // namespace kvl::fuzz
