#include "format/block.h"

#include <lz4.h>
#include <lz4hc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "runtime/blocking_pool.h"
#include "runtime/thread.h"

namespace kvl {
namespace {

constexpr std::size_t PREFIX_SIZE = 4;

// A sequence is a token (literal length, match length), the literals, and a 2-byte offset back into the output.
// A length of `EXTENDED` in the token goes on in further bytes, up to the first that is not 255.
constexpr std::size_t EXTENDED = 15;
constexpr std::size_t MIN_MATCH = 4;
constexpr std::uint64_t MAX_YIELD_PER_BYTE = 255;

// Copies of a fixed size are single instructions. Where there is room, they run past what is needed.
constexpr std::size_t STRIDE = 16;
// The input and room that a sequence of the fast loop needs at least: its token and 14 literals, read and written as
// one stride, and the offset after them.
constexpr std::ptrdiff_t FAST_INPUT = 32;
constexpr std::ptrdiff_t FAST_ROOM = 2 * STRIDE;

// Passing over a sequence costs about what hashing twenty bytes does, so one for each KiB of the block adds a few
// percent to reading it. Media have far fewer.
constexpr std::uint64_t FEW_SEQUENCES = 4096;
constexpr std::uint64_t STORED_BYTES_PER_SEQUENCE = 1024;

// A match reaches back at most 65,535 bytes. Data that slices want is held in a window of this much history and a
// span beyond it; when the span is full the history is moved to the front.
constexpr std::size_t HISTORY = 64 * 1024;
constexpr std::size_t SPAN = 192 * 1024;

constexpr const char* CUT_SHORT = "expected another byte, found none";
constexpr const char* TOO_LONG = "the data is longer than its recorded size";

// Chosen by the benchmark: a web app's bundle is within 1.25 times the size of its zip, and packing it still takes a
// fraction of the time that zip does. Higher levels gain little and cost much more.
constexpr int HIGH_COMPRESSION_LEVEL = 6;

// Data that the fast compressor barely shrinks, such as images and video, is left at that: the slow one, at a thirtieth
// of the speed, would not shrink it either.
constexpr double WORTH_COMPRESSING_HARDER = 0.9;

// Gives the end of the block. With room for the worst case, liblz4 cannot fail.
std::uint8_t* compress(ByteView data, std::span<std::uint8_t> room, int level = HIGH_COMPRESSION_LEVEL) {
  const auto* from = reinterpret_cast<const char*>(data.data());
  auto* to = reinterpret_cast<char*>(room.data());
  const auto size = static_cast<int>(data.size());
  const auto capacity = static_cast<int>(room.size());
  const int fast = LZ4_compress_default(from, to, size, capacity);
  if (fast >= WORTH_COMPRESSING_HARDER * size) return room.data() + fast;
  thread_local const std::unique_ptr<char[]> state(new char[static_cast<std::size_t>(LZ4_sizeofStateHC())]);
  return room.data() + LZ4_compress_HC_extStateHC(state.get(), from, to, size, capacity, level);
}

// False when the input ends first.
bool extend_length(std::uint64_t& length, const std::uint8_t*& in, const std::uint8_t* in_end) {
  while (in != in_end) {
    length += *in;
    if (*in++ != 255) return true;
  }
  return false;
}

// Data longer than this is compressed in segments of the points' spacing, each on its own: no match reaches back
// across the start of a segment, so that a reader can begin to decode there.
constexpr std::uint64_t SEGMENTED_ABOVE = 4 * BLOCK_POINT_SPACING;
// A segment loses the 64 KiB of history that its first matches could have copied from. A higher level makes up for
// most of it: an 11 MiB script takes 0.86 % more room in segments at the usual level, and 0.11 % more at this one,
// which on one thread packs it at 0.7 times the speed.
constexpr int SEGMENT_COMPRESSION_LEVEL = 8;

std::uint8_t* write_length(std::uint64_t length, std::uint8_t* out) {
  length -= EXTENDED;
  out = std::fill_n(out, length / 255, 255);
  *out++ = static_cast<std::uint8_t>(length % 255);
  return out;
}

// Lays the blocks of consecutive segments end to end as one block. Each ends in a run of literals with no match after
// it, which a block may have only at its end: that run goes on into the next segment's first one, in one sequence.
// A match's offset counts back from where it is, so every match stays as it was.
class Segments {
 public:
  Segments(const std::uint8_t* data, std::uint8_t* out) : literals_(data), out_(out) {}

