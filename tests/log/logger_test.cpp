/*
 * Tests the logging library end to end. It checks time stamps under several TZ zones, the text
 * FormatRecord gives to levels, messages and typed values, level filtering through the global
 * levelVar, and Install's effect. It also checks that records from concurrent writers come out
 * whole. ScopedZone switches TZ per case, LogCapture collects records through a sink, and
 * StdoutCapture redirects file descriptor 1 into a pipe for tests that go through Install. Tests
 * that change levelVar directly restore it afterwards.
 */
#include "log/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/log_capture.h"

namespace {

using namespace std::chrono;
using logging::Level;

// Builds a UTC time point at microsecond precision, for example 500900us adds 0.5009 seconds.
sys_time<microseconds> At(year_month_day day, hours h, minutes m, seconds s, microseconds us = microseconds(0)) {
  return sys_days(day) + h + m + s + us;
}

// Sets TZ for the test's duration, restoring the previous value afterwards.
// A zone name must exist in the installed time-zone data, or the test fails:
// a missing zone would silently act as UTC.
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) {
    // The old value is kept so the destructor can put it back.
    if (const char* old = ::getenv("TZ")) old_ = old;
    // Only zones other than "UTC" are looked up as files, under TZDIR or the default directory.
    if (zone != "UTC") {
      const char* dir = ::getenv("TZDIR");
      const std::filesystem::path file = std::filesystem::path(dir ? dir : "/usr/share/zoneinfo") / zone;
      EXPECT_TRUE(std::filesystem::is_regular_file(file)) << "time-zone data missing: " << file << " (install tzdata)";
    }
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty means TZ was unset, so the destructor unsets it instead of setting an empty value.
  std::optional<std::string> old_;
};

std::string TimeText(system_clock::time_point t) {
  std::string out;
  logging::AppendTime(out, t);
  return out;
}

