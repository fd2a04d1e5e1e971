/*
 * Tests sql::Statement against a fresh database file per test. The cases cover binding each value
 * kind and reading it back with that kind, the strict integer conversion of ReadInt64, text reads
 * and column-tagged errors, engine messages passed up from Prepare, Exec, Bind and Step, and Reset
 * clearing bound parameters. SetUp opens the connection and creates table t. StoreAndRead inserts
 * one bound value and hands back a statement positioned on the newest row, so each check reads
 * column 0 of that row.
 */
#include "sql/statement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sql/connection.h"
#include "testutil/testutil.h"

namespace {

class StatementTest : public ::testing::Test {
 protected:
  // A fatal assertion here stops the test before its body runs, and conn_ stays null if Open
  // failed.
  void SetUp() override {
    auto conn = sql::Connection::Open((dir_ / "t.db").string());
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_ = std::move(*conn);
    // The INTEGER PRIMARY KEY gives rising ids, which StoreAndRead's ORDER BY id DESC depends on.
    // v has no declared type, and the tests below expect each value to come back with the kind it
    // was bound with.
    ASSERT_TRUE(conn_->Exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v)").has_value());
  }

  // Stores v (bound by bind) and leaves stmt on the row that reads it back.
  template <typename Bind>
  sql::Statement StoreAndRead(Bind bind) {
    // These checks use EXPECT because gtest's fatal ASSERT macros only compile in functions
    // returning void.
    auto ins = conn_->Prepare("INSERT INTO t (v) VALUES (?)");
    EXPECT_TRUE(ins.has_value());
    EXPECT_TRUE(bind(*ins).has_value());
    EXPECT_TRUE(ins->Run().has_value());
    // Earlier calls in the same test leave their rows in t, so DESC LIMIT 1 is what picks the row
    // just inserted; the alias is what ColumnName reports.
    auto sel = conn_->Prepare("SELECT v AS value FROM t ORDER BY id DESC LIMIT 1");
    EXPECT_TRUE(sel.has_value());
    auto row = sel->Step();
    EXPECT_TRUE(row.has_value() && *row);
    // The statement is moved out still positioned on the selected row, so the caller can read its
    // columns directly.
    return std::move(*sel);
  }