  // `block` is that of the data from `segment` on, which follows what was added before.
  void add(const std::uint8_t* segment, ByteView block) {
    const std::uint8_t* in = block.data();
    const std::uint8_t* const end = in + block.size();
    const std::uint8_t* verbatim = nullptr;  // from here to the last sequence, the block is copied as it is
    for (std::uint64_t made = 0;;) {
      const std::uint8_t* const sequence = in;
      const std::uint8_t token = *in++;
      std::uint64_t literals = token >> 4;
      if (literals == EXTENDED) extend_length(literals, in, end);
      in += literals;
      made += literals;
      if (in == end) {
        if (verbatim) {
          out_ = std::copy(verbatim, sequence, out_);
          literals_ = segment + static_cast<std::size_t>(made - literals);
          pending_ = literals;
        } else {
          pending_ += literals;
        }
        return;
      }
      const std::uint8_t* const offset = in;
      in += 2;
      std::uint64_t match = (token & EXTENDED) + MIN_MATCH;
      if ((token & EXTENDED) == EXTENDED) extend_length(match, in, end);
      made += match;
      if (verbatim) continue;

      // The first sequence takes up the literals that the segments before left, which come just before its own.
      const std::uint64_t run = pending_ + literals;
      *out_++ = static_cast<std::uint8_t>(std::min<std::uint64_t>(run, EXTENDED) << 4 | (token & EXTENDED));
      if (run >= EXTENDED) out_ = write_length(run, out_);
      out_ = std::copy_n(literals_, run, out_);
      out_ = std::copy(offset, in, out_);
      verbatim = in;
      pending_ = 0;
    }
  }

  // Ends the block with the literals left.
  std::uint8_t* finish() {
    *out_++ = static_cast<std::uint8_t>(std::min<std::uint64_t>(pending_, EXTENDED) << 4);
    if (pending_ >= EXTENDED) out_ = write_length(pending_, out_);
    return std::copy_n(literals_, pending_, out_);
  }

 private:
  const std::uint8_t* literals_;  // the first of those not yet written
  std::uint64_t pending_ = 0;
  std::uint8_t* out_;
};

// One batch of segments, compressed by whoever comes first to each: the caller, or a helper on the blocking pool. A
// helper that the pool runs only once every segment is taken does nothing, and holds the batch until then.
struct SegmentBatch {
  std::size_t count = 0;
  std::function<void(std::size_t)> compress_segment;  // called only while the caller waits
  std::atomic<std::size_t> next = 0;
  std::atomic<std::size_t> done = 0;
  std::atomic<bool> failed = false;

