/*
 * Tests of HeaderMap and CanonicalHeaderKey. Lookups ignore case, and Get returns the first value
 * added under a name. Set and Del act on every field of that name, and views the map hands out can
 * be passed back into it while it grows.
 */
#include "http/header_map.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(HeaderMapTest, LooksUpNamesInAnyCaseAndGivesTheFirstValue) {
  HeaderMap h;
  h.Add("authorization", "Bearer one");
  h.Add("X-Other", "x");
  h.Add("AUTHORIZATION", "Bearer two");
  EXPECT_EQ(h.Get("Authorization"), "Bearer one");
  EXPECT_EQ(h.Get("aUtHoRiZaTiOn"), "Bearer one");
  // Values keeps the order of adding across spellings, so "Bearer one" comes before "Bearer two"
  // although X-Other was added between them.
  EXPECT_EQ(h.Values("authorization"), (std::vector<std::string_view>{"Bearer one", "Bearer two"}));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));
  // Names are kept in their usual spelling.
  EXPECT_EQ(h[0].name, "Authorization");
  // Index 2, not 1: fields keep their place in the order added, and X-Other sits at index 1.
  EXPECT_EQ(h[2].name, "Authorization");
}

TEST(HeaderMapTest, SetReplacesEveryFieldOfTheNameAndDelRemovesThem) {
  HeaderMap h;
  h.Add("Content-Type", "a");
  h.Add("Keep", "k");
  h.Add("content-type", "b");
  h.Set("CONTENT-TYPE", "c");
  // Two fields, not three: Set removed both Content-Type fields and added one, and Keep stayed.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.Values("Content-Type"), (std::vector<std::string_view>{"c"}));
  EXPECT_EQ(h.Get("Keep"), "k");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(HeaderMapTest, ValuesTakenFromTheMapItselfSurviveGrowthAndCompaction) {
  HeaderMap h;
  h.Add("A", "first value that is long enough to matter");
  // Over 200 rounds each value is set from a view of the other field, so the map rewrites its
  // storage many times; the expectations below need Set to cope with a value that views the very
  // field it replaces.
  for (int i = 0; i < 200; ++i) {
    h.Set("B", h.Get("A"));  // the view points into the map's own storage
    h.Set("A", h.Get("B"));
  }
  EXPECT_EQ(h.Get("A"), "first value that is long enough to matter");
  EXPECT_EQ(h.Get("B"), "first value that is long enough to matter");
  EXPECT_EQ(h.size(), 2u);
}

TEST(HeaderMapTest, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-CONTENT-type-OPTIONS"), "X-Content-Type-Options");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a token: untouched
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

}  // namespace
}  // namespace http
