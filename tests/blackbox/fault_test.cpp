// The service under faults: killed in the middle of a key rotation, a
// database it may not write, a full disk, a tool that hangs, thousands of
// idle connections and a caller that sends one byte at a time, and requests
// that are malformed, oversized or pipelined. Each must end in clear answers
// (or a closed connection), never in a crash, a lost row or a held-up caller,
// and no secret may reach the log.
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/load_support.h"
#include "cmd/db/aes.h"
#include "testutil/flood.h"
#include "testutil/http_client.h"
#include "testutil/service.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using blackbox::load::kPatience;
using testutil::HttpClient;
using testutil::RequestText;
using testutil::Response;

constexpr const char* kInternal = "internal server error\n";

// Sanitizers multiply memory and slow everything down: the figures that
// stand for the release build are not checked under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Sets or clears the immutable attribute, which holds even for root.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) { ok_ = Set(true); }
  ~Immutable() { Set(false); }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }
  void Clear() { Set(false); }

 private:
  bool Set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  fs::path path_;
  bool ok_ = false;
};

std::string RandomKeyText() {
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  char text[45];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), raw, sizeof raw);
  return std::string(text, 44);
}

class FaultTest : public testutil::ServiceTest {
 protected:
  FaultTest() {
    cfg_.token = "fault-token-8b2e61d0c9";
    cfg_.aes_key = "fault-aes-key-7Qm2Xr9Lp4Vt6Nz1Ws";
    cfg_.log_level = "debug";
    dump_lines_ = 30;
  }

  // Starts the service and waits until it serves; with seams, the binary
  // whose time limits the environment shortens.
  void Start(std::map<std::string, std::string> seams = {}) {
    testutil::RunOptions o = Options();
    if (!seams.empty()) {
      o.program = KESTRUM_SEAMS_BIN;
      o.env.insert(seams.begin(), seams.end());
    }
    Launch(o);
  }

  Response Call(const std::string& method, const std::string& target) {
    HttpClient c(cfg_.port, kPatience);
    Response r = c.RoundTrip(RequestText(method, target, Bearer(), true));
    svc_->WaitForOutput("\x01", std::chrono::milliseconds(1));  // keeps the log pipe flowing
    if (auto doc = blackbox::load::ParseDocument(r.body)) private_keys_.push_back(doc->private_key);
    return r;
  }

  // The err values of the ERROR lines written since offset.
  std::vector<std::string> Errors(std::size_t offset = 0) {
    std::vector<std::string> errs;
    for (const std::string& line : testutil::Lines(svc_->Output().substr(offset))) {
      if (line.find(" level=ERROR ") == std::string::npos) continue;
      EXPECT_NE(line.find("msg=\"internal server error\""), std::string::npos) << line;
      errs.push_back(blackbox::load::Attr(line, "err").value_or(""));
    }
    return errs;
  }

  void ExpectCleanLog(std::vector<std::string> secrets = {}) {
    svc_->WaitForOutput("\x01", std::chrono::milliseconds(20));
    const std::string out = svc_->Output();
    EXPECT_TRUE(blackbox::load::AllLinesWhole(out));
    secrets.push_back(cfg_.token);
    secrets.push_back(cfg_.aes_key);
    secrets.insert(secrets.end(), private_keys_.begin(), private_keys_.end());
    EXPECT_TRUE(blackbox::load::NoSecrets(out, secrets));
  }

  std::vector<std::string> private_keys_;  // from every document answered
};

