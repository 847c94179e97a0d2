#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core_error.h"
#include "format/bundle.h"
#include "integrity/integrity.h"
#include "runtime/lock.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "util/fs.h"

// Reading a source's bundle files. A file that does not exist is `BundleNotFound`.

namespace kvl {

/// What reads of one file found out about its large blocks: which matched their checksums, and their points. Tied to
/// the file's identity: a file that was replaced or written over is another file, of which nothing is known. Bounded.
/// Safe to use from any thread.
class BlockMemory {
 public:
  explicit BlockMemory(const FileIdentity& identity) : identity_(identity) {}

  /// Only blocks at least this long are remembered: a shorter one costs little to read whole.
  static constexpr std::uint64_t LEAST_BLOCK = 1024 * 1024;

  /// What is known of the block of `entry`, if the file is still the one that was remembered. A block is known by
  /// where it starts and how long it is: an index may give two entries one start and two lengths, and the verdict and
  /// the points of the one are not the other's.
  std::optional<BlockKnowledge> recall(const FileIdentity& file, const IndexEntry& entry) const EXCLUDES(mutex_);

  /// Keeps what a read of the file learned, unless it had been changed too lately before the read `began`: its
  /// identity cannot tell such a file from one changed again within the same tick of the file system's clock.
  void remember(const FileIdentity& file, const IndexEntry& entry, BlockKnowledge knowledge, std::int64_t began)
      EXCLUDES(mutex_);

 private:
  struct Block {
    std::uint64_t offset;
    std::uint64_t len;
    BlockKnowledge knowledge;

    bool is_of(const IndexEntry& entry) const { return offset == entry.offset && len == entry.len; }
  };

  const FileIdentity identity_;
  mutable Mutex mutex_;
  std::vector<Block> blocks_ GUARDED_BY(mutex_);  // the latest last
  std::size_t points_ GUARDED_BY(mutex_) = 0;
};

/// A descriptor, the identity of the file it was read from, and what reads of that file found out about its blocks.
struct DescriptorOfFile {
  BundleDescriptor descriptor;
  FileIdentity identity;
  std::unique_ptr<BlockMemory> blocks = std::make_unique<BlockMemory>(identity);
};

/// One version's file, and what it must pass before it is trusted.
struct BundleFile {
  std::string filepath;
  IntegrityPolicy policy = IntegrityPolicy::Off;
  std::optional<std::string> integrity;

  // These block. The file is read once: what is parsed are the very bytes that were verified.
  Result<BundleDescriptor> fetch_descriptor(HeaderReadOptions header, IndexReadOptions index) const;
  Result<DescriptorOfFile> fetch_descriptor_of_file(HeaderReadOptions header, IndexReadOptions index) const;
  Result<Bundle> fetch_bundle(HeaderReadOptions header, IndexReadOptions index) const;
};

/// Opens a bundle file for reading. Blocks.
Result<Input> open_bundle_file(const std::string& filepath);

/// The descriptor of one bundle file, read when it is first wanted and again whenever the file is found to have been
/// replaced or written over. Safe to use from any thread.
class DescriptorCell {
 public:
  using Snapshot = std::shared_ptr<const DescriptorOfFile>;

  DescriptorCell(BundleFile file, HeaderReadOptions header, IndexReadOptions index)
      : file_(std::move(file)), header_(header), index_(index) {}

  /// The descriptor last read; read anew if there is none yet or it is `stale`. Of the tasks that ask at once, one
  /// reads the file and the others wait for it; a failure goes to that one alone and is not remembered.
  Task<Result<Snapshot>> get(const DescriptorOfFile* stale = nullptr);

  /// Whether `snapshot` was read from a file found changed, which may not have been finished yet: no read has since
  /// seen the file stay as it is for a while. Every read that takes it up gives the file that while before it believes
  /// a fault, not only the read that found the file changed.
  bool may_be_unfinished(const DescriptorOfFile* snapshot) const EXCLUDES(mutex_);
  /// Once a read has seen the file of `snapshot` stay as it is, its faults are believed at once.
  void settled(const DescriptorOfFile* snapshot) EXCLUDES(mutex_);

  /// Whether it checks its file as `file` would be checked.
  bool is_checked_as(const BundleFile& file) const {
    return file_.policy == file.policy && file_.integrity == file.integrity;
  }

  /// Whether a read has found the file gone since, or changed into one that fails its checks. Another process or
  /// source may have deleted or replaced it in an edit that named another version or other bytes, so the next load
  /// does not take this cell up again: it looks at the manifest, and at the file, anew.
  bool is_retired() const { return retired_; }
  void retire() { retired_ = true; }

 private:
  Snapshot usable(const DescriptorOfFile* stale) EXCLUDES(mutex_);

