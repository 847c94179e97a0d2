#include "format/input.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>

#include "runtime/blocking_pool.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "runtime/thread.h"

namespace kvl {
namespace {

// Up to here a read finds the file's end by itself, which saves most requests a system call. It is also the piece in
// which longer ranges are read: large enough that the calls cost little beside the copying, small enough to stay in a
// core's cache.
constexpr std::uint64_t PIECE_SIZE = 256 * 1024;

// A run of pieces is read ahead by this many threads, each a piece at a time, into a ring of this many. One thread
// alone can fall behind the caller when the two run far apart in the processor's caches.
constexpr std::size_t HELPERS = 2;
constexpr std::size_t RING = 8;
// The run is read ahead from its second piece on, if this many are still to come: shorter ones, and callers that stop
// early, are not worth the threads.
constexpr std::uint64_t LEAST_PIECES_AHEAD = 8;

bool holds(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Each run read ahead takes a processor from the caller's work and two from others'. With many at once they would only
// crowd each other, and then runs are read by their callers alone.
std::atomic<unsigned> runs_read_ahead = 0;

bool take_turn_to_read_ahead() {
  static const unsigned most = processor_count() / (HELPERS + 2);
  unsigned running = runs_read_ahead.load();
  do {
    if (running >= most) return false;
  } while (!runs_read_ahead.compare_exchange_weak(running, running + 1));
  return true;
}

}  // namespace

// The pieces of a run, from `first` on, go round a ring of slots. Whoever gets to a piece first reads it: a helper, or
// the caller itself when none has. A helper reads only into a slot whose piece the caller has let go, and once the ring
// is full it waits until half of it is free again: each wake-up is then worth several pieces.
class ReadAhead {
 public:
  ReadAhead(const File& file, std::uint64_t offset, std::uint64_t length, std::uint64_t first)
      : file_(file), offset_(offset), length_(length), pieces_((length + PIECE_SIZE - 1) / PIECE_SIZE), next_(first) {}

  // Runs on a helper's thread.
  void help() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (;;) {
      if (stopped_ || next_ == pieces_) return;
      if (next_ < released_ + RING) {
        fill(next_++);
        continue;
      }
      ++waiting_for_room_;
      while (!stopped_ && next_ >= released_ + RING / 2) room_.wait(lock.native());
      --waiting_for_room_;
    }
  }

  // Lets go of the pieces before `piece`, and gives the bytes of this one: as many as were read before the file ended.
  Result<ByteView> take(std::uint64_t piece) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    released_ = piece;
    if (waiting_for_room_ > 0 && next_ < released_ + RING / 2) room_.notify_all();
    Slot& slot = slots_.at(piece % RING);
    if (next_ == piece) fill(next_++);
    while (slot.piece != piece) filled_.wait(lock.native());
    if (!slot.read) return std::unexpected(slot.read.error());
    return ByteView(slot.bytes).first(*slot.read);
  }

  // No piece is read after this, and those being read are waited for.
  void stop() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    stopped_ = true;
    room_.notify_all();
    while (reading_ > 0) filled_.wait(lock.native());
    // Helpers that the pool has not run yet keep this object until they do, but not its ring.
    for (Slot& slot : slots_) slot.bytes = Bytes();
  }

 private:
  struct Slot {
    Bytes bytes;
    std::uint64_t piece = std::numeric_limits<std::uint64_t>::max();  // that it holds, once read
    Result<std::size_t> read = 0;
  };

  // Reads without the lock: nobody else touches the slot until it is marked with the piece.
  void fill(std::uint64_t piece) REQUIRES(mutex_) {
    ++reading_;
    mutex_.unlock();
    Slot& slot = slots_.at(piece % RING);
    const std::uint64_t start = piece * PIECE_SIZE;
    Result<std::size_t> read = std::unexpected(CoreError::from_errno(ENOMEM));
    if (slot.bytes.try_resize(std::min(PIECE_SIZE, length_ - start))) read = file_.read_at(offset_ + start, slot.bytes);
    mutex_.lock();
    slot.read = std::move(read);
    slot.piece = piece;
    --reading_;
    // Costs no system call while the caller is busy with an earlier piece.
    filled_.notify_all();
  }

  const File& file_;
  const std::uint64_t offset_;
  const std::uint64_t length_;
  const std::uint64_t pieces_;
  std::array<Slot, RING> slots_;
  Mutex mutex_;
  std::condition_variable room_;
  std::condition_variable filled_;
  std::uint64_t next_ GUARDED_BY(mutex_);  // the first piece that nobody has begun to read
  std::uint64_t released_ GUARDED_BY(mutex_) = 0;
  std::size_t reading_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_for_room_ GUARDED_BY(mutex_) = 0;
  bool stopped_ GUARDED_BY(mutex_) = false;
};

