#include "util/bytes.h"

#include <algorithm>
#include <limits>
#include <new>

namespace kvl {

Bytes::Bytes(std::size_t size) {
  if (!try_resize(size)) throw std::bad_alloc();
}

Bytes Bytes::copy_of(ByteView bytes) {
  Bytes copy(bytes.size());
  std::ranges::copy(bytes, copy.data());
  return copy;
}

bool Bytes::try_resize(std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) return false;
  const auto narrowed = static_cast<std::size_t>(size);
  // Never zero, for which `realloc` frees.
  void* moved = std::realloc(data_.get(), std::max<std::size_t>(narrowed, 1));
  if (!moved) return false;
  static_cast<void>(data_.release());
  data_.reset(static_cast<std::uint8_t*>(moved));
  size_ = narrowed;
  return true;
}

void Bytes::truncate(std::size_t size) {
  constexpr std::size_t WORTH_GIVING_BACK = 256;
  if (size_ - size < WORTH_GIVING_BACK || !try_resize(size)) size_ = size;
}

}  // namespace kvl
