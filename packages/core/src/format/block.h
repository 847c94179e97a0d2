#pragma once

#include "core_error.h"
#include "util/bytes.h"

// A block is an entry's data as it is stored: its size in 4 little-endian bytes, then one LZ4 block.

namespace kvl {

/// Fails with `Compress` for data of 4 GiB or more.
Result<Bytes> compress_block(ByteView data);

/// Safe on any input. The size is a limit: a block that yields less is sound, one that yields more is `Decompress`.
Result<Bytes> decompress_block(ByteView block);

}  // namespace kvl
