/*
 * Tests RotateKeyColumn, which reads a sealed column through FetchColumn, opens each value with
 * the old key, seals it again with the new key and writes it back; FetchColumn is also tested on
 * its own. A successful rotation must change every value and nothing else. Any failure while
 * opening, sealing or updating must leave every row as it was and the pooled connection outside a
 * transaction. Column names are checked before use, and a rotation that waits on another process's
 * write transaction must also re-seal the row that transaction commits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/db/sqlite.h"
#include "sql/connection.h"
#include "store_fixture.h"

namespace {

using storetest::kKey;
using storetest::kNewKey;
using storetest::MakeClient;
using storetest::RawRow;

class RotationTest : public storetest::StoreTest {
 protected:
  void AddThree() {
    ASSERT_TRUE(db::AddClient(MakeClient(1, "fd00::2/128")).has_value());
    ASSERT_TRUE(db::AddClient(MakeClient(2, "fd00::3/128")).has_value());
    ASSERT_TRUE(db::AddClient(MakeClient(3, "fd00::4/128")).has_value());
  }

  // Every row re-sealed: new bytes of the same length that open under newKey
  // (and not under the old one) to the same key; nothing else changed.
  void ExpectResealed(const std::vector<RawRow>& before, std::string_view oldKey, std::string_view newKey) {
    const auto after = RawRows();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      // The expected row starts from the old row with only privateKey taken from the new row, so
      // equality shows that every other column is unchanged.
      RawRow expected = before[i];
      expected.privateKey = after[i].privateKey;
      EXPECT_EQ(after[i], expected);
      EXPECT_EQ(after[i].privateKeyType, "blob");
      EXPECT_NE(after[i].privateKey, before[i].privateKey);
      EXPECT_EQ(after[i].privateKey.size(), before[i].privateKey.size());
      auto plain = db::internal::decryptWithKey(after[i].privateKey, newKey);
      ASSERT_TRUE(plain.has_value()) << "id " << after[i].id;
      EXPECT_EQ(*plain, storetest::KeyText("priv", after[i].vpnID));
      // With equal keys the old key is the new key, so the value is expected to open under it.
      if (oldKey != newKey) {
        EXPECT_FALSE(db::internal::decryptWithKey(after[i].privateKey, oldKey).has_value());
      }
    }
  }
};

TEST_F(RotationTest, EveryRowIsResealedUnderTheNewKey) {
  AddThree();
  const auto before = RawRows();
  TakeLines();
  auto st = db::RotateKeyColumn(kKey, kNewKey, "private_key");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  const auto lines = TakeLines();
  ExpectResealed(before, kKey, kNewKey);

  std::vector<std::string> messages;
  for (const auto& l : lines) messages.push_back(storetest::MessageOf(l));
  // Two entry lines, one Result line per row, then three lines per row for opening and sealing: 2
  // + 3 + 3 * 3 = 14.
  ASSERT_EQ(messages.size(), 2u + 3u + 3u * 3u);
  EXPECT_EQ(lines[0], "level=DEBUG msg=db/RotateKeyColumn column=private_key");
  EXPECT_EQ(lines[1], "level=DEBUG msg=db/fetchColumn column=private_key");
  for (int i = 2; i < 5; ++i) {
    EXPECT_EQ(messages[i], "Result");
    // Result lines show the sealed data but must never contain any plain key text.
    EXPECT_NE(lines[i].find(" data=\""), std::string::npos) << lines[i];
    for (const auto& r : before) {
      EXPECT_EQ(lines[i].find(storetest::KeyText("priv", r.vpnID)), std::string::npos);
    }
  }
  // Rows are handled one after another: indexes 5, 8 and 11 start the decrypt, decipher, encrypt
  // triple of each of the three rows.
  for (int i = 5; i < 14; i += 3) {
    EXPECT_EQ(messages[i], "db/decryptWithKey");
    EXPECT_EQ(messages[i + 1], "decipher");
    EXPECT_EQ(messages[i + 2], "db/encryptWithKey");
  }

  // The store reads with the configured key, so the key has to be switched to kNewKey before
  // reading back.
  config::AppConfig.AES256SecretKey = kNewKey;
  auto c = db::ClientByVpnID(2);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->PrivateKey.text, storetest::KeyText("priv", 2));
}

TEST_F(RotationTest, ResultLinesCarryIdAndTheSealedBytes) {
  RawExec(
      "INSERT INTO client (vpn_id, private_key, public_key, address, is_enabled) "
      "VALUES (1, X'00FF41', 'p', 'a', 1)");
  auto snapshot = db::FetchColumn("private_key");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
  ASSERT_EQ(snapshot->size(), 1u);
  // The literal is split because \xff followed directly by A would read as one longer hex escape;
  // the length 3 keeps the leading NUL byte.
  EXPECT_EQ(snapshot->at(1), std::string("\x00\xff"
                                         "A",
                                         3));
  // In the Result line the bytes 00 and FF appear escaped as \x00 and \xff, while the printable A
  // stays as it is.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "level=DEBUG msg=db/fetchColumn column=private_key",
                             "level=DEBUG msg=Result id=1 data=\"\\x00\\xffA\"",
                         }));
}

TEST_F(RotationTest, SameKeyTwiceStillChangesEveryValue) {
  AddThree();
  const auto before = RawRows();
  // Rotating to the same key still rewrites each value with different bytes, which ExpectResealed
  // checks.
  ASSERT_TRUE(db::RotateKeyColumn(kKey, kKey, "private_key").has_value());
  ExpectResealed(before, kKey, kKey);
}

TEST_F(RotationTest, EmptyTableSucceedsEvenWithAnUnusableOldKey) {
  // With no rows nothing is opened, so an old key too short to use is never tried.
  auto st = db::RotateKeyColumn("short", kNewKey, "private_key");
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

TEST_F(RotationTest, OneRowThatDoesNotOpenLeavesEveryRowAsItWas) {
  AddThree();
  // Alter one byte of the second row's tag.
  RawExec(
      "UPDATE client SET private_key = substr(private_key, 1, 71) || "
      "CASE WHEN substr(private_key, 72, 1) = X'00' THEN X'01' ELSE X'00' END WHERE id = 2");
  // The snapshot is taken after the tampering, so the comparison below also shows that rows 1 and
  // 3, which do open, were not left rewritten.
  const auto before = RawRows();
  auto st = db::RotateKeyColumn(kKey, kNewKey, "private_key");
  ASSERT_FALSE(st.has_value());
  // The expected text comes from the same kind of mismatch: sealing under kKey and opening under
  // kNewKey yields the authentication failure message without hard-coding it.
  const auto authFailure =
      db::internal::decryptWithKey(db::internal::encryptWithKey("x", kKey).value(), kNewKey).error();
  EXPECT_EQ(st.error().message(), "failed to decrypt cipherText of id=2 : " + authFailure.message());
  EXPECT_EQ(RawRows(), before);
  // The connection handed back by the pool must not be left inside the rotation's transaction.
  EXPECT_FALSE(db::DB->Acquire().value()->InTransaction());
}

TEST_F(RotationTest, UnusableNewKeyFailsTheReseal) {
  AddThree();
  const auto before = RawRows();
  // A 17-byte key is not a usable size, so opening with kKey succeeds and sealing fails; which id
  // fails first is not fixed by this test.
  auto st = db::RotateKeyColumn(kKey, "sixteen-bytes..!x", "private_key");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("failed to re-encrypt plainText of id=")) << st.error().message();
  EXPECT_TRUE(st.error().message().find(" : failed to create cipher: ") != std::string::npos);
  EXPECT_EQ(RawRows(), before);
}

TEST_F(RotationTest, UpdateFailureNamesTheRow) {
  ASSERT_TRUE(db::AddClient(MakeClient(1, "fd00::2/128")).has_value());
  // The trigger aborts every UPDATE on client, so the rotation fails on its first write.
  RawExec(
      "CREATE TRIGGER no_update BEFORE UPDATE ON client BEGIN "
      "SELECT RAISE(ABORT, 'updates refused'); END");
  const auto before = RawRows();
  auto st = db::RotateKeyColumn(kKey, kNewKey, "private_key");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to update id=1 : updates refused");
  EXPECT_EQ(RawRows(), before);
}

TEST_F(RotationTest, ColumnNamesOtherThanPlainIdentifiersAreRefused) {
  AddThree();
  const auto before = RawRows();
  const char* names[] = {
      "private_key = x'00', vpn_id", "private_key; DROP TABLE client", "PRIVATE_KEY", "", "key1", "\"private_key\""};
  for (const char* name : names) {
    auto st = db::RotateKeyColumn(kKey, kNewKey, name);
    ASSERT_FALSE(st.has_value()) << name;
    EXPECT_TRUE(st.error().message().starts_with("refusing column name ")) << st.error().message();
    auto snap = db::FetchColumn(name);
    ASSERT_FALSE(snap.has_value()) << name;
    EXPECT_EQ(snap.error().message(), st.error().message());
  }
  EXPECT_EQ(RawRows(), before);
}

TEST_F(RotationTest, UnknownColumnFailsTheFetch) {
  // A well-formed name passes the check and then fails in SQLite, with the error wrapped under
  // "Fetching column".
  auto st = db::RotateKeyColumn(kKey, kNewKey, "no_such_column");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "Fetching column no_such_column : no such column: no_such_column");
}

// Another process holds a write transaction that adds a row sealed under the
// old key. The rotation must wait for it and re-seal that row too, instead
// of reading a snapshot without it and committing after it.
TEST_F(RotationTest, RowCommittedByAnotherWriterMeanwhileIsResealedToo) {
  AddThree();
  auto other = sql::Connection::Open(path_);
  ASSERT_TRUE(other.has_value());
  // BEGIN IMMEDIATE takes the write lock at once, so row 4, sealed under kKey and not yet
  // committed, stays invisible to other connections until COMMIT.
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE").has_value());
  {
    auto ins = (*other)->Prepare(
        "INSERT INTO client (vpn_id, private_key, public_key, address, is_enabled) "
        "VALUES (4, ?, 'pub4', 'fd00::5/128', 1)");
    ASSERT_TRUE(ins.has_value());
    ASSERT_TRUE(
        ins->BindBlob(1, db::internal::encryptWithKey(storetest::KeyText("priv", 4), kKey).value()).has_value());
    ASSERT_TRUE(ins->Run().has_value());
  }

  TakeLines();
  errors::Status result;
  std::thread rotation([&] { result = db::RotateKeyColumn(kKey, kNewKey, "private_key"); });
  // Let the rotation start and reach the point where it would read.
  for (int i = 0; i < 200 && TakeLines().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // After the rotation's first log line appears (polled for up to 200 * 5 ms), a further 200 ms
  // gives it time to block on the other writer before the commit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Only after this commit can the rotation go on, and it must then read row 4 as well.
  ASSERT_TRUE((*other)->Exec("COMMIT").has_value());
  rotation.join();
  ASSERT_TRUE(result.has_value()) << result.error().message();

  for (const auto& row : RawRows()) {
    auto plain = db::internal::decryptWithKey(row.privateKey, kNewKey);
    // A row missing from the rotation's read would still be sealed under kKey and fail here,
    // vpn_id 4 in particular.
    ASSERT_TRUE(plain.has_value()) << "vpn_id " << row.vpnID << " not re-sealed";
    EXPECT_EQ(*plain, storetest::KeyText("priv", row.vpnID));
  }
}

}  // namespace