Result<Input> Input::open(const std::string& path, ShortReadText short_read) {
  return Input(TRY(File::open(path)), short_read);
}

Result<ByteView> Input::read(std::uint64_t offset, std::uint64_t length) {
  if (file_ && offset >= buffer_offset_ && holds(buffered_, offset - buffer_offset_, length)) {
    return ByteView(buffer_).subspan(static_cast<std::size_t>(offset - buffer_offset_),
                                     static_cast<std::size_t>(length));
  }
  TRY(require(offset, length));
  if (!file_) return memory_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  TRY(read_ahead(offset, length));
  if (buffered_ < length) return ends_early();
  return ByteView(buffer_).first(buffered_);
}

Result<> Input::read_ahead(std::uint64_t offset, std::uint64_t length) {
  if (!file_) return {};
  if (length > PIECE_SIZE) {
    const std::uint64_t size = TRY(file_->size());
    length = holds(size, offset, 0) ? std::min(length, size - offset) : 0;
  }
  buffered_ = 0;
  if (!buffer_.try_resize(length)) return std::unexpected(CoreError::from_errno(ENOMEM));
  buffer_offset_ = offset;
  buffered_ = TRY(file_->read_at(offset, buffer_));
  return {};
}

Result<> Input::require(std::uint64_t offset, std::uint64_t length) const {
  if (!file_) return holds(memory_.size(), offset, length) ? Result<>() : ends_early();
  if (length > PIECE_SIZE && !holds(TRY(file_->size()), offset, length)) return ends_early();
  return {};
}

Input::Pieces Input::pieces(std::uint64_t offset, std::uint64_t length, bool read_ahead) {
  return Pieces(*this, offset, length, read_ahead);
}

Result<ByteView> Input::Pieces::next() {
  if (done_ == length_) return ByteView();
  if (taken_ == 1 && !ahead_ && read_ahead_ && input_.file_ && length_ - done_ >= LEAST_PIECES_AHEAD * PIECE_SIZE &&
      take_turn_to_read_ahead()) {
    ahead_ = std::make_shared<ReadAhead>(*input_.file_, offset_, length_, taken_);
    for (std::size_t helper = 0; helper < HELPERS; ++helper) help_beside([ahead = ahead_] { ahead->help(); });
  }
  const std::uint64_t size = std::min(length_ - done_, input_.piece_size());
  const ByteView piece = ahead_ ? TRY(ahead_->take(taken_)) : TRY(input_.read(offset_ + done_, size));
  if (piece.size() < size) return input_.ends_early();
  done_ += size;
  ++taken_;
  return piece;
}

Input::Pieces::~Pieces() {
  if (!ahead_) return;
  ahead_->stop();
  --runs_read_ahead;
}

std::uint64_t Input::piece_size() const { return file_ ? PIECE_SIZE : std::numeric_limits<std::uint64_t>::max(); }

Result<std::optional<FileIdentity>> Input::identity() const {
  if (!file_) return std::nullopt;
  return TRY(file_->identity());
}

Result<Bytes> Input::read_to_end(std::uint64_t offset) const {
  if (file_) return file_->read_to_end(offset);
  return Bytes::copy_of(memory_.subspan(static_cast<std::size_t>(offset)));
}

std::unexpected<CoreError> Input::ends_early() const {
  return fail(ErrorKind::Io, short_read_ == ShortReadText::EarlyEof ? "early eof" : "failed to fill whole buffer");
}

}  // namespace kvl
