/*
 * Tests the readers of process figures. ParseProcessStat and ParseBootTime are fed made-up text.
 * The live readers are checked by changing this process and watching each figure move by the
 * expected amount. Every reader returns a result, and its error message is printed when an
 * assertion fails.
 */
#include "metrics/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

namespace metrics {
namespace {

TEST(ProcessStat, ParsesFieldsAfterAnyCommandName) {
  // The cases below put ')' inside the command name, so the fields after the name must be found
  // past its last closing parenthesis. The thread count 3 and start ticks 5678 are where the
  // parser must land.
  const std::string tail = " S 1 1234 1234 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 3 0 5678 9999 42\n";
  for (const std::string name : {"(kestrum)", "(my (odd) name)", "(a) b) c)", "()"}) {
    SCOPED_TRACE(name);
    auto stat = ParseProcessStat("1234 " + name + tail);
    ASSERT_TRUE(stat.has_value()) << stat.error().message();
    EXPECT_EQ(stat->threads, 3u);
    EXPECT_EQ(stat->start_ticks, 5678u);
  }
  // Refused: a name without parentheses, a line that ends before the start-ticks field, and a
  // non-number in the thread field.
  EXPECT_FALSE(ParseProcessStat("1234 kestrum S 1").has_value());
  EXPECT_FALSE(ParseProcessStat("1234 (k) S 1 1234 1234 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 3 0\n").has_value());
  EXPECT_FALSE(ParseProcessStat("1234 (k) S 1 1234 1234 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 x 0 5678\n").has_value());
}

TEST(ProcessStat, BootTimeFromItsOwnLine) {
  // The "btime 7" inside the intr line must not count; only the line that starts with btime does.
  auto boot = ParseBootTime("cpu  1 2 3\nintr 5 btime 7\nbtime 1700000000\nprocesses 9\n");
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(*boot, 1700000000u);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\nintr 5 btime 7\n").has_value());
}

TEST(ProcessFigures, FollowThisProcess) {
  auto fds = OpenDescriptors();
  ASSERT_TRUE(fds.has_value()) << fds.error().message();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The count must rise by exactly one, so nothing else in the process may open or close
  // descriptors between the readings.
  EXPECT_EQ(*OpenDescriptors(), *fds + 1);
  ::close(fd);
  EXPECT_EQ(*OpenDescriptors(), *fds);

  auto threads = Threads();
  ASSERT_TRUE(threads.has_value()) << threads.error().message();
  std::promise<void> release;
  // The thread waits on the future, so it is surely alive while Threads() counts. set_value lets
  // it finish before the join.
  std::thread extra([gate = release.get_future()]() mutable { gate.wait(); });
  EXPECT_EQ(*Threads(), *threads + 1);
  release.set_value();
  extra.join();

  auto rss = ResidentMemoryBytes();
  ASSERT_TRUE(rss.has_value()) << rss.error().message();
  constexpr std::size_t kSize = 64 << 20;
  auto block = std::make_unique<char[]>(kSize);
  // memset writes every page so the 64 MiB become resident. The check below asks for at least half
  // of that growth.
  std::memset(block.get(), 1, kSize);
  EXPECT_GE(*ResidentMemoryBytes(), *rss + kSize / 2);
  // Reading the last byte keeps the block in use after the writes.
  EXPECT_NE(block[kSize - 1], 0);

  auto start = StartTimeSeconds();
  ASSERT_TRUE(start.has_value()) << start.error().message();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The start time must lie within the last hour, with one second of slack past now.
  EXPECT_LE(*start, now + 1);
  EXPECT_GT(*start, now - 3600);
}

}  // namespace
}  // namespace metrics