  void work() noexcept {
    for (std::size_t number; (number = next++) < count;) {
      try {
        compress_segment(number);
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      if (++done == count) done.notify_all();
    }
  }

  void wait() const {
    for (std::size_t seen; (seen = done.load()) < count;) done.wait(seen);
  }
};

// Segments are compressed a batch at a time, each into a room of its own, by the caller and helpers, as many in all as
// half the processors, and then joined in order. Nothing if the memory cannot be had.
std::uint8_t* compress_in_segments(ByteView data, std::uint8_t* out) {
  constexpr std::size_t MOST = BLOCK_POINT_SPACING + BLOCK_POINT_SPACING / 255 + 16;
  constexpr unsigned MOST_THREADS = 8;
  const unsigned threads = std::clamp(processor_count() / 2, 1U, MOST_THREADS);
  constexpr std::size_t SEGMENT = BLOCK_POINT_SPACING;
  const std::size_t count = (data.size() + SEGMENT - 1) / SEGMENT;
  const auto segment = [&](std::size_t number) {
    const std::size_t at = number * SEGMENT;
    return data.subspan(at, std::min(SEGMENT, data.size() - at));
  };

  struct Room {
    Bytes bytes;
    std::size_t used = 0;
  };
  std::vector<Room> rooms(std::min<std::size_t>(count, 2 * threads));
  for (Room& room : rooms) {
    if (!room.bytes.try_resize(MOST)) return nullptr;
  }
  // The compressor's state is each thread's own, made on its first use.
  Segments segments(data.data(), out);
  for (std::size_t first = 0; first < count; first += rooms.size()) {
    const auto batch = std::make_shared<SegmentBatch>();
    batch->count = std::min(rooms.size(), count - first);
    batch->compress_segment = [&, first](std::size_t number) {
      Room& room = rooms[number];
      room.used = compress(segment(first + number), {room.bytes.data(), room.bytes.size()}, SEGMENT_COMPRESSION_LEVEL) -
                  room.bytes.data();
    };
    for (unsigned helper = 1; helper < std::min<std::size_t>(threads, batch->count); ++helper) {
      try {
        help_beside([batch] { batch->work(); });
      } catch (const std::bad_alloc&) {
        break;  // fewer threads do the same work
      }
    }
    batch->work();
    batch->wait();
    if (batch->failed) return nullptr;
    for (std::size_t number = 0; number < batch->count; ++number) {
      segments.add(segment(first + number).data(), ByteView(rooms[number].bytes).first(rooms[number].used));
    }
  }
  return segments.finish();
}

// The first mark of the points' spacing at or after `position` of the data.
std::uint64_t mark_from(std::uint64_t position) {
  return (position + BLOCK_POINT_SPACING - 1) / BLOCK_POINT_SPACING * BLOCK_POINT_SPACING;
}

// For data that is too long for liblz4.
std::uint8_t* store_as_literals(ByteView data, std::uint8_t* out) {
  const std::size_t extension = data.size() - EXTENDED;
  *out++ = EXTENDED << 4;
  out = std::fill_n(out, extension / 255, 255);
  *out++ = static_cast<std::uint8_t>(extension % 255);
  return std::ranges::copy(data, out).out;
}

// Copies a match where there is room for two strides past it. A short one is copied in words whatever its length, which
// spares a branch that data would decide. One that overlaps its output, with an offset below a word, repeats a pattern
// of that period; past its first word it is copied from a multiple of the period back.
void copy_near_match(std::uint8_t* out, std::size_t offset, std::size_t length) {
  constexpr std::size_t WORD = 8;
  constexpr std::size_t SHORT_MATCH = EXTENDED - 1 + MIN_MATCH;
  const std::uint8_t* from = out - offset;
  if (length <= SHORT_MATCH && offset >= WORD) [[likely]] {
    std::memcpy(out, from, WORD);
    std::memcpy(out + WORD, from + WORD, WORD);
    std::memcpy(out + 2 * WORD, from + 2 * WORD, SHORT_MATCH - 2 * WORD);
    return;
  }
  if (offset >= STRIDE) {
    for (std::size_t done = 0; done < length; done += 2 * STRIDE) {
      std::memcpy(out + done, from + done, STRIDE);
      std::memcpy(out + done + STRIDE, from + done + STRIDE, STRIDE);
    }
    return;
  }
  std::size_t done = 0;
  if (offset < WORD) {
    for (; done < WORD; ++done) out[done] = from[done];
    from = out - (WORD + offset - 1) / offset * offset;
  }
  for (; done < length; done += WORD) std::memcpy(out + done, from + done, WORD);
}

// The same within `room`, which may leave none past the match, and in fewer copies for a long one with a short offset.
void copy_match(std::uint8_t* out, std::size_t offset, std::size_t length, std::size_t room) {
  if (offset >= STRIDE && room - length >= 2 * STRIDE) return copy_near_match(out, offset, length);
  // A match may overlap its own output. It is then a repeated pattern, and each copy doubles what there is of it.
  const std::uint8_t* const from = out - offset;
  for (std::size_t done = 0; done < length;) {
    const std::size_t count = std::min(length - done, offset + done);
    std::memcpy(out + done, from, count);
    done += count;
  }
}

// Writes `count` bytes of a sequence that repeats `pattern`, from the one at `phase` on.
void repeat(ByteView pattern, std::size_t period, std::uint64_t phase, std::uint8_t* out, std::size_t count) {
  for (std::size_t at = phase % period; count > 0; at = 0) {
    const std::size_t piece = std::min(count, pattern.size() - at);
    out = std::copy_n(pattern.data() + at, piece, out);
    count -= piece;
  }
}

}  // namespace

Result<Bytes> compress_block(ByteView data) {
  const std::uint64_t size = data.size();
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return fail(ErrorKind::Compress, "an entry must be smaller than 4 GiB");
  }
  // Each segment's block may take 16 bytes more than its data.
  const std::uint64_t worst_case = size + size / 255 + 16 * (size / BLOCK_POINT_SPACING + 2);
  Bytes block;
  if (!block.try_resize(PREFIX_SIZE + worst_case)) return fail(ErrorKind::Compress, "not enough memory");

