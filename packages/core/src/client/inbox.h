#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "client/response_head.h"
#include "core_error.h"
#include "runtime/mutex.h"
#include "runtime/one_shot.h"
#include "runtime/task.h"
#include "util/bytes.h"

namespace kvl {

/// What has arrived of an answer and is not read yet. Any thread may fill it; one task reads it.
///
/// The body has two buffers: one fills while the reader works on the other.
class Inbox {
 public:
  struct Piece {
    /// Valid until the next piece is taken. Empty at the body's end.
    ByteView bytes;
    /// Whether bytes were turned away since the last piece, for which there is room now.
    bool was_full;
  };

  void put_head(ResponseHead head) EXCLUDES(mutex_);

  /// False, with nothing added, if there is no room until the next piece is taken.
  [[nodiscard]] bool put_body(ByteView bytes) EXCLUDES(mutex_);

  /// The reader learns of `outcome` once it has taken what came before. A success needs a head before it. Only the
  /// first call counts, and only it gives true.
  bool close(Result<> outcome) EXCLUDES(mutex_);

  Task<Result<ResponseHead>> take_head();
  Task<Result<Piece>> take_piece();

 private:
  using Signal = OneShot<std::monostate>;

  template <class Ready>
  Task<> wait_until(Ready ready);
  void wake_reader() REQUIRES(mutex_);

  Mutex mutex_;
  std::optional<ResponseHead> head_ GUARDED_BY(mutex_);
  std::vector<std::uint8_t> filling_ GUARDED_BY(mutex_);
  std::vector<std::uint8_t> taken_ GUARDED_BY(mutex_);
  bool full_ GUARDED_BY(mutex_) = false;
  std::optional<Result<>> outcome_ GUARDED_BY(mutex_);
  std::optional<Signal> reader_ GUARDED_BY(mutex_);
};

}  // namespace kvl
