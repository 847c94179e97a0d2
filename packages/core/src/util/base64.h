#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"

namespace kvl {

/// In the standard alphabet of RFC 4648, with padding.
std::string base64_encode(ByteView bytes);

/// Accepts exactly the texts that `base64_encode` gives: no white space, no missing padding, no stray bits.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace kvl
