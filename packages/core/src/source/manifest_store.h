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
/// the file meanwhile: an edit asks for a `refresh` first, so that it starts from what the file holds.
class ManifestStore {
 public:
  explicit ManifestStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  /// A missing file is an empty manifest. A failure is not remembered. Any number of tasks may load at once; what they
  /// get is valid until the next refresh or save.
  Task<Result<const ManifestData*>> load_manifest();

  /// Reads the file again if it is not the one that the manifest in memory was read from or written to: it has been
  /// replaced, removed or made since. Gives whether it was read again. The caller keeps every other task away from the
  /// store meanwhile.
  Task<Result<bool>> refresh();

  /// Replaces the file and, only if that worked, the manifest in memory. A file that cannot be loaded is never
  /// replaced. After a failure the file is read again at the next use: one that came after the rename has left the new
  /// manifest in the file. The caller keeps every other task away from the store meanwhile.
  Task<Result<>> save_manifest(ManifestData manifest);

 private:
  struct Snapshot {
    ManifestData manifest;
    /// That of the file it was read from or written to; nothing if there was no file.
    std::optional<FileIdentity> identity;
  };

  /// Blocks.
  static Result<Snapshot> read(const std::string& path);
  Task<Result<Snapshot*>> loaded();

  const std::string path_;
  OnceCell<Snapshot> snapshot_;
};

}  // namespace kvl
