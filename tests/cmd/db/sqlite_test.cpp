/*
 * Tests the client table store: InitDatabase creating the file and table, AddClient sealing the
 * private key into a blob and storing every client as enabled, and ClientByVpnID opening that blob
 * again. It also covers enabling, disabling and removing clients by VPN number. Engine errors come
 * back wrapped under a prefix for each operation, with the engine error kept as the inner error,
 * while a missing number gives the bare no-rows error that IsNoRows recognises. Most tests also
 * check the captured log lines.
 */
#include "cmd/db/sqlite.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "log/logger.h"
#include "store_fixture.h"

namespace {

using storetest::kKey;
using storetest::MakeClient;
using storetest::RawRow;

// What the file keeps of the table's statement: the text as run, without
// "IF NOT EXISTS".
const std::string kStoredTableSQL =
    "CREATE TABLE client (\n\t\t\tid INTEGER PRIMARY KEY AUTOINCREMENT, \n\t\t\tvpn_id INTEGER "
    "NOT NULL UNIQUE,\n\t\t\tprivate_key BLOB NOT NULL UNIQUE,\n\t\t\tpublic_key TEXT NOT NULL "
    "UNIQUE, \n\t\t\taddress TEXT NOT NULL UNIQUE,\n\t\t\tis_enabled INTEGER NOT NULL\n\t\t)";

class ClientTableTest : public storetest::StoreTest {};

TEST_F(ClientTableTest, InitCreatesTheFileWithTheExactTable) {
  const std::string path = (dir_ / "fresh.db").string();
  ASSERT_FALSE(std::filesystem::exists(path));
  auto st = db::InitDatabase(path);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  ASSERT_TRUE(std::filesystem::exists(path));
  // InitDatabase logs one debug line with the path and nothing else.
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"level=DEBUG msg=db/InitDatabase dbPath=" + path});

  auto conn = sql::Connection::Open(path);
  ASSERT_TRUE(conn.has_value());
  auto s = (*conn)->Prepare("SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY name");
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->Step().value());
  EXPECT_EQ(s->ColumnBytes(0), "client");
  EXPECT_EQ(s->ColumnBytes(1), kStoredTableSQL);
  ASSERT_TRUE(s->Step().value());  // AUTOINCREMENT's own table
  EXPECT_EQ(s->ColumnBytes(0), "sqlite_sequence");
  // There are exactly two tables: client and the sequence table.
  EXPECT_FALSE(s->Step().value());
}

TEST_F(ClientTableTest, SecondInitKeepsTheRows) {
  ASSERT_TRUE(db::AddClient(MakeClient(7, "fd00::2/128")).has_value());
  const std::vector<RawRow> before = RawRows();
  ASSERT_EQ(before.size(), 1u);
  // Running InitDatabase again on a file that already has a row must leave the row in place and
  // still readable with the same key.
  ASSERT_TRUE(db::InitDatabase(path_).has_value());
  EXPECT_EQ(RawRows(), before);
  auto c = db::ClientByVpnID(7);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->PrivateKey.text, storetest::KeyText("priv", 7));
}

TEST_F(ClientTableTest, PathInAMissingDirectoryFailsWhenTheTableIsCreated) {
  auto st = db::InitDatabase((dir_ / "no-such-dir" / "kestrum.db").string());
  ASSERT_FALSE(st.has_value());
  // The missing directory is reported only when the table is created, with the engine's error kept
  // as the inner error.
  EXPECT_EQ(st.error().message(), "failed to create table : unable to open database file");
  ASSERT_NE(st.error().inner(), nullptr);
  // InitDatabase does not create missing parent directories.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-dir"));
}

TEST_F(ClientTableTest, AddedClientReadsBackWithThePlainKeyAndIsAlwaysEnabled) {
  // The client is asked for as disabled, but the stored row must be enabled regardless.
  db::Client in = MakeClient(42, "fd00::2/128", /*enabled=*/0);
  ASSERT_TRUE(db::AddClient(in).has_value());
  EXPECT_EQ(TakeMessages(),
            (std::vector<std::string>{"db/AddClient", "db/Value EncryptedString", "db/encryptWithKey"}));

  const auto rows = RawRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].isEnabled, 1);
  EXPECT_EQ(rows[0].privateKeyType, "blob");
  // The 44-character key text becomes 72 bytes, so sealing adds 28 bytes.
  EXPECT_EQ(rows[0].privateKey.size(), 72u);
  // The plain key text must not appear anywhere in the stored bytes.
  EXPECT_EQ(rows[0].privateKey.find(in.PrivateKey.text), std::string::npos);
  auto opened = db::internal::decryptWithKey(rows[0].privateKey, kKey);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, in.PrivateKey.text);

  TakeLines();
  auto out = db::ClientByVpnID(42);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->VpnID, 42);
  EXPECT_EQ(out->PrivateKey, in.PrivateKey);
  EXPECT_EQ(out->PublicKey, in.PublicKey);
  EXPECT_EQ(out->Address, in.Address);
  EXPECT_EQ(out->IsEnabled, 1);
  EXPECT_EQ(TakeMessages(),
            (std::vector<std::string>{"db/ClientByVpnID", "db/Scan EncryptedString", "db/decryptWithKey", "decipher"}));
}

