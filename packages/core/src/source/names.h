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

}  // namespace kvl