  const BundleFile file_;
  const HeaderReadOptions header_;
  const IndexReadOptions index_;
  mutable Mutex mutex_;
  Snapshot current_ GUARDED_BY(mutex_);
  const DescriptorOfFile* unfinished_ GUARDED_BY(mutex_) = nullptr;  // `current_`'s, or none
  AsyncLock filling_;
  std::atomic<bool> retired_ = false;
};

/// A bundle that is ready to be read from. It holds no open file: each read opens one, even for a path that the index
/// lacks. Any number of reads may run at once. Each read comes whole from the file that its descriptor was read from:
/// a read that finds the file replaced reads the new file's descriptor and starts again.
struct LoadedDescriptor {
  std::string filepath;
  DataReadOptions data_read_options;
  DescriptorCell::Snapshot snapshot;
  std::shared_ptr<DescriptorCell> cell;
  /// Set while a read starts again on a file that was found replaced: one written over may be caught half written, so
  /// a fault is believed only once the file has had a while to be finished.
  bool is_settling = false;

  /// That of the file when it was loaded, even if it has been replaced since.
  std::shared_ptr<const BundleDescriptor> descriptor() const { return {snapshot, &snapshot->descriptor}; }

  Task<Result<std::optional<Bytes>>> get_data(std::string_view path) const;
  Task<Result<std::optional<std::uint32_t>>> get_data_checksum(std::string_view path) const;

  /// Opens the file and gives what `read` (Input&) -> Result<T> makes of it, or nothing if the file is not the one
  /// that the descriptor was read from. Blocks.
  template <class Read>
  auto read_unless_replaced(Read read) const
      -> Result<std::optional<typename std::invoke_result_t<Read, Input&>::value_type>> {
    Result<Input> opened = open_bundle_file(filepath);
    if (!opened && opened.error().kind() == ErrorKind::BundleNotFound) cell->retire();
    Input file = TRY(std::move(opened));
    auto result = read(file);
    // After the read, so that a file written over while it was read is noticed too.
    if (TRY(file.identity()) != snapshot->identity) return std::nullopt;
    if (!result && (is_settling || cell->may_be_unfinished(snapshot.get()))) {
      if (TRY(changes_while_settling(file))) return std::nullopt;
      cell->settled(snapshot.get());
    }
    return TRY(std::move(result));
  }

  /// As `read_unless_replaced`, for a read of the block of `entry`, given as `read` (Input&, const BlockKnowledge*
  /// known, BlockKnowledge& learned) -> Result<T>: what earlier reads of this very file found out about the block, if
  /// they did, and what this one does. What it learns is kept only if the file stayed the same throughout.
  template <class Read>
  auto read_block_unless_replaced(const IndexEntry& entry, Read read) const -> Result<
      std::optional<typename std::invoke_result_t<Read, Input&, const BlockKnowledge*, BlockKnowledge&>::value_type>> {
    if (entry.len < BlockMemory::LEAST_BLOCK) {
      return read_unless_replaced([&](Input& file) {
        BlockKnowledge learned;
        return read(file, nullptr, learned);
      });
    }
    const std::int64_t began = seconds_since_epoch();
    BlockKnowledge learned;
    bool unchanged = false;
    auto result = read_unless_replaced([&](Input& file) -> decltype(read(file, nullptr, learned)) {
      const FileIdentity opened = *TRY(file.identity());
      unchanged = opened == snapshot->identity;
      const std::optional<BlockKnowledge> known = unchanged ? snapshot->blocks->recall(opened, entry) : std::nullopt;
      return read(file, known ? &*known : nullptr, learned);
    });
    if (result && *result && unchanged) {
      snapshot->blocks->remember(snapshot->identity, entry, std::move(learned), began);
    }
    return result;
  }

  /// Gives what `attempt` (const LoadedDescriptor&) -> Task<Result<std::optional<T>>> gives, starting it again with
  /// the descriptor read anew for as long as it gives nothing.
  template <class T, class Attempt>
  Task<Result<T>> read_whole(Attempt attempt) const {
    // Only so that a file that never stops changing fails in the end.
    constexpr int MAX_RENEWALS = 32;
    LoadedDescriptor bundle = *this;
    for (int renewals = 0;; ++renewals) {
      std::optional<T> outcome = CO_TRY(co_await attempt(bundle));
      if (outcome) co_return std::move(*outcome);
      if (renewals == MAX_RENEWALS) co_return fail(ErrorKind::Io, "the bundle file keeps changing");
      bundle.snapshot = CO_TRY(co_await bundle.cell->get(bundle.snapshot.get()));
      bundle.is_settling = true;
    }
  }

 private:
  /// Whether the file changes within a short while. Blocks for that while.
  Result<bool> changes_while_settling(const Input& file) const;
  static std::int64_t seconds_since_epoch();
};

}  // namespace kvl