TEST_F(ClientTableTest, AddClientLogsNumberAndAddress) {
  // A negative number is stored and logged as given.
  ASSERT_TRUE(db::AddClient(MakeClient(-3, "fd00::9/128")).has_value());
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "level=DEBUG msg=db/AddClient vpn_id=-3 addr=fd00::9/128");
}

TEST_F(ClientTableTest, DuplicateOfAnyUniqueValueKeepsTheOldRow) {
  ASSERT_TRUE(db::AddClient(MakeClient(1, "fd00::2/128")).has_value());
  const auto before = RawRows();

  struct Case {
    const char* name;
    db::Client client;
    std::string error;
  };
  // Each case clashes on one unique column only, with fresh values elsewhere; for example,
  // sameNumber keeps number 1 but takes new keys and a new address.
  db::Client sameNumber = MakeClient(1, "fd00::3/128");
  sameNumber.PublicKey = "other-public";
  sameNumber.PrivateKey.text = "other-private";
  db::Client samePublic = MakeClient(2, "fd00::3/128");
  samePublic.PublicKey = storetest::KeyText("pub", 1);
  db::Client sameAddress = MakeClient(3, "fd00::2/128");
  const Case cases[] = {
      {"vpn_id", sameNumber, "failed to insert into db : UNIQUE constraint failed: client.vpn_id"},
      {"public_key", samePublic, "failed to insert into db : UNIQUE constraint failed: client.public_key"},
      {"address", sameAddress, "failed to insert into db : UNIQUE constraint failed: client.address"},
  };
  for (const auto& c : cases) {
    auto st = db::AddClient(c.client);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.error);
    // A failed insert leaves the single original row untouched.
    EXPECT_EQ(RawRows(), before) << c.name;
  }
}

