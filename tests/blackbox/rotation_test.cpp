// Key rotation through the built binary: clients made over the API, the run
// with -rotate-aes-key, the stored values before and after, and the service
// started again under the new key (and refused under the old one).
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "blackbox/load_support.h"
#include "testutil/http_client.h"
#include "testutil/service.h"
#include "testutil/testutil.h"

namespace {

using testutil::ConfigFiles;
using testutil::RunOutput;

// Both keys are 32 bytes long, the only length the rotation accepts, as
// KeyOfAnotherLengthIsRefusedBeforeAnyStatement checks.
constexpr const char* kOldKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kNewKey = "Zy9-Xw8_Vu7+Ts6=Rq5!Po4?Nm3#Lk2%";
// This is the closing message as the log writes it, with its quotes escaped. Tests match it at the
// end of the output or anywhere in it.
constexpr const char* kRotated =
    "level=INFO msg=\"Rotation complete with no error, don't forget to update the configuration "
    "file with the new key !\"\n";

class RotationTest : public blackbox::KeyedServiceTest {
 protected:
  // Creates the clients under the old key; their documents by number.
  std::map<int, std::string> CreateClients(const std::vector<int>& ids) {
    std::map<int, std::string> documents;
    // Serve writes test.conf with the old key and a fresh port. Stopping the service before
    // returning leaves the database to the sqlite3 reads and the rotation run that follow.
    auto svc = Serve(kOldKey);
    for (int id : ids) {
      // ConfigFiles{}.token is the default token, which the written configuration carries because
      // WriteConf sets no other.
      auto r = testutil::Request(port_, "POST", "/create/" + std::to_string(id), ConfigFiles{}.token);
      EXPECT_EQ(r.status, 200) << r.body;
      documents[id] = r.body;
    }
    svc->Stop();
    return documents;
  }

  // The GET /config answers of a service started with aes_key.
  std::map<int, testutil::Response> Fetch(const std::string& aes_key, const std::vector<int>& ids) {
    std::map<int, testutil::Response> answers;
    auto svc = Serve(aes_key);
    for (int id : ids) {
      answers[id] = testutil::Request(port_, "GET", "/config/" + std::to_string(id), ConfigFiles{}.token);
    }
    svc->Stop();
    return answers;
  }

  // Runs the binary to completion with extra arguments instead of serving. It uses the test.conf
  // written last, so callers run WriteConf first.
  RunOutput Rotate(std::vector<std::string> args) { return testutil::Run(Options(std::move(args))); }

  // Every column but the sealed key.
  std::string OtherColumns() {
    return Db("SELECT id, vpn_id, public_key, address, is_enabled FROM client ORDER BY id");
  }
  std::map<std::string, std::string> SealedById() {
    std::map<std::string, std::string> sealed;
    for (const std::string& line : testutil::Lines(Db("SELECT id, hex(private_key) FROM client"))) {
      const std::size_t bar = line.find('|');
      sealed[line.substr(0, bar)] = line.substr(bar + 1);
    }
    return sealed;
  }
};

std::string PrivateKeyOf(const std::string& document) {
  const std::string label = "PrivateKey = ";
  const std::size_t at = document.find(label);
  // Takes exactly 44 characters after the label, the Base64 length of a 32-byte key, and returns
  // "" when the label is missing.
  return at == std::string::npos ? "" : document.substr(at + label.size(), 44);
}

TEST_F(RotationTest, ReSealsEveryRowUnderTheNewKey) {
  // -5 is created like the other ids and must come back with status 200 under the new key.
  const std::vector<int> ids = {1, 2, -5, 40};
  const auto documents = CreateClients(ids);
  ASSERT_EQ(documents.size(), ids.size());
  const auto before = SealedById();
  const std::string others = OtherColumns();

  // The rotation run reads the current key from test.conf, so the old key is written before the
  // run.
  WriteConf(kOldKey);
  const RunOutput r = Rotate({"-rotate-aes-key", kNewKey});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  ASSERT_GE(r.out.size(), std::string(kRotated).size());
  // The success message must be the last thing written.
  EXPECT_EQ(r.out.substr(r.out.size() - std::string(kRotated).size()), kRotated) << r.out;
  EXPECT_EQ(r.out.find("API Listening"), std::string::npos);
  const auto rotate_at = r.out.find("msg=db/RotateKeyColumn column=private_key\n");
  const auto fetch_at = r.out.find("msg=db/fetchColumn column=private_key\n");
  ASSERT_NE(rotate_at, std::string::npos) << r.out;
  EXPECT_LT(rotate_at, fetch_at);
  std::size_t results = 0;
  for (std::size_t at = r.out.find("msg=Result id="); at != std::string::npos;
       at = r.out.find("msg=Result id=", at + 1)) {
    ++results;
  }
  // One Result record per row, four here.
  EXPECT_EQ(results, ids.size());
  // Neither key, nor any plain private key, reaches the log.
  EXPECT_EQ(r.out.find(kOldKey), std::string::npos);
  EXPECT_EQ(r.out.find(kNewKey), std::string::npos);
  for (const auto& [id, doc] : documents) {
    EXPECT_EQ(r.out.find(PrivateKeyOf(doc)), std::string::npos) << id;
  }

  const auto after = SealedById();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [id, sealed] : before) {
    ASSERT_TRUE(after.contains(id));
    // Every sealed value must change but keep its length, while the other columns stay byte for
    // byte the same. Together these show that only private_key is rewritten.
    EXPECT_NE(after.at(id), sealed) << "id=" << id;
    EXPECT_EQ(after.at(id).size(), sealed.size()) << "id=" << id;
  }
  EXPECT_EQ(OtherColumns(), others);

