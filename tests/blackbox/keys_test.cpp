// The keys stay whole, through the built binary: a rotation and a serving
// instance exclude each other, a service refuses a key that opens none of the
// stored keys, the new key leaves the command line, the process dumps no
// core, and the files that hold secrets are kept from other users.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "blackbox/load_support.h"
#include "testutil/http_client.h"
#include "testutil/service.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::ConfigFiles;
using testutil::RunOutput;

constexpr const char* kOldKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kNewKey = "Zy9-Xw8_Vu7+Ts6=Rq5!Po4?Nm3#Lk2%";
constexpr const char* kRotated = "Rotation complete with no error";
constexpr const char* kRefusedKey =
    "level=ERROR msg=\"aes_256_secret_key does not open the stored private keys: if the key was "
    "rotated, put the new key into test.conf\" err=";
constexpr const char* kDamaged =
    "level=WARN msg=\"Stored private keys that do not open under aes_256_secret_key\" ids=";
constexpr const char* kBadLength =
    "level=WARN msg=\"aes_256_secret_key is not 16, 24 or 32 bytes long: every client creation "
    "will fail\" len=";
constexpr const char* kLooseConf =
    "level=WARN msg=\"Configuration file is readable by group or others, but holds the auth token "
    "and the AES key: make it mode 0600\" file=test.conf mode=";

