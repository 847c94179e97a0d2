#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_error.h"
#include "format/bundle.h"
#include "http/header_map.h"
#include "util/bytes.h"
#include "util/text.h"

namespace kvl {

struct HeaderWriterOptions {
  ChecksumWriteOptions checksum;
};

struct IndexWriterOptions {
  ChecksumWriteOptions checksum;
};

struct BundleBuilderOptions {
  /// These two have no effect: header and index are always written with the seed 0.
  HeaderWriterOptions header;
  IndexWriterOptions index;

  ChecksumWriteOptions data_checksum;
};

/// Collects entries, each compressed as it comes, and lays them out as a bundle. Used by one thread at a time.
class BundleBuilder {
 public:
  /// Whether an entry of this path was replaced. Without a `content_type`, one is detected.
  Result<bool> insert_entry(std::string path, ByteView data, const std::optional<std::string>& content_type,
                            HeaderMap headers);

  /// Whether there was such an entry.
  bool remove_entry(const std::string& path) { return entries_.erase(path) > 0; }
  bool contains_entry(std::string_view path) const { return entries_.contains(path); }
  std::vector<std::string> entry_paths() const;

  /// The entries stay, and so do `options`: they hold for later builds that are given none.
  Result<Bundle> build(std::optional<BundleBuilderOptions> options = std::nullopt);

 private:
  struct BuilderEntry {
    Bytes block;
    std::string content_type;
    std::uint64_t content_length;
    HeaderMap headers;
  };

  Map<BuilderEntry> entries_;
  BundleBuilderOptions options_;
};

}  // namespace kvl
