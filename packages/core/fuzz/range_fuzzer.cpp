#include <algorithm>

#include "format/builder.h"
#include "fuzzer.h"
#include "protocol/partial_content.h"

namespace kvl::fuzz {
namespace {

constexpr std::uint64_t MAX_SERVED_SIZE = 4096;

void check_answer(const std::vector<ByteRange>& ranges, std::uint64_t size) {
  const IndexEntry planned{.content_type = "a/b", .content_length = size};
  if (size > MAX_SERVED_SIZE || PartialContent::plan(ranges, planned).value().is_too_large()) return;

  BundleBuilder builder;
  require(builder.insert_entry("/", as_bytes(std::string(size, 'x')), "a/b", {}).has_value());
  const Bytes file = serialize_bundle(builder.build().value()).value();
  Input input(file);
  const BundleDescriptor descriptor = parse_descriptor(input).value();
  const PartialContent partial = PartialContent::plan(ranges, *descriptor.index.get_entry("/")).value();
  ProtocolResponse response;
  require(partial.write_head(response, HttpMethod::Get).has_value());
  BlockKnowledge learned;
  const Bytes body = partial.read_body(input, descriptor, {}, nullptr, learned).value();
  require(response.headers.get("content-length") == std::to_string(body.size()));
  require(as_text(body).ends_with(ranges.size() > 1 ? "--\r\n" : "x"));
}

}  // namespace

std::vector<std::string> seeds() {
  return {"100\nbytes=0-9, -5,90-,,200-300", "0\nBYTES=-1", "18446744073709551615\nbytes=0-18446744073709551615"};
}

// The input is a size and a header. Its ranges lie within the size, read back equal, and fill the answer's length.
void check(std::string_view input) {
  const auto [digits, header] = split_first_line(input);
  const std::uint64_t size = parse_unsigned<std::uint64_t>(digits).value_or(1);
  const auto ranges = parse_range(header, size);
  if (!ranges || ranges->empty()) return;

  std::string written = "bytes=";
  for (const auto [start, end] : *ranges) {
    require(start <= end && end < size);
    written += concat(std::to_string(start), "-", std::to_string(end), ",");
  }
  const auto same = [](ByteRange a, ByteRange b) { return a.start == b.start && a.end == b.end; };
  require(std::ranges::equal(*ranges, parse_range(written, size).value(), same));
  check_answer(*ranges, size);
}

}  // namespace kvl::fuzz
