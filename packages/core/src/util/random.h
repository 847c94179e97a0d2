#pragma once

#include <cstddef>

#include "core_error.h"
#include "util/bytes.h"

namespace kvl {

/// From the operating system's random source. `count` is at most 256.
Result<Bytes> random_bytes(std::size_t count);

}  // namespace kvl