// The rows show that milliseconds are truncated rather than rounded (999999us gives .999 and 999us
// gives .000), and that a time 250ms before the epoch prints .750 of the previous second. Offsets
// print as ±hh:mm, including half and quarter hours, and a zero offset prints "Z". The local date
// can differ from the UTC one. Example: 14:03:07 UTC plus 05:30 gives 19:33:07+05:30.
TEST(LogTime, ZonesAndMilliseconds) {
  const auto spring = At(2026y / April / 2, 14h, 3min, 7s, 500900us);
  const auto winter = At(2026y / January / 15, 12h, 0min, 0s);
  const auto new_year = At(2026y / December / 31, 23h, 30min, 0s);
  const auto early = At(2026y / January / 1, 2h, 0min, 0s, 999999us);
  struct Case {
    std::string zone;
    system_clock::time_point when;
    std::string want;
  };
  const Case cases[] = {
      {"UTC", spring, "2026-04-02T14:03:07.500Z"},
      {"UTC", winter, "2026-01-15T12:00:00.000Z"},
      {"UTC", At(2026y / April / 2, 14h, 3min, 7s, 999999us), "2026-04-02T14:03:07.999Z"},
      {"UTC", At(2026y / April / 2, 14h, 3min, 7s, 999us), "2026-04-02T14:03:07.000Z"},
      {"UTC", system_clock::time_point(milliseconds(-250)), "1969-12-31T23:59:59.750Z"},
      {"America/New_York", spring, "2026-04-02T10:03:07.500-04:00"},
      {"America/New_York", winter, "2026-01-15T07:00:00.000-05:00"},
      {"America/New_York", early, "2025-12-31T21:00:00.999-05:00"},
      {"Asia/Kolkata", spring, "2026-04-02T19:33:07.500+05:30"},
      {"Asia/Kolkata", new_year, "2027-01-01T05:00:00.000+05:30"},
      {"Australia/Eucla", spring, "2026-04-02T22:48:07.500+08:45"},
      {"America/St_Johns", spring, "2026-04-02T11:33:07.500-02:30"},
      {"America/St_Johns", winter, "2026-01-15T08:30:00.000-03:30"},
      {"Europe/London", winter, "2026-01-15T12:00:00.000Z"},  // zero offset is "Z" too
      {"Europe/London", spring, "2026-04-02T15:03:07.500+01:00"},
      {"Pacific/Kiritimati", winter, "2026-01-16T02:00:00.000+14:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.want);
    // Declared inside the loop so each case's zone is restored before the next begins.
    ScopedZone zone(c.zone);
    EXPECT_EQ(TimeText(c.when), c.want);
  }
}

// A message with a space is quoted, and each record ends with one newline.
TEST(LogFormat, FirstRecordOfARun) {
  ScopedZone zone("UTC");
  const auto when = At(2026y / std::chrono::April / 2, 14h, 3min, 7s, 500000us);
  EXPECT_EQ(logging::FormatRecord(when, Level::kInfo, "Starting Kestrum", {}),
            "time=2026-04-02T14:03:07.500Z level=INFO msg=\"Starting Kestrum\"\n");
}

TEST(LogFormat, LevelsMessagesAndValues) {
  ScopedZone zone("UTC");
  const auto when = At(2026y / std::chrono::April / 2, 14h, 3min, 7s);
  // Every record starts with this time field, so the cases compare only what follows it.
  const std::string prefix = "time=2026-04-02T14:03:07.000Z ";
  const errors::Error missing = errors::Errorf("missing required config key %q", "port");
  const errors::Error wrapped = errors::Errorf("configuration error : %w", missing);
  const std::string owned = "from a string";
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {logging::FormatRecord(when, Level::kDebug, "config/Load", {{"configPath", "test.conf"}}),
       "level=DEBUG msg=config/Load configPath=test.conf\n"},
      {logging::FormatRecord(when, Level::kWarn, "Unknown log level fallback to info", {}),
       "level=WARN msg=\"Unknown log level fallback to info\"\n"},
      {logging::FormatRecord(when, Level::kError, "configuration error", {{"err", missing}}),
       "level=ERROR msg=\"configuration error\" err=\"missing required config key \\\"port\\\"\"\n"},
      {logging::FormatRecord(when, Level::kError, "x", {{"err", wrapped}}),
       "level=ERROR msg=x err=\"configuration error : missing required config key \\\"port\\\"\"\n"},
      {logging::FormatRecord(when, Level::kInfo, "ints", {{"a", -4}, {"b", 0}, {"c", INT64_MIN}, {"d", 65535u}}),
       "level=INFO msg=ints a=-4 b=0 c=-9223372036854775808 d=65535\n"},
      {logging::FormatRecord(
           when, Level::kInfo, "bytes",
           {{"a", logging::Bytes{"abc"}}, {"b", logging::Bytes{"\x01\xff\xc3\xa9"}}, {"c", logging::Bytes{""}}}),
       "level=INFO msg=bytes a=\"abc\" b=\"\\x01\\xffé\" c=\"\"\n"},
      {logging::FormatRecord(when, Level::kInfo, "texts",
                             {{"empty", ""},
                              {"lf", "a\nb"},
                              {"bare", "fd00::2/128"},
                              {"owned", owned},
                              {"view", std::string_view("v=1")},
                              {"nbsp",
                               "a\xc2\xa0"
                               "b"},
                              {"slash", "C:\\dir"}}),
       "level=INFO msg=texts empty=\"\" lf=\"a\\nb\" bare=fd00::2/128 owned=\"from a string\" "
       "view=\"v=1\" nbsp=\"a\\u00a0b\" slash=C:\\dir\n"},
      {logging::FormatRecord(when, Level::kInfo, "", {{"a key", "v"}, {"", "w"}}),
       "level=INFO msg=\"\" \"a key\"=v \"\"=w\n"},
      {logging::FormatRecord(when, Level::kInfo, "multi\nline \xff", {}), "level=INFO msg=\"multi\\nline \\xff\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // ASSERT returns from the whole test, so a bad prefix stops the remaining cases as well.
    ASSERT_TRUE(c.got.starts_with(prefix)) << c.got;
    EXPECT_EQ(c.got.substr(prefix.size()), c.want);
  }
}

// Redirects standard output into a pipe drained by a thread of its own, so
// that records larger than the pipe's atomic-write size can be checked for
// interleaving. Finish() restores standard output and returns what was written.
class StdoutCapture {
 public:
  StdoutCapture() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Flushing first sends earlier buffered stdio output to the real output, not the pipe.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    // Draining on its own thread keeps writers from blocking once the pipe fills.
    reader_ = std::jthread([this, rd = fds[0]] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(rd, buf, sizeof buf);
        if (n > 0) {
          out_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      ::close(rd);
    });
  }
  ~StdoutCapture() { Finish(); }

  // Safe to call twice: saved_ is -1 after the first call, and the destructor's call then just
  // returns out_. Joining before returning means out_ is no longer being written.
  std::string Finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);  // drops the last write end: the reader sees the end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return out_;
  }

 private:
  int saved_ = -1;
  std::string out_;
  std::jthread reader_;
};

// Cuts each line at " level=" to drop the time field, keeping the trailing newline. Lines without
// it are kept whole.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    const std::size_t at = l.find(" level=");
    out.push_back(at == std::string::npos ? l : l.substr(at + 1));
  }
  return out;
}

