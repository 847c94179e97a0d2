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
    const std::size_t trailer = options.checksum.verify ? CHECKSUM_SIZE : 0;
    const ByteView stored = TRY(input.read(saturating_add(start, entry->offset), saturating_add(entry->len, trailer)));
    if (!passes_checksum(stored, options.checksum)) return fail(ErrorKind::ChecksumMismatch);
    return TRY(decompress_block(stored.first(stored.size() - trailer)));
  }

  Result<std::optional<std::uint32_t>> read_checksum(const IndexEntry* entry) const {
    if (!entry) return std::nullopt;
    const std::uint64_t block_end = saturating_add(saturating_add(start, entry->offset), entry->len);
    return checksum_from_bytes(TRY(input.read(block_end, CHECKSUM_SIZE)));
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
  BundleDescriptor descriptor;
  descriptor.header = TRY(read_header(input, header));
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