// Killed with SIGKILL while the rotation's transaction is half done, the
// service leaves every row with the sealed value it had; the old key still
// opens them all and the service serves them afterwards.
TEST_F(FaultTest, KilledInTheMiddleOfARotationKeepsEveryOldSeal) {
  constexpr int kRows = 20000;
  const fs::path db_path = dir_ / "kestrum.db";
  cfg_.port = testutil::FreePort();
  testutil::WriteConfig(dir_.path(), cfg_);
  // A first run creates the table the service's way, then refuses the short key.
  ASSERT_EQ(testutil::Run(Options({"-rotate-aes-key=short"})).status, 1);

  std::vector<std::string> sealed(kRows);
  std::vector<std::string> plain(kRows);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO client (vpn_id, private_key, public_key, address, is_enabled) "
                                 "VALUES (?,?,?,?,1)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    for (int i = 0; i < kRows; ++i) {
      plain[i] = RandomKeyText();
      auto s = db::internal::encryptWithKey(plain[i], cfg_.aes_key);
      ASSERT_TRUE(s.has_value());
      sealed[i] = *s;
      const std::string pub = "pub-" + std::to_string(i);
      char addr[64];
      std::snprintf(addr, sizeof addr, "fd00::%x/128", i + 2);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_blob(insert, 2, sealed[i].data(), static_cast<int>(sealed[i].size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, pub.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, addr, -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  const std::string new_key = "rotation-new-key-5Hd8Kq2Wm7Tz0Yb";
  ASSERT_EQ(new_key.size(), 32u);
  {
    testutil::Service rotation(Options({"-rotate-aes-key=" + new_key}));
    // The first re-sealing line comes from inside the transaction. While the
    // test reads no further, the full log pipe holds the rotation where it is.
    ASSERT_TRUE(rotation.WaitForOutput("msg=db/encryptWithKey", std::chrono::seconds(120)));
    std::size_t size = rotation.Output().size();
    const std::size_t stop_at = size + 2'000'000;  // about half of the per-row lines
    for (int i = 0; i < 4000 && size < stop_at; ++i) {
      if (rotation.WaitForOutput("Rotation complete", std::chrono::milliseconds(5))) break;
      if (i % 8 == 7) size = rotation.Output().size();
    }
    ::kill(rotation.pid(), SIGKILL);
    EXPECT_EQ(rotation.Stop(), 128 + SIGKILL);
    const std::string out = rotation.Output();
    ASSERT_EQ(out.find("Rotation complete"), std::string::npos) << "the rotation ended before it was killed";
    EXPECT_TRUE(blackbox::load::NoSecrets(out, {cfg_.aes_key, new_key, cfg_.token, plain[0], plain[kRows / 2]}));
  }

  // Opening the file rolls the unfinished transaction back.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT vpn_id, private_key FROM client", -1, &select, nullptr), SQLITE_OK);
    int rows = 0, changed = 0, unopened = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const auto i = sqlite3_column_int64(select, 0);
      const std::string value(static_cast<const char*>(sqlite3_column_blob(select, 1)),
                              static_cast<std::size_t>(sqlite3_column_bytes(select, 1)));
      ++rows;
      if (value != sealed.at(static_cast<std::size_t>(i))) ++changed;
      if (i % 97 == 0) {
        auto opened = db::internal::decryptWithKey(value, cfg_.aes_key);
        if (!opened || *opened != plain[static_cast<std::size_t>(i)]) ++unopened;
      }
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(changed, 0) << "rows were left with a new seal";
    EXPECT_EQ(unopened, 0);
  }
  EXPECT_FALSE(fs::exists(dir_ / "kestrum.db-journal"));

  ASSERT_NO_FATAL_FAILURE(Start());
  for (int i : {0, kRows / 2, kRows - 1}) {
    Response r = Call("GET", "/config/" + std::to_string(i));
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("PrivateKey = " + plain[i] + "\n"), std::string::npos);
  }
  ExpectCleanLog({new_key, plain[0], plain[kRows / 2], plain[kRows - 1]});
}

