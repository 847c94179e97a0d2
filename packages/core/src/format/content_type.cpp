#include "format/content_type.h"

#include <utility>

#include "format/magic_numbers.h"

namespace kvl {
namespace {

constexpr std::pair<std::string_view, std::string_view> EXTENSIONS[] = {
    {"css", "text/css"},
    {"less", "text/css"},
    {"sass", "text/css"},
    {"styl", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
};

std::string_view content_type_by_extension(std::string_view path) {
  const std::string_view key = path.substr(path.rfind('.') + 1);  // Without a dot, the whole path.
  for (const auto& [extension, content_type] : EXTENSIONS) {
    if (extension == key) return content_type;
  }
  return "application/octet-stream";
}

}  // namespace

std::string_view detect_content_type(std::string_view path, ByteView data, std::optional<std::string_view> given) {
  if (given) return *given;
  // By its data an SVG image is only XML, which a web view would not draw.
  if (path.ends_with(".svg")) return content_type_by_extension(path);
  if (const auto detected = content_type_by_magic_number(data)) return *detected;
  return content_type_by_extension(path);
}

}  // namespace kvl
