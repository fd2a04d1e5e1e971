/*
 * Tests LockFile: opening creates the lock file, shared and exclusive locks are taken by TryLock
 * and Lock, locks are released by closing or moving, and some paths are refused. Each test works
 * in its own temporary directory. MustOpen turns a failed open into a test failure plus an empty
 * LockFile.
 */
#include "filelock/file_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testutil/testutil.h"

namespace {

using filelock::LockFile;
using filelock::Mode;

LockFile MustOpen(const std::string& path) {
  auto f = LockFile::Open(path);
  EXPECT_TRUE(f.has_value()) << f.error().message();
  // A default LockFile holds no file, so later lock calls return failures that the test reports.
  return f ? std::move(*f) : LockFile();
}

// Locks belong to the open file, so two opens of one path in this process
// behave as two processes would.
TEST(LockFileTest, SharedLocksCoexistAndExcludeTheExclusiveOne) {
  testutil::TempDir dir;
  const std::string path = (dir / "db.lock").string();
  LockFile a = MustOpen(path);
  LockFile b = MustOpen(path);
  LockFile c = MustOpen(path);
  EXPECT_EQ(a.TryLock(Mode::kShared).value(), true);
  EXPECT_EQ(b.TryLock(Mode::kShared).value(), true);
  // The exclusive lock is refused while either shared lock is still held.
  EXPECT_EQ(c.TryLock(Mode::kExclusive).value(), false);

  // Closing the holders frees the file for the exclusive lock, which then
  // keeps out every other lock.
  a = LockFile();
  // Still refused because b keeps its shared lock.
  EXPECT_EQ(c.TryLock(Mode::kExclusive).value(), false);
  b = LockFile();
  EXPECT_EQ(c.TryLock(Mode::kExclusive).value(), true);
  LockFile d = MustOpen(path);
  EXPECT_EQ(d.TryLock(Mode::kShared).value(), false);
  EXPECT_EQ(d.TryLock(Mode::kExclusive).value(), false);

  // A moved-from object holds nothing; the lock moves with the file.
  LockFile moved = std::move(c);
  EXPECT_FALSE(c.is_open());
  EXPECT_EQ(d.TryLock(Mode::kShared).value(), false);
  // Lock waits until it gets the lock, so this call would hang if the moved lock had not been
  // released.
  moved = LockFile();
  EXPECT_TRUE(d.Lock(Mode::kShared).has_value());
}

TEST(LockFileTest, CreatedForTheOwnerOnlyCloseOnExecAndExistingModeKept) {
  testutil::TempDir dir;
  const std::string fresh = (dir / "fresh.lock").string();
  // umask 022 would allow group and others to read a file opened with mode 0666, so the 0600
  // result comes from Open itself.
  const mode_t saved = ::umask(022);
  LockFile f = MustOpen(fresh);
  ::umask(saved);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Every descriptor of the process that is close-on-exec, found by path.
  bool found = false;
  // Finds the test's own descriptor for the file by reading each /proc/self/fd link.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != fresh) continue;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    found = true;
  }
  EXPECT_TRUE(found);

  const std::string existing = (dir / "existing.lock").string();
  testutil::WriteFile(existing, "");
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  LockFile e = MustOpen(existing);
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(LockFileTest, RefusesSymbolicLinksAndMissingDirectoriesWithThePath) {
  testutil::TempDir dir;
  const std::string target = (dir / "elsewhere").string();
  const std::string link = (dir / "db.lock").string();
  // The link points at a path that does not exist. Following it would create "elsewhere", which
  // the check below rules out.
  std::filesystem::create_symlink(target, link);
  auto f = LockFile::Open(link);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message().rfind("open " + link + ": ", 0), 0u) << f.error().message();
  EXPECT_FALSE(std::filesystem::exists(target));

  const std::string missing = (dir / "no-such-dir" / "db.lock").string();
  auto g = LockFile::Open(missing);
  ASSERT_FALSE(g.has_value());
  // The message has the form "open <path>: " followed by the system error text.
  EXPECT_EQ(g.error().message(), "open " + missing + ": No such file or directory");
}

TEST(LockFileTest, ClosedFileRefusesToLock) {
  LockFile none;
  EXPECT_FALSE(none.TryLock(Mode::kShared).has_value());
  EXPECT_FALSE(none.Lock(Mode::kExclusive).has_value());
}

}  // namespace
