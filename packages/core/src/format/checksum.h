#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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

/// How the bulk of an `xxhash32` is computed. Each gives the same value; which is faster depends on how quickly the
/// processor multiplies in its vector unit, and is measured once.
enum class HashKernel : std::uint8_t { Scalar, Vector };

/// The kernels that this processor can run, the fastest first.
std::span<const HashKernel> hash_kernels();

std::uint32_t xxhash32(std::uint32_t seed, ByteView bytes);

/// `xxhash32` of bytes that come in pieces.
class Xxhash32Stream {
 public:
  explicit Xxhash32Stream(std::uint32_t seed, HashKernel kernel = hash_kernels().front());
  void update(ByteView bytes);
  std::uint32_t digest() const;

  static constexpr std::size_t STRIPE_SIZE = 16;

 private:
  HashKernel kernel_;
  std::array<std::uint32_t, 4> lanes_;
  std::uint32_t seed_;
  std::uint64_t length_ = 0;
  // The bytes of a stripe that is not yet whole.
  std::array<std::uint8_t, STRIPE_SIZE> partial_{};
  std::size_t partial_size_ = 0;
};

/// The checksum of `bytes` as it is stored after them.
std::array<std::uint8_t, CHECKSUM_SIZE> checksum_to_bytes(ByteView bytes, ChecksumWriteOptions options);

inline std::uint32_t checksum_from_bytes(ByteView stored) { return load_big_endian<std::uint32_t>(stored); }

/// Whether the checksum that ends `checksummed` is that of the bytes before it, or is not to be verified.
bool passes_checksum(ByteView checksummed, ChecksumReadOptions options);

}  // namespace kvl