  const auto with_new = Fetch(kNewKey, ids);
  for (int id : ids) {
    EXPECT_EQ(with_new.at(id).status, 200) << id;
    // Under the new key each document comes back exactly as created, so the plain private keys
    // survived the re-sealing.
    EXPECT_EQ(with_new.at(id).body, documents.at(id)) << id;
  }
  // test.conf not updated: the old key opens none of the stored keys, and a
  // service that sealed new clients under it would split the table.
  WriteConf(kOldKey);
  // With no extra argument the binary starts to serve. It must refuse under the old key with
  // status 1 before it listens.
  const RunOutput stale = testutil::Run(Options());
  EXPECT_EQ(stale.status, 1) << stale.out;
  EXPECT_NE(stale.out.find("level=ERROR msg=\"aes_256_secret_key does not open the stored private "
                           "keys: if the key was rotated, put the new key into test.conf\" err="),
            std::string::npos)
      << stale.out;
  EXPECT_EQ(stale.out.find("API Listening"), std::string::npos);
}

TEST_F(RotationTest, SameKeyStillGivesFreshValues) {
  const std::vector<int> ids = {3, 4};
  const auto documents = CreateClients(ids);
  const auto before = SealedById();
  WriteConf(kOldKey, "info");
  // This uses the --name=value form. Even with the key unchanged, each sealed value differs
  // afterwards, so re-sealing the same plain value yields a new result.
  const RunOutput r = Rotate({std::string("--rotate-aes-key=") + kOldKey});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(kRotated), std::string::npos) << r.out;
  const auto after = SealedById();
  for (const auto& [id, sealed] : before) EXPECT_NE(after.at(id), sealed) << "id=" << id;
  const auto fetched = Fetch(kOldKey, ids);
  for (int id : ids) EXPECT_EQ(fetched.at(id).body, documents.at(id)) << id;
}

