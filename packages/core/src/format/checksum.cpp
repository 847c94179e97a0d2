#include "format/checksum.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace kvl {

std::uint32_t xxhash32(std::uint32_t seed, ByteView bytes) { return XXH32(bytes.data(), bytes.size(), seed); }

static_assert(sizeof(XXH32_state_t) == 48 && alignof(XXH32_state_t) <= 8);

Xxhash32Stream::Xxhash32Stream(std::uint32_t seed) : state_{} {
  XXH32_reset(reinterpret_cast<XXH32_state_t*>(state_.data()), seed);
}

void Xxhash32Stream::update(ByteView bytes) {
  XXH32_update(reinterpret_cast<XXH32_state_t*>(state_.data()), bytes.data(), bytes.size());
}

std::uint32_t Xxhash32Stream::digest() const {
  return XXH32_digest(reinterpret_cast<const XXH32_state_t*>(state_.data()));
}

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
