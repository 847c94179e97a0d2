#include <algorithm>

#include "format/index.h"
#include "fuzzer.h"
#include "same_entry.h"

namespace kvl::fuzz {
namespace {

bool same_item(const Index::Item* a, const Index::Item* b) {
  return same_entry(a, b) && a->second.offset == b->second.offset && a->second.len == b->second.len;
}

}  // namespace

std::vector<std::string> seeds() {
  Index index;
  index.insert("/a", {0, 251, "text/html", 0x1'0000, HeaderMap::from_strings({{"a", "1"}, {"b", "2"}}).value()});
  index.insert("/ü", {0x1'0000'0000, 250, "", 0xFFFF, {}});
  return {std::string(as_text(encode_index(index).value()))};
}

// An index that was read writes, no longer than it was, and reads back equal.
void check(std::string_view input) {
  const Result<Index> index = decode_index(as_bytes(input));
  if (!index) return;
  const Bytes written = encode_index(*index).value();
  require(written.size() <= input.size());
  require(std::ranges::equal(index->sorted(), decode_index(written).value().sorted(), same_item));
}

}  // namespace kvl::fuzz
