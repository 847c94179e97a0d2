#include "format/checksum.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kvl {

std::uint32_t xxhash32(std::uint32_t seed, ByteView bytes) { return XXH32(bytes.data(), bytes.size(), seed); }

std::array<std::uint8_t, CHECKSUM_SIZE> checksum_to_bytes(ByteView bytes, ChecksumWriteOptions options) {
  std::array<std::uint8_t, CHECKSUM_SIZE> stored{};
  store_big_endian(xxhash32(options.seed, bytes), stored.begin());
  return stored;
}

bool passes_checksum(ByteView checksummed, ChecksumReadOptions options) {
  if (!options.verify) return true;
  const ByteView bytes = checksummed.first(checksummed.size() - CHECKSUM_SIZE);
  return xxhash32(options.seed, bytes) == checksum_from_bytes(checksummed.last(CHECKSUM_SIZE));
}

}  // namespace kvl