// A database directory that may not change (no journal can be made) gives
// 500s for every change and keeps fetches working; once it may change again,
// so may the clients.
TEST_F(FaultTest, ReadOnlyDatabaseDirectoryGivesClearAnswersAndRecovers) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("POST", "/create/1").status, 200);
  const std::size_t mark = svc_->Output().size();
  {
    Immutable frozen(dir_.path());
    if (!frozen.ok()) GTEST_SKIP() << "this file system has no immutable attribute";
    for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/create/2"}, {"PATCH", "/disable/1"}, {"DELETE", "/delete/1"}}) {
      Response r = Call(method, target);
      EXPECT_EQ(r.status, 500) << method << " " << target;
      EXPECT_EQ(r.body, kInternal);
    }
    Response r = Call("GET", "/config/1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Call("GET", "/config/2").status, 500);
  }
  const std::vector<std::string> errs = Errors(mark);
  ASSERT_EQ(errs.size(), 4u);
  EXPECT_TRUE(errs[0].starts_with("failed to insert into db : ")) << errs[0];
  EXPECT_TRUE(errs[1].starts_with("failed to update client into db : ")) << errs[1];
  EXPECT_TRUE(errs[2].starts_with("failed to delete user into db : ")) << errs[2];
  EXPECT_EQ(errs[3], "no rows in result set");

  EXPECT_EQ(Call("POST", "/create/2").status, 200);
  EXPECT_EQ(Call("PATCH", "/disable/1").status, 200);
  EXPECT_EQ(Call("DELETE", "/delete/1").status, 200);
  const auto table = blackbox::load::ReadTable(dir_ / "kestrum.db");
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.contains(2));
  ExpectCleanLog();
}

// A database file that may not be written from the start: the service
// serves what is stored and answers every change 500.
TEST_F(FaultTest, ReadOnlyDatabaseFileServesReadsAndRefusesChanges) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Response created = Call("POST", "/create/1");
  ASSERT_EQ(created.status, 200);
  svc_->Stop();
  svc_.reset();

  Immutable frozen(dir_ / "kestrum.db");
  if (!frozen.ok()) GTEST_SKIP() << "this file system has no immutable attribute";
  ASSERT_NO_FATAL_FAILURE(Start());
  Response r = Call("GET", "/config/1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, created.body);
  const std::size_t mark = svc_->Output().size();
  EXPECT_EQ(Call("POST", "/create/2").status, 500);
  EXPECT_EQ(Call("PATCH", "/disable/1").status, 500);
  const std::vector<std::string> errs = Errors(mark);
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_TRUE(errs[0].starts_with("failed to insert into db : ")) << errs[0];
  EXPECT_TRUE(errs[1].starts_with("failed to update client into db : ")) << errs[1];
  EXPECT_EQ(Call("GET", "/config/1").status, 200);
  ExpectCleanLog();
}

// A full disk: changes fail with clear 500s, fetches go on, and once space
// is free again so do changes. The disk is a small tmpfs mounted in a mount
// namespace of this test process, which the service inherits.
TEST_F(FaultTest, FullDiskGivesClearAnswersAndRecovers) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no private mount namespace here: " << std::strerror(errno);
  }
  const fs::path disk = dir_ / "disk";
  fs::create_directory(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,mode=0700"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{disk};

  cfg_.extra = "database_path = " + (disk / "kestrum.db").string() + "\n";
  ASSERT_NO_FATAL_FAILURE(Start());
  for (int n = 1; n <= 3; ++n) ASSERT_EQ(Call("POST", "/create/" + std::to_string(n)).status, 200);

  const fs::path filler = disk / "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    for (int i = 0; i < 1024; ++i) {
      if (::write(fd, block.data(), block.size()) < 0) break;
    }
    ASSERT_EQ(::write(fd, "x", 1), -1) << "the disk did not fill";
    ::close(fd);
  }
  const std::size_t mark = svc_->Output().size();
  for (int n = 4; n <= 6; ++n) {
    Response r = Call("POST", "/create/" + std::to_string(n));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kInternal);
  }
  EXPECT_EQ(Call("GET", "/config/2").status, 200);
  for (const std::string& err : Errors(mark)) {
    EXPECT_TRUE(err.starts_with("failed to insert into db : ")) << err;
    EXPECT_NE(err.find("full"), std::string::npos) << err;
  }

  fs::remove(filler);
  EXPECT_EQ(Call("POST", "/create/4").status, 200);
  EXPECT_EQ(Call("DELETE", "/delete/1").status, 200);
  const auto table = blackbox::load::ReadTable(disk / "kestrum.db");
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.contains(1));
  EXPECT_TRUE(table.contains(4));
  ExpectCleanLog();
  svc_->Stop();
}

