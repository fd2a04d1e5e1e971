/*
 * Tests path cleaning, request-target parsing and unescaping. Every CleanPath row is also checked
 * against IsCleanPath, which must be true exactly when cleaning leaves the input unchanged. A
 * seeded random run checks that agreement and that cleaned output is itself clean.
 */
#include "http/url_path.h"

#include <gtest/gtest.h>

#include <random>

namespace http {
namespace {

// Results always start with "/", runs of slashes collapse, a trailing slash survives, ".." never
// climbs above the root, and only literal dot segments are removed. Example: in "/config/x/../7"
// the ".." drops "x", giving "/config/7".
TEST(CleanPathTest, Table) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"//config/7", "/config/7"},
      {"/config//7", "/config/7"},
      {"/config/7/", "/config/7/"},
      {"/config/7//", "/config/7/"},
      {"/config/./7", "/config/7"},
      {"/config/x/../7", "/config/7"},
      {"/..", "/"},
      {"/../config", "/config"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"a/b", "/a/b"},
      {"/a/%2e%2e/b", "/a/%2e%2e/b"},  // escaped dots are not dot segments
      {"/...", "/..."},
  };
  for (auto [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    EXPECT_EQ(IsCleanPath(in), in == want) << in;
  }
}

TEST(CleanPathTest, IsCleanPathAgreesWithCleanPathOnRandomPaths) {
  // The fixed seed makes the same 5000 paths on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  const std::string_view pieces[] = {"/", "a", ".", "..", "//", "b/", "%2F"};
  for (int i = 0; i < 5000; ++i) {
    std::string p;
    // n counts down to 0 inclusive, so each path has 1 to 7 pieces.
    for (int n = rng() % 7; n >= 0; --n) p += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(IsCleanPath(p), CleanPath(p) == p) << p;
    EXPECT_TRUE(IsCleanPath(CleanPath(p))) << p;
  }
}

TEST(ParseRequestTargetTest, Forms) {
  struct Case {
    std::string_view target, path, query, host;
  };
  // Parts a target lacks are expected as empty views. Only the first "?" splits path from query,
  // the scheme matches in any case, a port stays in host, and "%2F" stays escaped in path.
  const Case cases[] = {
      {"/config/7", "/config/7", "", ""},
      {"/config/7?a=1&b", "/config/7", "a=1&b", ""},
      {"/config/7?", "/config/7", "", ""},
      {"/a%2Fb?x?y", "/a%2Fb", "x?y", ""},
      {"http://example.com/config/7?x=1", "/config/7", "x=1", "example.com"},
      {"HTTP://example.com:8080/a", "/a", "", "example.com:8080"},
      {"http://example.com", "", "", "example.com"},
      {"http://example.com?q", "", "q", "example.com"},
      {"*", "*", "", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseRequestTarget(c.target);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
    EXPECT_EQ(t->host, c.host) << c.target;
  }
}

TEST(ParseRequestTargetTest, RejectsOtherFormsAndBadEscapes) {
  // Authority form, an empty target, a relative path and a "%" without two hex digits after it are
  // all rejected.
  for (std::string_view target : {"example.com:443", "", "config/7", "/a%zz", "/a%2", "/a%"}) {
    EXPECT_FALSE(ParseRequestTarget(target)) << target;
  }
  auto bad = ParseRequestTarget("/x/%G1/y");
  ASSERT_FALSE(bad);
  // The message quotes the "%" together with the two bytes that follow it.
  EXPECT_EQ(bad.error().message(), "invalid URL escape \"%G1\"");
  EXPECT_TRUE(ParseRequestTarget("/a?q=%zz"));  // the query is passed on raw
}

TEST(AppendUnescapedTest, DecodesEscapesOnly) {
  std::string out;
  // "+" stays "+" and is not read as a space, and each "%XX" adds one byte, so a three-escape
  // sequence yields three raw bytes.
  ASSERT_TRUE(AppendUnescaped(out, "a%2Fb%20c+d%41%e2%82%ac"));
  EXPECT_EQ(out, "a/b c+dA\xe2\x82\xac");
  std::string bad;
  EXPECT_FALSE(AppendUnescaped(bad, "%4"));
  EXPECT_FALSE(AppendUnescaped(bad, "%x1"));
}

}  // namespace
}  // namespace http
