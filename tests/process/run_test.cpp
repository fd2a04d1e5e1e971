/*
 * Tests process::Run, which starts a program with an argument vector, collects its stdout and
 * stderr into one buffer, and turns how the program ended into a status. The tests cover the
 * output (write order across both streams, only the last max_output bytes kept), the child's
 * starting state (stdin from /dev/null, only descriptors 0 to 2, no blocked signals, arguments as
 * given) and the messages for exit codes, signals and start failures. They also check the deadline
 * kill, and that no child is left unreaped.
 */
#include "process/run.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace process {
namespace {

// Runs a shell command line as the program under test.
errors::Status Sh(const std::string& script, std::string* output) {
  // The script goes to sh as one argument after -c, so the shell parses it and Run does not.
  return process::Run("sh", {"sh", "-c", script}, output);
}

// waitpid(-1, WNOHANG) fails with ECHILD only when this process has no child at all, running or
// zombie. errno is cleared first so a stale ECHILD cannot pass the check.
void ExpectNoChildLeft() {
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "a child was left unreaped";
}

// The descriptors of this process that an exec would hand on: the ones that
// were opened without close-on-exec, for example by whoever started the test.
std::string InheritableFds() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  // Without /proc the result is empty, which never equals "0\n1\n2\n".
  if (dir == nullptr) return "";
  // The directory stream holds its own descriptor while the listing is read; it is left out.
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  ::closedir(dir);
  // 0, 1 and 2 are always included, so the result lines up with a child's listing of the standard
  // three.
  fds.insert({0, 1, 2});
  std::string out;
  for (int fd : fds) {
    out += std::to_string(fd);
    out += '\n';
  }
  return out;
}

// Lists the shell's own descriptors, one a line in numeric order. A simple
// command, not a pipeline: the shell's pipes would show up in the listing.
constexpr const char* kListFds = "ls -v /proc/$$/fd";

// Both streams land in one buffer in the order written: "b" from stderr sits between "a" and "c".
TEST(Run, StdoutAndStderrKeepWriteOrder) {
  std::string out;
  auto st = Sh("echo a; echo b >&2; echo c; printf d >&2; echo e", &out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out, "a\nb\nc\nde\n");
}