TEST_F(ClientTableTest, SealingFailureStopsTheInsert) {
  // A 20-byte key cannot build a cipher, so sealing the private key, bound as parameter 2, fails
  // before anything is written.
  config::AppConfig.AES256SecretKey = std::string(20, 'k');
  auto st = db::AddClient(MakeClient(5, "fd00::5/128"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(
      st.error().message().starts_with("failed to insert into db : converting parameter 2: failed to create cipher: "))
      << st.error().message();
  // The error must not reveal the plain key text.
  EXPECT_EQ(st.error().message().find(storetest::KeyText("priv", 5)), std::string::npos);
  EXPECT_TRUE(RawRows().empty());
}

TEST_F(ClientTableTest, EnableDisableAndRemove) {
  ASSERT_TRUE(db::AddClient(MakeClient(3, "fd00::2/128")).has_value());
  ASSERT_TRUE(db::DisableClient(3).has_value());
  // Disabling an already disabled client still succeeds.
  ASSERT_TRUE(db::DisableClient(3).has_value());
  EXPECT_EQ(db::ClientByVpnID(3)->IsEnabled, 0);
  ASSERT_TRUE(db::EnableClient(3).has_value());
  EXPECT_EQ(db::ClientByVpnID(3)->IsEnabled, 1);

  // A number without a row matches nothing and still succeeds.
  const auto before = RawRows();
  // Number 99 has no row: each call matches nothing and still succeeds.
  EXPECT_TRUE(db::DisableClient(99).has_value());
  EXPECT_TRUE(db::EnableClient(99).has_value());
  EXPECT_TRUE(db::RemoveClient(99).has_value());
  EXPECT_EQ(RawRows(), before);

  ASSERT_TRUE(db::RemoveClient(3).has_value());
  EXPECT_TRUE(RawRows().empty());
}

TEST_F(ClientTableTest, EachOperationLogsItsEntryLineAndWrapsEngineErrors) {
  struct Case {
    std::function<errors::Status()> run;
    std::string entry;
    std::string error;
  };
  const Case cases[] = {
      {[] { return db::RemoveClient(11); }, "level=DEBUG msg=db/RemoveClient vpn_id=11",
       "failed to delete user into db : no such table: client"},
      {[] { return db::EnableClient(12); }, "level=DEBUG msg=db/EnableClient vpn_id=12",
       "failed to update client into db : no such table: client"},
      {[] { return db::DisableClient(13); }, "level=DEBUG msg=db/DisableClient vpn_id=13",
       "failed to update client into db : no such table: client"},
      {[] { return db::AddClient(MakeClient(14, "fd00::e/128")); },
       "level=DEBUG msg=db/AddClient vpn_id=14 addr=fd00::e/128", "failed to insert into db : no such table: client"},
      {[] {
         auto c = db::ClientByVpnID(15);
         // ClientByVpnID returns a value rather than a status, so its error is turned into a
         // status to fit the table.
         return c ? errors::Ok() : errors::Fail(c.error());
       },
       "level=DEBUG msg=db/ClientByVpnID vpn_id=15", "Quering database by VPN ID : no such table: client"},
  };
  // With the table gone, every operation fails inside SQLite after logging its entry line.
  RawExec("DROP TABLE client");
  for (const auto& c : cases) {
    TakeLines();
    auto st = c.run();
    ASSERT_FALSE(st.has_value()) << c.entry;
    EXPECT_EQ(st.error().message(), c.error);
    // Each error keeps the engine error inside it, not only its text.
    ASSERT_NE(st.error().inner(), nullptr);
    auto lines = TakeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.entry);
  }
}

TEST_F(ClientTableTest, MissingNumberGivesTheBareNoRowsError) {
  ASSERT_TRUE(db::AddClient(MakeClient(1, "fd00::2/128")).has_value());
  TakeLines();
  auto c = db::ClientByVpnID(9);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(db::IsNoRows(c.error()));
  EXPECT_EQ(c.error().message(), "no rows in result set");
  // This error has no prefix and no inner error, unlike the wrapped engine errors.
  EXPECT_EQ(c.error().inner(), nullptr);
  // The entry line is logged at debug level, then the miss at info level.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{"level=DEBUG msg=db/ClientByVpnID vpn_id=9",
                                                   "level=INFO msg=\"User not found\" vpn_id=9"}));
  // IsNoRows does not match a different error that carries the query's prefix.
  EXPECT_FALSE(db::IsNoRows(errors::Error("Quering database by VPN ID : something")));
}

TEST_F(ClientTableTest, KeyChangedWithoutRotationFailsOnTheColumn) {
  ASSERT_TRUE(db::AddClient(MakeClient(4, "fd00::2/128")).has_value());
  // Switching the configured key without rotating leaves the row sealed under kKey.
  config::AppConfig.AES256SecretKey = storetest::kNewKey;
  auto c = db::ClientByVpnID(4);
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(db::IsNoRows(c.error()));
  // The authentication failure text is obtained by opening a kKey-sealed value under kNewKey, the
  // same mismatch as here.
  const auto authFailure =
      db::internal::decryptWithKey(db::internal::encryptWithKey("x", kKey).value(), storetest::kNewKey).error();
  EXPECT_EQ(c.error().message(),
            "Quering database by VPN ID : reading column 1 \"private_key\": " + authFailure.message());
  // root() reaches the innermost error beneath the query and column prefixes.
  EXPECT_EQ(c.error().root().message(), authFailure.message());
}

TEST_F(ClientTableTest, TextInThePrivateKeyColumnIsRefused) {
  // A TEXT value is written directly into the blob column.
  RawExec(
      "INSERT INTO client (vpn_id, private_key, public_key, address, is_enabled) "
      "VALUES (8, 'plain text key', 'pub', 'fd00::2/128', 1)");
  auto c = db::ClientByVpnID(8);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(),
            "Quering database by VPN ID : reading column 1 \"private_key\": type assertion to "
            "[]byte failed");
  EXPECT_EQ(c.error().root().message(), "type assertion to []byte failed");
}

TEST_F(ClientTableTest, NothingIsLoggedBelowTheLevel) {
  // Successful calls at info level produce no lines, because their entry lines are at debug level.
  logging::SetLevel(logging::Level::kInfo);
  ASSERT_TRUE(db::AddClient(MakeClient(1, "fd00::2/128")).has_value());
  ASSERT_TRUE(db::ClientByVpnID(1).has_value());
  ASSERT_TRUE(db::NextAvailableAddress().has_value());
  EXPECT_TRUE(TakeLines().empty());
}

}  // namespace
