#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core_error.h"
#include "format/checksum.h"
#include "format/input.h"
#include "http/header_map.h"
#include "util/bytes.h"

namespace kvl {

struct IndexEntry {
  /// From the start of the data section.
  std::uint64_t offset = 0;
  /// Of the stored block, without its checksum.
  std::uint64_t len = 0;
  std::string content_type;
  /// Of the data once it is decompressed.
  std::uint64_t content_length = 0;
  HeaderMap headers;
};

/// A bundle's entries by path. Paths are compared byte for byte. Any number of threads may read one.
class Index {
 public:
  using Item = std::pair<const std::string, IndexEntry>;

  /// Replaces an entry of the same path.
  void insert(std::string path, IndexEntry entry) { entries_.insert_or_assign(std::move(path), std::move(entry)); }

  /// Null when no entry has this path.
  const IndexEntry* get_entry(std::string_view path) const;
  bool contains_path(std::string_view path) const { return entries_.contains(path); }

  /// In ascending order of path.
  std::vector<const Item*> sorted() const;

 private:
  // Seeded at random, so that no file can be made whose paths all collide.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view path) const;
  };

  std::unordered_map<std::string, IndexEntry, Hash, std::equal_to<>> entries_;
};

struct IndexReadOptions {
  ChecksumReadOptions checksum;
};

/// Fails only for an index whose length does not fit the header's 32 bits.
Result<Bytes> encode_index(const Index& index);

Result<Index> decode_index(ByteView bytes);

/// The index that follows the header. One that no longer decodes is `Decode`, whatever its checksum.
Result<Index> read_index(Input& input, std::uint32_t index_size, IndexReadOptions options);

}  // namespace kvl
