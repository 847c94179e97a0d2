#include "source/names.h"

#include <algorithm>

#include "format/header.h"
#include "util/fs.h"
#include "util/text.h"

namespace kvl {
namespace {

bool is_device_name(std::string_view stem) {
  if (stem.size() != 3 && stem.size() != 4) return false;
  const std::string device = to_lower(stem.substr(0, 3));
  if (stem.size() == 3) return device == "con" || device == "prn" || device == "aux" || device == "nul";
  return (device == "com" || device == "lpt") && stem.back() >= '1' && stem.back() <= '9';
}

// The path that `bundle_filepath` makes in `folder` of the name and version that `path` gives in its last two
// components, if they are those of a bundle file.
std::optional<std::string> bundle_filepath_named_as(std::string_view folder, std::string_view path) {
  std::string_view rest = path;
  const std::string_view version_file = rest.substr(rest.rfind('/') + 1);
  rest.remove_suffix(version_file.size());
  rest = trim_end(rest, "/");
  const std::string_view name = rest.substr(rest.rfind('/') + 1);

  const std::string suffix = concat(".", EXTENSION);
  if (!version_file.ends_with(suffix)) return std::nullopt;
  Result<std::string> candidate =
      bundle_filepath(folder, name, version_file.substr(0, version_file.size() - suffix.size()));
  if (!candidate) return std::nullopt;
  return *std::move(candidate);
}

bool is_bundle_filepath_by_name(std::string_view folder, std::string_view path) {
  const std::string file = absolute_path(path);
  const std::optional<std::string> candidate = bundle_filepath_named_as(folder, file);
  return candidate && is_same_file_name(*candidate, file);
}

}  // namespace

bool is_valid_name(std::string_view name) {
  const auto is_allowed = [](char c) { return is_alphanumeric(c) || c == '-' || c == '.' || c == '_'; };
  return !name.empty() && std::ranges::all_of(name, is_allowed) && !name.ends_with('.') &&
         !is_device_name(name.substr(0, name.find('.')));
}

Result<std::string> bundle_filepath(std::string_view folder, std::string_view name, std::string_view version) {
  std::string path = join_path(join_path(folder, name), concat(version, ".", EXTENSION));
  if (!is_valid_name(name) || !is_valid_name(version)) return fail(ErrorKind::InvalidFilepath, to_quoted(path));
  return path;
}

bool is_same_file_name(std::string_view a, std::string_view b) {
  return is_same_path(absolute_path(a), absolute_path(b));
}

bool is_same_file(std::string_view a, std::string_view b) {
  if (is_same_file_name(a, b)) return true;
  const Result<PathPlace> first = place_of(std::string(a));
  const Result<PathPlace> second = place_of(std::string(b));
  return first && second && first->is_same_as(*second);
}

bool is_bundle_filepath(std::string_view folder, std::string_view path) {
  // By the names of the file and its folder as written, then as they are where the path leads.
  if (is_bundle_filepath_by_name(folder, path)) return true;
  const Result<PathPlace> place = place_of(std::string(path));
  if (!place) return false;
  const std::optional<std::string> candidate = bundle_filepath_named_as(folder, place->resolved);
  if (!candidate) return false;
  const Result<PathPlace> named = place_of(*candidate);
  return named && named->is_same_as(*place);
}

}  // namespace kvl
