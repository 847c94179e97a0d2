#pragma once

#include <optional>
#include <string_view>

#include "util/bytes.h"

namespace kvl {

/// The content type that `data` shows by itself, if any. The work is bounded, whatever the size of `data`.
///
/// The answer overrides a file's extension, and a web view refuses a script or style sheet of the wrong type. So when
/// in doubt there is no answer, and text is never taken for a binary format.
std::optional<std::string_view> content_type_by_magic_number(ByteView data);

}  // namespace kvl
