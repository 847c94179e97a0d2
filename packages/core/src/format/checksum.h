#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace kvl {

constexpr std::size_t CHECKSUM_SIZE = 4;

struct ChecksumReadOptions {
  std::uint32_t seed = 0;
  bool verify = true;
};

struct ChecksumWriteOptions {
  std::uint32_t seed = 0;
};

std::uint32_t xxhash32(std::uint32_t seed, ByteView bytes);

/// `xxhash32` of bytes that come in pieces.
class Xxhash32Stream {
 public:
  explicit Xxhash32Stream(std::uint32_t seed);
  void update(ByteView bytes);
  std::uint32_t digest() const;

 private:
  // xxHash's state, whose header stays out of ours.
  alignas(8) std::array<std::uint8_t, 48> state_;
};

/// The checksum of `bytes` as it is stored after them.
std::array<std::uint8_t, CHECKSUM_SIZE> checksum_to_bytes(ByteView bytes, ChecksumWriteOptions options);

inline std::uint32_t checksum_from_bytes(ByteView stored) { return load_big_endian<std::uint32_t>(stored); }

/// Whether the checksum that ends `checksummed` is that of the bytes before it, or is not to be verified.
bool passes_checksum(ByteView checksummed, ChecksumReadOptions options);

}  // namespace kvl
