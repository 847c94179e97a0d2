/*
 * Turns an index into bytes and back, and answers lookups by path. Encoding walks the sorted
 * entries twice with the same code, first to add up the size and then to fill a buffer of exactly
 * that size. Decoding is one forward pass of a cursor over the input, in which a malformed value
 * ends the whole decode with a `Decode` error. Integers, string lengths and counts share one
 * varint form, so the writing and the reading half must change together.
 */
#include "format/index.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <limits>

#include "format/header.h"
#include "util/random.h"
#include "util/text.h"

namespace kvl {
namespace {

// A varint below the first of these markers is its own value; a marker is followed by 2, 4 or 8 bytes.
constexpr std::uint8_t VARINT_16 = 251;
constexpr std::uint8_t VARINT_32 = 252;
constexpr std::uint8_t VARINT_64 = 253;

// Hands the encoding to `emit` piece by piece: once to be measured, once to be written.
template <class Emit>
void emit_index(const std::vector<const Index::Item*>& items, Emit emit) {
  // Picks the shortest form: 250 is the single byte 250, 251 becomes the bytes 251, 0, 251, and
  // 300 becomes 251, 1, 44.
  const auto number = [&](std::uint64_t value) {
    std::array<std::uint8_t, 9> bytes{};
    const auto marked = [&](std::uint8_t marker, auto narrowed) {
      bytes[0] = marker;
      emit(ByteView(bytes.data(), store_big_endian(narrowed, &bytes[1])));
    };
    if (value > 0xFFFF'FFFF) return marked(VARINT_64, value);
    if (value > 0xFFFF) return marked(VARINT_32, static_cast<std::uint32_t>(value));
    if (value >= VARINT_16) return marked(VARINT_16, static_cast<std::uint16_t>(value));
    bytes[0] = static_cast<std::uint8_t>(value);
    emit(ByteView(bytes).first(1));
  };
  const auto string = [&](std::string_view text) {
    number(text.size());
    emit(as_bytes(text));
  };

  number(items.size());
  for (const Index::Item* item : items) {
    const auto& [path, entry] = *item;
    string(path);
    number(entry.offset);
    number(entry.len);
    string(entry.content_type);
    number(entry.content_length);
    number(entry.headers.size());
    for (const HeaderMap::Header* header : entry.headers.grouped()) {
      string(header->name);
      string(header->value);
    }
  }
}

std::unexpected<CoreError> undecodable() { return fail(ErrorKind::Decode, "fail to decode index"); }

// Nothing is reserved by a count: each item consumes input, so a false count just runs into the end.
class Decoder {
 public:
  explicit Decoder(ByteView bytes) : rest_(bytes) {}

  Result<Index> index() {
    Index index;
    for (std::uint64_t count = TRY(number()); count > 0; --count) {
      std::string path = TRY(text());
      index.insert(std::move(path), TRY(entry()));
    }
    return index;
  }

 private:
  Result<IndexEntry> entry() {
    IndexEntry entry;
    entry.offset = TRY(number());
    entry.len = TRY(number());
    entry.content_type = TRY(text());
    entry.content_length = TRY(number());
    for (std::uint64_t count = TRY(number()); count > 0; --count) {
      // `name` points into the input being decoded, not into a copy, so it stays valid while the
      // value is taken.
      const std::string_view name = TRY(string());
      if (!entry.headers.append(name, TRY(string()))) return undecodable();
    }
    return entry;
  }

  // Paths and content types pass through here; header names and values do not, and are left to
  // `append` to accept or refuse.
  Result<std::string> text() {
    const std::string_view bytes = TRY(string());
    if (!is_utf8(bytes)) return undecodable();
    return std::string(bytes);
  }

  Result<std::string_view> string() { return as_text(TRY(take(TRY(number())))); }

  Result<std::uint64_t> number() {
    const std::uint8_t first = TRY(take(1)).front();
    if (first < VARINT_16) return first;
    if (first > VARINT_64) return undecodable();
    // The marker gives the width: 251 is followed by 2 bytes, 252 by 4 and 253 by 8.
    return load_big_endian<std::uint64_t>(TRY(take(2U << (first - VARINT_16))));
  }

  Result<ByteView> take(std::uint64_t count) {
    // Compared in 64 bits before the narrowing below, so a huge length fails here instead of being
    // cut to a small one.
    if (count > rest_.size()) return undecodable();
    const ByteView taken = rest_.first(static_cast<std::size_t>(count));
    rest_ = rest_.subspan(taken.size());
    return taken;
  }

  ByteView rest_;
};

}  // namespace

std::size_t Index::Hash::operator()(std::string_view path) const {
  // Drawn once per process: if the seed changed, paths already in a map could no longer be found.
  static const std::uint64_t seed = load_big_endian<std::uint64_t>(random_bytes(8).value_or(Bytes()));
  return static_cast<std::size_t>(XXH3_64bits_withSeed(path.data(), path.size(), seed));
}

const IndexEntry* Index::get_entry(std::string_view path) const {
  const auto found = entries_.find(path);
  return found == entries_.end() ? nullptr : &found->second;
}

// The pointers lead to the map's own items, so they must not outlive the index. Sorting keeps the
// encoding independent of the map's iteration order, which varies with the seed.
std::vector<const Index::Item*> Index::sorted() const {
  std::vector<const Item*> items;
  items.reserve(entries_.size());
  for (const Item& item : entries_) items.push_back(&item);
  std::ranges::sort(items, {}, &Item::first);
  return items;
}

Result<Bytes> encode_index(const Index& index) {
  const std::vector<const Index::Item*> items = index.sorted();
  std::uint64_t size = 0;
  emit_index(items, [&](ByteView piece) { size += piece.size(); });

  Bytes bytes;
  if (size > std::numeric_limits<std::uint32_t>::max() || !bytes.try_resize(size)) {
    return fail(ErrorKind::Encode, "fail to encode index");
  }
  std::uint8_t* out = bytes.data();
  emit_index(items, [&](ByteView piece) { out = std::ranges::copy(piece, out).out; });
  return bytes;
}

Result<Index> decode_index(ByteView bytes) { return Decoder(bytes).index(); }

Result<Index> read_index(Input& input, std::uint32_t index_size, IndexReadOptions options) {
  const ByteView bytes = TRY(input.read(HEADER_SIZE, index_size));
  Index index = TRY(decode_index(bytes));
  // Decoding and hashing both come before the next read, which may replace the buffer that `bytes`
  // points into.
  const std::uint32_t computed = xxhash32(options.checksum.seed, bytes);
  // Read even when `verify` is off, so a file that ends before this checksum fails either way.
  const std::uint32_t stored =
      checksum_from_bytes(TRY(input.read(std::uint64_t{index_size} + HEADER_SIZE, CHECKSUM_SIZE)));
  if (options.checksum.verify && computed != stored) return fail(ErrorKind::InvalidIndexChecksum);
  return index;
}

}  // namespace kvl
