#include "client/inbox.h"

#include <utility>

namespace kvl {

// Large enough that a reader's thread hop for each piece costs little beside the piece itself.
constexpr std::size_t MAX_PIECE_SIZE = 1024 * 1024;

void Inbox::put_head(ResponseHead head) {
  const MutexLock lock(mutex_);
  if (outcome_) return;
  head_ = std::move(head);
  wake_reader();
}

bool Inbox::put_body(ByteView bytes) {
  const MutexLock lock(mutex_);
  if (outcome_) return true;
  full_ = !filling_.empty() && filling_.size() + bytes.size() > MAX_PIECE_SIZE;
  if (full_) return false;
  filling_.insert(filling_.end(), bytes.data(), bytes.data() + bytes.size());
  wake_reader();
  return true;
}

bool Inbox::close(Result<> outcome) {
  const MutexLock lock(mutex_);
  if (outcome_) return false;
  outcome_ = std::move(outcome);
  wake_reader();
  return true;
}

void Inbox::wake_reader() {
  if (const auto reader = std::exchange(reader_, std::nullopt)) reader->send({});
}

// Only the reader makes `ready` false again, so it still holds when the caller takes the lock.
template <class Ready>
Task<> Inbox::wait_until(Ready ready) {
  while (true) {
    const Signal signal;
    {
      const MutexLock lock(mutex_);
      if (outcome_ || ready()) co_return;
      reader_ = signal;
    }
    co_await signal;
  }
}

Task<Result<ResponseHead>> Inbox::take_head() {
  co_await wait_until([this]() REQUIRES(mutex_) { return head_.has_value(); });
  const MutexLock lock(mutex_);
  if (!head_) co_return std::unexpected(outcome_->error());
  co_return *std::move(head_);
}

Task<Result<Inbox::Piece>> Inbox::take_piece() {
  co_await wait_until([this]() REQUIRES(mutex_) { return !filling_.empty(); });
  const MutexLock lock(mutex_);
  if (filling_.empty()) CO_TRY(*outcome_);
  taken_.clear();
  taken_.swap(filling_);
  co_return Piece{taken_, std::exchange(full_, false)};
}

}  // namespace kvl