// A wg that hangs holds back the peer changes behind it, and nothing else:
// fetches, refusals and router answers are served meanwhile.
TEST_F(FaultTest, HangingToolHoldsBackOnlyPeerChanges) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("POST", "/create/1").status, 200);
  ASSERT_EQ(Call("POST", "/create/2").status, 200);

  const testutil::ScopedHang hang(tools_);
  Response disabled, created;
  std::atomic<bool> disable_done{false};
  std::jthread disable([&] {
    disabled = HttpClient(cfg_.port, kPatience).RoundTrip(RequestText("PATCH", "/disable/1", Bearer(), true));
    disable_done = true;
  });
  std::jthread create(
      [&] { created = HttpClient(cfg_.port, kPatience).RoundTrip(RequestText("POST", "/create/3", Bearer(), true)); });
  ASSERT_TRUE(tools_.WaitUntilHanging(std::chrono::seconds(30)));

  for (int i = 0; i < 5; ++i) {
    Response r = Call("GET", "/config/" + std::to_string(1 + i % 2));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Call("GET", "/config/7").status, 500);
    HttpClient c(cfg_.port, std::chrono::seconds(30));
    EXPECT_EQ(c.RoundTrip(RequestText("POST", "/create/9", "")).status, 401);
    EXPECT_EQ(c.RoundTrip(RequestText("GET", "/nothing", "")).status, 404);
  }
  EXPECT_FALSE(disable_done.load()) << "the peer change finished while its tool hung";

  tools_.SetHang(false);
  disable.join();
  create.join();
  EXPECT_EQ(disabled.status, 200);
  EXPECT_EQ(created.status, 200);
  const auto table = blackbox::load::ReadTable(dir_ / "kestrum.db");
  ASSERT_TRUE(table.contains(1) && table.contains(3));
  EXPECT_EQ(table.at(1).is_enabled, 0);
  EXPECT_FALSE(tools_.Peers().contains(table.at(1).public_key));
  EXPECT_TRUE(tools_.Peers().contains(table.at(3).public_key));
  ExpectCleanLog();
}

int ThreadCount(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

// A hung wg is killed at its deadline. Its request, and those queued behind
// it for the same client, end in 500 within a few deadlines; reads are
// served meanwhile; the threads stay under the service's cap (the main
// thread, two for the sockets, one for the tools, 32 and 64 for handlers).
TEST_F(FaultTest, HungToolIsKilledAtItsDeadlineAndThreadsStayCapped) {
  constexpr auto kDeadline = std::chrono::milliseconds(1500);
  ASSERT_NO_FATAL_FAILURE(Start({{"KESTRUM_TEST_TOOL_DEADLINE_MS", std::to_string(kDeadline.count())}}));
  ASSERT_EQ(Call("POST", "/create/1").status, 200);
  const testutil::ScopedHang hang(tools_);

  using Clock = std::chrono::steady_clock;
  const auto first_start = Clock::now();
  Response first;
  Clock::duration first_took{};
  std::jthread first_caller([&] {
    first = HttpClient(cfg_.port, kPatience).RoundTrip(RequestText("PATCH", "/enable/1", Bearer(), true));
    first_took = Clock::now() - first_start;
  });
  ASSERT_TRUE(tools_.WaitUntilHanging(std::chrono::seconds(30)));

  constexpr int kCallers = 150;
  std::vector<Response> replies(kCallers);
  std::vector<Clock::duration> took(kCallers);
  std::atomic<int> finished{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        const auto start = Clock::now();
        replies[i] = HttpClient(cfg_.port, kPatience).RoundTrip(RequestText("PATCH", "/enable/1", Bearer(), true));
        took[i] = Clock::now() - start;
        ++finished;
      });
    }
    int most_threads = 0;
    while (finished.load() < kCallers) {
      most_threads = std::max(most_threads, ThreadCount(svc_->pid()));
      EXPECT_EQ(Call("GET", "/config/1").status, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(most_threads, 100);
    std::cout << "[          ] most threads: " << most_threads << "\n";
  }
  first_caller.join();
  EXPECT_EQ(first.status, 500);
  EXPECT_LT(first_took, kDeadline + std::chrono::seconds(3));
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(replies[i].status, 500) << i;
    EXPECT_LT(took[i], 4 * kDeadline + std::chrono::seconds(5)) << i;
  }
  bool killed = false;
  for (const std::string& err : Errors())
    killed = killed || err.find("wg set failed: signal: killed") != std::string::npos;
  EXPECT_TRUE(killed);

  tools_.SetHang(false);
  EXPECT_EQ(Call("PATCH", "/enable/1").status, 200);
  ExpectCleanLog();
}

