#pragma once

#include <string>

#include "core_error.h"
#include "runtime/once_cell.h"
#include "runtime/task.h"
#include "source/manifest.h"

namespace kvl {

/// One manifest file, read on first use and answered from memory from then on.
class ManifestStore {
 public:
  explicit ManifestStore(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  /// A missing file is an empty manifest. A failure is not remembered. Any number of tasks may load at once; what they
  /// get is valid until the next save.
  Task<Result<const ManifestData*>> load_manifest();

  /// Replaces the file and, only if that worked, the manifest in memory. A file that cannot be loaded is never
  /// replaced. The caller keeps every other task away from the store meanwhile.
  Task<Result<>> save_manifest(ManifestData manifest);

 private:
  Task<Result<ManifestData*>> loaded();

  const std::string path_;
  OnceCell<ManifestData> manifest_;
};

}  // namespace kvl
