#pragma once

#include <optional>
#include <string>

#include "core_error.h"
#include "runtime/once_cell.h"
#include "runtime/task.h"
#include "source/manifest.h"
#include "util/fs.h"

namespace kvl {

/// One manifest file, read on first use and answered from memory from then on. Another process or store may replace
/// the file meanwhile: a reader that suspects so asks for a `refresh`, and an edit reads the file itself, under the
/// file's `ReplaceLock`, and then has the store `remember` what it read or wrote.
class ManifestStore {
 public:
  struct Snapshot {
    ManifestData manifest;
    /// That of the file it was read from or written to; nothing if there was no file.
    std::optional<FileIdentity> identity;
  };

  explicit ManifestStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  /// A missing file is an empty manifest. A failure is not remembered. Any number of tasks may load at once; what they
  /// get is valid until the next refresh, `remember` or `forget`.
  Task<Result<const ManifestData*>> load_manifest();

  /// Reads the file again if it is not the one that the manifest in memory was read from or written to: it has been
  /// replaced, removed or made since. Gives whether it was read again. The caller keeps every other task away from the
  /// store meanwhile.
  Task<Result<bool>> refresh();

  /// What an edit starts from: what the file holds now, whatever its identity says, read from the file that `lock` is
  /// on if it is on the file, else from the path. Bytes that are those the last edit of this store read or wrote are
  /// not parsed again. The caller's edits take turns. Blocks.
  Result<Snapshot> read_for_edit(const ReplaceLock& lock);

  /// What an edit wrote, so that the next one need not parse it. The caller's edits take turns.
  void edited(std::string text, const ManifestData& manifest) { known_ = Known{std::move(text), manifest}; }

  /// Takes what an edit wrote for the manifest in memory. The caller keeps every other task away from the store
  /// meanwhile.
  void remember(Snapshot snapshot);

  /// Takes what the last `read_for_edit` read, of the file of this identity, for the manifest in memory. Gives whether
  /// the one before was of another file. The caller keeps every other task away from the store meanwhile.
  bool remember_read(const std::optional<FileIdentity>& identity);

  /// Makes the next use read the file again. The caller keeps every other task away from the store meanwhile.
  void forget() { snapshot_.reset(); }

 private:
  struct Known {
    /// Nothing where there was no file, or where it was read without the lock on it.
    std::optional<std::string> text;
    ManifestData manifest;
  };

  /// What the file holds now. Blocks.
  Result<Snapshot> read() const;
  Task<Result<Snapshot*>> loaded();

  const std::string path_;
  OnceCell<Snapshot> snapshot_;
  std::optional<Known> known_;  // edits' alone
};

}  // namespace kvl
