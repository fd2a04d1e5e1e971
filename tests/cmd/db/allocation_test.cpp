/*
 * Tests db::NextAvailableAddress, which reads every stored client address, parses
 * config::AppConfig.NetworkIPv6, and offers the first free candidate as text with a /128 suffix.
 * Candidates are counted in steps from the configured address with its host bits kept, starting at
 * step 2. A stored address blocks a candidate only when its text is identical. The store comes
 * from storetest::StoreTest, whose subclasses can shape the client table before setup. The tests
 * check offers, error texts and the ordered DEBUG lines: entry, one "Address used" per row,
 * "parsed network", then "Next address found" with the step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/db/sqlite.h"
#include "store_fixture.h"

namespace {

using storetest::MakeClient;

class AllocationTest : public storetest::StoreTest {
 protected:
  // Returns the offered address, or records a failure and returns an empty string when none is
  // offered.
  std::string Next() {
    auto a = db::NextAvailableAddress();
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a.value_or("");
  }

  // The streamed *a is evaluated only when the expectation fails, which is exactly when an address
  // was offered.
  std::string NextError() {
    auto a = db::NextAvailableAddress();
    EXPECT_FALSE(a.has_value()) << *a;
    return a ? "" : a.error().message();
  }
};

TEST_F(AllocationTest, FirstOfferOfEachPool) {
  // An empty want means the pool must offer nothing. The network field is the address as logged:
  // host bits kept, text lower-cased and compressed, e.g. FD00:0:0:0:0:0:0:0 logs as fd00::.
  struct Case {
    std::string pool;
    std::string want;     // empty when nothing is offered
    std::string network;  // networkIP of the "parsed network" line
  };
  const std::string last = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:";
  // Worked cases: fd00::10/64 offers fd00::12 because steps count from the configured address, and
  // fd00::ff/120 offers 0xff + 2 = 0x101. A /125 with 8 addresses still offers ::2, while a /126
  // with 4 offers nothing.
  const Case cases[] = {
      {"fd00::/64", "fd00::2/128", "fd00::"},
      {"2001:db8:0:1::/64", "2001:db8:0:1::2/128", "2001:db8:0:1::"},
      {"fd00::10/64", "fd00::12/128", "fd00::10"},
      {"fd00::ff/120", "fd00::101/128", "fd00::ff"},
      {"FD00:0:0:0:0:0:0:0/64", "fd00::2/128", "fd00::"},
      {"fd00::/125", "fd00::2/128", "fd00::"},
      {"fd00::/126", "", "fd00::"},
      {"fd00::/127", "", "fd00::"},
      {"fd00::/128", "", "fd00::"},
      {"::/0", "::2/128", "::"},
      // Host bits set near the end of the address space: the second step
      // already passes the last address.
      {last + "fffe/64", "", last + "fffe"},
      {last + "ffff/64", "", last + "ffff"},
  };
  for (const auto& c : cases) {
    config::AppConfig.NetworkIPv6 = c.pool;
    TakeLines();
    auto a = db::NextAvailableAddress();
    auto lines = TakeLines();
    if (c.want.empty()) {
      ASSERT_FALSE(a.has_value()) << c.pool << " offered " << *a;
      EXPECT_EQ(a.error().message(), "No address available") << c.pool;
      EXPECT_EQ(a.error().inner(), nullptr);
    } else {
      ASSERT_TRUE(a.has_value()) << c.pool << ": " << a.error().message();
      EXPECT_EQ(*a, c.want) << c.pool;
    }
    // No "Address used" lines appear because no rows are stored here. An offer adds a third line,
    // always at step 2.
    ASSERT_GE(lines.size(), 2u) << c.pool;
    EXPECT_EQ(lines[0], "level=DEBUG msg=db/NextAvailableAddress");
    // The prefix is logged as the text after the slash.
    const std::string bits = c.pool.substr(c.pool.find('/') + 1);
    EXPECT_EQ(lines[1], "level=DEBUG msg=\"parsed network\" networkIP=" + c.network + " prefix=" + bits);
    if (!c.want.empty()) {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2], "level=DEBUG msg=\"Next address found\" addr=" + c.want + " iteration=2");
    } else {
      EXPECT_EQ(lines.size(), 2u);
    }
  }
}

TEST_F(AllocationTest, LastAddressOfTheSpaceIsOfferedOnceThenNoWrapAround) {
  const std::string last = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:";
  // fffd + 2 is the very last address. Once it is taken, the next step would pass the end, and
  // nothing is offered.
  config::AppConfig.NetworkIPv6 = last + "fffd/64";
  EXPECT_EQ(Next(), last + "ffff/128");
  ASSERT_TRUE(db::AddClient(MakeClient(1, last + "ffff/128")).has_value());
  EXPECT_EQ(NextError(), "No address available");
}

TEST_F(AllocationTest, LowestGapWinsAndFreedAddressesComeBack) {
  // With ::2 and ::4 taken, the search stops at step 3. Each stored row is logged before the
  // network is parsed.
  ASSERT_TRUE(db::AddClient(MakeClient(1, "fd00::2/128")).has_value());
  ASSERT_TRUE(db::AddClient(MakeClient(2, "fd00::4/128")).has_value());
  TakeLines();
  EXPECT_EQ(Next(), "fd00::3/128");
  auto lines = TakeLines();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "level=DEBUG msg=db/NextAvailableAddress",
                       "level=DEBUG msg=\"Address used\" addr=fd00::2/128",
                       "level=DEBUG msg=\"Address used\" addr=fd00::4/128",
                       "level=DEBUG msg=\"parsed network\" networkIP=fd00:: prefix=64",
                       "level=DEBUG msg=\"Next address found\" addr=fd00::3/128 iteration=3",
                   }));

  ASSERT_TRUE(db::AddClient(MakeClient(3, "fd00::3/128")).has_value());
  EXPECT_EQ(Next(), "fd00::5/128");

  // Removing client 3 frees its text, so ::3 is offered again.
  ASSERT_TRUE(db::RemoveClient(3).has_value());
  EXPECT_EQ(Next(), "fd00::3/128");

  // A disabled client keeps its address.
  ASSERT_TRUE(db::AddClient(MakeClient(3, "fd00::3/128")).has_value());
  // Disabling client 1 keeps fd00::2 taken. With ::2 to ::4 used, the lowest free address is still
  // ::5.
  ASSERT_TRUE(db::DisableClient(1).has_value());
  EXPECT_EQ(Next(), "fd00::5/128");
}

TEST_F(AllocationTest, SmallPoolRunsOut) {
  config::AppConfig.NetworkIPv6 = "fd00::/125";
  std::vector<std::string> offered;
  // A /125 has 8 addresses. Steps 2 to 5 are offered, and then the pool is exhausted.
  for (int n = 1; n <= 4; ++n) {
    std::string a = Next();
    offered.push_back(a);
    ASSERT_TRUE(db::AddClient(MakeClient(n, a)).has_value());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"fd00::2/128", "fd00::3/128", "fd00::4/128", "fd00::5/128"}));
  TakeLines();
  EXPECT_EQ(NextError(), "No address available");
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  // Once exhausted, the last line is the parsed network, with no found line after it.
  EXPECT_EQ(lines.back(), "level=DEBUG msg=\"parsed network\" networkIP=fd00:: prefix=125");
}

TEST_F(AllocationTest, OnlyTheExactTextCounts) {
  // Other spellings of the address do not block fd00::2: case, zero padding, another prefix, no
  // prefix, or surrounding whitespace.
  RawInsertAddresses({"FD00::2/128", "fd00:0::2/128", "fd00::02/128", "fd00::2/64", "fd00::2", "fd00:0:0:0:0:0:0:2/128",
                      " fd00::2/128", "fd00::2/128\n"});
  EXPECT_EQ(Next(), "fd00::2/128");
  // Only the exact canonical text blocks fd00::2.
  RawInsertAddresses({"fd00::2/128"}, 2000);
  EXPECT_EQ(Next(), "fd00::3/128");
}

TEST_F(AllocationTest, AddressesOutsideTheCandidatesDoNotMatter) {
  config::AppConfig.NetworkIPv6 = "fd00::10/64";
  // Candidates start at fd00::12, two steps from ::10, so ::10, ::f and ::11 are never compared.
  // ::12 is taken, so ::13 is found at step 3. Texts ending in 13 elsewhere in the space do not
  // count.
  RawInsertAddresses({"fd00::11/128", "fd00::10/128", "fd00::f/128", "fd00::12/128", "fd01::13/128", "::13/128",
                      "fd00::1:0:0:13/128"});
  TakeLines();
  EXPECT_EQ(Next(), "fd00::13/128");
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "level=DEBUG msg=\"Next address found\" addr=fd00::13/128 iteration=3");
}

TEST_F(AllocationTest, MappedPoolUsesTheDottedText) {
  config::AppConfig.NetworkIPv6 = "::ffff:10.0.0.0/120";
  EXPECT_EQ(Next(), "::ffff:10.0.0.2/128");
  // Comparison is by text, so the stored hex form does not block the dotted candidate.
  RawInsertAddresses({"::ffff:10.0.0.2/128", "::ffff:a00:3/128"});
  EXPECT_EQ(Next(), "::ffff:10.0.0.3/128");
}

TEST_F(AllocationTest, ThousandStoredClients) {
  std::vector<std::string> addresses;
  // Fills steps 2 to 1001, so the first free step is 1002, which is 0x3ea.
  for (int i = 2; i <= 1001; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "fd00::%x/128", i);
    addresses.push_back(buf);
  }
  RawInsertAddresses(addresses);
  TakeLines();
  EXPECT_EQ(Next(), "fd00::3ea/128");
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "level=DEBUG msg=\"Next address found\" addr=fd00::3ea/128 iteration=1002");
}

TEST_F(AllocationTest, BadPoolsAreRefusedAfterTheRowsAreRead) {
  ASSERT_TRUE(db::AddClient(MakeClient(1, "fd00::2/128")).has_value());
  // None of these parse: no prefix, prefix too long, leading zero, a zone, empty, negative,
  // trailing space, IPv4, and not an address. The one stored row is logged before each failure,
  // showing the rows are read first.
  const char* pools[] = {"fd00::",    "fd00::/129", "fd00::/064",  "fe80::1%eth0/64", "",
                         "fd00::/-1", "fd00::/64 ", "10.0.0.0/24", "192.168.1.7/32",  "not an address/64"};
  for (const char* pool : pools) {
    config::AppConfig.NetworkIPv6 = pool;
    TakeLines();
    auto a = db::NextAvailableAddress();
    ASSERT_FALSE(a.has_value()) << pool << " offered " << *a;
    EXPECT_TRUE(a.error().message().starts_with("Failed to parsing network IPv6 : ")) << pool;
    ASSERT_NE(a.error().inner(), nullptr) << pool;
    EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"db/NextAvailableAddress", "Address used"})) << pool;
  }
}

TEST_F(AllocationTest, IPv4PoolIsRefusedByName) {
  config::AppConfig.NetworkIPv6 = "10.0.0.0/24";
  // An IPv4 prefix gets its own quoted inner error text.
  EXPECT_EQ(NextError(), "Failed to parsing network IPv6 : \"10.0.0.0/24\" is not an IPv6 prefix");
}

TEST_F(AllocationTest, QueryFailure) {
  // With the table gone the query fails, and SQLite's message is appended to the outer text.
  RawExec("DROP TABLE client");
  EXPECT_EQ(NextError(), "Quering DB for all adresses : no such table: client");
}

// A table made before the service's own, whose address column allows NULL.
class LooseTableAllocationTest : public AllocationTest {
 protected:
  // Runs before the store is set up. This table's address column allows NULL, and its second row
  // is NULL.
  void BeforeInit() override {
    RawExec(
        "CREATE TABLE client (id INTEGER PRIMARY KEY, vpn_id INTEGER, private_key BLOB, "
        "public_key TEXT, address TEXT, is_enabled INTEGER)");
    RawExec("INSERT INTO client (address) VALUES ('fd00::2/128'), (NULL)");
  }
};

TEST_F(LooseTableAllocationTest, UnreadableAddressFailsTheScan) {
  TakeLines();
  // The first row is logged as used before the NULL row stops the scan. The whole call fails
  // instead of offering from the rows read so far.
  EXPECT_EQ(NextError(), "Scaning addresses : reading column 0 \"address\": cannot read NULL as text");
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"db/NextAvailableAddress", "Address used"}));
}

// The rows of `client` come from a view that fails on its third row.
class FailingRowsAllocationTest : public AllocationTest {
 protected:
  void BeforeInit() override {
    RawExec("CREATE TABLE src (n INTEGER)");
    RawExec("INSERT INTO src VALUES (2), (3), (4), (5)");
    // Rows 2 and 3 give fd00::2/128 and fd00::3/128. For n = 4, SQLite's abs of the smallest
    // 64-bit integer raises integer overflow while stepping.
    RawExec(
        "CREATE VIEW client AS SELECT CASE WHEN n < 4 THEN 'fd00::' || n || '/128' "
        "ELSE abs(-9223372036854775808) END AS address FROM src");
  }
};

TEST_F(FailingRowsAllocationTest, AnErrorThatEndsTheRowsIsAFailure) {
  // An error raised partway through the rows fails the call rather than being treated as the end
  // of the rows.
  EXPECT_EQ(NextError(), "Scaning addresses : integer overflow");
}

}  // namespace
