#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core_error.h"
#include "format/block.h"
#include "format/header.h"
#include "format/index.h"
#include "format/input.h"
#include "util/bytes.h"

// Bundles and descriptors do not change once made, so any number of threads may read one. In every read of an entry,
// a path that the index lacks gives nothing and is no error.

namespace kvl {

struct DataReadOptions {
  ChecksumReadOptions checksum;
};

/// What earlier reads of an unchanged file found out about one of its blocks.
struct BlockKnowledge {
  /// It matched its checksum.
  bool verified = false;
  /// Found by a pass over all of it; none if no pass was made yet.
  std::shared_ptr<const BlockPoints> points;
};

/// A bundle without its data section, which is read on demand from the bundle's file.
struct BundleDescriptor {
  Header header;
  Index index;

  /// Holds no more than one copy of the data.
  Result<std::optional<Bytes>> get_data(Input& file, std::string_view path, DataReadOptions options) const;

  /// Fills each slice with the entry's data from its start on, holding 64 KiB of the data besides, however long it
  /// is. The block is decoded as far as the slices need, and read no further unless it is verified. Fails with
  /// `Decompress` if the data ends before a slice does. `entry` belongs to this descriptor's index.
  ///
  /// `known` is what earlier reads of this very file found out about the block, if they did. A block that is known
  /// to match its checksum is not hashed again, and one whose points are known is decoded from the last point before
  /// the slices. The first read that verifies a block finds its points too if they cost little to find, as in media;
  /// else the first read that knows of the block, but not its points, reads all of it to find them. Gives what is then
  /// known.
  Result<BlockKnowledge> read_slices(Input& file, const IndexEntry& entry, std::span<const DataSlice> slices,
                                     DataReadOptions options, const BlockKnowledge* known) const;

  /// As it is stored: nothing is verified.
  Result<std::optional<std::uint32_t>> get_data_checksum(Input& file, std::string_view path) const;
};

/// A whole bundle in memory. Its blocks are verified when they are read, not before.
struct Bundle {
  BundleDescriptor descriptor;
  Bytes data;

  Result<std::optional<Bytes>> get_data(std::string_view path) const;
  Result<std::optional<std::uint32_t>> get_data_checksum(std::string_view path) const;
};

Result<BundleDescriptor> parse_descriptor(Input& input, HeaderReadOptions header = {}, IndexReadOptions index = {});
Result<Bundle> parse_bundle(Input& input, HeaderReadOptions header = {}, IndexReadOptions index = {});

/// The bytes of the bundle's file.
Result<Bytes> serialize_bundle(const Bundle& bundle);

/// Writes the file in place and gives its size. Blocks.
Result<std::uint64_t> save_bundle(const Bundle& bundle, const std::string& path);

}  // namespace kvl
