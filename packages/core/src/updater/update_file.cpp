#include "updater/update_file.h"

#include "runtime/blocking_pool.h"
#include "util/fs.h"
#include "util/json.h"

namespace kvl {
namespace {

Result<RemoteUpdateResponse> read_update_file(const std::string& path) {
  return from_json<RemoteUpdateResponse>(as_text(TRY(read_file(path))));
}

}  // namespace

Task<std::optional<RemoteUpdateResponse>> UpdateFile::read() {
  const AsyncLock::Guard guard = co_await lock_.write();
  if (!filled_) {
    if (auto stored = co_await blocking([this] { return read_update_file(path_); })) answer_ = *std::move(stored);
    filled_ = true;
  }
  co_return answer_;
}

Task<Result<>> UpdateFile::write(RemoteUpdateResponse answer) {
  const AsyncLock::Guard guard = co_await lock_.write();
  CO_TRY(co_await blocking([&] { return write_file_atomic(path_, as_bytes(to_json(answer))); }));
  answer_ = std::move(answer);
  filled_ = true;
  co_return {};
}

}  // namespace kvl
