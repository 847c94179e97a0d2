#pragma once

#include <optional>
#include <string>

#include "core_error.h"
#include "remote/records.h"
#include "runtime/lock.h"
#include "runtime/task.h"

namespace kvl {

/// The last update answer that was accepted. Its file is read once and from then on only written. Any number of tasks
/// may use it at once.
class UpdateFile {
 public:
  explicit UpdateFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  /// A file that is missing, unreadable or damaged holds no answer.
  Task<std::optional<RemoteUpdateResponse>> read();

  /// Replaces the file and, only if that worked, the answer in memory.
  Task<Result<>> write(RemoteUpdateResponse answer);

 private:
  const std::string path_;
  AsyncLock lock_;
  bool filled_ = false;
  std::optional<RemoteUpdateResponse> answer_;
};

}  // namespace kvl