// 3,000,000 zero bytes followed by "tail\n" leave only the last kMaxOutput bytes: zeros, then the
// tail. With max_output = 4, "123456789\n" keeps "789\n".
TEST(Run, LargeOutputIsReadWhileTheChildRunsAndOnlyItsEndKept) {
  std::string out;
  auto st = Sh("head -c 3000000 /dev/zero; echo tail >&2", &out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_EQ(out.size(), kMaxOutput);
  EXPECT_EQ(out.substr(kMaxOutput - 5), "tail\n");
  EXPECT_EQ(out.find_first_not_of('\0'), kMaxOutput - 5);

  Options small;
  small.max_output = 4;
  ASSERT_TRUE(process::Run("sh", {"sh", "-c", "echo 123456789"}, &out, small).has_value());
  EXPECT_EQ(out, "789\n");
}

// Exits give "exit status N" and signals give "signal: name". The buffer is overwritten, not
// appended to, and keeps what was written before the failure. Exit 127 is the script's own status
// and is not reported as a start failure.
TEST(Run, FailureMessages) {
  struct Case {
    std::string script;
    std::string message;
    std::string output;
  };
  const Case cases[] = {
      {"echo 'bad key' >&2; exit 1", "exit status 1", "bad key\n"},
      {"echo partial; exit 3", "exit status 3", "partial\n"},
      {"exit 255", "exit status 255", ""},
      {"exit 127", "exit status 127", ""},  // the program's own status, not a start failure
      {"echo before; kill -TERM $$; echo after", "signal: terminated", "before\n"},
      {"kill -KILL $$", "signal: killed", ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    auto st = Sh(c.script, &out);
    ASSERT_FALSE(st.has_value()) << c.script;
    EXPECT_EQ(st.error().message(), c.message) << c.script;
    EXPECT_EQ(st.error().inner(), nullptr);
    EXPECT_EQ(out, c.output) << c.script;
  }
  ExpectNoChildLeft();
}

// A start failure gives "starting" plus the quoted program and the system error text, and empties
// the buffer. The written file has no execute permission, hence "Permission denied".
TEST(Run, ProgramThatCannotStart) {
  testutil::TempDir dir;
  auto not_executable = dir / "plain-file";
  testutil::WriteFile(not_executable, "#!/bin/sh\necho never\n");

  struct Case {
    std::string program;
    std::string message;
  };
  const Case cases[] = {
      {"kestrum-no-such-program", "starting \"kestrum-no-such-program\": No such file or directory"},
      {not_executable.string(), "starting \"" + not_executable.string() + "\": Permission denied"},
      {(dir / "missing").string(), "starting \"" + (dir / "missing").string() + "\": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    auto st = process::Run(c.program, {c.program, "arg"}, &out);
    ASSERT_FALSE(st.has_value()) << c.program;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(out, "");
  }
  ExpectNoChildLeft();
}

// Each element arrives as one argument with no expansion. $0 is "zero", and quotes, substitutions,
// globs, an empty string and a newline all come back exactly as given.
TEST(Run, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {"sh",
                                         "-c",
                                         "printf '[%s]\\n' \"$0\" \"$@\"",
                                         "zero",
                                         "a b",
                                         "\"quoted\"",
                                         "'single'",
                                         "$(echo injected)",
                                         "`id`",
                                         "*",
                                         "",
                                         "x;y|z&",
                                         "$HOME",
                                         "line\nbreak",
                                         "back\\slash"};
  std::string out;
  auto st = process::Run("sh", args, &out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out,
            "[zero]\n[a b]\n[\"quoted\"]\n['single']\n[$(echo injected)]\n[`id`]\n[*]\n[]\n"
            "[x;y|z&]\n[$HOME]\n[line\nbreak]\n[back\\slash]\n");
}

TEST(Run, ArgumentZeroIsTheBareName) {
  std::string out;
  // /proc/$$/cmdline separates arguments with NUL bytes, and tr turns them into spaces. The check
  // shows argv[0] is "sh" exactly as passed, not a resolved path.
  auto st = Sh("tr '\\0' ' ' < /proc/$$/cmdline", &out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(out.starts_with("sh -c ")) << out;
}

TEST(Run, StandardInputIsTheNullDevice) {
  std::string out;
  // cat returns at once only because stdin is /dev/null; an inherited terminal or pipe could block
  // it.
  auto st = Sh("readlink /proc/$$/fd/0; cat; echo end", &out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out, "/dev/null\nend\n");
}

// The test first checks that extra inheritable descriptors really exist, so a child listing of
// just 0, 1 and 2 shows they were not handed on.
TEST(Run, ChildGetsOnlyTheStandardDescriptors) {
  // A listening socket and a file opened without close-on-exec, as a library
  // might open them, stay in this process.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the system pick any free port.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  int file = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(file, 0);
  ASSERT_NE(InheritableFds(), "0\n1\n2\n");
  std::string out;
  // The socket and file are closed only after Run, so they are open for the whole run.
  auto st = Sh(kListFds, &out);
  ::close(sock);
  ::close(file);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(out, "0\n1\n2\n");
}

// True while a process with this pid exists (a zombie included).
bool Alive(pid_t pid) {
  // Signal 0 checks that the pid exists without sending anything.
  return ::kill(pid, 0) == 0;
}

// The shell prints its background sleep's pid and then waits. The 300 ms deadline must kill both,
// and "signal: killed" shows SIGKILL was used. Polling then gives the grandchild up to 200 × 10 ms
// = 2 s to disappear.
TEST(Run, DeadlineKillsTheChildAndWhatItStarted) {
  Options o;
  o.deadline = std::chrono::milliseconds(300);
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  auto st = process::Run("sh", {"sh", "-c", "sleep 600 & echo $!; echo waiting; wait"}, &out, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "signal: killed");
  EXPECT_LT(took, std::chrono::seconds(10));
  ASSERT_NE(out.find("\nwaiting\n"), std::string::npos) << out;
  // atoi reads the pid from the first line and stops at the newline.
  const pid_t grandchild = std::atoi(out.c_str());
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 200 && Alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(Alive(grandchild)) << "the child's own child outlived the deadline";
  ExpectNoChildLeft();
}

// Run must return once the direct child exits, even though the sleep still holds the output pipe
// open.
TEST(Run, EndsWithTheChildEvenWhenItsOutputStaysOpen) {
  // The background sleep keeps the output pipe open after the shell exits.
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  auto st = Sh("sleep 30 & echo $!; exit 4", &out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const pid_t left_behind = std::atoi(out.c_str());
  // The test kills the leftover sleep itself; it is not this process's child, so it is not reaped
  // here.
  if (left_behind > 0) ::kill(left_behind, SIGKILL);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 4");
  ExpectNoChildLeft();
}

TEST(Run, WaitsForAChildThatClosedItsOutput) {
  std::string out;
  // The pipe reaches end of file 0.3 s before the exit; Run must still wait for the exit status.
  auto st = Sh("echo closing; exec >&- 2>&-; sleep 0.3; exit 3", &out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
  EXPECT_EQ(out, "closing\n");
  ExpectNoChildLeft();
}

// A null output buffer is accepted, and an empty argument vector still runs the program.
TEST(Run, WorksWithoutAnOutputBuffer) {
  EXPECT_TRUE(process::Run("true", {"true"}, nullptr).has_value());
  auto st = process::Run("false", {"false"}, nullptr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_TRUE(process::Run("true", {}, nullptr).has_value());
}

// SIGTERM is blocked only in the calling thread. Since a blocked mask carries across exec,
// "survived" would be printed unless the child's mask is cleared.
TEST(Run, ChildStartsWithNoBlockedSignals) {
  errors::Status st;
  std::string out;
  std::thread t([&] {
    sigset_t term;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
    st = Sh("kill -TERM $$; echo survived", &out);
  });
  t.join();
  ASSERT_FALSE(st.has_value()) << out;
  EXPECT_EQ(st.error().message(), "signal: terminated");
}

// 8 threads × 12 runs. Each child must print only its own id and list only descriptors 0 to 2, so
// a pipe from one run leaking into a child started at the same moment by another thread would show
// up. Each thread writes only its own failures vector.
TEST(Run, ConcurrentRunsFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 12;
  const std::string fds = "0\n1\n2\n";
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &fds, &failures] {
      for (int i = 0; i < kRunsEach; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        // Cycles through exit codes 0, 1 and 2.
        const int code = (t + i) % 3;  // a mix of successes and failures
        std::string out;
        auto st = process::Run(
            "sh",
            {"sh", "-c", std::string("echo \"$1\"; echo err >&2; ") + kListFds + "; exit " + std::to_string(code), "sh",
             id},
            &out);
        const std::string want_out = id + "\nerr\n" + fds;
        if (out != want_out) failures[t].push_back(id + ": output " + out);
        if (code == 0 && !st) failures[t].push_back(id + ": " + st.error().message());
        if (code != 0 && (st || st.error().message() != "exit status " + std::to_string(code))) {
          failures[t].push_back(id + ": wrong status");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) {
    for (const auto& line : f) ADD_FAILURE() << line;
  }
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace process
