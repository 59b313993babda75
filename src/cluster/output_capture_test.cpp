#include "cluster/output_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "operating/sanitizers.h"
#include "operating/unique_fd.h"
#include "support/run.h"

namespace orvel::cluster {
namespace {

using operating::UniqueFd;
using testing::InChild;

// `size` bytes that differ from one position to the next, so that a piece
// kept out of order or twice shows.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// Writes `data` into a real pipe from another thread, `writeSize` bytes a
// write, while `capture` reads it the way a worker does (poll, then one
// ReadOnce) until end of file; returns what the capture kept.
std::string CaptureThroughPipe(StreamCapture& capture, const std::string& data, std::size_t writeSize) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  UniqueFd readEnd(fds[0]);
  std::thread writer([fd = fds[1], &data, writeSize] {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, std::min(writeSize, data.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // Bounded: every round takes at least one byte off the pipe or ends.
  for (std::size_t rounds = 0; rounds <= data.size() + 1; ++rounds) {
    pollfd p{readEnd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t got = capture.ReadOnce(readEnd.Get());
    if (got == 0) break;
    if (got < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  writer.join();
  std::string kept;
  capture.MoveInto(kept);
  return kept;
}

struct BoundCase {
  const char* name;
  std::size_t total;      // bytes written
  std::size_t writeSize;  // per write
  std::size_t limit;      // per stream
  std::uint64_t shared;   // the budget beyond the reserves
  std::size_t reserve;
  std::size_t wantKept;
};

class StreamBound : public ::testing::TestWithParam<bool> {};  // with a /dev/null to splice into

TEST_P(StreamBound, KeepsExactlyThePrefixTheBoundsAllowAndCountsTheRest) {
  const BoundCase cases[] = {
      {"everything within the bounds", 300 << 10, 4096, 1 << 20, 1 << 20, 4096, 300 << 10},
      {"limit inside one pipe's worth", 100000, 65536, 70000, 1 << 20, 4096, 70000},
      {"limit of one byte", 5000, 5000, 1, 1 << 20, 4096, 1},
      {"reserve, then the budget", 1 << 20, 65536, 1 << 20, 500, 1000, 1500},
      {"budget used up: the reserve alone", 1 << 20, 65536, 1 << 20, 0, 4096, 4096},
      {"output smaller than the reserve", 3000, 100, 1 << 20, 0, 4096, 3000},
      // Many one-byte writes land in few pieces and stop at the limit.
      {"one-byte writes", 6000, 1, 3000, 1 << 20, 100, 3000},
      {"empty stream", 0, 1, 100, 0, 10, 0},
  };
  UniqueFd devNull(GetParam() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.total);
    OutputBudget budget(c.shared, c.reserve);
    StreamCapture capture(c.limit, &budget, devNull.Get());
    const std::string kept = CaptureThroughPipe(capture, data, c.writeSize);
    EXPECT_EQ(kept.size(), c.wantKept);
    EXPECT_TRUE(kept == data.substr(0, c.wantKept)) << "the kept text is not the stream's beginning";
    EXPECT_EQ(capture.Kept(), c.wantKept);
    EXPECT_EQ(capture.Dropped(), c.total - c.wantKept);
    // The budget gave exactly what was kept beyond the reserve.
    const std::uint64_t beyond = c.wantKept > c.reserve ? c.wantKept - c.reserve : 0;
    EXPECT_EQ(budget.SharedLeft(), c.shared - std::min<std::uint64_t>(c.shared, beyond));
  }
}

INSTANTIATE_TEST_SUITE_P(Drops, StreamBound, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "SplicedIntoDevNull" : "ReadAndDiscarded";
                         });

TEST(StreamCapture, WithoutBoundsKeepsEverything) {
  const std::string data = Pattern(3 << 20);
  StreamCapture capture;
  EXPECT_TRUE(CaptureThroughPipe(capture, data, 10000) == data);
  EXPECT_EQ(capture.Dropped(), 0u);
}

TEST(StreamCapture, LateLineIsKeptAfterAnotherStreamUsedUpTheBudget) {
  OutputBudget budget(10000, 100);
  StreamCapture flood(1 << 20, &budget), late(1 << 20, &budget);
  const std::string big = Pattern(1 << 20);
  EXPECT_EQ(CaptureThroughPipe(flood, big, 65536).size(), 10100u);
  EXPECT_EQ(budget.SharedLeft(), 0u);
  EXPECT_EQ(CaptureThroughPipe(late, "error: disk full\n", 100), "error: disk full\n");
}

TEST(StreamCapture, AcceptFollowsTheSameRules) {
  OutputBudget budget(10, 5);
  StreamCapture capture(100, &budget);
  capture.Accept("abcdefgh", 8);  // 5 from the reserve, 3 from the budget
  capture.Accept("ijklmnopqr", 10);  // 7 more from the budget, then the budget is gone
  capture.Accept("st", 2);           // dropped: the stream was cut
  std::string kept = "before:";
  capture.MoveInto(kept);
  EXPECT_EQ(kept, "before:abcdefghijklmno");
  EXPECT_EQ(capture.Kept(), 15u);
  EXPECT_EQ(capture.Dropped(), 5u);
}


// Lowers the soft and hard limit on the address space to what the process
// maps now plus `delta` (which may be negative).
bool LimitAddressSpace(long long delta) {
  const long long inUse = static_cast<long long>(AddressSpaceInUse());
  if (inUse <= 0 || inUse + delta <= 0) return false;
  rlimit space{};
  space.rlim_cur = space.rlim_max = static_cast<rlim_t>(inUse + delta);
  return ::setrlimit(RLIMIT_AS, &space) == 0;
}

// Writes `total` bytes, `block` over and over, into a pipe from another
// thread while `capture` reads them as a worker does; false when the
// reading could not be done.
bool CaptureRepeated(StreamCapture& capture, const std::string& block, std::size_t total) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(fds[0]);
  std::thread writer([fd = fds[1], &block, total] {
    std::size_t done = 0;
    while (done < total) {
      const std::size_t at = done % block.size();
      const ssize_t n = ::write(fd, block.data() + at, std::min(block.size() - at, total - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  bool ok = true;
  for (std::size_t rounds = 0; rounds <= total + 1; ++rounds) {
    pollfd p{readEnd.Get(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) {
      ok = false;
      break;
    }
    const ssize_t got = capture.ReadOnce(readEnd.Get());
    if (got == 0) break;
    if (got < 0 && errno != EINTR && errno != EAGAIN) {
      ok = false;
      break;
    }
  }
  writer.join();
  return ok;
}

// Whether `text` is the beginning of `block` repeated.
bool IsRepeatedPrefix(const std::string& text, const std::string& block) {
  for (std::size_t at = 0; at < text.size(); at += block.size()) {
    const std::size_t n = std::min(block.size(), text.size() - at);
    if (text.compare(at, n, block, 0, n) != 0) return false;
  }
  return true;
}

TEST(StreamCapture, AllocationThatFailsWhileReadingIsABound) {
#if defined(ORVEL_ASAN) || defined(ORVEL_TSAN)
  GTEST_SKIP() << "the sanitizer reserves terabytes of address space: no limit on it can be set";
#endif
  // A capture without bounds, 256 MiB through the pipe, and room for 64 MiB:
  // the stream keeps a prefix, the rest is read to its end and counted.
  const std::string report = InChild([] {
    const std::string block = Pattern(65536);
    constexpr std::size_t kTotal = std::size_t{256} << 20;
    StreamCapture capture;
    if (!LimitAddressSpace(64LL << 20)) return std::string("could not limit the address space");
    if (!CaptureRepeated(capture, block, kTotal)) return std::string("the pipe was not read to its end");
    std::string text;
    capture.MoveInto(text);
    std::string problems;
    if (!capture.MemoryShort()) problems += "memory did not run short; ";
    if (text.empty() || text.size() != capture.Kept() || !IsRepeatedPrefix(text, block)) {
      problems += "kept " + std::to_string(text.size()) + " bytes that are not the stream's beginning; ";
    }
    if (capture.Kept() + capture.Dropped() != kTotal) problems += "bytes not accounted for; ";
    return problems;
  });
  EXPECT_EQ(report, "");
}

TEST(StreamCapture, TextIsPutTogetherWithoutRoomForTwiceItsSize) {
#if defined(ORVEL_ASAN) || defined(ORVEL_TSAN)
  GTEST_SKIP() << "the sanitizer reserves terabytes of address space: no limit on it can be set";
#endif
  // 96 MiB kept in pieces; then the address space is limited. With room for
  // half the text more, the text is still put together whole; with less
  // room than the process maps already, the longest prefix that fits.
  struct Case {
    const char* name;
    long long delta;
    bool whole;
  };
  const Case cases[] = {
      {"half the text's size to spare", 48LL << 20, true},
      {"a third of the text less than is mapped", -(32LL << 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = InChild([&c] {
      const std::string block = Pattern(65536);
      constexpr std::size_t kTotal = std::size_t{96} << 20;
      StreamCapture capture;
      if (!CaptureRepeated(capture, block, kTotal)) return std::string("the pipe was not read to its end");
      if (capture.Kept() != kTotal) return std::string("not everything was kept before the limit");
      if (!LimitAddressSpace(c.delta)) return std::string("could not limit the address space");
      std::string text;
      capture.MoveInto(text);
      std::string problems;
      if (!IsRepeatedPrefix(text, block) || text.size() != capture.Kept()) problems += "not the stream's beginning; ";
      if (capture.Kept() + capture.Dropped() != kTotal) problems += "bytes not accounted for; ";
      if (c.whole && text.size() != kTotal) problems += "kept " + std::to_string(text.size()) + " bytes only; ";
      if (!c.whole && (text.size() < (std::size_t{1} << 20) || text.size() >= kTotal || !capture.MemoryShort())) {
        problems += "kept " + std::to_string(text.size()) + " bytes; ";
      }
      return problems;
    });
    EXPECT_EQ(report, "");
  }
}

TEST(StreamReserveFor, HalfTheBudgetSharedWithinItsBounds) {
  struct Case {
    std::uint64_t budget;
    std::size_t streams;
    std::size_t want;
  };
  const Case cases[] = {
      {std::uint64_t{4} << 30, 2000, kMaxStreamReserve},  // 1,000 hosts, a large machine
      {std::uint64_t{1} << 30, 20000, 26843},             // 10,000 hosts
      {std::uint64_t{64} << 20, 20000, kMinStreamReserve},
      {0, 0, kMinStreamReserve},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamReserveFor(c.budget, c.streams), c.want) << c.budget << " " << c.streams;
}

TEST(OutputBudget, ForRunLeavesWhatTheReservesDoNotTake) {
  OutputLimits limits;
  limits.RunBudget = 1 << 20;
  limits.StreamReserve = 1000;
  OutputBudget budget = OutputBudget::ForRun(limits, 24);
  EXPECT_EQ(budget.Reserve(), 1000u);
  EXPECT_EQ(budget.SharedLeft(), (1u << 20) - 24000u);
  // Reserves beyond the budget: nothing is shared, the reserves stay.
  OutputBudget over = OutputBudget::ForRun(limits, 5000);
  EXPECT_EQ(over.SharedLeft(), 0u);
  EXPECT_EQ(over.Reserve(), 1000u);
}

TEST(PiecePool, HandsOutWholePagesOnceAndTakesThemBack) {
  const std::size_t page = PiecePool::PageSize();
  PiecePool pool(8 * page);
  char* a = pool.Allocate(3 * page);
  char* b = pool.Allocate(5 * page);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, a + 3 * page);
  EXPECT_EQ(pool.Allocate(page), nullptr);  // used up; nothing is handed out twice
  std::fill_n(a, 3 * page, 'x');
  PiecePool::Release(a, 3 * page);
  // The pages went back to the system: they read as fresh ones.
  EXPECT_EQ(std::count(a, a + 3 * page, '\0'), static_cast<std::ptrdiff_t>(3 * page));
}

TEST(PiecePool, SizeForCoversTwiceWhatARunMayKeep) {
  const std::size_t page = PiecePool::PageSize();
  EXPECT_EQ(PiecePool::SizeFor(1 << 20, 4096, 10), 2 * ((1u << 20) + 40960) + 10 * 2 * page);
  EXPECT_EQ(PiecePool::SizeFor(0, 0, 0), 0u);
}

TEST(DefaultRunBudget, IsAQuarterOfTheAvailableMemoryAtMost) {
  const std::uint64_t budget = DefaultRunBudget();
  EXPECT_GT(budget, 0u);
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(pages, 0);
  ASSERT_GT(pageSize, 0);
  EXPECT_LE(budget, static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 4);
}

}  // namespace
}  // namespace orvel::cluster