  std::uint8_t* out = store_little_endian(static_cast<std::uint32_t>(size), block.data());
  if (size > LZ4_MAX_INPUT_SIZE) {
    out = store_as_literals(data, out);
  } else if (size > SEGMENTED_ABOVE) {
    out = compress_in_segments(data, out);
    if (!out) return fail(ErrorKind::Compress, "not enough memory");
  } else {
    out = compress(data, {out, static_cast<std::size_t>(worst_case)});
  }
  block.truncate(out - block.data());
  return block;
}

Result<Bytes> decompress_block(ByteView block) {
  BlockDecoder decoder(block.size());
  decoder.feed(block);
  return decoder.finish();
}

static_assert(sizeof(BlockPoint) == 16, "a point costs 16 bytes of memory");

std::optional<BlockPoint> BlockPoints::before(std::uint64_t position) const {
  const auto after = std::ranges::upper_bound(points, position, {}, &BlockPoint::data);
  if (after == points.begin()) return std::nullopt;
  // No match after the run copies from before its last 64 KiB, so decoding may as well begin there, or at `position`.
  BlockPoint point = *std::prev(after);
  const std::uint64_t run_end = std::uint64_t{point.data} + point.literals;
  const std::uint64_t copied = run_end - std::min<std::uint64_t>(run_end, HISTORY);
  const std::uint64_t from = std::min(position, std::max<std::uint64_t>(point.data, copied));
  const auto skipped = static_cast<std::uint32_t>(from - point.data);
  point.stored += skipped;
  point.data += skipped;
  point.literals -= skipped;
  return point;
}

BlockDecoder::BlockDecoder(std::uint64_t size)
    : whole_(true), size_(size), wanted_end_(std::numeric_limits<std::uint64_t>::max()), unread_(size) {}

BlockDecoder::BlockDecoder(std::uint64_t size, std::span<const DataSlice> slices)
    : whole_(false), size_(size), unread_(size) {
  for (const DataSlice& slice : slices) {
    if (slice.into.empty()) continue;
    waiting_.push_back(&slice);
    wanted_end_ = std::max(wanted_end_, slice.start + slice.into.size());
  }
  std::ranges::sort(waiting_, std::greater{}, [](const DataSlice* slice) { return slice->start; });
  if (waiting_.empty()) step_ = Step::Enough;
}

BlockDecoder::BlockDecoder(std::uint64_t size, std::span<const DataSlice> slices, const BlockPoint& from,
                           std::uint32_t recorded)
    : BlockDecoder(size, slices) {
  if (step_ == Step::Enough) return;
  origin_ = from.data;
  produced_ = from.data;
  restart_window(from.data);
  unread_ = size - std::min<std::uint64_t>(size, from.stored);
  start(recorded);
  if (step_ == Step::Failed) return;
  token_ = static_cast<std::uint8_t>(from.match);
  length_ = from.literals;
  start_literals(from.stored, unread_);
}

void BlockDecoder::find_points(bool while_few) {
  finding_ = true;
  few_ = while_few;
  next_mark_ = BLOCK_POINT_SPACING;
}

std::optional<BlockPoints> BlockDecoder::points() && {
  // A block ends in a run of literals.
  if (!finding_ || step_ != Step::Offset || offset_bytes_ > 0 || unread_ > 0) return std::nullopt;
  return BlockPoints{.recorded = recorded_, .points = std::move(points_)};
}

void BlockDecoder::feed(ByteView piece) {
  piece = piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), unread_)));
  piece_offset_ = size_ - unread_;
  piece_ = piece.data();
  unread_ -= piece.size();
  const std::uint8_t* in = piece.data();
  if (step_ == Step::Prefix) {
    const std::size_t count = std::min(prefix_.size() - prefix_size_, piece.size());
    std::copy_n(in, count, prefix_.begin() + prefix_size_);
    prefix_size_ += count;
    in += count;
    if (prefix_size_ < prefix_.size()) return;
    start(load_little_endian<std::uint32_t>(prefix_));
  }
  if (wants_more()) decode(in, piece.data() + piece.size());
}

