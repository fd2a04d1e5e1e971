// The service under load: many keep-alive callers creating, fetching,
// enabling, disabling and deleting a small shared set of clients at once,
// with refused requests mixed in, against fake wg tools that record what
// reached wg0.
//
// Requests for one number run one after another, but in an order the test
// cannot see when they overlap; so the end state of a number is only known
// when its last successful change did not overlap any other successful
// change of it ("settled"); the checks below hold for those by the rules of
// the endpoints:
//   last create  -> its client stored, enabled, and a peer with its address;
//   last enable  -> stored, enabled, a peer;
//   last disable -> stored, disabled, not a peer;
//   last delete  -> not stored.
// Whatever the order, no request for a number interleaves with another, so
// wg0 ends holding exactly the enabled clients of the table. A serial pass
// at the end settles every number and checks them all again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "blackbox/load_support.h"
#include "testutil/http_client.h"
#include "testutil/service.h"
#include "testutil/testutil.h"

namespace {

// The wall clock, which the fake tools stamp their runs with too.
using Clock = std::chrono::system_clock;
using blackbox::load::kPatience;
using testutil::HttpClient;
using testutil::Response;

enum class Op { kCreate, kConfig, kEnable, kDisable, kDelete };

constexpr const char* kMethod[] = {"POST", "GET", "PATCH", "PATCH", "DELETE"};
constexpr const char* kPath[] = {"/create/", "/config/", "/enable/", "/disable/", "/delete/"};

struct Call {
  Op op;
  std::int64_t number;
  bool authorized;
  std::string credential;
  Clock::time_point start, end;
  Response reply;
};

std::string Target(Op op, std::int64_t n) {
  return kPath[static_cast<int>(op)] + std::to_string(n);
}

class StressTest : public testutil::ServiceTest {
 protected:
  void SetUp() override {
    cfg_.token = "stress-token-4c1f9a7e2b";
    cfg_.aes_key = "stress-aes-key-0f3e5d7c9b1a2w4qz";
    cfg_.log_level = "debug";
    ASSERT_NO_FATAL_FAILURE(Launch(Options()));
  }

  // Reads the service's output until done is set, so that its log pipe never fills.
  void PumpOutputUntil(const std::atomic<bool>& done) {
    while (!done.load()) svc_->WaitForOutput("\x01", std::chrono::milliseconds(20));
  }

  // Checks the end state of every settled number against the table and wg0.
  void CheckSettled(const std::vector<Call>& calls, const std::set<std::int64_t>& numbers, const char* phase);
};

void StressTest::CheckSettled(const std::vector<Call>& calls, const std::set<std::int64_t>& numbers,
                              const char* phase) {
  const auto table = blackbox::load::ReadTable(dir_ / "kestrum.db");
  const auto peers = tools_.Peers();
  int settled = 0;
  for (std::int64_t n : numbers) {
    std::vector<const Call*> changes;
    for (const Call& c : calls) {
      if (c.number == n && c.authorized && c.op != Op::kConfig && c.reply.status == 200) changes.push_back(&c);
    }
    if (changes.empty()) continue;
    const Call* last = *std::max_element(changes.begin(), changes.end(),
                                         [](const Call* a, const Call* b) { return a->start < b->start; });
    const bool overlapped =
        std::any_of(changes.begin(), changes.end(), [&](const Call* c) { return c != last && c->end >= last->start; });
    if (overlapped) continue;
    ++settled;
    SCOPED_TRACE(std::string(phase) + ": number " + std::to_string(n) + ", last change " +
                 kPath[static_cast<int>(last->op)]);
    auto row = table.find(n);
    if (last->op == Op::kDelete) {
      EXPECT_EQ(row, table.end()) << "a deleted client is still stored";
      continue;
    }
    ASSERT_NE(row, table.end()) << "a client was lost";
    EXPECT_EQ(row->second.is_enabled, last->op == Op::kDisable ? 0 : 1);
    if (last->op == Op::kCreate) {
      auto doc = blackbox::load::ParseDocument(last->reply.body);
      ASSERT_TRUE(doc.has_value()) << last->reply.body;
      EXPECT_EQ(row->second.public_key, blackbox::load::PublicKeyOf(doc->private_key))
          << "stored key is not the created one";
      EXPECT_EQ(row->second.address, doc->address);
    }
    auto peer = peers.find(row->second.public_key);
    if (last->op == Op::kDisable) {
      EXPECT_EQ(peer, peers.end()) << "a disabled client is still a peer of wg0";
    } else {
      ASSERT_NE(peer, peers.end()) << "an enabled client is not a peer of wg0";
      EXPECT_EQ(peer->second, row->second.address);
    }
  }
  std::cout << "[          ] " << phase << ": " << settled << " of " << numbers.size() << " numbers settled\n";
}

TEST_F(StressTest, ConcurrentCallersLoseNoClientAndLeaveTableAndPeersConsistent) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 25;
  const std::uint32_t seed = 20240611;
  std::vector<std::int64_t> numbers;
  for (std::int64_t n = -4; n < 16; ++n) numbers.push_back(n);  // 20 numbers, zero and negatives included
  const std::set<std::int64_t> number_set(numbers.begin(), numbers.end());

