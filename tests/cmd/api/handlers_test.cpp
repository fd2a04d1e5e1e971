// The five routes and the bearer-token check, served the way the server
// serves a request, with no socket: a temporary database, and stand-ins for
// the WireGuard tools that succeed.
#include "cmd/api/handlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/config/config.h"
#include "cmd/db/sqlite.h"
#include "http/serve.h"
#include "testutil/fake_wg.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace {

// The token set in SetUp. Tests prefix it with "Bearer " to build the one credential the routes
// accept.
constexpr const char* kToken = "api-test-token-3b9d";

// What one served request left behind: status, body, sent headers, and whether RefuseHead or
// ServeRequest reported that the connection should close.
struct Answer {
  int status = 0;
  std::string body;
  http::HeaderMap header;
  bool close = false;
};

// Each test gets a new temporary directory, database, set of fake tools and router.
// config::AppConfig and PATH are process-wide, so SetUp saves them and TearDown puts them back.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = config::AppConfig;
    saved_path_ = getenv("PATH");
    config::AppConfig.AuthToken = kToken;
    config::AppConfig.AES256SecretKey = std::string(32, 'k');
    config::AppConfig.NetworkIPv6 = "fd00::/64";
    config::AppConfig.ServerPublicKey = "c2VydmVy";
    config::AppConfig.EndPoint = "vpn.example:51820";
    // The database is opened and PATH is pointed at the fakes before routes are registered or any
    // request is served, so handlers run the fake tools, not the real ones.
    ASSERT_TRUE(db::InitDatabase((dir_ / "db.sqlite").string()).has_value());
    setenv("PATH", tools_.PathEnv().c_str(), 1);
    ASSERT_TRUE(api::RegisterRoutes(router_).has_value());
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    config::AppConfig = saved_config_;
  }

  // Builds the request in memory with no socket. An empty credential means no Authorization header
  // at all, which the routes answer with 401, not 403.
  Answer Serve(const std::string& method, const std::string& target, const std::string& credential = "") {
    http::Request r;
    EXPECT_TRUE(r.Reset(method, target).has_value());
    r.AddHeader("Host", "test");
    if (!credential.empty()) r.AddHeader("Authorization", credential);
    http::ResponseWriter w;
    Answer a;
    // Because of ||, ServeRequest runs only when RefuseHead returns false.
    a.close = http::RefuseHead(r, w) || http::ServeRequest(router_.Resolve(r), r, true, w);
    a.status = w.StatusCode();
    a.body = std::string(w.Body());
    a.header = w.SentHeader();
    return a;
  }

  // The tool runs so far, one a line.
  std::string Runs() {
    std::string runs;
    for (const std::string& run : tools_.Runs()) runs += run + "\n";
    return runs;
  }

  // dir_ must be declared before tools_, since members are built in declaration order and tools_
  // is constructed from dir_ / "fakes".
  testutil::TempDir dir_;
  testutil::FakeWg tools_{dir_ / "fakes"};
  http::Router router_;
  config::Config saved_config_;
  std::string saved_path_;
};

TEST_F(HandlersTest, EveryRouteChecksTheTokenBeforeAnythingElse) {
  testutil::LogCapture log;
  const std::pair<const char*, const char*> routes[] = {{"POST", "/create/7"},  {"DELETE", "/delete/7"},
                                                        {"PATCH", "/enable/7"}, {"PATCH", "/disable/7"},
                                                        {"GET", "/config/7"},   {"HEAD", "/config/7"}};
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(std::string(method) + " " + target);
    Answer none = Serve(method, target);
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "Unauthorized\n");
    // Four near misses: an extra trailing byte, a lowercase scheme, no scheme, and two spaces
    // after the scheme.
    for (const std::string& wrong : {std::string("Bearer ") + kToken + "x", std::string("bearer ") + kToken,
                                     std::string(kToken), std::string("Bearer  ") + kToken}) {
      Answer refused = Serve(method, target, wrong);
      EXPECT_EQ(refused.status, 403) << wrong;
      EXPECT_EQ(refused.body, "Forbidden\n");
      EXPECT_EQ(refused.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(refused.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Only refusal lines may be logged, so no refused request reached a handler.
  for (const std::string& line : log.Lines()) {
    EXPECT_TRUE(line.ends_with("level=INFO msg=Unauthorized\n") || line.ends_with("level=INFO msg=Forbidden\n"))
        << line;
  }
  EXPECT_EQ(Runs(), "");
  // No client 7 was stored by any refused request.
  EXPECT_FALSE(db::ClientByVpnID(7).has_value());
}

TEST_F(HandlersTest, CreateFetchDisableEnableDelete) {
  const std::string bearer = std::string("Bearer ") + kToken;
  Answer created = Serve("POST", "/create/7", bearer);
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.header.Get("Content-Disposition"), "attachment; filename=\"wg0.conf\"");
  EXPECT_EQ(created.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(created.body.starts_with("[Interface]\nPrivateKey = ")) << created.body;
  // The first client created in fd00::/64 gets fd00::2/128.
  EXPECT_NE(created.body.find("\nAddress = fd00::2/128\n"), std::string::npos);
  EXPECT_FALSE(created.close);

  // "+007" resolves to client 7, so the number parser accepts a sign and leading zeros.
  Answer fetched = Serve("GET", "/config/+007", bearer);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, created.body);
  Answer head = Serve("HEAD", "/config/7", bearer);
  EXPECT_EQ(head.status, 200);

  for (const char* target : {"/disable/7", "/enable/7"}) EXPECT_EQ(Serve("PATCH", target, bearer).status, 200);
  EXPECT_EQ(Serve("DELETE", "/delete/7", bearer).status, 200);
  // After the delete, both a fetch and a second delete of 7 fail with 500.
  EXPECT_EQ(Serve("GET", "/config/7", bearer).status, 500);
  EXPECT_EQ(Serve("DELETE", "/delete/7", bearer).status, 500);

  const std::string runs = Runs();
  // The four changes are create, disable, enable and delete; each runs one set and one save.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 8) << runs;  // four changes, each set and saved
}

TEST_F(HandlersTest, UnparsableNumberIs500AndTouchesNothing) {
  testutil::LogCapture log;
  const std::string bearer = std::string("Bearer ") + kToken;
  // Letters, a fraction, an encoded leading space, and a value past 64 bits are all refused before
  // any tool runs or any log line names the store.
  for (const char* target : {"/create/abc", "/create/7.5", "/create/%207", "/create/99999999999999999999"}) {
    Answer a = Serve("POST", target, bearer);
    EXPECT_EQ(a.status, 500) << target;
    EXPECT_EQ(a.body, "internal server error\n");
  }
  EXPECT_EQ(Runs(), "");
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("db/"), std::string::npos) << "the store was reached: " << line;
  }
}

// These requests carry no credential, yet get 405, 404 and 301, so the router answers them before
// the token check. A doubled slash is redirected to the cleaned path.
TEST_F(HandlersTest, RouterAnswersNeedNoToken) {
  EXPECT_EQ(Serve("GET", "/create/7").status, 405);
  EXPECT_EQ(Serve("GET", "/config/7/").status, 404);
  Answer moved = Serve("GET", "//config/7");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.header.Get("Location"), "/config/7");
}

}  // namespace
