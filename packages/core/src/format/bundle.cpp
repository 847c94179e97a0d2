#include "format/bundle.h"

#include <algorithm>
#include <limits>

#include "format/block.h"
#include "util/fs.h"

namespace kvl {
namespace {

// A sum that overflows stays beyond the end of every input.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a + std::min(b, std::numeric_limits<std::uint64_t>::max() - a);
}

// The blocks of a bundle, which lie in `input` from `start` on.
struct DataSection {
  Input& input;
  std::uint64_t start;

  Result<std::optional<Bytes>> read_data(const IndexEntry* entry, DataReadOptions options) const {
    if (!entry) return std::nullopt;
    BlockDecoder decoder(entry->len);
    return TRY(read_block(*entry, options.checksum, decoder));
  }

  Result<std::optional<std::uint32_t>> read_checksum(const IndexEntry* entry) const {
    if (!entry) return std::nullopt;
    const std::uint64_t block_end = saturating_add(saturating_add(start, entry->offset), entry->len);
    return checksum_from_bytes(TRY(input.read(block_end, CHECKSUM_SIZE)));
  }

  // Reads the block in pieces, each hashed and decoded as it comes. A block that is to be verified is read to its end
  // even when the decoder needs no more of it, or found a fault: a block that was damaged is a `ChecksumMismatch`.
  // Unverified, it can be read from `from` on, a point of the decoder's.
  Result<Bytes> read_block(const IndexEntry& entry, ChecksumReadOptions checksum, BlockDecoder& decoder,
                           std::uint64_t from = 0) const {
    const bool verify = checksum.verify;
    from = std::min(from, entry.len);
    const std::uint64_t position = saturating_add(saturating_add(start, entry.offset), from);
    const std::uint64_t size = saturating_add(entry.len - from, verify ? CHECKSUM_SIZE : 0);
    TRY(input.require(position, size));

    Xxhash32Stream hash(checksum.seed);
    std::array<std::uint8_t, CHECKSUM_SIZE> stored{};
    // From a point, the decoder wants a few pieces at most.
    Input::Pieces pieces = input.pieces(position, size, from == 0);
    for (std::uint64_t done = from; done - from < size && (verify || decoder.wants_more());) {
      const ByteView piece = TRY(pieces.next());
      const ByteView block = piece.first(
          static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), entry.len - std::min(done, entry.len))));
      if (verify) hash.update(block);
      decoder.feed(block);
      for (std::size_t at = block.size(); at < piece.size(); ++at)
        stored.at(static_cast<std::size_t>(done + at - entry.len)) = piece[at];
      done += piece.size();
    }
    if (verify && hash.digest() != checksum_from_bytes(stored)) return fail(ErrorKind::ChecksumMismatch);
    return decoder.finish();
  }
};

// Everything of the file that comes before the data section. The header takes the length of this encoding, which can
// be shorter than the one the bundle was read from.
Result<Bytes> serialize_front(const Index& index) {
  const Bytes encoded = TRY(encode_index(index));
  Bytes front(HEADER_SIZE + encoded.size() + CHECKSUM_SIZE);
  const auto header = encode_header({.index_size = static_cast<std::uint32_t>(encoded.size())});
  std::uint8_t* out = std::ranges::copy(header, front.data()).out;
  out = std::ranges::copy(encoded, out).out;
  std::ranges::copy(checksum_to_bytes(encoded, {}), out);
  return front;
}

}  // namespace

Result<std::optional<Bytes>> BundleDescriptor::get_data(Input& file, std::string_view path,
                                                        DataReadOptions options) const {
  return DataSection{file, header.index_end_offset()}.read_data(index.get_entry(path), options);
}

