#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core_error.h"
#include "util/bytes.h"
#include "util/fs.h"

namespace kvl {

/// How a file's input words a read beyond the file's end. Callers match on the words, which differ between the
/// synchronous and the asynchronous methods.
enum class ShortReadText : std::uint8_t { FailedToFill, EarlyEof };

class ReadAhead;

/// What a bundle is parsed from: bytes in memory, or a file (which blocks). Used by one thread at a time.
///
/// Offsets and lengths may come straight from a damaged file: a range that the input does not hold is an `Io` error,
/// and no memory is set aside for it.
class Input {
 public:
  /// `memory` must outlive the input.
  explicit Input(ByteView memory) : memory_(memory) {}

  static Result<Input> open(const std::string& path, ShortReadText short_read);

  /// Exactly these bytes, valid until the next read.
  Result<ByteView> read(std::uint64_t offset, std::uint64_t length);

  /// Reads up to `length` bytes at once, fewer where the file ends, so that reads within them need no more of it.
  Result<> read_ahead(std::uint64_t offset, std::uint64_t length);

  /// Whether the input holds these bytes, which are then read in `pieces`. A file is asked its size only for a range
  /// that one read would not find the end of by itself.
  Result<> require(std::uint64_t offset, std::uint64_t length) const;

  class Pieces;
  /// The `length` bytes from `offset` on, which the input holds, to be read in order. The input is not to be read
  /// otherwise until the pieces are dropped. A caller that will likely stop after a few pieces does without reading
  /// ahead.
  Pieces pieces(std::uint64_t offset, std::uint64_t length, bool read_ahead = true);

  /// That of the file, which can tell it from one that has since replaced it. Nothing for bytes in memory.
  Result<std::optional<FileIdentity>> identity() const;

  /// Everything from `offset` on, which is within the input.
  Result<Bytes> read_to_end(std::uint64_t offset) const;

 private:
  Input(File file, ShortReadText short_read) : file_(std::move(file)), short_read_(short_read) {}
  std::uint64_t piece_size() const;
  std::unexpected<CoreError> ends_early() const;

  ByteView memory_;
  std::optional<File> file_;
  ShortReadText short_read_ = ShortReadText::FailedToFill;
  Bytes buffer_;
  // Where the file's bytes in `buffer_` come from, and how many there are.
  std::uint64_t buffer_offset_ = 0;
  std::size_t buffered_ = 0;
};

/// A run of an input's bytes in pieces, each as large as a read of the file should be. When the run is long and the
/// processors are not all busy with such runs, other threads read the next pieces while the caller works on one.
class Input::Pieces {
 public:
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;
  /// Waits for the reads that other threads began.
  ~Pieces();

  /// The next piece, valid until the next call; empty after the last. A file found shorter fails as a `read` would.
  Result<ByteView> next();

 private:
  friend class Input;
  Pieces(Input& input, std::uint64_t offset, std::uint64_t length, bool read_ahead)
      : input_(input), offset_(offset), length_(length), read_ahead_(read_ahead) {}

  Input& input_;
  const std::uint64_t offset_;
  const std::uint64_t length_;
  const bool read_ahead_;
  std::uint64_t done_ = 0;
  std::uint64_t taken_ = 0;  // pieces
  std::shared_ptr<ReadAhead> ahead_;
};

}  // namespace kvl