template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return pred();
}

// The soft limit on open files of process pid, from /proc.
long SoftFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Max open files")) return std::stol(line.substr(26));
  }
  return -1;
}

// Two thousand idle connections and a caller sending one byte at a time do
// not keep other callers from being served, even when the service was
// started with the usual soft limit of 1024 open files; the slow caller is
// served too.
TEST_F(FaultTest, IdleConnectionsAndASlowCallerDoNotStopOthers) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = 2000;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want + 200) {
    GTEST_SKIP() << "hard limit on open files is " << lim.rlim_max;
  }
  {
    rlimit start_with{1024, lim.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start_with), 0);
    ASSERT_NO_FATAL_FAILURE(Start());  // the service inherits 1024
    rlimit ours{lim.rlim_max, lim.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  }
  ASSERT_EQ(Call("POST", "/create/1").status, 200);

  std::vector<std::unique_ptr<HttpClient>> idle;
  for (rlim_t i = 0; i < want; ++i) {
    idle.push_back(std::make_unique<HttpClient>(cfg_.port, std::chrono::seconds(30)));
    ASSERT_TRUE(idle.back()->connected()) << "connection " << i;
  }

  // The slow caller's request has a chunked body (only its last, empty
  // chunk), which the service reads and drops byte by byte as well.
  Response slow_reply;
  std::jthread slow([&] {
    HttpClient c(cfg_.port, std::chrono::seconds(60));
    const std::string request = "PATCH /enable/1 HTTP/1.1\r\nHost: x\r\nAuthorization: " + Bearer() +
                                "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n";
    for (char b : request) {
      if (!c.Send(std::string_view(&b, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    slow_reply = c.Read();
  });

  for (int n = 100; n < 110; ++n) {
    HttpClient c(cfg_.port, std::chrono::seconds(30));
    ASSERT_EQ(c.RoundTrip(RequestText("POST", "/create/" + std::to_string(n), Bearer())).status, 200)
        << "a caller was not served beside " << want << " idle connections; the service's soft file limit is "
        << SoftFileLimit(svc_->pid());
    EXPECT_EQ(c.RoundTrip(RequestText("GET", "/config/1", Bearer())).status, 200);
    svc_->WaitForOutput("\x01", std::chrono::milliseconds(1));
  }
  slow.join();
  EXPECT_EQ(slow_reply.status, 200);

  // The idle ones were taken too, and are served when they speak.
  for (std::size_t i : {std::size_t{0}, idle.size() / 2, idle.size() - 1}) {
    EXPECT_EQ(idle[i]->RoundTrip(RequestText("GET", "/config/1", Bearer())).status, 200) << "idle connection " << i;
  }
  idle.clear();
  EXPECT_EQ(Call("GET", "/config/100").status, 200);
  ExpectCleanLog();
}

// A thousand callers without the token each send 960 KiB of a request head
// that never ends, a chunk at a time. The buffers of all of them together
// stay within their budget (the rest are answered 431), every connection is
// closed within the head limit and 5 s, the memory goes back, and a caller
// with the token is answered at once throughout.
TEST_F(FaultTest, UnfinishedHeadsHoldNeitherMemoryNorDescriptors) {
  if (testutil::RaiseFileLimit() < 2500) GTEST_SKIP() << "too few open files allowed";
  constexpr auto kHeadLimit = std::chrono::milliseconds(3000);
  ASSERT_NO_FATAL_FAILURE(Start({{"KESTRUM_TEST_HEAD_TIMEOUT_MS", std::to_string(kHeadLimit.count())}}));
  ASSERT_EQ(Call("POST", "/create/1").status, 200);
  const int fds_before = testutil::DescriptorsOf(svc_->pid());
  const int threads_before = testutil::ThreadsOf(svc_->pid());

  testutil::FloodPlan plan;
  plan.port = cfg_.port;
  plan.pid = svc_->pid();
  plan.probe_request = RequestText("GET", "/config/1", Bearer(), true);
  std::atomic<bool> done{false};
  std::jthread pump([&] {  // keeps the log pipe flowing
    while (!done.load()) svc_->WaitForOutput("\x01", std::chrono::milliseconds(20));
  });
  const testutil::FloodReport r = testutil::FloodWithUnfinishedHeads(plan);
  done = true;
  pump.join();
  std::cout << "[          ] peak " << r.peak_rss_kib / 1024 << " MiB (process peak "
            << testutil::MemoryOf(svc_->pid()).peak_kib / 1024 << " MiB), after " << r.rss_after_kib / 1024
            << " MiB; closed in " << r.seconds_to_close_all << " s; 408: " << r.answered_408
            << ", 431: " << r.answered_431 << "; probe p99 " << r.ProbeQuantile(0.99) << " ms of " << r.probe_ms.size()
            << "\n";

  EXPECT_EQ(r.opened, plan.connections);
  EXPECT_EQ(r.closed_by_server, r.opened);
  EXPECT_GE(r.seconds_to_close_all, 0);
  EXPECT_EQ(r.answered_408 + r.answered_431, r.opened);
  EXPECT_GT(r.answered_431, 0) << "the budget never came into play";
  EXPECT_GE(r.probe_ms.size(), 10u);
  if (!kSanitized) {
    EXPECT_LE(r.seconds_to_close_all, std::chrono::duration<double>(kHeadLimit).count() + 5);
    EXPECT_EQ(r.probe_failures, 0);
    EXPECT_LE(testutil::MemoryOf(svc_->pid()).peak_kib, 128 * 1024);
    EXPECT_LT(r.rss_after_kib, 32 * 1024);
    EXPECT_LE(r.ProbeQuantile(0.99), 200);
  }
  EXPECT_TRUE(Eventually([&] { return testutil::DescriptorsOf(svc_->pid()) <= fds_before; }))
      << testutil::DescriptorsOf(svc_->pid()) << " descriptors, " << fds_before << " before";
  EXPECT_LE(testutil::ThreadsOf(svc_->pid()), threads_before + 2);
  ExpectCleanLog();
}

// Two thousand connections that say nothing more: the fresh ones are closed
// (with 408) after the head limit, the kept-alive ones quietly after the
// idle limit; descriptors and threads come back to where they were.
TEST_F(FaultTest, IdleConnectionsAreClosedAfterTheirLimits) {
  if (testutil::RaiseFileLimit() < 4500) GTEST_SKIP() << "too few open files allowed";
  ASSERT_NO_FATAL_FAILURE(Start({{"KESTRUM_TEST_HEAD_TIMEOUT_MS", "1500"}, {"KESTRUM_TEST_IDLE_TIMEOUT_MS", "2000"}}));
  ASSERT_EQ(Call("POST", "/create/1").status, 200);
  const int fds_before = testutil::DescriptorsOf(svc_->pid());
  const int threads_before = testutil::ThreadsOf(svc_->pid());
  testutil::IdleReport fresh, kept;
  std::atomic<int> holding{2};
  {
    std::jthread a([&] {
      fresh = testutil::HoldIdleConnections(cfg_.port, 1000, "", std::chrono::seconds(10));
      --holding;
    });
    std::jthread b([&] {
      kept = testutil::HoldIdleConnections(cfg_.port, 1000, RequestText("GET", "/config/1", Bearer()),
                                           std::chrono::seconds(10));
      --holding;
    });
    while (holding.load() > 0) svc_->WaitForOutput("\x01", std::chrono::milliseconds(20));
  }
  std::cout << "[          ] fresh closed in " << fresh.seconds_to_close_all << " s, kept-alive in "
            << kept.seconds_to_close_all << " s\n";
  EXPECT_EQ(fresh.opened, 1000);
  EXPECT_EQ(kept.opened, 1000);
  EXPECT_EQ(fresh.closed, fresh.opened);
  EXPECT_EQ(kept.closed, kept.opened);
  EXPECT_TRUE(Eventually([&] { return testutil::DescriptorsOf(svc_->pid()) <= fds_before; }))
      << testutil::DescriptorsOf(svc_->pid()) << " descriptors, " << fds_before << " before";
  EXPECT_LE(testutil::ThreadsOf(svc_->pid()), threads_before + 2);
  EXPECT_EQ(Call("GET", "/config/1").status, 200);
}

// SIGTERM in the middle of a creation: the creation finishes and is
// answered, its row and tool runs whole; idle callers are let go at once, a
// new caller is refused, and the process then ends by SIGTERM.
TEST_F(FaultTest, SigtermLetsTheCreationInProgressFinish) {
  ASSERT_NO_FATAL_FAILURE(Start());
  HttpClient idle(cfg_.port, kPatience);
  ASSERT_EQ(idle.RoundTrip(RequestText("POST", "/create/1", Bearer())).status, 200);
  const testutil::ScopedHang hang(tools_);
  Response created;
  std::jthread creating(
      [&] { created = HttpClient(cfg_.port, kPatience).RoundTrip(RequestText("POST", "/create/7", Bearer())); });
  ASSERT_TRUE(tools_.WaitUntilHanging(std::chrono::seconds(30)));

  ASSERT_EQ(::kill(svc_->pid(), SIGTERM), 0);
  EXPECT_TRUE(idle.ReadsEof()) << "an idle connection outlived the stop";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(HttpClient(cfg_.port, kPatience).connected()) << "a new connection was taken after SIGTERM";
  tools_.SetHang(false);
  creating.join();
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.Header("connection"), "close");
  ASSERT_TRUE(blackbox::load::ParseDocument(created.body).has_value());
  private_keys_.push_back(blackbox::load::ParseDocument(created.body)->private_key);
  EXPECT_EQ(svc_->Wait(std::chrono::seconds(30)), 128 + SIGTERM);

  const auto table = blackbox::load::ReadTable(dir_ / "kestrum.db");
  ASSERT_TRUE(table.contains(7));
  const auto runs = tools_.Runs();
  ASSERT_GE(runs.size(), 2u);
  EXPECT_EQ(runs[runs.size() - 2], "wg set wg0 peer " + table.at(7).public_key + " allowed-ips " + table.at(7).address);
  EXPECT_EQ(runs.back(), "wg-quick save wg0");
  EXPECT_EQ(tools_.Saved(), tools_.Peers());
  ExpectCleanLog();
}

TEST_F(FaultTest, SigtermWithNothingInFlightEndsAtOnceAndWritesNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  HttpClient idle(cfg_.port, kPatience);
  ASSERT_EQ(idle.RoundTrip(RequestText("POST", "/create/1", Bearer())).status, 200);
  svc_->WaitForOutput("\x01", std::chrono::milliseconds(50));
  const std::string before = svc_->Output();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(svc_->pid(), SIGTERM), 0);
  EXPECT_EQ(svc_->Wait(std::chrono::seconds(10)), 128 + SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(svc_->Output(), before);
}

struct BadRequest {
  const char* name;
  std::string bytes;
  int status;  // the answer, before the connection closes
};

// Malformed and oversized requests are answered (400, 431) and their
// connection closed; nothing else is harmed, and the service goes on.
TEST_F(FaultTest, MalformedAndOversizedRequestsAreAnsweredAndClosed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("POST", "/create/1").status, 200);
  const std::string big(2 << 20, 'a');
  const std::vector<BadRequest> cases = {
      {"TLS handshake", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + "\r\n\r\n", 400},
      {"no method", " /config/1 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"unknown version", "GET /config/1 HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"field without colon", "GET /config/1 HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
      {"NUL in the target", std::string("GET /config/\0 HTTP/1.1\r\nHost: x\r\n\r\n", 35), 400},
      {"missing Host", "GET /config/1 HTTP/1.1\r\n\r\n", 400},
      {"bad length", "POST /create/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two lengths", "POST /create/2 HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk", "PATCH /enable/1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n\r\n", 400},
      {"bad escape", "GET /config/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"oversized field", "GET /config/1 HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"oversized target", "GET /config/" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
  };
  for (const BadRequest& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient conn(cfg_.port, std::chrono::seconds(30));
    // Sent beside the read: the service may answer and close before it has
    // taken every byte.
    std::jthread sender([&] { conn.Send(c.bytes); });
    Response r = conn.Read();
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(conn.ReadsEof());
    sender.join();
    EXPECT_EQ(Call("GET", "/config/1").status, 200);
  }

  // A large body on a request that has none to read is read and dropped.
  {
    HttpClient conn(cfg_.port, std::chrono::seconds(60));
    const std::string body(4 << 20, 'b');
    std::string req = "POST /create/2 HTTP/1.1\r\nHost: x\r\nAuthorization: " + Bearer() +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::jthread sender([&] { conn.Send(req + body); });
    Response r = conn.Read();
    sender.join();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(conn.RoundTrip(RequestText("GET", "/config/2", Bearer())).status, 200);
  }
  // Half-closed by the caller after its request: still answered.
  {
    HttpClient conn(cfg_.port, kPatience);
    ASSERT_TRUE(conn.Send(RequestText("GET", "/config/1", Bearer())));
    ::shutdown(conn.fd(), SHUT_WR);
    EXPECT_EQ(conn.Read().status, 200);
  }
  const std::vector<std::string> errs = Errors();
  EXPECT_TRUE(errs.empty()) << errs.front();
  ExpectCleanLog();
}

// Many requests sent at once on one connection get their answers in order.
TEST_F(FaultTest, PipelinedRequestsAreAnsweredInOrder) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call("POST", "/create/1").status, 200);
  constexpr int kRequests = 60;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    if (i % 3 == 0) batch += RequestText("GET", "/config/1", Bearer());
    if (i % 3 == 1) batch += RequestText("GET", "/config/404", Bearer());
    if (i % 3 == 2) batch += RequestText("HEAD", "/config/1", Bearer());
  }
  batch += RequestText("GET", "/config/1", "", true);
  HttpClient conn(cfg_.port, kPatience);
  std::jthread sender([&] { conn.Send(batch); });
  std::string document_length;
  for (int i = 0; i < kRequests; ++i) {
    Response r = conn.Read(i % 3 == 2);
    ASSERT_EQ(r.status, i % 3 == 1 ? 500 : 200) << "answer " << i;
    if (i % 3 == 0) {
      EXPECT_TRUE(r.body.starts_with("[Interface]\n")) << "answer " << i;
      document_length = r.Header("content-length");
    }
    if (i % 3 == 1) {
      EXPECT_EQ(r.body, kInternal) << "answer " << i;
    }
    if (i % 3 == 2) {
      EXPECT_EQ(r.Header("content-length"), document_length) << "answer " << i;
    }
  }
  EXPECT_EQ(conn.Read().status, 401);
  EXPECT_TRUE(conn.ReadsEof());
  sender.join();
  EXPECT_EQ(Errors().size(), static_cast<std::size_t>(kRequests / 3));
  ExpectCleanLog();
}

}  // namespace