Result<Bytes> BlockDecoder::finish() {
  if (step_ == Step::Failed) return fail(ErrorKind::Decompress, fault_);
  // A block ends with a run of literals, which has no match after it.
  if (step_ != Step::Enough && !passing_over_ && (step_ != Step::Offset || offset_bytes_ > 0)) {
    return fail(ErrorKind::Decompress, CUT_SHORT);
  }
  if (whole_) {
    window_.truncate(static_cast<std::size_t>(produced_));
    return std::move(window_);
  }
  if (!passing_over_) deliver_held();
  if (produced_ < wanted_end_) return fail(ErrorKind::Decompress, "the data is shorter than its recorded length");
  return Bytes();
}

void BlockDecoder::start(std::uint32_t recorded) {
  step_ = Step::Token;
  recorded_ = recorded;
  if (whole_) {
    limit_ = std::min<std::uint64_t>(recorded, (size_ - PREFIX_SIZE) * MAX_YIELD_PER_BYTE);
    if (!window_.try_resize(limit_)) fail_with("not enough memory");
    return;
  }
  limit_ = recorded;
  if (!window_.try_resize(HISTORY + SPAN)) fail_with("not enough memory");
}

bool BlockDecoder::fail_with(const char* fault) {
  if (passing_over_) {
    // The slices are sound; only the points are lost.
    step_ = Step::Enough;
    return false;
  }
  fault_ = fault;
  step_ = Step::Failed;
  return false;
}

void BlockDecoder::filled() {
  deliver_held();
  if (finding_) {
    passing_over_ = true;
  } else {
    step_ = Step::Enough;
  }
}

