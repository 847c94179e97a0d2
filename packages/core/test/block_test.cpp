#include "format/block.h"

#include <lz4.h>
#include <sys/mman.h>

#include <algorithm>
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

}  // namespace
}  // namespace kvl::test
