/*
 * Tests Registry, which keeps metric families in order of registration and renders them in the
 * Prometheus text format. Counters and histograms hold series made through With. Gauges are read
 * through callbacks at render time, and info families render as fixed series. Every render in the
 * tests goes through RenderChecked, so each output must also pass the text checker. The tests
 * cover layout, escaping, bucket bounds, updates racing with scrapes, failing gauges, and
 * additions that must be refused with no change to the registry.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil/prometheus_text.h"

// g++ 12 at -O3 warns falsely of overlapping copies in inlined string
// concatenation (-Wrestrict, GCC bug 105329) in this file's tests.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace metrics {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Renders and then parses the result with the text checker, recording a test failure with the
// whole text if it would be refused. The text is returned either way so callers can also compare
// it. failures is passed on to Render to collect gauge read errors.
std::string RenderChecked(const Registry& r, std::vector<errors::Error>* failures = nullptr) {
  std::string text = r.Render(failures);
  auto parsed = testutil::ParsePrometheusText(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message() << "\n" << text;
  return text;
}

// The expected output shows several rules. Series come in order of label values (DELETE before
// GET, disabled before enabled), not in the order they were made. A labelled family with no series
// prints only its HELP and TYPE lines. An empty help drops the HELP line. An unlabelled counter
// shows 0 before any Inc. An info family renders as a gauge whose value is 1.
TEST(Registry, RendersEveryKindInOrderOfRegistration) {
  Registry r;
  auto requests = r.AddCounter("kestrum_http_requests_total", "Requests answered.", {"route", "status"});
  ASSERT_TRUE(requests.has_value());
  requests->With("GET /config", "200").Inc(3);
  requests->With("DELETE /config/{vpn_id}", "404").Inc();
  // The same label values reach the same counter, so this series ends at 3 + 1 = 4.
  requests->With("GET /config", "200").Inc();
  ASSERT_TRUE(r.AddCounter("kestrum_tool_runs_total", "Tool runs.", {"tool", "outcome"}).has_value());
  auto saves = r.AddCounter("kestrum_saves_total", "");
  ASSERT_TRUE(saves.has_value());
  static constexpr double kChanges[] = {1, 2, 4};
  auto changes = r.AddHistogram("kestrum_save_changes", "Changes per save.", kChanges);
  ASSERT_TRUE(changes.has_value());
  // With bounds 1, 2 and 4: 1 lands in le="1", 3 in le="4" and 5 only in +Inf. That gives
  // cumulative counts 1, 1, 2, 3 and a sum of 9.
  for (double v : {1.0, 3.0, 5.0}) changes->With().Observe(v);
  // A +Inf bound at the end is accepted and adds no second +Inf bucket to the output.
  static constexpr double kSeconds[] = {0.005, 0.25, kInf};
  auto durations = r.AddHistogram("kestrum_http_request_duration_seconds", "Durations.", {"route"}, kSeconds);
  ASSERT_TRUE(durations.has_value());
  durations->With("GET /config").Observe(0.25);
  // 0.25 counts in le="0.25" because bounds include their own value; 1.5 counts only in +Inf. The
  // sum is 1.75.
  durations->With("GET /config").Observe(1.5);
  ASSERT_TRUE(r.AddGauge("process_open_fds", "Open descriptors.", [] { return errors::Result<double>(7); }));
  ASSERT_TRUE(r.AddGauge("kestrum_clients", "Clients by state.", {"state"}, [] {
    return errors::Result<std::vector<GaugeValue>>({{{"enabled"}, 2}, {{"disabled"}, 0.5}});
  }));
  ASSERT_TRUE(r.AddInfo("kestrum_build_info", "The build.", {{"version", "0.1.0"}}));

  EXPECT_EQ(RenderChecked(r),
            "# HELP kestrum_http_requests_total Requests answered.\n"
            "# TYPE kestrum_http_requests_total counter\n"
            "kestrum_http_requests_total{route=\"DELETE /config/{vpn_id}\",status=\"404\"} 1\n"
            "kestrum_http_requests_total{route=\"GET /config\",status=\"200\"} 4\n"
            "# HELP kestrum_tool_runs_total Tool runs.\n"
            "# TYPE kestrum_tool_runs_total counter\n"
            "# TYPE kestrum_saves_total counter\n"
            "kestrum_saves_total 0\n"
            "# HELP kestrum_save_changes Changes per save.\n"
            "# TYPE kestrum_save_changes histogram\n"
            "kestrum_save_changes_bucket{le=\"1\"} 1\n"
            "kestrum_save_changes_bucket{le=\"2\"} 1\n"
            "kestrum_save_changes_bucket{le=\"4\"} 2\n"
            "kestrum_save_changes_bucket{le=\"+Inf\"} 3\n"
            "kestrum_save_changes_sum 9\n"
            "kestrum_save_changes_count 3\n"
            "# HELP kestrum_http_request_duration_seconds Durations.\n"
            "# TYPE kestrum_http_request_duration_seconds histogram\n"
            "kestrum_http_request_duration_seconds_bucket{route=\"GET /config\",le=\"0.005\"} 0\n"
            "kestrum_http_request_duration_seconds_bucket{route=\"GET /config\",le=\"0.25\"} 1\n"
            "kestrum_http_request_duration_seconds_bucket{route=\"GET /config\",le=\"+Inf\"} 2\n"
            "kestrum_http_request_duration_seconds_sum{route=\"GET /config\"} 1.75\n"
            "kestrum_http_request_duration_seconds_count{route=\"GET /config\"} 2\n"
            "# HELP process_open_fds Open descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 7\n"
            "# HELP kestrum_clients Clients by state.\n"
            "# TYPE kestrum_clients gauge\n"
            "kestrum_clients{state=\"disabled\"} 0.5\n"
            "kestrum_clients{state=\"enabled\"} 2\n"
            "# HELP kestrum_build_info The build.\n"
            "# TYPE kestrum_build_info gauge\n"
            "kestrum_build_info{version=\"0.1.0\"} 1\n");
}

TEST(Registry, EscapesLabelValuesAndHelpAndTheyReadBack) {
  Registry r;
  // Besides the characters that need escaping, the value holds '}', ',' and '='. The expected text
  // leaves these as they are inside the quotes.
  const std::string odd = "a\\b\"c\nd}e,f=g";
  auto c = r.AddCounter("odd_total", "Help with \\ and\nline \"two\".", {"v"});
  ASSERT_TRUE(c.has_value());
  c->With(odd).Inc();
  const std::string text = RenderChecked(r);
  EXPECT_EQ(text,
            "# HELP odd_total Help with \\\\ and\\nline \"two\".\n"
            "# TYPE odd_total counter\n"
            "odd_total{v=\"a\\\\b\\\"c\\nd}e,f=g\"} 1\n");
  auto parsed = testutil::ParsePrometheusText(text);
  ASSERT_TRUE(parsed.has_value());
  // Reading the text back must give the original strings, so the escaping here and the checker's
  // unescaping agree.
  EXPECT_NE(parsed->Find("odd_total", {{"v", odd}}), nullptr);
  EXPECT_EQ(parsed->help["odd_total"], "Help with \\ and\nline \"two\".");
}

// Buckets() gives cumulative counts, one per bound plus one for +Inf. One observation therefore
// reads as 0 before its bucket and 1 from there on. There is no lower bound, so -5 counts from the
// first bucket. Values above 4, infinity and NaN count only in +Inf.
TEST(Registry, BucketTakesValuesUpToAndIncludingItsBound) {
  static constexpr double kBounds[] = {1, 2, 4};
  const struct {
    double value;
    std::size_t bucket;  // index of the first bucket counting it; 3 is +Inf
  } cases[] = {
      {-5, 0},    {0, 0},     {1, 0},    {std::nextafter(1.0, 2.0), 1},
      {2, 1},     {3.999, 2}, {4, 2},    {std::nextafter(4.0, 5.0), 3},
      {1e300, 3}, {kInf, 3},  {kNaN, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh histogram per case, so each holds exactly one observation.
    Histogram h(kBounds);
    h.Observe(c.value);
    const std::vector<std::uint64_t> buckets = h.Buckets();
    ASSERT_EQ(buckets.size(), 4u);
    for (std::size_t i = 0; i < buckets.size(); ++i) EXPECT_EQ(buckets[i], i >= c.bucket ? 1u : 0u) << i;
  }
}

TEST(Registry, ConcurrentUpdatesAndScrapesLoseNothing) {
  Registry r;
  auto counters = r.AddCounter("c_total", "", {"series"});
  // The final checks need kDurationBuckets to include the bounds 0.25 and 0.5.
  auto histograms = r.AddHistogram("h_seconds", "", {"series"}, kDurationBuckets);
  ASSERT_TRUE(counters.has_value() && histograms.has_value());
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    // Each scrape, taken while the counts move, must still parse and add up.
    while (!done.load()) RenderChecked(r);
  });
  std::vector<std::thread> threads;
  // One reference is taken here and shared by all threads. It must still reach 8 × 20000 = 160000.
  Counter& shared = counters->With("shared");
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        shared.Inc();
        counters->With(own).Inc(2);  // looked up each time, made by the first
        // Even rounds go to the thread's own series and odd rounds to the one "odd" series. Each
        // own series gets 10000 observations summing to 5000; "odd" gets 8 × 10000 = 80000.
        histograms->With(i % 2 ? "odd" : own).Observe(0.5);
      }
    });
  }
  for (auto& t : threads) t.join();
  // done is set only after every writer has joined, so the scraper runs through all the updates.
  done = true;
  scraper.join();

  // This render comes after all threads have stopped, so the totals must be exact.
  auto parsed = testutil::ParsePrometheusText(RenderChecked(r));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Find("c_total", {{"series", "shared"}})->value, kThreads * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = "t" + std::to_string(t);
    EXPECT_EQ(parsed->Find("c_total", {{"series", own}})->value, 2 * kRounds);
    EXPECT_EQ(parsed->Find("h_seconds_count", {{"series", own}})->value, kRounds / 2);
    EXPECT_EQ(parsed->Find("h_seconds_sum", {{"series", own}})->value, 0.5 * kRounds / 2);
  }
  EXPECT_EQ(parsed->Find("h_seconds_count", {{"series", "odd"}})->value, kThreads * kRounds / 2);
  EXPECT_EQ(parsed->Find("h_seconds_bucket", {{"series", "odd"}, {"le", "0.25"}})->value, 0);
  EXPECT_EQ(parsed->Find("h_seconds_bucket", {{"series", "odd"}, {"le", "0.5"}})->value, kThreads * kRounds / 2);
}

// A gauge is left out whole if it returns an error or throws. The same holds if it gives fewer
// label values than names, or the same label values twice. Families before and after still render.
// Each failure is reported with the gauge's name, in registration order.
TEST(Registry, AFailingGaugeLeavesOutItsFamilyAlone) {
  Registry r;
  ASSERT_TRUE(r.AddCounter("before_total", "Before.").has_value());
  ASSERT_TRUE(r.AddGauge("failing", "Fails.",
                         [] { return errors::Result<double>(errors::Fail(errors::Error("database locked"))); }));
  ASSERT_TRUE(r.AddGauge("throwing", "Throws.", []() -> errors::Result<double> { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(r.AddGauge("short_labels", "", {"a", "b"}, [] {
    return errors::Result<std::vector<GaugeValue>>({{{"x"}, 1}});
  }));
  ASSERT_TRUE(r.AddGauge("twice", "", {"a"}, [] {
    return errors::Result<std::vector<GaugeValue>>({{{"x"}, 1}, {{"y"}, 2}, {{"x"}, 3}});
  }));
  ASSERT_TRUE(r.AddGauge("after", "After.", [] { return errors::Result<double>(2); }));

  std::vector<errors::Error> failures;
  EXPECT_EQ(RenderChecked(r, &failures),
            "# HELP before_total Before.\n"
            "# TYPE before_total counter\n"
            "before_total 0\n"
            "# HELP after After.\n"
            "# TYPE after gauge\n"
            "after 2\n");
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures[0].message(), "reading gauge failing: database locked");
  EXPECT_EQ(failures[1].message(), "reading gauge throwing: boom");
  EXPECT_EQ(failures[2].message(), "reading gauge short_labels: 1 label values for 2 label names");
  EXPECT_EQ(failures[3].message(), "reading gauge twice: the same label values twice");
}

// Keeps only the error of a Result, so cases that add different kinds of family share one function
// type.
template <typename T>
errors::Status Status(const errors::Result<T>& r) {
  if (!r) return errors::Fail(r.error());
  return errors::Ok();
}

// Each case starts from a registry that already holds the histogram "taken", "clash_sum" and
// "seen". The new family must be refused with a message containing the expected words. The render
// must not change, so a refused add leaves nothing behind. A counter named taken_count clashes
// with the histogram's sample name. A histogram named clash would make clash_sum, which already
// exists.
TEST(Registry, RefusesBadNamesBoundsAndClashes) {
  auto reader = [] { return errors::Result<double>(1); };
  // The bounds below must rise strictly and hold no NaN or -Inf, with +Inf only last. Messages
  // number the bounds from 1.
  static constexpr double kDown[] = {2, 1};
  static constexpr double kSame[] = {1, 1};
  static constexpr double kWithNaN[] = {1, kNaN};
  static constexpr double kMinusInf[] = {-kInf, 1};
  static constexpr double kInfFirst[] = {kInf, kInf};
  const struct {
    const char* what;
    std::function<errors::Status(Registry&)> add;
  } cases[] = {
      {"metric name \"1abc\"", [](Registry& r) { return Status(r.AddCounter("1abc", "")); }},
      {"metric name \"a-b\"", [](Registry& r) { return Status(r.AddCounter("a-b", "")); }},
      {"metric name \"\"", [&](Registry& r) { return Status(r.AddGauge("", "", reader)); }},
      {"label name \"__x\"", [](Registry& r) { return Status(r.AddCounter("a", "", {"__x"})); }},
      {"label name \"a.b\"", [](Registry& r) { return Status(r.AddCounter("a", "", {"a.b"})); }},
      {"label name \"0\"",
       [](Registry& r) {
         return Status(r.AddInfo("a", "", {{"0", "v"}}));
       }},
      {"\"x\" is repeated",
       [](Registry& r) {
         return Status(r.AddCounter("a", "", {"x", "x"}));
       }},
      {"\"le\" is kept", [](Registry& r) { return Status(r.AddHistogram("a", "", {"le"}, kDurationBuckets)); }},
      {"bound 2 is 1", [](Registry& r) { return Status(r.AddHistogram("a", "", kDown)); }},
      {"bound 2 is 1", [](Registry& r) { return Status(r.AddHistogram("a", "", kSame)); }},
      {"bound 2 is NaN", [](Registry& r) { return Status(r.AddHistogram("a", "", kWithNaN)); }},
      {"bound 1 is -Inf", [](Registry& r) { return Status(r.AddHistogram("a", "", kMinusInf)); }},
      {"bound 1 is +Inf", [](Registry& r) { return Status(r.AddHistogram("a", "", kInfFirst)); }},
      {"no reader", [](Registry& r) { return Status(r.AddGauge("a", "", GaugeReader())); }},
      {"samples named taken_count", [](Registry& r) { return Status(r.AddCounter("taken_count", "")); }},
      {"samples named clash_sum", [](Registry& r) { return Status(r.AddHistogram("clash", "", kDurationBuckets)); }},
      {"samples named seen", [&](Registry& r) { return Status(r.AddGauge("seen", "", reader)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Registry r;
    ASSERT_TRUE(r.AddHistogram("taken", "", kDurationBuckets).has_value());
    ASSERT_TRUE(r.AddCounter("clash_sum", "").has_value());
    ASSERT_TRUE(r.AddCounter("seen", "").has_value());
    const std::string before = r.Render();
    auto status = c.add(r);
    ASSERT_FALSE(status.has_value());
    EXPECT_NE(status.error().message().find(c.what), std::string::npos) << status.error().message();
    EXPECT_EQ(r.Render(), before);
  }
}

}  // namespace
}  // namespace metrics