TEST_F(RotationTest, RowThatDoesNotOpenRollsBackEveryRow) {
  CreateClients({1, 2, 3});
  const auto original = SealedById();
  ASSERT_EQ(original.size(), 3u);
  // std::map orders ids as text, so first and last are the text-wise smallest and largest ids.
  const std::string first = original.begin()->first;
  const std::string last = original.rbegin()->first;
  struct Case {
    std::string id;
    std::string value;  // SQL expression
  };
  // Two random 72-byte blobs and a two-byte value, put on the first or last row, must each fail to
  // decrypt under the old key.
  const Case cases[] = {
      {last, "randomblob(72)"},
      {first, "randomblob(72)"},
      {last, "x'0102'"},
  };
  // Each case runs at debug and at warn, because the error record must appear at both levels.
  for (const std::string level : {"debug", "warn"}) {
    for (const Case& c : cases) {
      const std::string what = level + ": id=" + c.id + " set to " + c.value;
      Db("UPDATE client SET private_key = " + c.value + " WHERE id = " + c.id);
      // The snapshot is taken after the damage, so the check below proves the failed run changed
      // no row at all, earlier rows included.
      const std::string before = Dump();
      WriteConf(kOldKey, level);
      const RunOutput r = Rotate({"-rotate-aes-key=" + std::string(kNewKey)});
      EXPECT_EQ(r.status, 1) << what << "\n" << r.out;
      EXPECT_NE(
          r.out.find("level=ERROR msg=\"failed to rotate\" err=\"failed to decrypt cipherText of id=" + c.id + " : "),
          std::string::npos)
          << what << "\n"
          << r.out;
      EXPECT_EQ(r.out.find("Rotation complete"), std::string::npos) << what;
      EXPECT_EQ(Dump(), before) << what;
      // Restores the original sealed hex, so the next case starts with only its own row damaged.
      Db("UPDATE client SET private_key = x'" + original.at(c.id) + "' WHERE id = " + c.id);
    }
  }
}

TEST_F(RotationTest, KeyOfAnotherLengthIsRefusedBeforeAnyStatement) {
  CreateClients({1, 2});
  const std::string before = Dump();
  WriteConf(kOldKey);
  struct Case {
    std::string key;
    int len;
  };
  // Length is judged in bytes, not characters: the case with a two-byte character is 32 characters
  // but 33 bytes, and the reported len counts bytes.
  const Case cases[] = {
      {std::string(kNewKey).substr(0, 31), 31},
      {std::string(kNewKey) + "x", 33},
      {"\xc3\xa9" + std::string(kNewKey).substr(0, 31), 33},  // 32 characters, one of them two bytes
      {"k", 1},
  };
  for (const Case& c : cases) {
    const RunOutput r = Rotate({"-rotate-aes-key", c.key});
    EXPECT_EQ(r.status, 1) << c.len;
    EXPECT_NE(r.out.find("level=ERROR msg=\"The key must be 32 bytes\" len=" + std::to_string(c.len) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("db/RotateKeyColumn"), std::string::npos) << r.out;
    // Only keys longer than 8 bytes are searched for, since a short key such as k appears in
    // ordinary text.
    if (c.key.size() > 8) {
      EXPECT_EQ(r.out.find(c.key), std::string::npos) << "the offered key was logged";
    }
    // The table must be unchanged, since the length check comes before any statement.
    EXPECT_EQ(Dump(), before) << c.len;
  }
}

TEST_F(RotationTest, EmptyTableSucceedsWhateverTheOldKey) {
  // The old key here is 20 bytes long. With an empty table the run must still exit with status 0.
  WriteConf("only-twenty-bytes-xx");
  const RunOutput r = Rotate({"-rotate-aes-key", kNewKey});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(kRotated), std::string::npos) << r.out;
  EXPECT_EQ(Db("SELECT count(*) FROM client"), "0\n");
}

TEST_F(RotationTest, WarnLevelSuccessWritesNothingAfterTheLevelLine) {
  const std::vector<int> ids = {1, 2};
  const auto documents = CreateClients(ids);
  const auto before = SealedById();
  WriteConf(kOldKey, "warn");
  const RunOutput r = Rotate({"-rotate-aes-key", kNewKey});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string level_line = "level=INFO msg=\"Set log level to 'WARN'\"\n";
  const std::size_t at = r.out.find(level_line);
  ASSERT_NE(at, std::string::npos) << r.out;
  // At warn the level line is the last output, so the INFO success message is filtered while exit
  // status 0 still reports success.
  EXPECT_EQ(r.out.substr(at + level_line.size()), "");
  const auto after = SealedById();
  for (const auto& [id, sealed] : before) EXPECT_NE(after.at(id), sealed) << "id=" << id;
  const auto fetched = Fetch(kNewKey, ids);
  for (int id : ids) EXPECT_EQ(fetched.at(id).body, documents.at(id)) << id;
}

}  // namespace
