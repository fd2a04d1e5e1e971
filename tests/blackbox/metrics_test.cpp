// GET /metrics of the built binary: behind the token, in the Prometheus text
// format, its counters following the requests made, and silent in the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrum_version.h"
#include "testutil/http_client.h"
#include "testutil/prometheus_text.h"
#include "testutil/service.h"

namespace {

using testutil::Response;

class MetricsTest : public testutil::ServiceTest {
 protected:
  void SetUp() override {
    cfg_.log_level = "info";
    Launch(Options());
  }

  // Passing token false sends an empty token. The tests expect 401 for that and 403 for a wrong
  // token.
  Response Call(const std::string& method, const std::string& target, bool token = true) {
    return testutil::Request(cfg_.port, method, target, token ? cfg_.token : "");
  }

  testutil::PromText Scrape() {
    Response r = Call("GET", "/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    // A body that fails to parse fails the test with the parser's message and the body. An empty
    // PromText is then returned, so lookups through Value give -1.
    auto parsed = testutil::ParsePrometheusText(r.body);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message()) << "\n" << r.body;
    return parsed ? *parsed : testutil::PromText{};
  }

  static double Value(const testutil::PromText& t, const std::string& name,
                      const std::map<std::string, std::string>& labels = {}) {
    const testutil::PromSample* s = t.Find(name, labels);
    // -1 marks a missing series, so an expectation of 0 or more fails instead of passing on
    // absence.
    return s != nullptr ? s->value : -1;
  }
};

TEST_F(MetricsTest, CountersFollowTheRequests) {
  const testutil::PromText before = Scrape();
  EXPECT_EQ(before.types.at("kestrum_http_requests_total"), "counter");
  EXPECT_EQ(before.types.at("kestrum_http_request_duration_seconds"), "histogram");
  EXPECT_EQ(before.types.at("kestrum_tool_runs_total"), "counter");
  EXPECT_EQ(before.types.at("kestrum_tool_run_duration_seconds"), "histogram");
  EXPECT_EQ(before.types.at("kestrum_changes_per_save"), "histogram");
  EXPECT_EQ(Value(before, "kestrum_clients", {{"state", "enabled"}}), 0);
  EXPECT_EQ(Value(before, "kestrum_build_info", {{"version", std::string(version::kVersion)}}), 1);
  EXPECT_GT(Value(before, "kestrum_process_resident_memory_bytes"), 1e6);
  EXPECT_GT(Value(before, "kestrum_process_open_fds"), 3);
  EXPECT_GE(Value(before, "kestrum_process_threads"), 3);
  EXPECT_GT(Value(before, "kestrum_process_start_time_seconds"), 1.7e9);

  // Each call asserts its status, so the test stops before the counts below are read after a call
  // that went wrong.
  ASSERT_EQ(Call("POST", "/create/1").status, 200);
  ASSERT_EQ(Call("POST", "/create/2").status, 200);
  ASSERT_EQ(Call("PATCH", "/disable/2").status, 200);
  ASSERT_EQ(Call("GET", "/config/1").status, 200);
  ASSERT_EQ(Call("GET", "/config/9").status, 500);
  ASSERT_EQ(Call("GET", "/config/1", false).status, 401);
  ASSERT_EQ(Call("GET", "/nothing").status, 404);

  const testutil::PromText after = Scrape();
  const std::string requests = "kestrum_http_requests_total";
  EXPECT_EQ(Value(after, requests, {{"route", "POST /create/{vpn_id}"}, {"code", "200"}}), 2);
  EXPECT_EQ(Value(after, requests, {{"route", "PATCH /disable/{vpn_id}"}, {"code", "200"}}), 1);
  EXPECT_EQ(Value(after, requests, {{"route", "GET /config/{vpn_id}"}, {"code", "200"}}), 1);
  EXPECT_EQ(Value(after, requests, {{"route", "GET /config/{vpn_id}"}, {"code", "500"}}), 1);
  EXPECT_EQ(Value(after, requests, {{"route", "GET /config/{vpn_id}"}, {"code", "401"}}), 1);
  EXPECT_EQ(Value(after, requests, {{"route", "other"}, {"code", "404"}}), 1);
  // The scrape that produced these values is not yet counted in them.
  EXPECT_EQ(Value(after, requests, {{"route", "GET /metrics"}, {"code", "200"}}), 1);  // the first scrape
  EXPECT_EQ(Value(after, "kestrum_http_request_duration_seconds_count", {{"route", "POST /create/{vpn_id}"}}), 2);
  // Three successful runs each of wg and wg-quick, and three saves of one change each, match the
  // three changing calls: two creates and one disable. The reads and the refused calls add no tool
  // run.
  EXPECT_EQ(Value(after, "kestrum_tool_runs_total", {{"tool", "wg"}, {"outcome", "success"}}), 3);
  EXPECT_EQ(Value(after, "kestrum_tool_runs_total", {{"tool", "wg-quick"}, {"outcome", "success"}}), 3);
  EXPECT_EQ(Value(after, "kestrum_tool_run_duration_seconds_count", {{"tool", "wg"}}), 3);
  EXPECT_EQ(Value(after, "kestrum_changes_per_save_count"), 3);
  EXPECT_EQ(Value(after, "kestrum_changes_per_save_sum"), 3);
  EXPECT_EQ(Value(after, "kestrum_clients", {{"state", "enabled"}}), 1);
  EXPECT_EQ(Value(after, "kestrum_clients", {{"state", "disabled"}}), 1);

  // Once wg is set to exit with status 1, the enable call fails with 500 and one failure is
  // counted.
  tools_.SetStatus("wg", 1);
  ASSERT_EQ(Call("PATCH", "/enable/2").status, 500);
  EXPECT_EQ(Value(Scrape(), "kestrum_tool_runs_total", {{"tool", "wg"}, {"outcome", "failure"}}), 1);
}

TEST_F(MetricsTest, NeedsTheTokenAndWritesNoLogLineAtInfo) {
  EXPECT_EQ(Call("GET", "/metrics", false).status, 401);
  EXPECT_EQ(testutil::Request(cfg_.port, "GET", "/metrics", "wrong").status, 403);
  EXPECT_EQ(Call("POST", "/metrics").status, 405);
  // Waiting for a string the service is not expected to print works as a 50 ms pause. It lets log
  // lines from the earlier calls arrive before the mark is taken.
  svc_->WaitForOutput("\x01", std::chrono::milliseconds(50));
  const std::size_t mark = svc_->Output().size();
  for (int i = 0; i < 3; ++i) Scrape();
  // Call has no HEAD form, so this request is written by hand, token included.
  Response head = testutil::Send(
      cfg_.port,
      "HEAD /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + cfg_.token + "\r\nConnection: close\r\n\r\n",
      true);
  EXPECT_EQ(head.status, 200);
  svc_->WaitForOutput("\x01", std::chrono::milliseconds(50));
  // Three scrapes, one HEAD and the pause together add nothing to the output at info level.
  EXPECT_EQ(svc_->Output().substr(mark), "");
}

}  // namespace
