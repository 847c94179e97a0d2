#pragma once

#include <cstdint>
#include <string_view>

namespace kvl {

/// The newest kind of update that this add-on can run. Every update check announces it.
inline constexpr std::uint8_t RUNTIME_VERSION = 1;

inline constexpr std::string_view UPDATE_PROTOCOL_VERSION = "1";

}  // namespace kvl