  std::vector<std::vector<Call>> per_thread(kThreads);
  std::atomic<int> running{kThreads};
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed + static_cast<std::uint32_t>(t));
      auto conn = std::make_unique<HttpClient>(cfg_.port, kPatience);
      for (int i = 0; i < kPerThread; ++i) {
        Call c;
        const int pick = static_cast<int>(rng() % 100);
        c.op = pick < 30   ? Op::kCreate
               : pick < 50 ? Op::kConfig
               : pick < 65 ? Op::kEnable
               : pick < 80 ? Op::kDisable
                           : Op::kDelete;
        c.number = numbers[rng() % numbers.size()];
        const int auth = static_cast<int>(rng() % 10);
        c.authorized = auth != 0;
        c.credential = auth != 0 ? Bearer() : (rng() % 2 ? "" : "Bearer wrong-stress-credential-77d1");
        c.start = Clock::now();
        c.reply = conn->RoundTrip(
            testutil::RequestText(kMethod[static_cast<int>(c.op)], Target(c.op, c.number), c.credential));
        c.end = Clock::now();
        if (c.reply.status == 0) conn = std::make_unique<HttpClient>(cfg_.port, kPatience);  // reported below
        per_thread[t].push_back(std::move(c));
      }
      if (--running == 0) done = true;
    });
  }
  PumpOutputUntil(done);
  for (auto& th : threads) th.join();

  std::vector<Call> calls;
  for (auto& v : per_thread) calls.insert(calls.end(), v.begin(), v.end());

  // Every caller got an answer: 200, or 500 with the plain-text body, or the refusal.
  std::map<Op, int> authorized_by_op, failed_by_op;
  std::vector<std::string> private_keys;
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string(kMethod[static_cast<int>(c.op)]) + " " + Target(c.op, c.number));
    if (!c.authorized) {
      EXPECT_EQ(c.reply.status, c.credential.empty() ? 401 : 403);
      continue;
    }
    ++authorized_by_op[c.op];
    ASSERT_TRUE(c.reply.status == 200 || c.reply.status == 500) << "status " << c.reply.status;
    if (c.reply.status == 500) {
      ++failed_by_op[c.op];
      EXPECT_EQ(c.reply.body, "internal server error\n");
    } else if (c.op == Op::kCreate || c.op == Op::kConfig) {
      auto doc = blackbox::load::ParseDocument(c.reply.body);
      ASSERT_TRUE(doc.has_value()) << c.reply.body;
      private_keys.push_back(doc->private_key);
      EXPECT_TRUE(doc->address.starts_with("fd00::") && doc->address.ends_with("/128")) << doc->address;
    }
  }

  // The log: whole lines, one handler entry per admitted request and none
  // for a refused one, and only the failures the rules explain.
  svc_->WaitForOutput("\x01", std::chrono::milliseconds(50));
  const std::string out = svc_->Output();
  EXPECT_TRUE(blackbox::load::AllLinesWhole(out));
  std::map<std::string, int> entries;
  int no_rows = 0, missing_client = 0, number_in_use = 0;
  for (const std::string& line : testutil::Lines(out)) {
    for (const char* e : {"msg=\"Call CreateHandler\"", "msg=\"Call DeleteHandler\"", "msg=\"Call EnableHandler\"",
                          "msg=\"Call DisableHandler\"", "msg=\"Func : GetConfigHandler\""}) {
      if (line.find(e) != std::string::npos) ++entries[e];
    }
    if (line.find("level=ERROR") == std::string::npos) continue;
    ASSERT_NE(line.find("msg=\"internal server error\""), std::string::npos) << line;
    const std::string err = blackbox::load::Attr(line, "err").value_or("");
    if (err == "no rows in result set") {
      ++no_rows;
    } else if (err == "failed fetching user from db : no rows in result set") {
      ++missing_client;
    } else if (err.starts_with("failed to insert into db : ") && err.find("client.vpn_id") != std::string::npos) {
      ++number_in_use;
    } else {
      ADD_FAILURE() << "a failure the rules do not explain: " << line;
    }
  }
  EXPECT_EQ(entries["msg=\"Call CreateHandler\""], authorized_by_op[Op::kCreate]);
  EXPECT_EQ(entries["msg=\"Call DeleteHandler\""], authorized_by_op[Op::kDelete]);
  EXPECT_EQ(entries["msg=\"Call EnableHandler\""], authorized_by_op[Op::kEnable]);
  EXPECT_EQ(entries["msg=\"Call DisableHandler\""], authorized_by_op[Op::kDisable]);
  EXPECT_EQ(entries["msg=\"Func : GetConfigHandler\""], authorized_by_op[Op::kConfig]);
  // A fetch fails only for a number not stored; a change only for a client
  // that is missing (or gone before its peer step); a creation also when the
  // number is in use.
  EXPECT_EQ(no_rows, failed_by_op[Op::kConfig]);
  EXPECT_EQ(number_in_use + missing_client, failed_by_op[Op::kCreate] + failed_by_op[Op::kEnable] +
                                                failed_by_op[Op::kDisable] + failed_by_op[Op::kDelete]);
  EXPECT_LE(number_in_use, failed_by_op[Op::kCreate]);

  // The tools: well-formed runs, one at a time; saves shared, never one
  // right after another, the last run a save; and every change answered 200
  // only after a save that began after the request and ended before the answer.
  const auto runs = tools_.TimedRuns();
  EXPECT_EQ(tools_.Overlaps(), 0) << "tool runs overlapped";
  EXPECT_TRUE(tools_.Malformed().empty());
  std::vector<const testutil::ToolRun*> saves;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (!runs[i].line.starts_with("wg-quick ")) continue;
    saves.push_back(&runs[i]);
    if (i == 0 || runs[i - 1].line.starts_with("wg-quick ")) {
      ADD_FAILURE() << "a save that served no change: run " << i;
      break;
    }
  }
  ASSERT_FALSE(runs.empty());
  EXPECT_TRUE(runs.back().line.starts_with("wg-quick ")) << "the last change was never saved";
  int changes_answered = 0;
  for (const Call& c : calls) {
    if (!c.authorized || c.op == Op::kConfig || c.reply.status != 200) continue;
    ++changes_answered;
    const bool saved = std::any_of(saves.begin(), saves.end(), [&](const testutil::ToolRun* run) {
      return run->start >= c.start && run->end <= c.end;
    });
    EXPECT_TRUE(saved) << Target(c.op, c.number) << " was answered before a save of its own";
  }
  std::cout << "[          ] " << changes_answered << " changes answered 200, " << saves.size() << " saves\n";
  EXPECT_EQ(tools_.Saved(), tools_.Peers());
  std::map<std::string, std::string> enabled;
  for (const auto& [n, row] : blackbox::load::ReadTable(dir_ / "kestrum.db")) {
    if (row.is_enabled == 1) enabled[row.public_key] = row.address;
  }
  EXPECT_EQ(tools_.Peers(), enabled) << "wg0 and the table's enabled clients differ after the storm";

  CheckSettled(calls, number_set, "after the storm");

  // Settle every number with one more change that succeeds, one at a time,
  // and check all of them.
  std::mt19937 rng(seed);
  HttpClient conn(cfg_.port, kPatience);
  const auto stored = blackbox::load::ReadTable(dir_ / "kestrum.db");
  for (std::int64_t n : numbers) {
    Call c;
    c.op = stored.contains(n) ? std::array{Op::kEnable, Op::kDisable, Op::kDelete}[rng() % 3] : Op::kCreate;
    c.number = n;
    c.authorized = true;
    c.start = Clock::now();
    c.reply = conn.RoundTrip(testutil::RequestText(kMethod[static_cast<int>(c.op)], Target(c.op, n), Bearer()));
    c.end = Clock::now();
    ASSERT_EQ(c.reply.status, 200) << Target(c.op, n);
    if (c.op == Op::kCreate && c.reply.status == 200) {
      private_keys.push_back(
          blackbox::load::ParseDocument(c.reply.body).value_or(blackbox::load::Document{}).private_key);
    }
    calls.push_back(std::move(c));
    svc_->WaitForOutput("\x01", std::chrono::milliseconds(1));
  }
  CheckSettled(calls, number_set, "after the serial pass");

  // Every stored client: its document opens, it is a peer exactly when enabled.
  const auto table = blackbox::load::ReadTable(dir_ / "kestrum.db");
  const auto peers = tools_.Peers();
  for (const auto& [n, row] : table) {
    SCOPED_TRACE("number " + std::to_string(n));
    Response r = conn.RoundTrip(testutil::RequestText("GET", Target(Op::kConfig, n), Bearer()));
    ASSERT_EQ(r.status, 200);
    auto doc = blackbox::load::ParseDocument(r.body);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(blackbox::load::PublicKeyOf(doc->private_key), row.public_key);
    EXPECT_EQ(doc->address, row.address);
    private_keys.push_back(doc->private_key);
    svc_->WaitForOutput("\x01", std::chrono::milliseconds(1));
  }

  // No secret in any line, at any level.
  std::vector<std::string> secrets = {cfg_.token, cfg_.aes_key, "wrong-stress-credential-77d1"};
  secrets.insert(secrets.end(), private_keys.begin(), private_keys.end());
  svc_->WaitForOutput("\x01", std::chrono::milliseconds(50));
  EXPECT_TRUE(blackbox::load::NoSecrets(svc_->Output(), secrets));
  EXPECT_TRUE(blackbox::load::AllLinesWhole(svc_->Output()));
}

