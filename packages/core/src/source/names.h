#pragma once

#include <string>
#include <string_view>

#include "core_error.h"

namespace kvl {

/// Whether `name` may be a bundle's name or version: one path component that every common file system accepts.
bool is_valid_name(std::string_view name);

/// Where a version's file lies in a bundle folder; `InvalidFilepath` unless both name and version are valid. Names come
/// from servers and web pages, so this is the only place that makes a path of them.
Result<std::string> bundle_filepath(std::string_view folder, std::string_view name, std::string_view version);

/// Whether two paths name one file as far as their names tell: each is made absolute and normalised. No file is
/// touched, so another name of the same file (a link, say) is not seen.
bool is_same_file_name(std::string_view a, std::string_view b);

/// Whether two paths name one file, by their names or by where they lead now (`place_of`): through a link too, and
/// also where their last parts do not exist yet. Looks at metadata only, and blocks for it.
bool is_same_file(std::string_view a, std::string_view b);

/// Whether `path` names, by `is_same_file`, a file that `bundle_filepath` could make in `folder`. Blocks, as that does.
bool is_bundle_filepath(std::string_view folder, std::string_view path);

}  // namespace kvl
