#include "format/block.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace kvl {
namespace {

constexpr std::size_t PREFIX_SIZE = 4;

// A sequence is a token (literal length, match length), the literals, and a 2-byte offset back into the output.
// A length of `EXTENDED` in the token goes on in further bytes, up to the first that is not 255.
constexpr std::size_t EXTENDED = 15;
constexpr std::size_t MIN_MATCH = 4;
constexpr std::uint64_t MAX_YIELD_PER_BYTE = 255;

// Copies of a fixed size are single instructions. Where there is room, they run past what is needed.
constexpr std::size_t STRIDE = 16;

// For data that is too long for liblz4.
std::uint8_t* store_as_literals(ByteView data, std::uint8_t* out) {
  const std::size_t extension = data.size() - EXTENDED;
  *out++ = EXTENDED << 4;
  out = std::fill_n(out, extension / 255, 255);
  *out++ = static_cast<std::uint8_t>(extension % 255);
  return std::ranges::copy(data, out).out;
}

// False when the input ends first.
bool extend_length(std::uint64_t& length, const std::uint8_t*& in, const std::uint8_t* in_end) {
  while (in != in_end) {
    length += *in;
    if (*in++ != 255) return true;
  }
  return false;
}

void copy_match(std::uint8_t* out, std::size_t offset, std::size_t length, std::size_t room) {
  const std::uint8_t* const from = out - offset;
  if (offset >= STRIDE && room - length >= STRIDE) {
    for (std::size_t done = 0; done < length; done += STRIDE) std::memcpy(out + done, from + done, STRIDE);
    return;
  }
  // A match may overlap its own output. It is then a repeated pattern, and each copy doubles what there is of it.
  for (std::size_t done = 0; done < length;) {
    const std::size_t count = std::min(length - done, offset + done);
    std::memcpy(out + done, from, count);
    done += count;
  }
}

// Gives the count of bytes written. liblz4's decoder will not do: it accepts an offset of 0, refuses a match near the
// block's end and stops at 2 GiB.
std::expected<std::size_t, const char*> decode_lz4(ByteView input, std::span<std::uint8_t> output) {
  constexpr std::unexpected CUT_SHORT("expected another byte, found none");
  constexpr std::unexpected TOO_LONG("the data is longer than its recorded size");

  const std::uint8_t* in = input.data();
  const std::uint8_t* const in_end = in + input.size();
  std::uint8_t* out = output.data();
  std::uint8_t* const out_end = out + output.size();
  const auto unread = [&] { return static_cast<std::size_t>(in_end - in); };
  const auto written = [&] { return static_cast<std::size_t>(out - output.data()); };
  const auto room = [&] { return static_cast<std::size_t>(out_end - out); };

  while (in != in_end) {
    const std::size_t token = *in++;

    std::uint64_t literals = token >> 4;
    if (literals < EXTENDED && unread() >= STRIDE && room() >= STRIDE) [[likely]] {
      std::memcpy(out, in, STRIDE);
      in += literals;
      out += literals;
    } else {
      if (literals == EXTENDED && !extend_length(literals, in, in_end)) return CUT_SHORT;
      if (literals > unread()) return std::unexpected("literals run past the end of the block");
      if (literals > room()) return TOO_LONG;
      out = std::copy_n(in, literals, out);
      in += literals;
      if (in == in_end) return written();
      if (unread() < 2) return CUT_SHORT;
    }

    const std::size_t offset = in[0] | in[1] << 8;
    in += 2;
    std::uint64_t length = (token & EXTENDED) + MIN_MATCH;
    if (length < EXTENDED + MIN_MATCH && offset >= STRIDE && offset <= written() && room() >= 2 * STRIDE) [[likely]] {
      std::memcpy(out, out - offset, STRIDE);
      std::memcpy(out + STRIDE, out - offset + STRIDE, 2);
    } else {
      if (length == EXTENDED + MIN_MATCH && !extend_length(length, in, in_end)) return CUT_SHORT;
      if (offset == 0) return std::unexpected("a match has the offset 0");
      if (offset > written()) return std::unexpected("a match starts before the data");
      if (length > room()) return TOO_LONG;
      copy_match(out, offset, static_cast<std::size_t>(length), room());
    }
    out += length;
  }
  return CUT_SHORT;
}

}  // namespace

Result<Bytes> compress_block(ByteView data) {
  const std::uint64_t size = data.size();
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorKind::Compress, "an entry must be smaller than 4 GiB");
  }
  const std::uint64_t worst_case = size + size / 255 + 16;
  Bytes block;
  if (!block.try_resize(PREFIX_SIZE + worst_case)) return fail(ErrorKind::Compress, "not enough memory");

  std::uint8_t* out = store_little_endian(static_cast<std::uint32_t>(size), block.data());
  if (size > LZ4_MAX_INPUT_SIZE) {
    out = store_as_literals(data, out);
  } else {
    // With room for the worst case it cannot fail.
    out += LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(out),
                                static_cast<int>(size), static_cast<int>(worst_case));
  }
  block.truncate(out - block.data());
  return block;
}

Result<Bytes> decompress_block(ByteView block) {
  if (block.size() < PREFIX_SIZE) return fail(ErrorKind::Decompress, "expected another byte, found none");
  const std::uint64_t recorded = load_little_endian<std::uint32_t>(block.first(PREFIX_SIZE));
  const ByteView compressed = block.subspan(PREFIX_SIZE);

  Bytes data;
  if (!data.try_resize(std::min(recorded, compressed.size() * MAX_YIELD_PER_BYTE))) {
    return fail(ErrorKind::Decompress, "not enough memory");
  }
  const auto size = decode_lz4(compressed, data);
  if (!size) return fail(ErrorKind::Decompress, size.error());
  data.truncate(*size);
  return data;
}

}  // namespace kvl
