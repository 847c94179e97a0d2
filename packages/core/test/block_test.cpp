#include "format/block.h"

#include <lz4.h>
#include <lz4hc.h>
#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "support.h"

namespace kvl::test {
namespace {

// From JavaScript the block could be seen only through further copies of it, at 2 GiB each.
TEST(Block, DataTooLongForTheCompressorIsOneRunOfLiterals) {
  if (sizeof(void*) < 8) GTEST_SKIP() << "the data and its block do not fit a 32-bit address space";

  // Pages that are never written take no memory.
  constexpr std::size_t SIZE = LZ4_MAX_INPUT_SIZE + 1;
  void* const pages = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  const std::span data(static_cast<std::uint8_t*>(pages), SIZE);
  data.front() = 'a';
  data.back() = 'z';

  std::vector<std::uint8_t> head = {0x01, 0x00, 0x00, 0x7E, 0xF0};
  head.insert(head.end(), (SIZE - 15) / 255, 255);
  head.push_back((SIZE - 15) % 255);

  const Result<Bytes> block = compress_block(data);
  ASSERT_EQ(outcome(block), "ok");
  ASSERT_EQ(block->size(), head.size() + SIZE);
  EXPECT_TRUE(std::ranges::equal(ByteView(*block).first(head.size()), head));
  EXPECT_TRUE(as_text(ByteView(*block).last(SIZE)) == as_text(data));
  munmap(pages, SIZE);
}

constexpr std::size_t MIB = 1024 * 1024;

// Real text: the system's C headers, one after another.
using Data = std::vector<std::uint8_t>;

Data header_text(std::size_t size) {
  Data text(size);
  std::size_t filled = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/include")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".h") continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(file), {}};
    const std::size_t count = std::min(content.size(), size - filled);
    std::copy_n(content.data(), count, text.data() + filled);
    filled += count;
    if (filled == size) return text;
  }
  ADD_FAILURE() << "not enough header text";
  return text;
}

Data random_data(std::size_t size) {
  std::mt19937_64 generator(7);
  Data data(size);
  for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(generator());
  return data;
}

// Decodes [start, start + count) from `from`, fed in pieces of an odd size.
Result<Bytes> decode_from(ByteView block, const BlockPoint& from, std::uint32_t recorded, std::uint64_t start,
                          std::size_t count) {
  Bytes into(count);
  const std::array slices = {DataSlice{start, into}};
  BlockDecoder decoder(block.size(), slices, from, recorded);
  for (auto at = static_cast<std::size_t>(from.stored); at < block.size() && decoder.wants_more(); at += 77'777) {
    decoder.feed(block.subspan(at, std::min<std::size_t>(77'777, block.size() - at)));
  }
  TRY(decoder.finish());
  return into;
}

// A pass that fills a slice of the data and goes on to the block's end for its points. One that gives up on them wants
// no more of the block.
std::optional<BlockPoints> find_points(ByteView block, std::uint64_t start, std::size_t count, bool while_few = false) {
  Bytes into(count);
  const std::array slices = {DataSlice{start, into}};
  BlockDecoder decoder(block.size(), slices);
  decoder.find_points(while_few);
  bool gave_up = false;
  for (std::size_t at = 0; at < block.size(); at += 100'003) {
    gave_up = gave_up || !decoder.wants_more();
    EXPECT_TRUE(!gave_up || !decoder.wants_more()) << at;
    decoder.feed(block.subspan(at, std::min<std::size_t>(100'003, block.size() - at)));
  }
  EXPECT_EQ(outcome(decoder.finish()), "ok");
  return std::move(decoder).points();
}

// Each point gives the bytes that decoding from the block's start gives: a run of literals to its end, matches,
// and a stretch that begins after the point.
void expect_points_sound(ByteView data, ByteView block, const BlockPoints& found) {
  for (const BlockPoint& point : found.points) {
    const std::size_t count = std::min<std::size_t>(300'000, data.size() - point.data);
    const Result<Bytes> decoded = decode_from(block, point, found.recorded, point.data, count);
    ASSERT_EQ(outcome(decoded), "ok") << point.data;
    EXPECT_TRUE(std::ranges::equal(*decoded, data.subspan(point.data, count))) << point.data;
    const std::size_t later = std::min<std::size_t>(point.data + 123'456, data.size() - 10);
    const Result<Bytes> after = decode_from(block, point, found.recorded, later, 10);
    ASSERT_EQ(outcome(after), "ok");
    EXPECT_TRUE(std::ranges::equal(*after, data.subspan(later, 10))) << point.data;

    // From anywhere after it, as a range asks: the point is then taken on in its run of literals, if it is in one.
    for (const std::size_t past : {1, 70'000, 700'001}) {
      const std::size_t position = point.data + past;
      if (position >= data.size()) continue;
      const std::size_t size = std::min<std::size_t>(1000, data.size() - position);
      const Result<Bytes> from = decode_from(block, *found.before(position), found.recorded, position, size);
      ASSERT_EQ(outcome(from), "ok") << position;
      EXPECT_TRUE(std::ranges::equal(*from, data.subspan(position, size))) << position;
    }
  }
}

TEST(Block, LargeDataIsCompressedSoThatItCanBeDecodedFromEveryMebibyte) {
  const Data text = header_text(6 * MIB + 12'345);
  Data mixed = header_text(2 * MIB + 1);
  const Data noise = random_data(3 * MIB);
  mixed.insert(mixed.end(), noise.begin(), noise.end());
  std::ranges::copy(header_text(MIB / 2), std::back_inserter(mixed));
  const Data ones(5 * MIB, 1);
  for (const ByteView data : {ByteView(text), ByteView(mixed), ByteView(noise), ByteView(ones)}) {
    SCOPED_TRACE(data.size());
    const Bytes block = compress_block(data).value();

    // Still one block that any decoder reads.
    std::string theirs(data.size(), '\0');
    const ByteView lz4 = ByteView(block).subspan(4);
    EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(lz4.data()), theirs.data(),
                                  static_cast<int>(lz4.size()), static_cast<int>(theirs.size())),
              static_cast<int>(data.size()));
    EXPECT_TRUE(theirs == as_text(data));

    const std::optional<BlockPoints> found = find_points(block, 1000, 5000);
    ASSERT_TRUE(found);
    std::vector<std::uint64_t> marks;
    for (std::uint64_t mark = MIB; mark < data.size(); mark += MIB) marks.push_back(mark);
    std::vector<std::uint64_t> points;
    for (const BlockPoint& point : found->points) {
      points.push_back(point.data);
    }
    EXPECT_EQ(points, marks);
    expect_points_sound(data, block, *found);

    // A pass made while the block is verified finds the same points where there are few sequences, as in noise and in
    // long runs of one byte, and leaves text to a later pass.
    const std::optional<BlockPoints> cheaply = find_points(block, 1000, 5000, true);
    const bool few = data.data() == noise.data() || data.data() == ones.data();
    ASSERT_EQ(cheaply.has_value(), few);
    if (!few) {
      // It gives up as soon as it has passed over more sequences than the bytes read allow.
      Bytes into(10);
      const std::array slices = {DataSlice{0, into}};
      BlockDecoder decoder(block.size(), slices);
      decoder.find_points(true);
      decoder.feed(ByteView(block).first(MIB / 4));
      EXPECT_FALSE(decoder.wants_more());
    }
    if (few) EXPECT_EQ(cheaply->points.size(), found->points.size());
  }
}

TEST(Block, SegmentsCostLittleSpace) {
  const Data text = header_text(16 * MIB);
  const Bytes block = compress_block(text).value();
  std::vector<char> whole(LZ4_compressBound(static_cast<int>(text.size())));
  const int size = LZ4_compress_HC(reinterpret_cast<const char*>(text.data()), whole.data(),
                                   static_cast<int>(text.size()), static_cast<int>(whole.size()), 6);
  EXPECT_LT(static_cast<double>(block.size()), 1.01 * (size + 4));
}

// In a block compressed whole, a point is kept only where no later match copies from before it.
TEST(Block, PointsOfABlockCompressedWholeAreSound) {
  Data data = random_data(2 * MIB + 100);
  std::ranges::copy(header_text(12 * MIB), std::back_inserter(data));
  std::ranges::copy(random_data(MIB), std::back_inserter(data));
  std::vector<char> lz4(LZ4_compressBound(static_cast<int>(data.size())));
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(data.data()), lz4.data(),
                                        static_cast<int>(data.size()), static_cast<int>(lz4.size()));
  Bytes block(4 + static_cast<std::size_t>(size));
  store_little_endian(static_cast<std::uint32_t>(data.size()), block.data());
  std::copy_n(lz4.data(), size, block.data() + 4);

  const std::optional<BlockPoints> found = find_points(block, 5 * MIB + 7, 1000);
  ASSERT_TRUE(found);
  // The random bytes are one run of literals. The text copies from the 64 KiB before nearly every mark.
  std::vector<std::uint64_t> points;
  for (const BlockPoint& point : found->points) points.push_back(point.data);
  EXPECT_TRUE(std::ranges::includes(points, std::vector<std::uint64_t>{MIB, 2 * MIB, 15 * MIB}));
  EXPECT_LE(points.size(), 5) << points.size();
  expect_points_sound(data, block, *found);

  // A run of literals over the mark at 1 MiB, then a match that copies from `offset` back.
  for (const std::size_t offset : {5, 10, 11, 100}) {
    SCOPED_TRACE(offset);
    const std::size_t run = MIB + 10;
    Data made = {0, 0, 0, 0, 0xF0};
    store_little_endian(static_cast<std::uint32_t>(run + 4 + 5), made.data());
    made.insert(made.end(), (run - 15) / 255, 255);
    made.push_back((run - 15) % 255);
    const Data literals = random_data(run);
    made.insert(made.end(), literals.begin(), literals.end());
    made.insert(made.end(), {static_cast<std::uint8_t>(offset), 0, 0x50, 1, 2, 3, 4, 5});
    const std::optional<BlockPoints> seen = find_points(made, 0, 10);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->points.size(), offset <= 10 ? 1 : 0);
    const Bytes decoded = decompress_block(made).value();
    expect_points_sound(decoded, made, *seen);
  }

  // A pass that stops at a fault gives none.
  block.truncate(block.size() - 1);
  EXPECT_FALSE(find_points(block, 0, 10));
}

}  // namespace
}  // namespace kvl::test
