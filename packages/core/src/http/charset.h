#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"

namespace kvl {

/// `body` as UTF-8, decoded as the WHATWG Encoding Standard has it: by its byte-order mark, else by the charset that
/// the `content_type` header names, else as UTF-8. What is malformed becomes U+FFFD.
///
/// Every encoding is decoded by code of our own, from tables built in: nothing is loaded at run time. Safe to call from
/// any thread.
std::string decode_text(ByteView body, std::optional<std::string_view> content_type);

}  // namespace kvl
