#include "format/input.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <memory>
#include <vector>

#include "runtime/blocking_pool.h"
#include "support.h"

namespace kvl::test {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

struct LongRun {
  TempFolder folder;
  std::string path = folder / "run";
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(5 * MIB + 17);

  LongRun() {
    for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<std::uint8_t>(at * 2654435761U >> 13);
    EXPECT_EQ(outcome(File::create(path).value().write(bytes)), "ok");
  }

  // Every piece from `offset` on, one after another, or the failure that ended them.
  Result<std::vector<std::uint8_t>> read(Input& input, std::uint64_t offset, std::uint64_t length) const {
    std::vector<std::uint8_t> read;
    Input::Pieces pieces = input.pieces(offset, length);
    for (ByteView piece = TRY(pieces.next()); !piece.empty(); piece = TRY(pieces.next())) {
      read.insert(read.end(), piece.begin(), piece.end());
    }
    return read;
  }
};

// A run this long is read ahead on other threads, as far as the processors allow: from one thread or from many, the
// bytes come in order, and a caller that stops early or finds the file cut short is not kept waiting.
TEST(Input, ALongRunComesInOrderWhicheverThreadsReadIt) {
  const LongRun run;
  on_threads(8, [&](int number) {
    Input input = Input::open(run.path, ShortReadText::EarlyEof).value();
    const auto offset = static_cast<std::size_t>(number);
    const Result<std::vector<std::uint8_t>> read = run.read(input, offset, run.bytes.size() - offset);
    ASSERT_EQ(outcome(read), "ok");
    EXPECT_TRUE(std::ranges::equal(*read, std::span(run.bytes).subspan(offset))) << "from " << offset;
  });

  Input input = Input::open(run.path, ShortReadText::EarlyEof).value();
  {
    Input::Pieces pieces = input.pieces(0, run.bytes.size());
    for (int piece = 0; piece < 3; ++piece) ASSERT_EQ(outcome(pieces.next()), "ok");
  }

  ASSERT_EQ(truncate(run.path.c_str(), 3 * MIB), 0);
  EXPECT_EQ(outcome(run.read(input, 0, run.bytes.size())), "io error: early eof");
}

// The threads may still be looking at the latches after the test has gone on, so they share them.
struct Occupation {
  explicit Occupation(int threads) : started(threads) {}
  std::latch started;
  std::latch release{1};
};

Detached occupy_a_thread(std::shared_ptr<Occupation> occupation) {
  co_await BlockingPool::instance().enter_another();
  occupation->started.count_down();
  occupation->release.wait();
}

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Helpers that wait in the pool's queue keep their run's state, but the run that ended has given up its ring: runs one
// after another set aside no more than one.
TEST(Input, RunsThatEndWhileThePoolIsFullKeepNoMemory) {
  const LongRun run;
  constexpr int POOL_THREADS = 512;
  const auto occupation = std::make_shared<Occupation>(POOL_THREADS);
  for (int thread = 0; thread < POOL_THREADS; ++thread) occupy_a_thread(occupation);
  occupation->started.wait();

  const std::size_t before = heap_in_use();
  for (int time = 0; time < 50; ++time) {
    Input input = Input::open(run.path, ShortReadText::EarlyEof).value();
    EXPECT_EQ(outcome(run.read(input, 0, run.bytes.size())), "ok");
  }
  const std::size_t grown = heap_in_use() - before;
  occupation->release.count_down();
  EXPECT_LT(grown, 16 * MIB);
}

}  // namespace
}  // namespace kvl::test
