/*
 * Tests ProbeKey, which tries a key against the newest stored private keys without changing them.
 * It reports which row ids it tried (newest first), which of those did not open, and the first
 * error it met. Rows are added through the store under kKey or damaged directly through the raw
 * connection. The last test checks the file mode that InitDatabase gives a database file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/db/sqlite.h"
#include "store_fixture.h"

namespace {

using storetest::kKey;
using storetest::kNewKey;
using storetest::MakeClient;
using Ids = std::vector<std::int64_t>;

class ProbeKeyTest : public storetest::StoreTest {
 protected:
  // Clients 1..n, stored with ids 1..n under kKey.
  void AddClients(int n) {
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(db::AddClient(MakeClient(i, "fd00::" + std::to_string(i + 1) + "/128")).has_value());
    }
  }
};

TEST_F(ProbeKeyTest, EmptyTableTriesNothing) {
  // Even a key too short to build a cipher gives no error on an empty table, because no row is
  // tried.
  for (const std::string& key : {kKey, std::string("short")}) {
    auto probe = db::ProbeKey(key, 3);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    EXPECT_TRUE(probe->tried.empty());
    EXPECT_TRUE(probe->unopened.empty());
    EXPECT_FALSE(probe->firstError.has_value());
  }
}

TEST_F(ProbeKeyTest, TriesTheNewestRowsUnderTheGivenKey) {
  AddClients(5);
  struct Case {
    std::string key;
    Ids unopened;
    std::string firstError;
  };
  // The 16-byte and 32-byte keys build a cipher but fail to open rows sealed under kKey; the
  // 20-byte key fails earlier, when the cipher is created.
  const Case cases[] = {
      {kKey, {}, ""},
      {kNewKey, {5, 4, 3}, "message authentication failed"},
      {"0123456789abcdef", {5, 4, 3}, "message authentication failed"},
      {"twenty-bytes-long-xx", {5, 4, 3}, "failed to create cipher: invalid key size 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size());
    auto probe = db::ProbeKey(c.key, 3);
    ASSERT_TRUE(probe.has_value()) << probe.error().message();
    // With 5 rows and a limit of 3, the rows tried are ids 5, 4 and 3, whatever the outcome for
    // each.
    EXPECT_EQ(probe->tried, (Ids{5, 4, 3}));
    EXPECT_EQ(probe->unopened, c.unopened);
    EXPECT_EQ(probe->firstError ? probe->firstError->message() : "", c.firstError);
  }
  // Nothing was changed by trying.
  const auto rows = RawRows();
  for (const auto& row : rows) EXPECT_TRUE(db::internal::decryptWithKey(row.privateKey, kKey).has_value());
}

TEST_F(ProbeKeyTest, DamagedRowsAreNamedNewestFirstAndOlderOnesAreNotRead) {
  AddClients(5);
  // Row 4 gets random bytes that fail to open, row 5 a text value instead of bytes, and row 1 a
  // one-byte value that lies outside the newest three and so is never read.
  RawExec("UPDATE client SET private_key = randomblob(72) WHERE id = 4");
  RawExec("UPDATE client SET private_key = 'text, not bytes' WHERE id = 5");
  RawExec("UPDATE client SET private_key = x'01' WHERE id = 1");
  TakeLines();
  auto probe = db::ProbeKey(kKey, 3);
  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  EXPECT_EQ(probe->tried, (Ids{5, 4, 3}));
  EXPECT_EQ(probe->unopened, (Ids{5, 4}));
  ASSERT_TRUE(probe->firstError.has_value());
  // firstError comes from row 5, the newest failure, even though row 4 fails too.
  EXPECT_EQ(probe->firstError->message(), "type assertion to []byte failed");
  const auto messages = TakeMessages();
  ASSERT_FALSE(messages.empty());
  // The first captured message is the probe's own entry line.
  EXPECT_EQ(messages[0], "db/ProbeKey");
}

TEST_F(ProbeKeyTest, UnreadableTableIsAnError) {
  RawExec("DROP TABLE client");
  auto probe = db::ProbeKey(kKey, 3);
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().message(), "Reading the newest private keys : no such table: client");
}

// The file holds the sealed keys: a new one is for root alone whatever the
// umask, while an existing file keeps the mode that its owner gave it.
TEST_F(ProbeKeyTest, NewDatabaseFileIsForTheOwnerOnly) {
  const mode_t saved = ::umask(022);
  const std::string fresh = (dir_ / "fresh.db").string();
  const std::string existing = (dir_ / "existing.db").string();
  testutil::WriteFile(existing, "");
  ::chmod(existing.c_str(), 0644);
  const bool freshOk = db::InitDatabase(fresh).has_value();
  const bool existingOk = db::InitDatabase(existing).has_value();
  // umask returns the mask in effect, so after holds whatever InitDatabase left behind, and it
  // must still be 022.
  const mode_t after = ::umask(saved);
  ASSERT_TRUE(freshOk);
  ASSERT_TRUE(existingOk);
  EXPECT_EQ(after, 022u) << "the umask was not restored";
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Masking with 07777 drops the file type bits and keeps the permissions: 0600, although umask
  // 022 would allow 0644.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
