/*
 * Holds entries compressed, by path; a build walks them twice, first to assign offsets and then to
 * copy the bytes, so both walks must go in the same order.
 */
#include "format/builder.h"

#include <algorithm>

#include "format/block.h"
#include "format/content_type.h"

namespace kvl {

Result<bool> BundleBuilder::insert_entry(std::string path, ByteView data,
                                         const std::optional<std::string>& content_type, HeaderMap headers) {
  // Compressed before the map is touched, so a failure leaves an earlier entry of this path in
  // place.
  Bytes block = TRY(compress_block(data));
  std::string detected(detect_content_type(path, data, content_type));
  BuilderEntry entry{std::move(block), std::move(detected), data.size(), std::move(headers)};
  return !entries_.insert_or_assign(std::move(path), std::move(entry)).second;
}

std::vector<std::string> BundleBuilder::entry_paths() const {
  std::vector<std::string> paths;
  paths.reserve(entries_.size());
  for (const auto& [path, entry] : entries_) paths.push_back(path);
  return paths;
}

Result<Bundle> BundleBuilder::build(std::optional<BundleBuilderOptions> options) {
  if (options) options_ = *options;

  Bundle bundle;
  std::size_t offset = 0;
  // Offsets count from the start of the data: after a 10-byte block at 0, the next lies at 10 +
  // CHECKSUM_SIZE.
  for (const auto& [path, entry] : entries_) {
    bundle.descriptor.index.insert(
        path, {offset, entry.block.size(), entry.content_type, entry.content_length, entry.headers});
    offset += entry.block.size() + CHECKSUM_SIZE;
  }
  bundle.descriptor.header.index_size = static_cast<std::uint32_t>(TRY(encode_index(bundle.descriptor.index)).size());

  // `offset` has become the total of all blocks and checksums.
  bundle.data = Bytes(offset);
  std::uint8_t* out = bundle.data.data();
  for (const auto& [path, entry] : entries_) {
    out = std::ranges::copy(entry.block, out).out;
    // Taken over the block as stored, size prefix included, which is what a verifying read hashes.
    out = std::ranges::copy(checksum_to_bytes(entry.block, options_.data_checksum), out).out;
  }
  return bundle;
}

}  // namespace kvl
