/*
 * Tests the file lock that keeps serving instances and key rotation apart: serving locks are
 * shared with one another, while a rotation lock excludes every other lock. The lock file is the
 * canonical database path plus ".lock". Locks are held by LockFile values and released by
 * assigning an empty LockFile over them. The tests also cover waiting with a log line, an
 * in-memory database with nothing to lock, and a lock path that cannot be opened.
 */
#include "cmd/db/interlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "store_fixture.h"

namespace {

using filelock::LockFile;
using filelock::Mode;

class InterlockTest : public storetest::StoreTest {};

TEST_F(InterlockTest, LockFileSitsBesideTheRealDatabaseFile) {
  // The database reached through a symbolic link to its directory: the lock
  // is the same file as for the real path, so both ways exclude each other.
  std::filesystem::create_directory_symlink(dir_.path(), dir_ / "via-link");
  ASSERT_TRUE(db::InitDatabase((dir_ / "via-link" / "kestrum.db").string()).has_value());
  auto path = db::LockPath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
  // canonical resolves the link, so the lock path comes out the same whichever way the database
  // was opened.
  EXPECT_EQ(*path, std::filesystem::canonical(path_).string() + ".lock");
}

TEST_F(InterlockTest, RotationIsRefusedBesideAServingInstanceAndServingInstancesShare) {
  auto first = db::LockForServing();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = db::LockForServing();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(first->is_open());

  // Assigning an empty LockFile releases the first serving lock; the second one still holds, so
  // rotation is still refused.
  first = LockFile();
  auto refused = db::LockForRotation();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "database " + std::filesystem::canonical(path_).string() +
                                           " is in use by a running Kestrum service: stop the service first");

  // Once both serving locks are released, the rotation lock can be taken.
  second = LockFile();
  auto rotation = db::LockForRotation();
  ASSERT_TRUE(rotation.has_value()) << rotation.error().message();
  // A second rotation is kept out the same way.
  EXPECT_FALSE(db::LockForRotation().has_value());
}

TEST_F(InterlockTest, ServingWaitsWhileARotationHoldsTheDatabase) {
  auto rotation = db::LockForRotation();
  ASSERT_TRUE(rotation.has_value()) << rotation.error().message();
  // Drops the lines logged so far, so that only the serving thread's output is searched.
  TakeLines();

  std::atomic<bool> done{false};
  std::thread serving([&] {
    auto lock = db::LockForServing();
    EXPECT_TRUE(lock.has_value());
    done = true;
  });
  const std::string waiting =
      "level=INFO msg=\"Waiting for a key rotation to finish\" lockPath=" + std::filesystem::canonical(path_).string() +
      ".lock";
  bool announced = false;
  // Polls for up to 1000 * 5 ms, about five seconds, for the exact waiting line.
  for (int i = 0; i < 1000 && !announced; ++i) {
    for (const auto& line : TakeLines()) announced = announced || line == waiting;
    if (!announced) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(announced);
  // The serving lock must still be blocked after it announces that it waits.
  EXPECT_FALSE(done);
  *rotation = LockFile();
  // Releasing the rotation lock by the assignment just above lets the blocked LockForServing
  // return.
  serving.join();
  EXPECT_TRUE(done);
}

TEST_F(InterlockTest, DatabaseInMemoryHasNothingToLock) {
  ASSERT_TRUE(db::InitDatabase(":memory:").has_value());
  // ":memory:" has no file, so the lock path is empty and both lock kinds succeed with a LockFile
  // that is not open.
  EXPECT_EQ(db::LockPath().value(), "");
  auto serving = db::LockForServing();
  ASSERT_TRUE(serving.has_value());
  EXPECT_FALSE(serving->is_open());
  auto rotation = db::LockForRotation();
  ASSERT_TRUE(rotation.has_value());
  EXPECT_FALSE(rotation->is_open());
}

TEST_F(InterlockTest, LockFileThatCannotBeOpenedIsAnError) {
  // A dangling symbolic link sits at the lock path; both lock kinds must fail to open it.
  std::filesystem::create_symlink(dir_ / "elsewhere", path_ + ".lock");
  for (auto take : {&db::LockForServing, &db::LockForRotation}) {
    auto lock = take();
    ASSERT_FALSE(lock.has_value());
    // rfind starting at 0 and returning 0 is a prefix test: only the start of the message, up to
    // and including the path, is fixed.
    EXPECT_EQ(lock.error().message().rfind("failed to lock database : open " + path_ + ".lock: ", 0), 0u)
        << lock.error().message();
  }
}

}  // namespace
