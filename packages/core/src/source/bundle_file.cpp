#include "source/bundle_file.h"

#include <chrono>
#include <thread>

#include "runtime/blocking_pool.h"

namespace kvl {
namespace {

// The pauses, each twice the one before, that a file found changed is given to be finished: 63 ms in all.
constexpr std::chrono::milliseconds FIRST_SETTLING_PAUSE(1);
constexpr std::chrono::milliseconds LAST_SETTLING_PAUSE(32);

// What `parse` makes of the file, and the file's identity from before it was read: a file written over meanwhile then
// differs from it, and is read again by the first read that finds it so.
template <class Parse>
auto fetch(const BundleFile& file, Parse parse)
    -> Result<std::pair<typename std::invoke_result_t<Parse, Input&>::value_type, FileIdentity>> {
  const bool is_checked = file.policy != IntegrityPolicy::Off && file.integrity;
  // Without an integrity string, the policy alone decides, and the file is not read for it.
  if (!is_checked) TRY(integrity_verify(file.policy, std::nullopt, {}));
  Input input = TRY(open_bundle_file(file.filepath));
  const FileIdentity identity = *TRY(input.identity());
  if (!is_checked) return std::pair(TRY(parse(input)), identity);

  const Bytes bytes = TRY(input.read_to_end(0));
  TRY(integrity_verify(file.policy, file.integrity, bytes));
  Input verified(bytes);
  return std::pair(TRY(parse(verified)), identity);
}

auto parser(HeaderReadOptions header, IndexReadOptions index) {
  return [=](Input& input) { return parse_descriptor(input, header, index); };
}

}  // namespace

Result<Input> open_bundle_file(const std::string& filepath) {
  Result<Input> input = Input::open(filepath, ShortReadText::EarlyEof);
  if (!input && input.error().is_not_found()) return fail(ErrorKind::BundleNotFound);
  return input;
}

Result<BundleDescriptor> BundleFile::fetch_descriptor(HeaderReadOptions header, IndexReadOptions index) const {
  return TRY(fetch(*this, parser(header, index))).first;
}

Result<DescriptorOfFile> BundleFile::fetch_descriptor_of_file(HeaderReadOptions header, IndexReadOptions index) const {
  auto [descriptor, identity] = TRY(fetch(*this, parser(header, index)));
  return DescriptorOfFile{std::move(descriptor), identity};
}

Result<Bundle> BundleFile::fetch_bundle(HeaderReadOptions header, IndexReadOptions index) const {
  return TRY(fetch(*this, [=](Input& input) { return parse_bundle(input, header, index); })).first;
}

DescriptorCell::Snapshot DescriptorCell::usable(const DescriptorOfFile* stale) {
  const MutexLock lock(mutex_);
  return current_.get() == stale ? nullptr : current_;
}

Task<Result<DescriptorCell::Snapshot>> DescriptorCell::get(const DescriptorOfFile* stale) {
  if (Snapshot current = usable(stale)) co_return current;
  const AsyncLock::Guard turn = co_await filling_.write();
  if (Snapshot current = usable(stale)) co_return current;
  Snapshot fresh = std::make_shared<const DescriptorOfFile>(CO_TRY(co_await blocking([this, stale] {
    // A file that is being written over can be caught half written. So when it was found changed, a fault is believed
    // only once the file has had a while to be finished.
    Result<DescriptorOfFile> read = file_.fetch_descriptor_of_file(header_, index_);
    for (auto pause = FIRST_SETTLING_PAUSE; !read && stale && pause <= LAST_SETTLING_PAUSE; pause *= 2) {
      std::this_thread::sleep_for(pause);
      read = file_.fetch_descriptor_of_file(header_, index_);
    }
    return read;
  })));
  const MutexLock lock(mutex_);
  current_ = fresh;
  co_return fresh;
}

Result<bool> LoadedDescriptor::changes_while_settling(const Input& file) const {
  for (auto pause = FIRST_SETTLING_PAUSE; pause <= LAST_SETTLING_PAUSE; pause *= 2) {
    std::this_thread::sleep_for(pause);
    if (TRY(file.identity()) != snapshot->identity) return true;
  }
  return false;
}

Task<Result<std::optional<Bytes>>> LoadedDescriptor::get_data(std::string_view path) const {
  return read_whole<std::optional<Bytes>>([path](const LoadedDescriptor& bundle) {
    return blocking([&bundle, path] {
      return bundle.read_unless_replaced(
          [&](Input& file) { return bundle.snapshot->descriptor.get_data(file, path, bundle.data_read_options); });
    });
  });
}

Task<Result<std::optional<std::uint32_t>>> LoadedDescriptor::get_data_checksum(std::string_view path) const {
  return read_whole<std::optional<std::uint32_t>>([path](const LoadedDescriptor& bundle) {
    return blocking([&bundle, path] {
      return bundle.read_unless_replaced(
          [&](Input& file) { return bundle.snapshot->descriptor.get_data_checksum(file, path); });
    });
  });
}

}  // namespace kvl
