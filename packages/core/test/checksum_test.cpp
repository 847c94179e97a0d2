#include "format/checksum.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <vector>

#include "support.h"

namespace kvl::test {
namespace {

// Lengths on each side of a stripe and of the tail's words, fed whole and in pieces that split stripes.
TEST(Checksum, EveryKernelGivesXxhashsValueHoweverTheBytesArrive) {
  std::vector<std::uint8_t> bytes(1000);
  for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<std::uint8_t>(at * 131 + 7);
  EXPECT_FALSE(hash_kernels().empty());
  for (const HashKernel kernel : hash_kernels()) {
    for (const std::size_t length : {0, 1, 3, 4, 5, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 999, 1000}) {
      for (const std::uint32_t seed : {0U, 1U, 0x9E3779B1U, 0xFFFFFFFFU}) {
        const ByteView data = ByteView(bytes).first(length);
        const std::uint32_t theirs = XXH32(data.data(), data.size(), seed);
        for (const std::size_t piece : {1, 7, 16, 23, 1000}) {
          Xxhash32Stream hash(seed, kernel);
          for (std::size_t at = 0; at < length; at += piece)
            hash.update(data.subspan(at, std::min(piece, length - at)));
          EXPECT_EQ(hash.digest(), theirs)
              << "kernel " << int(kernel) << ", " << length << " bytes, seed " << seed << ", pieces of " << piece;
        }
      }
    }
  }
  EXPECT_EQ(xxhash32(0, {}), 0x02CC5D05U);
}

}  // namespace
}  // namespace kvl::test
