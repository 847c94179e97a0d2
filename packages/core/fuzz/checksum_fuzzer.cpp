#define XXH_INLINE_ALL
#include <xxhash.h>

#include "format/checksum.h"
#include "fuzzer.h"
#include "util/text.h"

namespace kvl::fuzz {

std::vector<std::string> seeds() { return {"", "abc", std::string(100, 'x')}; }

// Every kernel, fed the input in pieces, gives xxHash's own value. The first 4 bytes choose the seed and the pieces.
void check(std::string_view input) {
  const ByteView bytes = as_bytes(input);
  const std::uint32_t seed = bytes.size() >= 4 ? load_little_endian<std::uint32_t>(bytes.first(4)) : 0;
  const std::uint32_t theirs = XXH32(bytes.data(), bytes.size(), seed);
  require(xxhash32(seed, bytes) == theirs);
  const std::size_t piece = 1 + seed % 37;
  for (const HashKernel kernel : hash_kernels()) {
    Xxhash32Stream hash(seed, kernel);
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      hash.update(bytes.subspan(at).first(std::min(piece, bytes.size() - at)));
    require(hash.digest() == theirs);
  }
}

}  // namespace kvl::fuzz