std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string ReadProc(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// An SQLite write lock (BEGIN IMMEDIATE) that the test holds on the database
// until Release: a rotation waits for it with its lock on the database taken.
class WriteLock {
 public:
  explicit WriteLock(const fs::path& db) {
    if (sqlite3_open(db.c_str(), &db_) == SQLITE_OK) {
      held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~WriteLock() {
    Release();
    sqlite3_close(db_);
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  bool held() const { return held_; }
  void Release() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    held_ = false;
  }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Lets this process and its children dump core (as far as the hard limit
// allows) while it lives.
class CoreFilesAllowed {
 public:
  CoreFilesAllowed() {
    ::getrlimit(RLIMIT_CORE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    ::setrlimit(RLIMIT_CORE, &raised);
  }
  ~CoreFilesAllowed() { ::setrlimit(RLIMIT_CORE, &saved_); }
  CoreFilesAllowed(const CoreFilesAllowed&) = delete;
  CoreFilesAllowed& operator=(const CoreFilesAllowed&) = delete;

 private:
  rlimit saved_{};
};

// Whether a dumpable process (sleep) dumps core in dir on SIGQUIT here: the
// core pattern and the limits decide, and a test can only tell a process
// that may not dump where one that may does.
bool SleepDumpsCore(const fs::path& dir) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Give exec a moment: a core of the forked test binary would be large.
  for (int i = 0; i < 200 && ReadProc(pid, "comm") != "sleep\n"; ++i) ::usleep(5000);
  ::kill(pid, SIGQUIT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFSIGNALED(st) && WCOREDUMP(st);
}

class KeysTest : public blackbox::KeyedServiceTest {
 protected:
  // Clients made through the API under kOldKey, by a service stopped afterwards.
  void CreateClients(const std::vector<int>& ids) {
    auto svc = Serve(kOldKey);
    for (int id : ids) {
      auto r = testutil::Request(port_, "POST", "/create/" + std::to_string(id), ConfigFiles{}.token);
      EXPECT_EQ(r.status, 200) << r.body;
    }
    svc->Stop();
  }

  int Get(int id) {
    return testutil::Request(port_, "GET", "/config/" + std::to_string(id), ConfigFiles{}.token).status;
  }
};

TEST_F(KeysTest, RotationBesideAServingInstanceIsRefusedAndChangesNothing) {
  CreateClients({1, 2});
  // Two serving instances share the database; port 0 lets each take its own.
  WriteConf(kOldKey, "debug", 0);
  testutil::Service first(Options());
  testutil::Service second(Options());
  const int port = testutil::ListeningPort(first.pid());
  ASSERT_NE(port, 0) << first.Output();
  ASSERT_NE(testutil::ListeningPort(second.pid()), 0) << second.Output();
  const std::string before = Dump();

  const RunOutput r = testutil::Run(Options({"-rotate-aes-key", kNewKey}));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(
      r.out.find("level=ERROR msg=\"failed to rotate\" err=\"database " + fs::canonical(dir_ / "kestrum.db").string() +
                 " is in use by a running Kestrum service: stop the service first\"\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("db/RotateKeyColumn"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kRotated), std::string::npos);
  EXPECT_EQ(Dump(), before);

  // The service goes on under the key that still opens every row.
  port_ = port;
  EXPECT_EQ(testutil::Request(port, "POST", "/create/3", ConfigFiles{}.token).status, 200);
  EXPECT_EQ(Get(1), 200);

  // Once both have stopped, the rotation goes through.
  first.Stop();
  EXPECT_EQ(testutil::Run(Options({"-rotate-aes-key", kNewKey})).status, 1);
  second.Stop();
  const RunOutput done = testutil::Run(Options({"-rotate-aes-key", kNewKey}));
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_NE(done.out.find(kRotated), std::string::npos);
}

// The rotation is held inside its work by an SQLite write lock of the test;
// meanwhile its command line shows no key, and a service started beside it
// waits instead of serving under the old key.
TEST_F(KeysTest, ServiceStartedDuringARotationDoesNotServeUnderTheOldKey) {
  CreateClients({1, 2, 3});
  WriteConf(kOldKey);
  WriteLock sqlite_lock(dir_ / "kestrum.db");
  ASSERT_TRUE(sqlite_lock.held());

  testutil::Service rotation(Options({"--rotate-aes-key", kNewKey, "-rotate-aes-key=" + std::string(kNewKey)}));
  ASSERT_TRUE(rotation.WaitForOutput("msg=db/RotateKeyColumn column=private_key\n")) << rotation.Output();
  const std::string cmdline = ReadProc(rotation.pid(), "cmdline");
  EXPECT_EQ(cmdline.find(kNewKey), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--rotate-aes-key"), std::string::npos) << cmdline;

  testutil::Service service(Options());
  EXPECT_TRUE(service.WaitForOutput("level=INFO msg=\"Waiting for a key rotation to finish\" lockPath=" +
                                    fs::canonical(dir_ / "kestrum.db").string() + ".lock\n"))
      << service.Output();
  EXPECT_EQ(service.Output().find("API Listening"), std::string::npos);

  sqlite_lock.Release();
  EXPECT_EQ(rotation.Wait(std::chrono::seconds(30)), 0) << rotation.Output();
  EXPECT_NE(rotation.Output().find(kRotated), std::string::npos);
  // test.conf still names the old key, which opens nothing now.
  EXPECT_EQ(service.Wait(std::chrono::seconds(30)), 1) << service.Output();
  EXPECT_NE(service.Output().find(std::string(kRefusedKey) + "\"message authentication failed\"\n"), std::string::npos)
      << service.Output();
  EXPECT_EQ(service.Output().find("API Listening"), std::string::npos);
  EXPECT_EQ(service.Output().find(kNewKey), std::string::npos);
  EXPECT_EQ(service.Output().find(kOldKey), std::string::npos);
}

TEST_F(KeysTest, KeyThatOpensNoStoredKeyIsRefusedAtStart) {
  CreateClients({1, 2, 3, 4});
  struct Case {
    std::string key;
    std::string err;
  };
  const Case cases[] = {
      {kNewKey, "\"message authentication failed\""},
      {"0123456789abcdef", "\"message authentication failed\""},  // AES-128, still the wrong key
      {"twenty-bytes-long-xx", "\"failed to create cipher: invalid key size 20\""},
  };
  const std::string before = Dump();
  for (const Case& c : cases) {
    for (const char* level : {"debug", "error"}) {
      WriteConf(c.key, level);
      const RunOutput r = testutil::Run(Options());
      EXPECT_EQ(r.status, 1) << c.key << "\n" << r.out;
      EXPECT_NE(r.out.find(kRefusedKey + c.err + "\n"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("API Listening"), std::string::npos);
      EXPECT_EQ(r.out.find(c.key), std::string::npos) << "the key was logged";
    }
  }
  EXPECT_EQ(Dump(), before);
}

TEST_F(KeysTest, DamagedRowsAreNamedInOneWarningAndTheServiceServes) {
  CreateClients({1, 2, 3, 4});
  const std::map<std::string, std::string> original = [&] {
    std::map<std::string, std::string> m;
    for (const std::string& line : testutil::Lines(Db("SELECT id, hex(private_key) FROM client"))) {
      m[line.substr(0, line.find('|'))] = line.substr(line.find('|') + 1);
    }
    return m;
  }();
  struct Case {
    std::vector<std::string> damaged;  // ids
    std::string ids;                   // as the warning names them
  };
  const Case cases[] = {
      {{"4"}, "4"}, {{"2", "4"}, "4,2"}, {{"1"}, ""},  // older than the rows tried: no warning
  };
  for (const Case& c : cases) {
    for (const std::string& id : c.damaged) {
      Db("UPDATE client SET private_key = randomblob(72) WHERE id = " + id);
    }
    auto svc = Serve(kOldKey, "warn");
    EXPECT_EQ(Get(3), 200) << c.ids;
    svc->Stop();
    const std::string out = svc->Output();
    EXPECT_EQ(Count(out, "level=WARN"), c.ids.empty() ? 0u : 1u) << out;
    if (!c.ids.empty()) {
      EXPECT_NE(out.find(kDamaged + c.ids + "\n"), std::string::npos) << out;
    }
    for (const std::string& id : c.damaged) {
      Db("UPDATE client SET private_key = x'" + original.at(id) + "' WHERE id = " + id);
    }
  }
}

TEST_F(KeysTest, EmptyTableStartsWithAnyKeyAndWarnsOfAnUnusableLength) {
  struct Case {
    std::string key;
    bool usable;
  };
  const Case cases[] = {
      {kNewKey, true},
      {"sixteen-bytes-ok", true},
      {"twenty-bytes-long-xx", false},
      {std::string(33, 'k'), false},
  };
  for (const Case& c : cases) {
    auto svc = Serve(c.key, "info");
    const int created = testutil::Request(port_, "POST", "/create/1", ConfigFiles{}.token).status;
    EXPECT_EQ(created, c.usable ? 200 : 500) << c.key.size();
    svc->Stop();
    const std::string out = svc->Output();
    const std::string warning = kBadLength + std::to_string(c.key.size()) + "\n";
    EXPECT_EQ(Count(out, "level=WARN"), c.usable ? 0u : 1u) << out;
    EXPECT_EQ(out.find(warning) != std::string::npos, !c.usable) << out;
    Db("DELETE FROM client");
  }
}

TEST_F(KeysTest, DatabaseIsCreatedForRootAloneAndAnExistingModeIsKept) {
  const mode_t saved = ::umask(022);
  struct RestoreUmask {
    mode_t m;
    ~RestoreUmask() { ::umask(m); }
  } restore{saved};

  auto svc = Serve(kOldKey, "info");
  EXPECT_EQ(testutil::Request(port_, "POST", "/create/1", ConfigFiles{}.token).status, 200);
  svc->Stop();
  EXPECT_EQ(ModeOf(dir_ / "kestrum.db"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "kestrum.db.lock"), 0600u);

  fs::remove(dir_ / "kestrum.db");
  testutil::WriteFile(dir_ / "kestrum.db", "");
  ASSERT_EQ(::chmod((dir_ / "kestrum.db").c_str(), 0640), 0);
  svc = Serve(kOldKey, "info");
  EXPECT_EQ(testutil::Request(port_, "POST", "/create/1", ConfigFiles{}.token).status, 200);
  svc->Stop();
  EXPECT_EQ(ModeOf(dir_ / "kestrum.db"), 0640u);
}

TEST_F(KeysTest, ConfigurationReadableByOthersIsWarnedOfInBothModes) {
  const std::pair<mode_t, std::string> modes[] = {
      {0600, ""}, {0400, ""}, {0620, ""}, {0640, "0640"}, {0604, "0604"}, {0644, "0644"},
  };
  for (const auto& [mode, shown] : modes) {
    const std::string what = "mode " + std::to_string(mode);
    // Rotation mode: the run ends at the key's length, after the warning.
    WriteConf(kOldKey, "warn");
    ASSERT_EQ(::chmod((dir_ / "test.conf").c_str(), mode), 0);
    const RunOutput r = testutil::Run(Options({"-rotate-aes-key=short"}));
    EXPECT_EQ(r.status, 1) << what;

    WriteConf(kOldKey, "info");
    ASSERT_EQ(::chmod((dir_ / "test.conf").c_str(), mode), 0);
    testutil::Service svc(Options());
    EXPECT_TRUE(svc.WaitForPort(port_)) << what;
    svc.Stop();

    for (const std::string& out : {r.out, svc.Output()}) {
      const std::size_t level = out.find("msg=\"Set log level to");
      const std::size_t warned = out.find(kLooseConf + shown + "\n");
      EXPECT_EQ(Count(out, "level=WARN"), shown.empty() ? 0u : 1u) << what << "\n" << out;
      if (shown.empty()) continue;
      ASSERT_NE(warned, std::string::npos) << what << "\n" << out;
      EXPECT_LT(level, warned) << "warned before the level was applied";
    }
  }
}

// SIGQUIT makes a core file wherever the process may dump one. Neither the
// serving service nor a rotation (held by the test's SQLite write lock while
// it holds the new key) may.
TEST_F(KeysTest, NeitherModeDumpsCore) {
  CoreFilesAllowed allowed;
  const fs::path scratch = dir_ / "control";
  fs::create_directory(scratch);
  if (!SleepDumpsCore(scratch)) GTEST_SKIP() << "no core files are made here";

  CreateClients({1});
  auto svc = Serve(kOldKey, "info");
  EXPECT_EQ(svc->Stop(SIGQUIT), 128 + SIGQUIT);
  EXPECT_FALSE(svc->CoreDumped()) << "the service dumped core";

  WriteConf(kOldKey);
  WriteLock sqlite_lock(dir_ / "kestrum.db");
  ASSERT_TRUE(sqlite_lock.held());
  testutil::Service rotation(Options({"-rotate-aes-key", kNewKey}));
  ASSERT_TRUE(rotation.WaitForOutput("msg=db/RotateKeyColumn column=private_key\n")) << rotation.Output();
  EXPECT_EQ(rotation.Stop(SIGQUIT), 128 + SIGQUIT);
  EXPECT_FALSE(rotation.CoreDumped()) << "the rotation dumped core";
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("core", 0), 0u) << entry.path();
  }
}

}  // namespace
