#pragma once

#include <optional>
#include <string_view>

#include "util/bytes.h"

namespace kvl {

/// The content type of an entry: the one `given`, else the one its data shows, else the one of its path's extension.
/// The result is `given` itself or a constant.
std::string_view detect_content_type(std::string_view path, ByteView data, std::optional<std::string_view> given);

}  // namespace kvl
