/*
 * Fills a new buffer from getentropy and returns the system's error if that call fails.
 */
#include "util/random.h"

#include <unistd.h>

#include <cerrno>

namespace kvl {

Result<Bytes> random_bytes(std::size_t count) {
  Bytes bytes(count);
  if (::getentropy(bytes.data(), count) != 0) return std::unexpected(CoreError::from_errno(errno));
  return bytes;
}

}  // namespace kvl