  testutil::TempDir dir_;
  std::unique_ptr<sql::Connection> conn_;
};

TEST_F(StatementTest, BoundValuesComeBackWithTheirKind) {
  // INT64_MIN checks that the most negative 64-bit value survives the round trip unchanged.
  auto s = StoreAndRead([](sql::Statement& st) { return st.BindInt64(1, INT64_MIN); });
  EXPECT_EQ(s.ColumnKind(0), sql::Kind::kInteger);
  EXPECT_EQ(s.ReadInt64(0).value(), INT64_MIN);
  EXPECT_EQ(s.ColumnName(0), "value");

  s = StoreAndRead([](sql::Statement& st) { return st.BindText(1, "fd00::2/128"); });
  EXPECT_EQ(s.ColumnKind(0), sql::Kind::kText);
  EXPECT_EQ(s.ReadText(0).value(), "fd00::2/128");

  // The explicit length of 15 keeps the bytes after the zero byte, which a constructor reading a C
  // string would cut off.
  const std::string blob("\x00\x01\xff zero inside", 15);
  s = StoreAndRead([&](sql::Statement& st) { return st.BindBlob(1, blob); });
  EXPECT_EQ(s.ColumnKind(0), sql::Kind::kBlob);
  EXPECT_EQ(s.ColumnBytes(0), blob);

  // An empty byte string is a zero-length BLOB, not NULL.
  s = StoreAndRead([](sql::Statement& st) { return st.BindBlob(1, std::string_view()); });
  EXPECT_EQ(s.ColumnKind(0), sql::Kind::kBlob);
  EXPECT_EQ(s.ColumnBytes(0), "");

  // NULL also reads as an empty byte string through ColumnBytes, so only ColumnKind tells it apart
  // from the empty BLOB above.
  s = StoreAndRead([](sql::Statement& st) { return st.BindNull(1); });
  EXPECT_EQ(s.ColumnKind(0), sql::Kind::kNull);
  EXPECT_EQ(s.ColumnBytes(0), "");
}

TEST_F(StatementTest, ReadInt64AcceptsOnlyWholeDecimalIntegers) {
  struct Case {
    std::string sqlValue;
    bool ok;
    std::int64_t want;
    std::string error;
  };
  // Text and blob values that are exactly a decimal integer convert. Trailing characters, an empty
  // string, a leading space and a value one past INT64_MAX fail, with the text quoted in the
  // message. Reals and NULL fail with their own wording.
  const Case cases[] = {
      {"42", true, 42, ""},
      {"'-7'", true, -7, ""},
      {"CAST('12' AS BLOB)", true, 12, ""},
      {"'12abc'", false, 0, "cannot read \"12abc\" as an integer"},
      {"''", false, 0, "cannot read \"\" as an integer"},
      {"' 1'", false, 0, "cannot read \" 1\" as an integer"},
      {"'9223372036854775808'", false, 0, "cannot read \"9223372036854775808\" as an integer"},
      {"1.5", false, 0, "cannot read a real number as an integer"},
      {"NULL", false, 0, "cannot read NULL as an integer"},
  };
  for (const auto& c : cases) {
    // Each case selects one literal, so the value's kind comes from how it is written in SQL.
    auto s = conn_->Prepare("SELECT " + c.sqlValue);
    ASSERT_TRUE(s.has_value()) << c.sqlValue;
    ASSERT_TRUE(s->Step().value());
    auto v = s->ReadInt64(0);
    // Checking has_value first with ASSERT guarantees that only the matching side of v, the value
    // or the error, is read below.
    ASSERT_EQ(v.has_value(), c.ok) << c.sqlValue;
    if (c.ok) {
      EXPECT_EQ(*v, c.want);
    } else {
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

// ReadText refuses NULL, but it gives integers and reals in their text form, as "17" and "2.5".
TEST_F(StatementTest, ReadTextRefusesNullAndGivesNumbersAsText) {
  auto s = conn_->Prepare("SELECT NULL AS address, 17, 2.5");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->Step().value());
  auto v = s->ReadText(0);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "cannot read NULL as text");
  // ColumnError prefixes the error with the column's index and quoted name, and it keeps the
  // original error reachable through inner().
  EXPECT_EQ(s->ColumnError(0, v.error()).message(), "reading column 0 \"address\": cannot read NULL as text");
  EXPECT_EQ(s->ColumnError(0, v.error()).inner()->message(), "cannot read NULL as text");
  EXPECT_EQ(s->ReadText(1).value(), "17");
  EXPECT_EQ(s->ReadText(2).value(), "2.5");
}

TEST_F(StatementTest, EngineErrorsCarryTheEngineMessage) {
  auto bad = conn_->Prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "no such table: missing");

  ASSERT_TRUE(conn_->Exec("CREATE TABLE u (k TEXT UNIQUE)").has_value());
  ASSERT_TRUE(conn_->Exec("INSERT INTO u VALUES ('a')").has_value());
  auto dup = conn_->Exec("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: u.k");

  auto s = conn_->Prepare("SELECT ?");
  ASSERT_TRUE(s.has_value());
  // The statement has a single parameter, so index 2 fails at bind time with the engine's range
  // message.
  auto range = s->BindInt64(2, 1);
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error().message(), "column index out of range");

  // SQL holding only whitespace contains no statement, and Prepare reports that as a failure.
  EXPECT_FALSE(conn_->Prepare("   ").has_value());
}

TEST_F(StatementTest, AnErrorInTheMiddleOfTheRowsIsReported) {
  ASSERT_TRUE(conn_->Exec("INSERT INTO t (v) VALUES (1), (2), (3)").has_value());
  // Rows with v 1 and 2 take the v branch. Row 3 evaluates abs of the smallest 64-bit integer,
  // which has no positive counterpart, so the error only appears at the third Step.
  auto s = conn_->Prepare("SELECT CASE WHEN v < 3 THEN v ELSE abs(-9223372036854775808) END FROM t ORDER BY id");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Step().value());
  EXPECT_TRUE(s->Step().value());
  auto third = s->Step();
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "integer overflow");
}

TEST_F(StatementTest, ResetRunsAgainWithClearedParameters) {
  auto s = conn_->Prepare("SELECT ?");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->BindText(1, "x").has_value());
  ASSERT_TRUE(s->Step().value());
  EXPECT_EQ(s->ColumnBytes(0), "x");
  // Reset rewinds the statement and unbinds its parameters. The next run therefore yields one row
  // whose parameter reads as NULL, and after that Step returns false for no more rows.
  s->Reset();
  ASSERT_TRUE(s->Step().value());
  EXPECT_EQ(s->ColumnKind(0), sql::Kind::kNull);
  EXPECT_FALSE(s->Step().value());
}

}  // namespace
