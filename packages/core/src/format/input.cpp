#include "format/input.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace kvl {
namespace {

// Up to here a read finds the file's end by itself, which saves most requests a system call. It is also the piece in
// which longer ranges are read: large enough that the calls cost little beside the copying, small enough to stay in a
// core's cache.
constexpr std::uint64_t PIECE_SIZE = 256 * 1024;

bool holds(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
  return offset <= size && length <= size - offset;
}

}  // namespace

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
