// The checker of the text format in tests/testutil, which the service's tests
// rely on to catch what a scraper would refuse or misread.
#include "testutil/prometheus_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace testutil {
namespace {

TEST(PrometheusText, ReadsWhatTheFormatAllows) {
  // The text gathers what a reader must accept: a plain comment, escaped HELP text, and a trailing
  // comma in a label set. It also has blanks around label names and values, a blank line, a
  // timestamp, an indented TYPE line, and +Inf and NaN as values.
  const std::string text =
      "# A comment that is neither HELP nor TYPE.\n"
      "# HELP a_total Requests \\\\ and\\nmore.\n"
      "# TYPE a_total counter\n"
      "a_total{route=\"GET /x\",status=\"200\",} 3\n"
      "\n"
      "a_total { route = \"q\\\"\\\\\\n\" , status=\"500\" } 1.5e3 1700000000000\n"
      "  # TYPE g gauge\n"
      "g +Inf\n"
      "# TYPE h histogram\n"
      "h_bucket{le=\"0.5\"} 1\n"
      "h_bucket{le=\"+Inf\"} 2\n"
      "h_sum 0.75\n"
      "h_count 2\n"
      "# TYPE s summary\n"
      "s{quantile=\"0.5\"} NaN\n"
      "s_sum -1\n"
      "s_count 0\n";
  auto parsed = ParsePrometheusText(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->types, (std::map<std::string, std::string>{
                               {"a_total", "counter"}, {"g", "gauge"}, {"h", "histogram"}, {"s", "summary"}}));
  EXPECT_EQ(parsed->help.at("a_total"), "Requests \\ and\nmore.");
  // Ten samples in all: two for a_total, one for g, four for h and three for s.
  EXPECT_EQ(parsed->samples.size(), 10u);
  EXPECT_EQ(parsed->Find("a_total", {{"route", "GET /x"}, {"status", "200"}})->value, 3);
  // Label values are unescaped on reading, so the lookup uses the raw quote, backslash and line
  // feed. 1.5e3 reads as 1500.
  EXPECT_EQ(parsed->Find("a_total", {{"route", "q\"\\\n"}, {"status", "500"}})->value, 1500);
  EXPECT_TRUE(std::isinf(parsed->Find("g")->value));
  EXPECT_EQ(parsed->Find("h_bucket", {{"le", "+Inf"}})->value, 2);
  EXPECT_TRUE(std::isnan(parsed->Find("s", {{"quantile", "0.5"}})->value));
  // h_count has no labels, so asking for an le label it lacks makes Find return nullptr.
  EXPECT_EQ(parsed->Find("h_count", {{"le", "+Inf"}}), nullptr);

  // Without TYPE lines every family is untyped; an empty text is valid.
  auto untyped = ParsePrometheusText("x 1\ny{a=\"b\"} 2\n");
  ASSERT_TRUE(untyped.has_value()) << untyped.error().message();
  EXPECT_EQ(untyped->samples.size(), 2u);
  EXPECT_TRUE(ParsePrometheusText("").has_value());
}

// Each broken text must be refused with a message that starts with the line at fault. The cases
// cover the final line feed, repeated or misplaced TYPE and HELP lines, bad names, label syntax
// and escapes, duplicate series, and split families. They also cover values, timestamps, negative
// counters, and the histogram rules. Those rules ask for le labels on buckets only, cumulative
// buckets in rising le order, a +Inf bucket equal to _count, and both _sum and _count.
TEST(PrometheusText, RefusesBrokenTexts) {
  const std::string hist = "# TYPE h histogram\n";
  const struct {
    std::string text;
    std::string error;  // the message's start
  } cases[] = {
      {"# TYPE a counter\na 1", "line 2: no line feed at the end"},
      {"# TYPE a counter\na 1\nb 2\n", "line 3: sample b has no TYPE line"},
      {"# TYPE a counter\na 1\nb 2\n# TYPE b gauge\n", "line 3: sample b comes before the TYPE line of b"},
      {"a 1\n# TYPE a counter\n", "line 1: sample a comes before the TYPE line"},
      {"# TYPE a counter\n# TYPE a counter\na 1\n", "line 2: second TYPE line for a"},
      {"# TYPE a countr\n", "line 1: unknown type \"countr\""},
      {"# TYPE a counter extra\n", "line 1: extra text after TYPE"},
      {"# HELP a x\n# HELP a y\n", "line 2: second HELP line for a"},
      {"# HELP a x\\ty\n", "line 1: bad escape in HELP text"},
      {"# TYPE a-b counter\n", "line 1: bad metric name"},
      {"1a 1\n", "line 1: bad metric name"},
      {"a-b 1\n", "line 1: bad metric name"},
      {"a{1x=\"v\"} 1\n", "line 1: bad label name"},
      {"a{b-c=\"v\"} 1\n", "line 1: bad label name"},
      {"a{b:c=\"v\"} 1\n", "line 1: bad label name"},
      {"a{b=\"x\"y\"} 1\n", "line 1: after the value of label b: neither ',' nor '}'"},
      {"a{b=\"x\\\"} 1\n", "line 1: label value of b not closed"},
      {"a{b=\"\\t\"} 1\n", "line 1: bad escape in label value of b"},
      {"a{b=v} 1\n", "line 1: label value of b not in double quotes"},
      {"a{b=\"1\",b=\"2\"} 1\n", "line 1: label b repeated"},
      {"a{x=\"1\"} 1\na{x=\"1\"} 2\n", "line 2: duplicate series a{x=\"1\",}"},
      {"a{x=\"1\",y=\"2\"} 1\na{y=\"2\",x=\"1\"} 2\n", "line 2: duplicate series"},
      {"a 1\nb 1\na{x=\"y\"} 2\n", "line 3: lines of family a are not together"},
      {"a one\n", "line 1: bad value \"one\""},
      {"a 0x10\n", "line 1: bad value"},
      {"a\n", "line 1: no blank before the value"},
      {"a 1 2 3\n", "line 1: extra text after the sample"},
      {"a 1 1.5\n", "line 1: bad timestamp"},
      {"# TYPE a counter\na -1\n", "line 2: counter a is negative or NaN"},
      {hist + "h 1\n", "line 2: histogram h has a sample without a suffix"},
      {hist + "h_bucket 1\n", "line 2: h_bucket without an le label"},
      {hist + "h_sum{le=\"1\"} 1\n", "line 2: h_sum with an le label"},
      {hist + "h_bucket{le=\"x\"} 1\n", "line 2: bad le \"x\""},
      {hist + "h_bucket{le=\"1\"} 5\nh_bucket{le=\"2\"} 3\n", "line 3: buckets of h{} are not cumulative"},
      {hist + "h_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\n", "line 3: buckets of h{} not in increasing le order"},
      {hist + "h_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n", "line 4: histogram h{} has no le=\"+Inf\" bucket"},
      {hist + "h_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n",
       "line 4: histogram h{}: _count differs from the +Inf bucket"},
      {hist + "h_bucket{a=\"x\",le=\"+Inf\"} 2\nh_sum{a=\"x\"} 1\n# TYPE g gauge\ng 1\n",
       "line 3: histogram h{a=\"x\",} lacks _sum or _count"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParsePrometheusText(c.text);
    // The test stops at the first text wrongly accepted, since there would be no error to read.
    ASSERT_FALSE(parsed.has_value());
    // Only the expected start is compared, so messages may add detail after it. The duplicate
    // series cases rely on this.
    EXPECT_EQ(parsed.error().message().substr(0, c.error.size()), c.error) << parsed.error().message();
  }
}

}  // namespace
}  // namespace testutil
