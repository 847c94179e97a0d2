#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

namespace kvl {

using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

/// Bulk bytes with one owner. Unlike a vector it does not zero what is about to be overwritten, is never copied by
/// accident, and can refuse a size that comes from outside.
class Bytes {
 public:
  Bytes() = default;
  Bytes(Bytes&& other) noexcept : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  Bytes& operator=(Bytes&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  /// `size` uninitialised bytes. Throws `std::bad_alloc`: for sizes that are ours, or held in memory already.
  explicit Bytes(std::size_t size);
  static Bytes copy_of(ByteView bytes);

  /// Keeps the bytes that still fit; new ones are uninitialised. False, with nothing changed, when the memory cannot
  /// be had.
  [[nodiscard]] bool try_resize(std::uint64_t size);

  /// Drops the bytes beyond `size`, which is at most the present size.
  void truncate(std::size_t size);

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::uint8_t* begin() { return data(); }
  std::uint8_t* end() { return data() + size_; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Free {
    void operator()(std::uint8_t* data) const { std::free(data); }
  };

  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_ = 0;
};

/// The number that `bytes` hold, most significant first.
template <std::unsigned_integral T>
T load_big_endian(ByteView bytes) {
  T value = 0;
  for (const std::uint8_t byte : bytes) value = static_cast<T>(value << 8 | byte);
  return value;
}

/// Writes `value`, most significant byte first, and gives the position after it.
template <std::unsigned_integral T, class Out>
Out store_big_endian(T value, Out out) {
  for (std::size_t byte = sizeof(T); byte-- > 0;) *out++ = static_cast<std::uint8_t>(value >> (8 * byte));
  return out;
}

/// The number that `bytes` hold, least significant first.
template <std::unsigned_integral T>
T load_little_endian(ByteView bytes) {
  T value = 0;
  for (std::size_t byte = bytes.size(); byte-- > 0;) value = static_cast<T>(value << 8 | bytes[byte]);
  return value;
}

/// Writes `value`, least significant byte first, and gives the position after it.
template <std::unsigned_integral T, class Out>
Out store_little_endian(T value, Out out) {
  for (std::size_t byte = 0; byte < sizeof(T); ++byte) *out++ = static_cast<std::uint8_t>(value >> (8 * byte));
  return out;
}

}  // namespace kvl