TEST(LogFilter, RecordsBelowTheLevelAreDropped) {
  struct Case {
    Level level;
    std::vector<std::string> written;
  };
  // Each row lists the records that should remain when the threshold is that level: the level
  // itself and every level above it.
  const Case cases[] = {
      {Level::kDebug, {"level=DEBUG msg=d\n", "level=INFO msg=i\n", "level=WARN msg=w\n", "level=ERROR msg=e\n"}},
      {Level::kInfo, {"level=INFO msg=i\n", "level=WARN msg=w\n", "level=ERROR msg=e\n"}},
      {Level::kWarn, {"level=WARN msg=w\n", "level=ERROR msg=e\n"}},
      {Level::kError, {"level=ERROR msg=e\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    testutil::LogCapture capture({.at_debug = false});  // the level is the test's
    logging::SetLevel(c.level);
    // SetLevel is expected to store the level's integer value in levelVar.
    EXPECT_EQ(logging::levelVar.load(), static_cast<int>(c.level));
    logging::Debug("d");
    logging::Info("i");
    logging::Warn("w");
    logging::Error("e");
    EXPECT_EQ(Messages(capture.Lines()), c.written);
  }
}

TEST(LogFilter, LevelsBetweenTheNamedOnes) {
  testutil::LogCapture capture({.at_debug = false});
  // 1 lies between named levels, so filtering compares numbers: Info falls below it and Warn does
  // not.
  logging::levelVar.store(1);
  logging::Info("dropped");
  logging::Warn("kept");
  EXPECT_EQ(Messages(capture.Lines()), std::vector<std::string>{"level=WARN msg=kept\n"});
}

TEST(LogInstall, SetsDebugAndWritesToStandardOutput) {
  // levelVar is global across tests, so it is saved here and restored after the capture.
  const int saved_level = logging::levelVar.load();
  logging::SetLevel(Level::kError);
  StdoutCapture out;
  // Installs a sink that discards records, so the one expected line can only have come through
  // stdout after Install.
  logging::SetSinkForTesting([](std::string_view) {});
  logging::Install();
  const int installed_level = logging::levelVar.load();
  logging::Debug("after install", {{"n", 1}});
  // The whole captured output is treated as a single line for Messages.
  const std::vector<std::string> lines = {out.Finish()};
  logging::levelVar.store(saved_level);

  EXPECT_EQ(installed_level, static_cast<int>(Level::kDebug));
  EXPECT_EQ(Messages(lines), std::vector<std::string>{"level=DEBUG msg=\"after install\" n=1\n"});
}

// Many threads log records longer than a pipe writes atomically straight to
// standard output; every line must come out whole.
TEST(LogConcurrency, WritersNeverShareALine) {
  const int saved_level = logging::levelVar.load();
  StdoutCapture capture;
  logging::Install();

  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  std::vector<std::string> payloads;
  for (int t = 0; t < kThreads; ++t) payloads.push_back(std::string(6000, static_cast<char>('a' + t)));
  {
    // The jthreads join as this block ends, so every record is written before Finish.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &payloads] {
        for (int i = 0; i < kRecords; ++i) {
          logging::Info("concurrent", {{"thread", t}, {"i", i}, {"pad", payloads[t]}});
        }
      });
    }
  }

  const std::string out = capture.Finish();
  logging::levelVar.store(saved_level);

  std::vector<int> next(kThreads, 0);
  std::size_t pos = 0;
  int lines = 0;
  while (pos < out.size()) {
    const std::size_t lf = out.find('\n', pos);
    ASSERT_NE(lf, std::string::npos) << "unterminated last line";
    const std::string line = out.substr(pos, lf - pos);
    pos = lf + 1;
    ++lines;
    const std::string_view head = " level=INFO msg=concurrent thread=";
    const std::size_t at = line.find(head);
    ASSERT_NE(at, std::string::npos) << line.substr(0, 120);
    ASSERT_TRUE(line.starts_with("time=")) << line.substr(0, 120);
    // Reads the single digit after "thread=", which holds while kThreads stays below 10.
    const int t = line[at + head.size()] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 120);
    // Each thread's records appear in its own order, each whole.
    const std::string tail = " i=" + std::to_string(next[t]) + " pad=" + payloads[t];
    // The +1 skips the thread digit.
    EXPECT_EQ(line.substr(at + head.size() + 1), tail) << "thread " << t;
    ++next[t];
  }
  // 4 threads × 200 records gives 800 whole lines.
  EXPECT_EQ(lines, kThreads * kRecords);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);
}

TEST(LogConcurrency, SinkReceivesEachRecordWhole) {
  testutil::LogCapture capture({.at_debug = false});
  logging::SetLevel(Level::kDebug);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 100; ++i) logging::Debug("r", {{"t", t}, {"i", i}});
      });
    }
  }
  // 4 threads × 100 Debug records gives 400 lines, each expected to carry exactly one newline, at
  // its end.
  ASSERT_EQ(capture.Lines().size(), 400u);
  for (const std::string& l : capture.Lines()) {
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    EXPECT_TRUE(l.ends_with("\n")) << l;
  }
}

}  // namespace
