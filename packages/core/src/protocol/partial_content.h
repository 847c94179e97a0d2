#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/bundle.h"
#include "format/index.h"
#include "http/range.h"
#include "protocol/protocol.h"

namespace kvl {

/// The 206 answer to a request for ranges of an entry: one range as it is, several as multipart/byteranges.
class PartialContent {
 public:
  /// `ranges` is not empty and lies within `entry`, which must outlive the result.
  static Result<PartialContent> plan(std::vector<ByteRange> ranges, const IndexEntry& entry);

  /// A short header can repeat a range thousands of times, so a body has a limit.
  bool is_too_large() const;

  /// Turns the head of the entry's plain answer into that of this one.
  Result<> write_head(ProtocolResponse& response, HttpMethod method) const;

  /// Reads no more of the entry's data than the ranges need. Fails with `Decompress` if the data is shorter than they
  /// are. Blocks.
  /// `known` and `learned` are as `BundleDescriptor::read_slices` takes and gives them.
  Result<Bytes> read_body(Input& file, const BundleDescriptor& descriptor, DataReadOptions options,
                          const BlockKnowledge* known, BlockKnowledge& learned) const;

 private:
  PartialContent(std::vector<ByteRange> ranges, const IndexEntry& entry, std::string boundary);

  bool is_multipart() const { return ranges_.size() > 1; }
  std::string content_range(ByteRange range) const;
  std::string part_head(ByteRange range) const;
  std::string close_delimiter() const;

  std::vector<ByteRange> ranges_;
  const IndexEntry& entry_;
  std::string boundary_;
  std::uint64_t body_size_ = 0;
};

/// The 416 answer for an entry of `size` bytes.
Result<ProtocolResponse> range_not_satisfiable(std::uint64_t size);

}  // namespace kvl
