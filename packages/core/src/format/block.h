#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "core_error.h"
#include "util/bytes.h"

// A block is an entry's data as it is stored: its size in 4 little-endian bytes, then one LZ4 block.

namespace kvl {

/// Fails with `Compress` for data of 4 GiB or more.
Result<Bytes> compress_block(ByteView data);

/// Safe on any input. The size is a limit: a block that yields less is sound, one that yields more is `Decompress`.
Result<Bytes> decompress_block(ByteView block);

/// A part of a block's data, and where its bytes go.
struct DataSlice {
  std::uint64_t start = 0;
  std::span<std::uint8_t> into;
};

/// A place in a block from which it decodes to the same bytes as from its start: in a run of literals, or where one
/// ends, with no later match that copies from before it.
struct BlockPoint {
  std::uint64_t stored : 56 = 0;  // the offset in the block of the byte to be read next
  std::uint64_t match : 8 = 0;    // the match length in the token of the run
  std::uint32_t data = 0;         // the offset in the data of the next byte
  std::uint32_t literals = 0;     // left in the run
};

/// The points that a pass over a block found: one at each MiB of its data that is in a run of literals, if no later
/// match copies from before it.
struct BlockPoints {
  std::uint32_t recorded = 0;      // the size that the block records
  std::vector<BlockPoint> points;  // by `data`

  /// The last point at or before `position` of the data, if any, taken as far on in its run of literals as decoding
  /// from it still gives the data from `position` on.
  std::optional<BlockPoint> before(std::uint64_t position) const;
};

/// How far apart the points are sought.
constexpr std::uint64_t BLOCK_POINT_SPACING = 1024 * 1024;

/// Decodes a block from pieces of any size, as they are read. Either the whole data is kept, or only the bytes of some
/// slices of it: then the decoder holds 64 KiB of the data that matches refer back to, whatever the block's size, and
/// needs no piece after the one that gives the last byte wanted. Safe on any input, like `decompress_block`.
class BlockDecoder {
 public:
  /// Keeps the whole data of a block of `size` bytes.
  explicit BlockDecoder(std::uint64_t size);
  /// Fills `slices`, which may overlap and come in any order, and which must outlive the decoder.
  BlockDecoder(std::uint64_t size, std::span<const DataSlice> slices);
  /// Fills `slices` from `from` on, a point of this block, which is then fed from the point's `stored` offset on: it
  /// holds no data from before the point. `recorded` is the block's size prefix.
  BlockDecoder(std::uint64_t size, std::span<const DataSlice> slices, const BlockPoint& from, std::uint32_t recorded);

  /// Looks for points in the rest of the block too, passing over its data once the slices are filled, for as long as
  /// it is fed. Before the first piece. When `while_few` sequences, it gives up on a block that has many, such as text,
  /// to be passed over by a later read, and costs little beside reading the block. Media have few.
  void find_points(bool while_few = false);
  /// After `finish`: the points found, if the block was fed to its end and decodes.
  std::optional<BlockPoints> points() &&;

  /// Takes the block's next bytes. After a fault, or once every slice is filled, it ignores them.
  void feed(ByteView piece);

  /// Whether a piece could still change the outcome.
  bool wants_more() const { return step_ != Step::Enough && step_ != Step::Failed; }

  /// After the last piece that was fed: the whole data, or nothing when slices were filled. Fails with `Decompress`
  /// for a block that does not decode as far as was needed, or whose data ends before the end of a slice.
  Result<Bytes> finish();

 private:
  // The lengths' steps read the bytes that extend them. `Enough` is where the slices are filled and nothing else is
  // wanted.
  enum class Step : std::uint8_t { Prefix, Token, LiteralLength, Literals, Offset, MatchLength, Enough, Failed };

  void start(std::uint32_t recorded);
  void decode(const std::uint8_t* in, const std::uint8_t* in_end);
  void decode_sequences(const std::uint8_t*& in, const std::uint8_t* in_end);
  void pass_over_sequences(const std::uint8_t*& in, const std::uint8_t* in_end);
  void end_match();
  void filled();
  bool start_literals(std::uint64_t stored, std::uint64_t unread);
  void note_points(std::uint64_t stored);
  void skip_marks();
  void forget_points_after(std::uint64_t position);
  const std::uint8_t* take_literals(const std::uint8_t* in, std::size_t count);
  bool start_match();
  bool take_match();
  bool fail_with(const char* fault);

  // The data from `window_start_` on is held in `window_`: all of it when it is kept whole.
  std::uint64_t stored_at(const std::uint8_t* in) const { return piece_offset_ + (in - piece_); }
  std::uint8_t* cursor() { return window_.data() + (produced_ - window_start_); }
  std::size_t room() const;
  void make_room(std::size_t count);
  void restart_window(std::uint64_t position);

  // Every byte of the data reaches the slices once, in order: held bytes up to `produced_`, or bytes that were never
  // held, given by a copy function.
  template <class Copy>
  void deliver(std::uint64_t position, std::uint64_t count, Copy copy);
  void deliver_held();

  const bool whole_;
  const std::uint64_t size_;
  std::uint64_t origin_ = 0;               // of the data decoded
  std::vector<const DataSlice*> waiting_;  // by start, latest first
  std::vector<const DataSlice*> active_;
  std::uint64_t wanted_end_ = 0;

  Step step_ = Step::Prefix;
  const char* fault_ = nullptr;
  std::uint64_t unread_;            // bytes of the block not yet fed
  std::uint64_t piece_offset_ = 0;  // in the block, of the piece being decoded
  const std::uint8_t* piece_ = nullptr;
  std::array<std::uint8_t, 4> prefix_{};
  std::size_t prefix_size_ = 0;
  std::uint64_t limit_ = 0;
  std::uint8_t token_ = 0;
  std::uint64_t length_ = 0;
  std::size_t offset_ = 0;
  std::size_t offset_bytes_ = 0;

  std::uint64_t produced_ = 0;
  Bytes window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t delivered_ = 0;
  Bytes pattern_;

  // Once the slices are filled, the data is only counted, not made.
  bool finding_ = false;
  bool few_ = false;
  std::uint64_t passed_ = 0;  // sequences
  bool passing_over_ = false;
  std::uint32_t recorded_ = 0;
  std::uint64_t next_mark_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t guarded_ = 0;  // a match that copies from before this may undo the last point
  std::vector<BlockPoint> points_;
};

}  // namespace kvl
