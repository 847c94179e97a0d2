#include <lz4.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include "format/block.h"
#include "fuzzer.h"
#include "util/text.h"

namespace kvl::fuzz {
namespace {

std::optional<std::string> decompress_with_liblz4(std::string_view block) {
  if (block.size() < 4) return std::nullopt;
  const std::size_t recorded = load_little_endian<std::uint32_t>(as_bytes(block).first(4));
  block.remove_prefix(4);
  std::string data(std::min(recorded, block.size() * 255), '\0');
  const int size =
      LZ4_decompress_safe(block.data(), data.data(), static_cast<int>(block.size()), static_cast<int>(data.size()));
  if (size < 0) return std::nullopt;
  return data.substr(0, size);
}

// Fed in pieces of `size` bytes.
template <class... Slices>
Result<Bytes> decode_in_pieces(std::string_view block, std::size_t size, Slices... slices) {
  BlockDecoder decoder(block.size(), slices...);
  for (std::size_t at = 0; at < block.size(); at += size) decoder.feed(as_bytes(block.substr(at, size)));
  return decoder.finish();
}

// A slice of the data decodes from each point that a pass over a sound block finds, to the same bytes.
void check_points(std::string_view block, ByteView data) {
  constexpr std::size_t MOST_POINTS = 8;
  std::array<std::uint8_t, 1> first{};
  const DataSlice start{0, first};
  BlockDecoder finder(block.size(), std::span(&start, 1));
  finder.find_points();
  finder.feed(as_bytes(block));
  require(finder.finish().has_value());
  const std::optional<BlockPoints> points = std::move(finder).points();
  require(points.has_value());
  for (const BlockPoint& point : std::span(points->points).first(std::min(points->points.size(), MOST_POINTS))) {
    // A block that yields less than it records may have a point where its data ends.
    if (point.data >= data.size()) continue;
    const std::uint64_t position = std::min<std::uint64_t>(point.data + block.size() % 70'000, data.size() - 1);
    const std::optional<BlockPoint> from = points->before(position);
    require(from.has_value() && from->data <= position);
    std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(data.size() - position, 100'000));
    const DataSlice slice{position, bytes};
    BlockDecoder decoder(block.size(), std::span(&slice, 1), *from, points->recorded);
    decoder.feed(as_bytes(block.substr(from->stored)));
    require(decoder.finish().has_value() && std::ranges::equal(bytes, data.subspan(position, bytes.size())));
  }
}

}  // namespace

std::vector<std::string> seeds() {
  const std::string sentence = "Long enough to be copied in strides. ";
  const std::string repeated = concat(sentence, sentence, "Long enough.", sentence);
  // Compressed in segments, with a point at each MiB.
  std::string segmented;
  while (segmented.size() < 5 * BLOCK_POINT_SPACING) segmented += sentence;
  std::vector<std::string> blocks;
  for (const std::string& data : {std::string(), std::string(600, 'a'), repeated, segmented}) {
    blocks.emplace_back(as_text(compress_block(as_bytes(data)).value()));
  }
  return blocks;
}

// As data, the input survives compression. As a block, it yields what liblz4 makes of it.
void check(std::string_view input) {
  require(as_text(decompress_block(compress_block(as_bytes(input)).value()).value()) == input);

  const Result<Bytes> ours = decompress_block(as_bytes(input));

  // In pieces, the block decodes to the same bytes or fails in the same words, and slices of its data are filled with
  // them.
  const std::size_t piece = 1 + input.size() % 13;
  const Result<Bytes> pieced = decode_in_pieces(input, piece);
  require(ours ? pieced && as_text(*pieced) == as_text(*ours)
               : !pieced && pieced.error().message() == ours.error().message());
  if (ours && !ours->empty()) {
    const std::size_t size = ours->size();
    std::vector<std::uint8_t> last(std::min<std::size_t>(size, 7));
    std::vector<std::uint8_t> middle(size / 2);
    const std::array slices = {DataSlice{size - last.size(), last}, DataSlice{size / 3, middle}};
    require(decode_in_pieces(input, piece, std::span(slices)).has_value());
    require(std::ranges::equal(last, ByteView(*ours).last(last.size())) &&
            std::ranges::equal(middle, ByteView(*ours).subspan(size / 3, middle.size())));
  }

  if (ours && ours->size() > BLOCK_POINT_SPACING) check_points(input, *ours);

  const std::optional<std::string> theirs = decompress_with_liblz4(input);
  if (!theirs) return;
  require(ours ? as_text(*ours) == *theirs : ours.error().message().ends_with("a match has the offset 0"));
}

}  // namespace kvl::fuzz