Result<BlockKnowledge> BundleDescriptor::read_slices(Input& file, const IndexEntry& entry,
                                                     std::span<const DataSlice> slices, DataReadOptions options,
                                                     const BlockKnowledge* known) const {
  const DataSection section{file, header.index_end_offset()};
  const bool first_read = !known;
  const BlockKnowledge nothing;
  if (first_read) known = &nothing;
  ChecksumReadOptions checksum = options.checksum;
  checksum.verify = checksum.verify && !known->verified;
  BlockKnowledge learned{.verified = known->verified || checksum.verify, .points = known->points};

  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  for (const DataSlice& slice : slices) {
    if (!slice.into.empty()) first = std::min(first, slice.start);
  }
  const std::optional<BlockPoint> point =
      known->points && !checksum.verify ? known->points->before(first) : std::nullopt;
  if (point) {
    BlockDecoder decoder(entry.len, slices, *point, known->points->recorded);
    TRY(section.read_block(entry, checksum, decoder, point->stored));
    return learned;
  }

  // The first read looks for points only in a long block that it verifies, which it reads to its end anyway, and only
  // while that costs little; what it leaves, the next read finds, reading all of the block for them.
  const bool finding = !known->points && (!first_read || (checksum.verify && entry.len >= BLOCK_POINT_SPACING));
  BlockDecoder decoder(entry.len, slices);
  if (finding) decoder.find_points(first_read);
  TRY(section.read_block(entry, checksum, decoder));
  if (!finding) return learned;
  std::optional<BlockPoints> found = std::move(decoder).points();
  if (!found && first_read) return learned;
  learned.points = std::make_shared<const BlockPoints>(found ? std::move(*found) : BlockPoints{});
  return learned;
}

Result<std::optional<std::uint32_t>> BundleDescriptor::get_data_checksum(Input& file, std::string_view path) const {
  return DataSection{file, header.index_end_offset()}.read_checksum(index.get_entry(path));
}

Result<std::optional<Bytes>> Bundle::get_data(std::string_view path) const {
  Input input(data);
  return DataSection{input, 0}.read_data(descriptor.index.get_entry(path), {});
}

Result<std::optional<std::uint32_t>> Bundle::get_data_checksum(std::string_view path) const {
  Input input(data);
  return DataSection{input, 0}.read_checksum(descriptor.index.get_entry(path));
}

Result<BundleDescriptor> parse_descriptor(Input& input, HeaderReadOptions header, IndexReadOptions index) {
  // The header and a small index, with its checksum, come in one read; a larger index in one more.
  constexpr std::uint64_t FIRST_READ = 16 * 1024;
  TRY(input.read_ahead(0, FIRST_READ));
  BundleDescriptor descriptor;
  descriptor.header = TRY(read_header(input, header));
  const std::uint64_t index_end = descriptor.header.index_end_offset();
  if (index_end > FIRST_READ) TRY(input.read_ahead(HEADER_SIZE, index_end - HEADER_SIZE));
  descriptor.index = TRY(read_index(input, descriptor.header.index_size, index));
  return descriptor;
}

Result<Bundle> parse_bundle(Input& input, HeaderReadOptions header, IndexReadOptions index) {
  Bundle bundle;
  bundle.descriptor = TRY(parse_descriptor(input, header, index));
  bundle.data = TRY(input.read_to_end(bundle.descriptor.header.index_end_offset()));
  return bundle;
}

Result<Bytes> serialize_bundle(const Bundle& bundle) {
  const Bytes front = TRY(serialize_front(bundle.descriptor.index));
  Bytes file(front.size() + bundle.data.size());
  std::ranges::copy(bundle.data, std::ranges::copy(front, file.data()).out);
  return file;
}

Result<std::uint64_t> save_bundle(const Bundle& bundle, const std::string& path) {
  const Bytes front = TRY(serialize_front(bundle.descriptor.index));
  const File file = TRY(File::create(path));
  TRY(file.write(front));
  TRY(file.write(bundle.data));
  return std::uint64_t{front.size()} + bundle.data.size();
}

}  // namespace kvl
