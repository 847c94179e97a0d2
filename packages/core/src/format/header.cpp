/*
 * Reads and writes the fixed 17 bytes that open a bundle: the magic at 0, the version at 8, the
 * index size at 9 in big-endian order, and at 13 a checksum of the 13 bytes before it.
 */
#include "format/header.h"

#include <algorithm>

namespace kvl {

constexpr std::uint8_t VERSION_BYTE = 1;
constexpr std::size_t VERSION_OFFSET = HEADER_MAGIC.size();
constexpr std::size_t INDEX_SIZE_OFFSET = VERSION_OFFSET + 1;

Result<Header> read_header(Input& input, HeaderReadOptions options) {
  // Read in steps, so that a 10-byte file of another kind fails as `InvalidMagicNum` and not as a
  // short read.
  const ByteView magic = TRY(input.read(0, HEADER_MAGIC.size()));
  if (!std::ranges::equal(magic, HEADER_MAGIC)) return fail(ErrorKind::InvalidMagicNum);
  if (TRY(input.read(VERSION_OFFSET, 1)).front() != VERSION_BYTE) return fail(ErrorKind::InvalidVersion);

  const ByteView bytes = TRY(input.read(0, HEADER_SIZE));
  if (!passes_checksum(bytes, options.checksum)) return fail(ErrorKind::InvalidHeaderChecksum);
  return Header{.index_size = load_big_endian<std::uint32_t>(bytes.subspan(INDEX_SIZE_OFFSET, 4))};
}

std::array<std::uint8_t, HEADER_SIZE> encode_header(Header header) {
  std::array<std::uint8_t, HEADER_SIZE> bytes{};
  std::uint8_t* out = std::ranges::copy(HEADER_MAGIC, bytes.data()).out;
  *out++ = VERSION_BYTE;
  out = store_big_endian(header.index_size, out);
  std::ranges::copy(checksum_to_bytes({bytes.data(), out}, {}), out);
  return bytes;
}

}  // namespace kvl