// Refused requests, on every route and for stored and unknown numbers,
// reach no handler, no store operation and no tool run.
TEST_F(StressTest, RefusedRequestsReachNoHandlerStoreOrTool) {
  HttpClient conn(cfg_.port, kPatience);
  for (int n : {1, 2}) {
    ASSERT_EQ(conn.RoundTrip(testutil::RequestText("POST", "/create/" + std::to_string(n), Bearer())).status, 200);
  }
  ASSERT_EQ(conn.RoundTrip(testutil::RequestText("PATCH", "/disable/2", Bearer())).status, 200);
  const auto table_before = blackbox::load::ReadTable(dir_ / "kestrum.db");
  const auto runs_before = tools_.Runs();
  svc_->WaitForOutput("\x01", std::chrono::milliseconds(50));
  const std::size_t mark = svc_->Output().size();

  const std::vector<std::pair<std::string, int>> credentials = {
      {"", 401},
      {"Bearer", 403},
      {"bearer " + cfg_.token, 403},
      {cfg_.token, 403},
      {"Bearer  " + cfg_.token, 403},
      {"Bearer " + cfg_.token + "x", 403},
      {"Bearer " + cfg_.token.substr(0, cfg_.token.size() - 1), 403},
      {"Basic " + cfg_.token, 403},
  };
  int sent = 0;
  for (const auto& [credential, status] : credentials) {
    for (Op op : {Op::kCreate, Op::kConfig, Op::kEnable, Op::kDisable, Op::kDelete}) {
      for (int n : {1, 2, 3}) {
        Response r = conn.RoundTrip(testutil::RequestText(kMethod[static_cast<int>(op)], Target(op, n), credential));
        EXPECT_EQ(r.status, status) << credential << " " << Target(op, n);
        ++sent;
      }
    }
  }
  // A later right credential does not make a wrong first one pass.
  EXPECT_EQ(conn.RoundTrip("POST /create/3 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\nAuthorization: " +
                           Bearer() + "\r\n\r\n")
                .status,
            403);
  ++sent;

  svc_->WaitForOutput("\x01", std::chrono::milliseconds(50));
  const std::string after = svc_->Output().substr(mark);
  int refusals = 0;
  for (const std::string& line : testutil::Lines(after)) {
    if (line.empty()) continue;
    const bool refusal = line.ends_with(" level=INFO msg=Unauthorized") || line.ends_with(" level=INFO msg=Forbidden");
    EXPECT_TRUE(refusal) << "a refused request reached further: " << line;
    refusals += refusal;
  }
  EXPECT_EQ(refusals, sent);
  EXPECT_EQ(tools_.Runs(), runs_before);
  const auto table_after = blackbox::load::ReadTable(dir_ / "kestrum.db");
  ASSERT_EQ(table_after.size(), table_before.size());
  for (const auto& [n, row] : table_before) {
    EXPECT_EQ(table_after.at(n).private_key_hex, row.private_key_hex);
    EXPECT_EQ(table_after.at(n).is_enabled, row.is_enabled);
  }
  EXPECT_TRUE(blackbox::load::NoSecrets(svc_->Output(), {cfg_.token, cfg_.aes_key}));
}

}  // namespace

