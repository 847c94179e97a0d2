#include "util/base64.h"

#include "util/text.h"

namespace kvl {
namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(ByteView bytes) {
  std::string text;
  std::uint32_t bits = 0;
  int pending = 0;
  for (const std::uint8_t byte : bytes) {
    bits = bits << 8 | byte;
    for (pending += 8; pending >= 6; pending -= 6) text += ALPHABET[bits >> (pending - 6) & 0x3F];
  }
  if (pending > 0) text += ALPHABET[bits << (6 - pending) & 0x3F];
  while (text.size() % 4 != 0) text += '=';
  return text;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  const std::string_view digits = trim_end(text, "=");
  if (text.size() % 4 != 0 || text.size() - digits.size() > 2) return std::nullopt;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::size_t bits = 0;
  int pending = 0;
  for (const char digit : digits) {
    const std::size_t value = ALPHABET.find(digit);
    if (value == std::string_view::npos) return std::nullopt;
    bits = bits << 6 | value;
    pending += 6;
    if (pending < 8) continue;
    pending -= 8;
    bytes.push_back(static_cast<std::uint8_t>(bits >> pending));
    bits &= (1U << pending) - 1;
  }
  if (bits != 0) return std::nullopt;
  return bytes;
}

}  // namespace kvl
