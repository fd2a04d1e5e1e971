// The server's limits and its graceful stop, with the limits shortened: time
// limits on request heads, idle connections and stalled bodies, the cap on
// connections, the budget for read buffers, and Shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "blocker.h"
#include "http/server.h"
#include "testutil/http_client.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testutil::HttpClient;
using Clock = std::chrono::steady_clock;

std::string Get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

class LimitsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_.Handle("GET /doc", [](ResponseWriter& w, const Request&) { (void)w.Write("doc"); }));
    ASSERT_TRUE(router_.Handle("POST /slow",
                               [this](ResponseWriter& w, const Request&) {
                                 blocker_.Enter();
                                 (void)w.Write("slow done");
                               },
                               {.may_block = true}));
    options_.head_timeout = 400ms;
    options_.idle_timeout = 600ms;
    options_.stall_timeout = 400ms;
  }

  void Start() {
    server_ = std::make_unique<Server>(":0", router_, options_);
    ASSERT_TRUE(server_->Listen());
    port_ = server_->Port();
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }

  void TearDown() override {
    Release();
    if (!server_) return;
    server_->Close();
    serving_.join();
  }

  bool WaitEntered(int n) { return blocker_.WaitEntered(n); }
  void Release() { blocker_.Release(); }

  template <typename Pred>
  static bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  Router router_;
  ServerOptions options_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  int port_ = 0;
  httptest::Blocker blocker_;
};

// An unfinished head, or none at all on a new connection, is answered 408
// once the head limit has passed, and the connection closes.
TEST_F(LimitsTest, HeadNotFinishedInTimeGets408) {
  Start();
  for (std::string_view sent : {std::string_view(), std::string_view("GET /doc HTTP/1.1\r\nHost: te")}) {
    HttpClient c(port_);
    ASSERT_TRUE(c.connected());
    const auto start = Clock::now();
    if (!sent.empty()) {
      ASSERT_TRUE(c.Send(sent));
    }
    auto r = c.Read();
    ASSERT_TRUE(r) << "no answer for " << sent;
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "408 Request Timeout\n");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.ReadsEof());
    EXPECT_GE(Clock::now() - start, 350ms);
  }
}

// The head limit runs from a request's first byte: a caller that sends
// its head in time is served, however long it was idle before.
TEST_F(LimitsTest, IdleKeptAliveConnectionClosesQuietlyAfterTheIdleLimit) {
  Start();
  HttpClient c(port_);
  ASSERT_TRUE(c.RoundTrip(Get("/doc")));
  std::this_thread::sleep_for(300ms);  // idle, but under the idle limit: still served
  auto second = c.RoundTrip(Get("/doc"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second.body, "doc");
  const auto start = Clock::now();
  EXPECT_TRUE(c.ReadsEof());  // no 408: no request had begun
  EXPECT_EQ(c.pending(), "");
  EXPECT_GE(Clock::now() - start, 500ms);
}

TEST_F(LimitsTest, StalledBodyGets408) {
  Start();
  HttpClient c(port_);
  ASSERT_TRUE(c.Send("POST /slow HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\n\r\n0123456789"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 408);
  EXPECT_TRUE(c.ReadsEof());
  EXPECT_EQ(blocker_.Entered(), 0) << "the handler ran for a body that never came";
}

TEST_F(LimitsTest, BodyThatKeepsComingIsNotCutOff) {
  Start();
  HttpClient c(port_);
  ASSERT_TRUE(c.Send("POST /slow HTTP/1.1\r\nHost: test\r\nContent-Length: 20\r\n\r\n"));
  for (int i = 0; i < 4; ++i) {  // 1.2 s in all: longer than any one limit
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(c.Send("01234"));
  }
  Release();
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow done");
}

// At the cap, a new caller waits in the backlog and is served once another
// connection ends; those already connected go on being served.
TEST_F(LimitsTest, ConnectionCapHoldsNewCallersUntilOneEnds) {
  options_.max_connections = 3;
  options_.idle_timeout = 10s;
  options_.head_timeout = 10s;
  Start();
  std::vector<std::unique_ptr<HttpClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<HttpClient>(port_));
    ASSERT_TRUE(held.back()->RoundTrip(Get("/doc")));
  }
  ASSERT_TRUE(Eventually([&] { return server_->Connections() == 3; }));
  HttpClient waiting(port_);  // taken by the kernel's backlog, not yet by the server
  ASSERT_TRUE(waiting.Send(Get("/doc")));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->Connections(), 3u);
  EXPECT_EQ(waiting.pending(), "");
  auto still = held[0]->RoundTrip(Get("/doc"));
  ASSERT_TRUE(still);
  EXPECT_EQ(still.body, "doc");

  held[1].reset();
  auto r = waiting.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.body, "doc");
}