// Once the slices are filled, the rest of the block is read only for its points: the data is counted, not made.
void BlockDecoder::decode(const std::uint8_t* in, const std::uint8_t* const in_end) {
  const auto in_piece = [&] { return static_cast<std::size_t>(in_end - in); };
  for (;;) {
    switch (step_) {
      case Step::Token: {
        if (passing_over_) {
          pass_over_sequences(in, in_end);
          if (step_ == Step::Enough) return;
        } else {
          decode_sequences(in, in_end);
          if (produced_ >= wanted_end_) {
            filled();
            if (passing_over_) continue;
            return;
          }
        }
        if (in == in_end) return;
        token_ = *in++;
        length_ = token_ >> 4;
        if (length_ == EXTENDED) {
          step_ = Step::LiteralLength;
        } else if (!start_literals(stored_at(in), in_piece() + unread_)) {
          return;
        }
        break;
      }
      case Step::LiteralLength:
        if (!extend_length(length_, in, in_end)) return;
        if (!start_literals(stored_at(in), in_piece() + unread_)) return;
        break;
      case Step::Literals:
        if (passing_over_) {
          const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(length_, in_piece()));
          in += count;
          produced_ += count;
          length_ -= count;
        } else {
          in = take_literals(in, static_cast<std::size_t>(std::min<std::uint64_t>(length_, in_piece())));
          if (length_ > 0 && produced_ >= wanted_end_) {
            filled();
            if (passing_over_) continue;
          }
        }
        if (length_ > 0) return;
        step_ = Step::Offset;
        offset_ = 0;
        offset_bytes_ = 0;
        break;
      case Step::Offset:
        for (; offset_bytes_ < 2 && in != in_end; ++offset_bytes_) offset_ |= std::size_t{*in++} << (8 * offset_bytes_);
        if (offset_bytes_ < 2) return;
        length_ = (token_ & EXTENDED) + MIN_MATCH;
        if ((token_ & EXTENDED) == EXTENDED) {
          step_ = Step::MatchLength;
          break;
        }
        if (!start_match()) return;
        end_match();
        break;
      case Step::MatchLength:
        if (!extend_length(length_, in, in_end)) return;
        if (!start_match()) return;
        end_match();
        break;
      default: return;
    }
  }
}

void BlockDecoder::end_match() {
  if (passing_over_) {
    produced_ += length_;
  } else if (!take_match()) {
    return;
  }
  skip_marks();
  step_ = Step::Token;
}

// Whole sequences at once, while the piece holds them, the window has room for them and they raise no question: any
// fault, and anything else, is left to the steps. The state is kept in locals, and the bounds as places in the window,
// since a copy of data may write anywhere as far as the compiler knows, which would have it load each member again
// after every copy, and there are few registers to spare.
void BlockDecoder::decode_sequences(const std::uint8_t*& in, const std::uint8_t* const in_end) {
  const std::uint64_t base = produced_;
  std::uint8_t* const begin = cursor();
  const std::size_t room_left = room();  // neither past the window nor past the recorded size
  std::uint8_t* const out_end = begin + room_left;
  std::uint8_t* const enough = begin + std::min<std::uint64_t>(wanted_end_ - std::min(wanted_end_, base), room_left);
  // Matches copy from neither before the data decoded nor before the last point.
  const std::uint64_t behind = base - std::max(origin_, guarded_);
  const std::uint8_t* const oldest = begin - std::min<std::uint64_t>(behind, begin - window_.data());
  // The next mark, as a place in the window, or its end where the mark is beyond it.
  std::uint64_t next_mark = next_mark_;
  const auto place = [&](std::uint64_t mark) { return begin + std::min<std::uint64_t>(mark - base, room_left); };
  const std::uint8_t* mark = place(next_mark);

  std::uint8_t* out = begin;
  while (out < enough) {
    if (in_end - in < FAST_INPUT || out_end - out < FAST_ROOM) break;
    const std::uint8_t* at = in;
    const std::uint8_t token = *at++;
    std::uint64_t literals = token >> 4;
    if (literals < EXTENDED) [[likely]] {
      std::memcpy(out, at, STRIDE);
    } else {
      if (!extend_length(literals, at, in_end) || static_cast<std::uint64_t>(in_end - at) < literals + FAST_INPUT ||
          static_cast<std::uint64_t>(out_end - out) < literals + FAST_ROOM) {
        break;
      }
      std::memcpy(out, at, static_cast<std::size_t>(literals));
    }
    if (static_cast<std::uint64_t>(mark - out) <= literals) break;
    at += literals;
    std::uint8_t* const match = out + literals;
    const std::size_t offset = at[0] | at[1] << 8;
    at += 2;
    std::uint64_t length = (token & EXTENDED) + MIN_MATCH;
    if ((token & EXTENDED) == EXTENDED && !extend_length(length, at, in_end)) break;
    if (offset == 0 || offset > static_cast<std::size_t>(match - oldest) ||
        static_cast<std::uint64_t>(out_end - match) < length + 2 * STRIDE) [[unlikely]] {
      break;
    }
    copy_near_match(match, offset, static_cast<std::size_t>(length));
    out = match + length;
    in = at;
    // A mark within a match has no point.
    if (out > mark) [[unlikely]] {
      next_mark = mark_from(base + static_cast<std::uint64_t>(out - begin));
      mark = place(next_mark);
    }
  }
  produced_ = base + static_cast<std::uint64_t>(out - begin);
  next_mark_ = next_mark;
}

