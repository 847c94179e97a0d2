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

  /// What the file holds now, whatever the manifest in memory is. The identity is taken before the content is read,
  /// so that a change while it is read shows at the next refresh. Blocks.
  Result<Snapshot> read() const;

  /// Takes what an edit read from the file or wrote to it for the manifest in memory. Gives whether that was read from
  /// or written to another file than the one before. The caller keeps every other task away from the store meanwhile.
  bool remember(Snapshot snapshot);

  /// Makes the next use read the file again. The caller keeps every other task away from the store meanwhile.
  void forget() { snapshot_.reset(); }

 private:
  Task<Result<Snapshot*>> loaded();

  const std::string path_;
  OnceCell<Snapshot> snapshot_;
};

}  // namespace kvl
