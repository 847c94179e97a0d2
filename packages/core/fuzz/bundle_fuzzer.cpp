#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include "format/builder.h"
#include "fuzzer.h"
#include "same_entry.h"

namespace kvl::fuzz {
namespace {

// Whoever forges a bundle can compute its checksums too, so they must not keep the fuzzer out.
constexpr ChecksumReadOptions UNVERIFIED{.verify = false};

Input file_holding(std::string_view bytes) {
  static const int file = memfd_create("bundle", 0);
  require(ftruncate(file, 0) == 0 && pwrite(file, bytes.data(), bytes.size(), 0) == std::ssize(bytes));
  return Input::open("/proc/self/fd/" + std::to_string(file), ShortReadText::FailedToFill).value();
}

std::optional<std::string> content(const Result<std::optional<Bytes>>& read) {
  if (!read) return std::nullopt;
  return std::string(as_text(read->value()));
}

}  // namespace

std::vector<std::string> seeds() {
  BundleBuilder builder;
  require(builder.insert_entry("/index.html", as_bytes("<p>" + std::string(300, 'a')), {}, {}).has_value());
  require(builder.insert_entry("/empty", {}, "a/b", HeaderMap::from_strings({{"etag", "1"}}).value()).has_value());
  return {std::string(as_text(serialize_bundle(builder.build().value()).value()))};
}

// A file reads as memory does, and a bundle that was read writes and reads back with the same entries.
void check(std::string_view input) {
  Input memory(as_bytes(input));
  Input file = file_holding(input);
  const Result<Bundle> bundle = parse_bundle(memory, {UNVERIFIED}, {UNVERIFIED});
  const Result<BundleDescriptor> descriptor = parse_descriptor(file, {UNVERIFIED}, {UNVERIFIED});
  require(bundle.has_value() == descriptor.has_value());
  if (!bundle) return;

  const Bytes written = serialize_bundle(*bundle).value();
  Input rewritten(written);
  const BundleDescriptor copy = parse_descriptor(rewritten).value();
  require(std::ranges::equal(bundle->descriptor.index.sorted(), copy.index.sorted(), same_entry));
  for (const Index::Item* item : bundle->descriptor.index.sorted()) {
    const std::string& path = item->first;
    const auto data = content(descriptor->get_data(file, path, {UNVERIFIED}));
    require(data == content(copy.get_data(rewritten, path, {UNVERIFIED})));

    const auto verified = content(bundle->get_data(path));
    require(verified == content(descriptor->get_data(file, path, {})));
    require(!verified || verified == data);
    require(bundle->get_data_checksum(path).value_or(std::nullopt) ==
            descriptor->get_data_checksum(file, path).value_or(std::nullopt));
  }
}

}  // namespace kvl::fuzz
