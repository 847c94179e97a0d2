#pragma once

#include <array>
#include <cstdint>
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

/// Decodes a block from pieces of any size, as they are read. Either the whole data is kept, or only the bytes of some
/// slices of it: then the decoder holds 64 KiB of the data that matches refer back to, whatever the block's size, and
/// needs no piece after the one that gives the last byte wanted. Safe on any input, like `decompress_block`.
class BlockDecoder {
 public:
  /// Keeps the whole data of a block of `size` bytes.
  explicit BlockDecoder(std::uint64_t size);
  /// Fills `slices`, which may overlap and come in any order, and which must outlive the decoder.
  BlockDecoder(std::uint64_t size, std::span<const DataSlice> slices);

  /// Takes the block's next bytes. After a fault, or once every slice is filled, it ignores them.
  void feed(ByteView piece);

  /// Whether a piece could still change the outcome.
  bool wants_more() const { return step_ != Step::Enough && step_ != Step::Failed; }

  /// After the last piece that was fed: the whole data, or nothing when slices were filled. Fails with `Decompress`
  /// for a block that does not decode as far as was needed, or whose data ends before the end of a slice.
  Result<Bytes> finish();

 private:
  // The lengths' steps read the bytes that extend them.
  enum class Step : std::uint8_t { Prefix, Token, LiteralLength, Literals, Offset, MatchLength, Enough, Failed };

  void start(std::uint32_t recorded);
  void decode(const std::uint8_t* in, const std::uint8_t* in_end);
  bool start_literals(std::uint64_t unread);
  const std::uint8_t* take_literals(const std::uint8_t* in, std::size_t count);
  bool start_match();
  void take_match();
  bool fail_with(const char* fault);

  // The data from `window_start_` on is held in `window_`: all of it when it is kept whole.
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
  std::vector<const DataSlice*> waiting_;  // by start, latest first
  std::vector<const DataSlice*> active_;
  std::uint64_t wanted_end_ = 0;

  Step step_ = Step::Prefix;
  const char* fault_ = nullptr;
  std::uint64_t unread_;  // bytes of the block not yet fed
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
};

}  // namespace kvl
