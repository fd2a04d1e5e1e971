/*
 * Tests errors::Errorf formatting and how Error wraps causes, finds its root and carries a code.
 * In Errorf, %w inserts the cause's message and also keeps the cause as the inner error. %s and %d
 * only insert text, and %q inserts quoted, escaped text. The cases compare message text, the inner
 * chain, root() and code().
 */
#include "errors/error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using errors::Error;
using errors::Errorf;

TEST(Errorf, Verbs) {
  const std::string owned = "owned";
  const Error inner("open test.conf: no such file or directory");
  struct Case {
    Error got;
    std::string want;
  };
  const Case cases[] = {
      {Errorf("plain text"), "plain text"},
      {Errorf("%s and %s", "one", owned), "one and owned"},
      {Errorf("%s", std::string_view("view")), "view"},
      {Errorf("%d|%d|%d", 0, -4, std::numeric_limits<std::int64_t>::min()), "0|-4|-9223372036854775808"},
      {Errorf("%d", static_cast<std::uint16_t>(65535)), "65535"},
      {Errorf("missing required config key %q", "port"), "missing required config key \"port\""},
      {Errorf("%q", ""), "\"\""},
      {Errorf("%q", "a\"b\\c\nd\te\x01\xff\xc2\xa0"), "\"a\\\"b\\\\c\\nd\\te\\x01\\xff\\u00a0\""},
      {Errorf("%q", "é 日本"), "\"é 日本\""},
      {Errorf("%s", "a\"b"), "a\"b"},  // %s inserts the text unchanged
      {Errorf("opening config file : %w", inner), "opening config file : open test.conf: no such file or directory"},
      {Errorf("100%% sure: %s", "yes"), "100% sure: yes"},
      {Errorf("%s and %s", "one"), "one and %!s(MISSING)"},
      {Errorf("trailing %"), "trailing %"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.message(), c.want);
}

TEST(Errorf, WrapsOnlyWithW) {
  const Error cause("token too long");

  const Error wrapped = Errorf("reading config file : %w", cause);
  ASSERT_NE(wrapped.inner(), nullptr);
  EXPECT_EQ(wrapped.inner()->message(), "token too long");
  EXPECT_EQ(wrapped.inner()->inner(), nullptr);

  // Passing an Error to %s copies its message but keeps no link to it.
  const Error flat = Errorf("reading config file : %s", cause);
  EXPECT_EQ(flat.message(), "reading config file : token too long");
  EXPECT_EQ(flat.inner(), nullptr);

  EXPECT_EQ(Errorf("no verbs").inner(), nullptr);
  EXPECT_EQ(Errorf("%s %d", "x", 1).inner(), nullptr);
}

TEST(Error, NestedWrapsAndRoot) {
  const Error os("read /etc/key: is a directory");
  const Error mid = Errorf("Failed to read public key file : %w", os);
  const Error top = Errorf("configuration error: %w", mid);

  EXPECT_EQ(top.message(), "configuration error: Failed to read public key file : read /etc/key: is a directory");
  ASSERT_NE(top.inner(), nullptr);
  EXPECT_EQ(top.inner()->message(), mid.message());
  ASSERT_NE(top.inner()->inner(), nullptr);
  EXPECT_EQ(top.inner()->inner()->message(), os.message());
  EXPECT_EQ(top.inner()->inner()->inner(), nullptr);
  EXPECT_EQ(top.root().message(), os.message());
  // root() follows inner() until it finds an error that wraps nothing; such an error returns a
  // reference to itself.
  EXPECT_EQ(&os.root(), &os);  // an error that wraps nothing is its own root
}

// The wrapped cause must stay readable after temp is destroyed, so outer cannot depend on temp's
// storage.
TEST(Error, WrappedErrorOutlivesTheOriginal) {
  Error outer("placeholder");
  {
    const Error temp("short-lived cause");
    outer = Errorf("outer : %w", temp);
  }
  ASSERT_NE(outer.inner(), nullptr);
  EXPECT_EQ(outer.inner()->message(), "short-lived cause");

  const Error copy = outer;  // copies share the immutable chain
  EXPECT_EQ(copy.root().message(), "short-lived cause");
}

TEST(Error, ConstructorWithInner) {
  const Error e("outer : inner", Error("inner"));
  ASSERT_NE(e.inner(), nullptr);
  EXPECT_EQ(e.inner()->message(), "inner");
  EXPECT_EQ(e.root().message(), "inner");
}

// The code belongs only to the error built with it. A wrapper has code 0 while its root keeps 5,
// and %s makes a fresh root with code 0.
TEST(Error, CodeStaysWithTheErrorThatWasMadeWithIt) {
  const Error coded("database is locked", 5);
  EXPECT_EQ(coded.code(), 5);
  EXPECT_EQ(Error("no code").code(), 0);
  const Error wrapped = Errorf("failed to insert into db : %w", coded);
  EXPECT_EQ(wrapped.code(), 0);
  EXPECT_EQ(wrapped.root().code(), 5);
  EXPECT_EQ(Errorf("quoted only: %s", coded).root().code(), 0);
}

TEST(Result, FailAndOk) {
  errors::Result<int> r = errors::Fail(Errorf("bad %d", 7));
  // A failed Result tests false and a successful Status tests true.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad 7");
  errors::Status s = errors::Ok();
  EXPECT_TRUE(s);
}

}  // namespace