// The same for the rest of the block once the slices are filled, counting the data without making it.
void BlockDecoder::pass_over_sequences(const std::uint8_t*& in, const std::uint8_t* const in_end) {
  for (;;) {
    const std::uint8_t* at = in;
    if (at == in_end) return;
    const std::uint8_t token = *at++;
    std::uint64_t literals = token >> 4;
    if (literals == EXTENDED && !extend_length(literals, at, in_end)) return;
    if (static_cast<std::uint64_t>(in_end - at) < literals + 2 || next_mark_ - produced_ <= literals) return;
    at += literals;
    const std::size_t offset = at[0] | at[1] << 8;
    at += 2;
    std::uint64_t length = (token & EXTENDED) + MIN_MATCH;
    if ((token & EXTENDED) == EXTENDED && !extend_length(length, at, in_end)) return;
    const std::uint64_t start = produced_ + literals;
    if (start > limit_ || offset == 0 || offset > start - origin_ || start - offset < guarded_ ||
        length > limit_ - start) {
      return;
    }
    produced_ = start + length;
    in = at;
    skip_marks();
    if (few_ && ++passed_ > FEW_SEQUENCES + stored_at(in) / STORED_BYTES_PER_SEQUENCE) {
      step_ = Step::Enough;  // the slices are filled; the points are left to a later read
      return;
    }
  }
}

// `stored` is where the literals are in the block, and `unread` counts the block's bytes from them on.
bool BlockDecoder::start_literals(std::uint64_t stored, std::uint64_t unread) {
  if (length_ > unread) return fail_with("literals run past the end of the block");
  if (length_ > limit_ - produced_) return fail_with(TOO_LONG);
  step_ = Step::Literals;
  note_points(stored);
  return true;
}

// Each mark that falls in the run of literals starting now is a point, until a match copies from before it.
void BlockDecoder::note_points(std::uint64_t stored) {
  for (; next_mark_ <= produced_ + length_ && next_mark_ < limit_; next_mark_ += BLOCK_POINT_SPACING) {
    const std::uint64_t into = next_mark_ - produced_;
    points_.push_back({.stored = stored + into,
                       .match = static_cast<std::uint8_t>(token_ & EXTENDED),
                       .data = static_cast<std::uint32_t>(next_mark_),
                       .literals = static_cast<std::uint32_t>(length_ - into)});
    guarded_ = next_mark_;
  }
}

// A mark within a match has no point.
void BlockDecoder::skip_marks() {
  if (next_mark_ < produced_) next_mark_ = mark_from(produced_);
}

void BlockDecoder::forget_points_after(std::uint64_t position) {
  while (!points_.empty() && points_.back().data > position) points_.pop_back();
  guarded_ = points_.empty() ? 0 : points_.back().data;
}

const std::uint8_t* BlockDecoder::take_literals(const std::uint8_t* in, std::size_t count) {
  if (!whole_ && length_ > HISTORY) {
    // Only the run's last 64 KiB can be matched. The bytes before them go straight to the slices.
    const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - HISTORY));
    if (skipped > 0) {
      deliver_held();
      deliver(produced_, skipped,
              [&](std::uint8_t* out, std::uint64_t from, std::size_t size) { std::memcpy(out, in + from, size); });
      in += skipped;
      count -= skipped;
      produced_ += skipped;
      length_ -= skipped;
      restart_window(produced_);
    }
  }
  make_room(count);
  std::memcpy(cursor(), in, count);
  produced_ += count;
  length_ -= count;
  return in + count;
}

