#include "source/bundle_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include "runtime/blocking_pool.h"

namespace kvl {
namespace {

// The pauses, each twice the one before, that a file found changed is given to be finished: 63 ms in all.
constexpr std::chrono::milliseconds FIRST_SETTLING_PAUSE(1);
constexpr std::chrono::milliseconds LAST_SETTLING_PAUSE(32);

// Hashes the whole file in pieces as it reads it, and keeps no more of it than its first bytes: as many as `front_size`
// asks for, given the first piece.
template <class FrontSize>
Result<Bytes> read_checked(Input& input, std::uint64_t size, IntegrityCheck& check, FrontSize front_size) {
  Bytes kept;
  Input::Pieces pieces = input.pieces(0, size);
  for (std::uint64_t done = 0; done < size;) {
    const ByteView piece = TRY(pieces.next());
    if (done == 0 && !kept.try_resize(std::min(size, front_size(piece)))) {
      return std::unexpected(CoreError::from_errno(ENOMEM));
    }
    check.update(piece);
    if (done < kept.size()) {
      std::copy_n(piece.data(), std::min<std::uint64_t>(piece.size(), kept.size() - done), kept.data() + done);
    }
    done += piece.size();
  }
  TRY(check.finish());
  return kept;
}

// A descriptor needs the header and the index, whose size the header gives. It is not checked yet: it only bounds
// what is kept, and the file's size bounds it.
std::uint64_t descriptor_size(ByteView first) {
  constexpr std::size_t INDEX_SIZE_OFFSET = HEADER_MAGIC.size() + 1;
  if (first.size() < INDEX_SIZE_OFFSET + 4) return first.size();
  return Header{.index_size = load_big_endian<std::uint32_t>(first.subspan(INDEX_SIZE_OFFSET, 4))}.index_end_offset();
}

std::uint64_t whole_file(ByteView /*first*/) { return std::numeric_limits<std::uint64_t>::max(); }

// What `parse` makes of the file, and the file's identity from before it was read: a file written over meanwhile then
// differs from it, and is read again by the first read that finds it so. A file that is to match its integrity string
// is parsed from the very bytes that were hashed.
template <class Parse, class FrontSize>
auto fetch(const BundleFile& file, Parse parse, FrontSize front_size)
    -> Result<std::pair<typename std::invoke_result_t<Parse, Input&>::value_type, FileIdentity>> {
  // Without an integrity string the policy alone decides, before the file is opened. A string is parsed only once the
  // file is there, so that a missing file is `BundleNotFound` whatever its string.
  if (!file.integrity) TRY(IntegrityCheck::start(file.policy, std::nullopt));
  Input input = TRY(open_bundle_file(file.filepath));
  const FileIdentity identity = *TRY(input.identity());
  if (file.policy == IntegrityPolicy::Off || !file.integrity) return std::pair(TRY(parse(input)), identity);

  IntegrityCheck check = TRY(IntegrityCheck::start(file.policy, file.integrity));
  const Bytes kept = TRY(read_checked(input, identity.size, check, front_size));
  Input verified(kept);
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
  return TRY(fetch(*this, parser(header, index), descriptor_size)).first;
}

Result<DescriptorOfFile> BundleFile::fetch_descriptor_of_file(HeaderReadOptions header, IndexReadOptions index) const {
  auto [descriptor, identity] = TRY(fetch(*this, parser(header, index), descriptor_size));
  return DescriptorOfFile{std::move(descriptor), identity};
}

Result<Bundle> BundleFile::fetch_bundle(HeaderReadOptions header, IndexReadOptions index) const {
  const auto parse = [=](Input& input) { return parse_bundle(input, header, index); };
  return TRY(fetch(*this, parse, whole_file)).first;
}

DescriptorCell::Snapshot DescriptorCell::usable(const DescriptorOfFile* stale) {
  const MutexLock lock(mutex_);
  return current_.get() == stale ? nullptr : current_;
}

Task<Result<DescriptorCell::Snapshot>> DescriptorCell::get(const DescriptorOfFile* stale) {
  if (Snapshot current = usable(stale)) co_return current;
  const AsyncLock::Guard turn = co_await filling_.write();
  if (Snapshot current = usable(stale)) co_return current;
  Result<DescriptorOfFile> read = co_await blocking([this, stale] {
    // A file that is being written over can be caught half written. So when it was found changed, a fault is believed
    // only once the file has had a while to be finished.
    Result<DescriptorOfFile> read = file_.fetch_descriptor_of_file(header_, index_);
    for (auto pause = FIRST_SETTLING_PAUSE; !read && stale && pause <= LAST_SETTLING_PAUSE; pause *= 2) {
      std::this_thread::sleep_for(pause);
      read = file_.fetch_descriptor_of_file(header_, index_);
    }
    return read;
  });
  // The file that the descriptor was read from is gone, and what is there now fails.
  if (!read && stale) retire();
  Snapshot fresh = std::make_shared<const DescriptorOfFile>(CO_TRY(std::move(read)));
  const MutexLock lock(mutex_);
  current_ = fresh;
  unfinished_ = stale ? fresh.get() : nullptr;
  co_return fresh;
}

bool DescriptorCell::may_be_unfinished(const DescriptorOfFile* snapshot) const {
  const MutexLock lock(mutex_);
  return snapshot == unfinished_;
}

void DescriptorCell::settled(const DescriptorOfFile* snapshot) {
  const MutexLock lock(mutex_);
  if (snapshot == unfinished_) unfinished_ = nullptr;
}

std::optional<BlockKnowledge> BlockMemory::recall(const FileIdentity& file, const IndexEntry& entry) const {
  if (file != identity_) return std::nullopt;
  const MutexLock lock(mutex_);
  const auto found = std::ranges::find_if(blocks_, [&](const Block& block) { return block.is_of(entry); });
  if (found == blocks_.end()) return std::nullopt;
  return found->knowledge;
}

void BlockMemory::remember(const FileIdentity& file, const IndexEntry& entry, BlockKnowledge knowledge,
                           std::int64_t began) {
  // A memory of 16 bytes for each MiB of a block: a few large entries of up to 4 GiB each.
  constexpr std::size_t MOST_BLOCKS = 64;
  constexpr std::size_t MOST_POINTS = 32 * 1024;
  // Two seconds, so that the time of a change in whole seconds is at least one before the read.
  constexpr std::int64_t SETTLED_SECONDS = 2;
  if (file != identity_ || began - identity_.changed_seconds < SETTLED_SECONDS) return;

  const auto points_of = [](const Block& block) {
    return block.knowledge.points ? block.knowledge.points->points.size() : 0;
  };
  const MutexLock lock(mutex_);
  const auto found = std::ranges::find_if(blocks_, [&](const Block& block) { return block.is_of(entry); });
  if (found != blocks_.end()) {
    points_ -= points_of(*found);
    blocks_.erase(found);
  }
  blocks_.push_back({entry.offset, entry.len, std::move(knowledge)});
  points_ += points_of(blocks_.back());
  while (blocks_.size() > MOST_BLOCKS || points_ > MOST_POINTS) {
    points_ -= points_of(blocks_.front());
    blocks_.erase(blocks_.begin());
  }
}

std::int64_t LoadedDescriptor::seconds_since_epoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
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
