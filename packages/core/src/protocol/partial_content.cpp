#include "protocol/partial_content.h"

#include <algorithm>

#include "util/random.h"

namespace kvl {
namespace {

// A longer range is cut short; a media player simply asks for the next one.
constexpr std::uint64_t MAX_RANGE_LENGTH = 1'024'000;
constexpr std::uint64_t MAX_BODY_SIZE = 64 * 1024 * 1024;

Result<std::string> random_boundary() {
  std::string boundary;
  const Bytes random = TRY(random_bytes(30));
  for (const std::uint8_t byte : random) boundary += to_hex(byte);
  return boundary;
}

}  // namespace

Result<PartialContent> PartialContent::plan(std::vector<ByteRange> ranges, const IndexEntry& entry) {
  std::string boundary = ranges.size() > 1 ? TRY(random_boundary()) : std::string();
  return PartialContent(std::move(ranges), entry, std::move(boundary));
}

PartialContent::PartialContent(std::vector<ByteRange> ranges, const IndexEntry& entry, std::string boundary)
    : ranges_(std::move(ranges)), entry_(entry), boundary_(std::move(boundary)), body_size_(close_delimiter().size()) {
  for (ByteRange& range : ranges_) {
    range.end = range.start + std::min(range.length(), MAX_RANGE_LENGTH) - 1;
    body_size_ += part_head(range).size() + range.length();
    if (is_too_large()) break;
  }
}

bool PartialContent::is_too_large() const { return body_size_ > MAX_BODY_SIZE; }

Result<> PartialContent::write_head(ProtocolResponse& response, HttpMethod method) const {
  response.status = 206;
  TRY(response.set_header("accept-ranges", "bytes"));
  TRY(response.set_header("access-control-expose-headers", "content-range"));
  TRY(response.set_header("content-length", std::to_string(body_size_)));
  if (!is_multipart()) return response.set_header("content-range", content_range(ranges_.front()));

  // The length goes with the boundary, and a GET would draw another.
  if (method == HttpMethod::Head) response.headers.remove("content-length");
  return response.set_header("content-type", "multipart/byteranges; boundary=" + boundary_);
}

Result<Bytes> PartialContent::read_body(Input& file, const BundleDescriptor& descriptor, DataReadOptions options,
                                        const BlockKnowledge* known, BlockKnowledge& learned) const {
  Bytes body(static_cast<std::size_t>(body_size_));
  std::vector<DataSlice> slices;
  slices.reserve(ranges_.size());
  std::uint8_t* out = body.data();
  for (const ByteRange range : ranges_) {
    out = std::ranges::copy(part_head(range), out).out;
    slices.push_back({range.start, {out, static_cast<std::size_t>(range.length())}});
    out += range.length();
  }
  std::ranges::copy(close_delimiter(), out);
  learned = TRY(descriptor.read_slices(file, entry_, slices, options, known));
  return body;
}

std::string PartialContent::content_range(ByteRange range) const {
  using std::to_string;
  return concat("bytes ", to_string(range.start), "-", to_string(range.end), "/", to_string(entry_.content_length));
}

std::string PartialContent::part_head(ByteRange range) const {
  if (!is_multipart()) return {};
  return concat("\r\n--", boundary_, "\r\ncontent-type: ", entry_.content_type,
                "\r\ncontent-range: ", content_range(range), "\r\n\r\n");
}

std::string PartialContent::close_delimiter() const {
  return is_multipart() ? concat("\r\n--", boundary_, "--\r\n") : std::string();
}

Result<ProtocolResponse> range_not_satisfiable(std::uint64_t size) {
  ProtocolResponse response{.status = 416};
  TRY(response.set_header("content-range", "bytes */" + std::to_string(size)));
  return response;
}

}  // namespace kvl