bool BlockDecoder::start_match() {
  if (offset_ == 0) return fail_with("a match has the offset 0");
  if (offset_ > produced_ - origin_) return fail_with("a match starts before the data");
  if (length_ > limit_ - produced_) return fail_with(TOO_LONG);
  if (produced_ - offset_ < guarded_) forget_points_after(produced_ - offset_);
  return true;
}

bool BlockDecoder::take_match() {
  if (whole_ || length_ <= SPAN) {
    const auto length = static_cast<std::size_t>(length_);
    make_room(length);
    copy_match(cursor(), offset_, length, window_.size() - static_cast<std::size_t>(produced_ - window_start_));
    produced_ += length;
    return true;
  }

  // A long match repeats the bytes before it, with a period of its offset. Only its last 64 KiB need be held.
  if (!pattern_.try_resize(HISTORY)) return fail_with("not enough memory");
  deliver_held();
  const std::size_t period = offset_;
  const std::size_t pattern_size = HISTORY / period * period;
  std::copy_n(cursor() - period, period, pattern_.data());
  for (std::size_t filled = period; filled < pattern_size; filled *= 2) {
    std::copy_n(pattern_.data(), std::min(filled, pattern_size - filled), pattern_.data() + filled);
  }
  const ByteView pattern = ByteView(pattern_).first(pattern_size);
  const std::uint64_t skipped = length_ - HISTORY;
  deliver(produced_, skipped,
          [&](std::uint8_t* out, std::uint64_t from, std::size_t size) { repeat(pattern, period, from, out, size); });
  produced_ += skipped;
  restart_window(produced_);
  repeat(pattern, period, skipped, cursor(), HISTORY);
  produced_ += HISTORY;
  return true;
}

std::size_t BlockDecoder::room() const {
  const std::size_t in_window = window_.size() - static_cast<std::size_t>(produced_ - window_start_);
  return static_cast<std::size_t>(std::min<std::uint64_t>(in_window, limit_ - produced_));
}

void BlockDecoder::make_room(std::size_t count) {
  const auto held = static_cast<std::size_t>(produced_ - window_start_);
  if (whole_ || window_.size() - held >= count) return;
  deliver_held();
  const std::size_t kept = std::min(held, HISTORY);
  std::memmove(window_.data(), cursor() - kept, kept);
  window_start_ = produced_ - kept;
}

void BlockDecoder::restart_window(std::uint64_t position) {
  window_start_ = position;
  delivered_ = position;
}

template <class Copy>
void BlockDecoder::deliver(std::uint64_t position, std::uint64_t count, Copy copy) {
  const std::uint64_t end = position + count;
  while (!waiting_.empty() && waiting_.back()->start < end) {
    active_.push_back(waiting_.back());
    waiting_.pop_back();
  }
  std::erase_if(active_, [&](const DataSlice* slice) {
    const std::uint64_t slice_end = slice->start + slice->into.size();
    const std::uint64_t from = std::max(slice->start, position);
    const std::uint64_t to = std::min(slice_end, end);
    if (from < to) {
      copy(slice->into.data() + (from - slice->start), from - position, static_cast<std::size_t>(to - from));
    }
    return slice_end <= end;
  });
  delivered_ = end;
}

void BlockDecoder::deliver_held() {
  if (whole_ || delivered_ == produced_) return;
  const std::uint8_t* const held = window_.data() + (delivered_ - window_start_);
  deliver(delivered_, produced_ - delivered_,
          [&](std::uint8_t* out, std::uint64_t from, std::size_t size) { std::memcpy(out, held + from, size); });
}

}  // namespace kvl