// Many callers changing the same two numbers at once: each request for a
// number happens wholly before or after another, so no peer is left on wg0
// without its row, and wg0 holds exactly the enabled clients.
TEST_F(StressTest, SameNumberStormLeavesWg0EqualToTheTable) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::atomic<int> running{kThreads};
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(7100 + static_cast<std::uint32_t>(t));
      HttpClient conn(cfg_.port, kPatience);
      for (int i = 0; i < kPerThread; ++i) {
        const Op op =
            std::array{Op::kCreate, Op::kDelete, Op::kCreate, Op::kDelete, Op::kEnable, Op::kDisable}[rng() % 6];
        const std::int64_t n = 1 + static_cast<std::int64_t>(rng() % 2);
        Response r = conn.RoundTrip(testutil::RequestText(kMethod[static_cast<int>(op)], Target(op, n), Bearer()));
        EXPECT_TRUE(r.status == 200 || r.status == 500) << r.status;
      }
      if (--running == 0) done = true;
    });
  }
  PumpOutputUntil(done);
  threads.clear();

  std::map<std::string, std::string> enabled;
  for (const auto& [n, row] : blackbox::load::ReadTable(dir_ / "kestrum.db")) {
    if (row.is_enabled == 1) enabled[row.public_key] = row.address;
  }
  EXPECT_EQ(tools_.Peers(), enabled);
  EXPECT_EQ(tools_.Saved(), tools_.Peers());
  EXPECT_EQ(tools_.Overlaps(), 0);
}