// Read buffers of all connections share one budget: the head that would
// take more is answered 431, the others are served.
TEST_F(LimitsTest, HeadsBeyondTheSharedBudgetGet431) {
  options_.head_bytes_budget = 256 * 1024;
  options_.head_timeout = 10s;
  Start();
  const std::string big(150 * 1024, 'a');
  HttpClient first(port_);
  ASSERT_TRUE(first.Send("GET /doc HTTP/1.1\r\nHost: test\r\nX-Big: " + big));
  std::this_thread::sleep_for(200ms);
  HttpClient second(port_);
  ASSERT_TRUE(second.Send("GET /doc HTTP/1.1\r\nHost: test\r\nX-Big: " + big));
  auto refused = second.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.status, 431);
  EXPECT_TRUE(second.ReadsEof());

  ASSERT_TRUE(first.Send("\r\n\r\n"));
  auto served = first.Read();
  ASSERT_TRUE(served);
  EXPECT_EQ(served.body, "doc");
  HttpClient small(port_);  // the refused one's share came back
  auto again = small.RoundTrip(Get("/doc"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again.body, "doc");
}

// Shutdown: idle connections close at once, a request already started is
// answered (with "Connection: close"), a request sent afterwards on a
// kept-alive connection does not start, and no new connection is taken.
TEST_F(LimitsTest, ShutdownFinishesStartedRequestsOnly) {
  options_.idle_timeout = 10s;
  options_.head_timeout = 10s;
  Start();
  HttpClient idle(port_);
  ASSERT_TRUE(idle.RoundTrip(Get("/doc")));
  HttpClient kept(port_);
  ASSERT_TRUE(kept.RoundTrip(Get("/doc")));
  HttpClient started(port_);
  ASSERT_TRUE(started.Send("POST /slow HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(WaitEntered(1));

  std::atomic<bool> all_answered{false};
  std::atomic<bool> returned{false};
  std::thread stopping([&] {
    all_answered = server_->Shutdown(10s);
    returned = true;
  });
  EXPECT_TRUE(idle.ReadsEof());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load()) << "Shutdown did not wait for the started request";
  // Sent after the stop: not started.
  (void)kept.Send(Get("/doc"));
  EXPECT_TRUE(kept.ReadsEof());
  EXPECT_EQ(kept.pending(), "");
  HttpClient late(port_);
  EXPECT_TRUE(!late.connected() || late.ReadsEof());

  Release();
  auto r = started.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r.body, "slow done");
  EXPECT_EQ(r.Header("Connection"), "close");
  stopping.join();
  EXPECT_TRUE(all_answered.load());
  EXPECT_EQ(blocker_.Entered(), 1);
}

TEST_F(LimitsTest, ShutdownGivesUpAfterItsGrace) {
  Start();
  HttpClient started(port_);
  ASSERT_TRUE(started.Send("POST /slow HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(WaitEntered(1));
  const auto start = Clock::now();
  EXPECT_FALSE(server_->Shutdown(300ms));
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace http
