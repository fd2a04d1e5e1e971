/*
 * Tests key generation, the client config document, and peer changes that run the wg and wg-quick
 * programs. The key tests decode the base64 keys with OpenSSL and recompute the X25519 public key
 * from the private key. The document tests set fields of the global config and compare the exact
 * text produced. The peer tests put fake tools first on PATH and use a temporary database holding
 * client 7, then compare the fakes' journal of start and end lines. Both fixtures save
 * config::AppConfig in SetUp and restore it in TearDown, so settings made by one test do not reach
 * the next.
 */
#include "cmd/wg/wireguard.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <sstream>
#include <thread>

#include "cmd/config/config.h"
#include "testutil/fake_wg.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace {

// EVP_DecodeBlock writes 3 bytes for every 4 characters and counts '=' padding as zero bytes, so
// the padding is subtracted afterwards. For example, a 44-character key ending in one '=' decodes
// to 33 bytes, less 1, giving 32. Input it cannot decode yields an empty string.
std::string DecodeBase64(const std::string& s) {
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  while (pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Builds an X25519 key from the 32 raw private bytes and reads back its 32-byte public half, so
// the result can be compared with the decoded PublicKey.
std::string X25519Public(const std::string& priv) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(key);
  return pub;
}

TEST(GenerateKeys, PublicKeyIsX25519OfPrivateKey) {
  for (int i = 0; i < 20; ++i) {
    auto pair = wg::GenerateKeys();
    ASSERT_TRUE(pair.has_value());
    for (const std::string* k : {&pair->PrivateKey, &pair->PublicKey}) {
      // 32 bytes encode as ceil(32/3)*4 = 44 base64 characters, and the 1-byte remainder leaves
      // exactly one '=' at the end.
      ASSERT_EQ(k->size(), 44u);
      EXPECT_EQ(k->back(), '=');
      EXPECT_EQ(k->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                std::string::npos);
    }
    const std::string priv = DecodeBase64(pair->PrivateKey);
    ASSERT_EQ(priv.size(), 32u);
    EXPECT_EQ(X25519Public(priv), DecodeBase64(pair->PublicKey));
  }
}

TEST(GenerateKeys, PrivateKeyIsNotClamped) {
  // Clamping would clear the low three bits of the first byte and set bit 6 /
  // clear bit 7 of the last; unclamped random bytes show every pattern.
  bool low_bits_set = false, top_bit_set = false, bit6_clear = false;
  std::string first_priv, first_pub;
  // With random bytes, the chance that one flag stays unset over 200 keys is tiny: for example,
  // (1/8)^200 for the first byte's low bits always being zero. Each key must also differ from the
  // first one.
  for (int i = 0; i < 200; ++i) {
    auto pair = wg::GenerateKeys();
    ASSERT_TRUE(pair.has_value());
    if (i == 0) {
      first_priv = pair->PrivateKey;
      first_pub = pair->PublicKey;
    } else {
      EXPECT_NE(pair->PrivateKey, first_priv);
      EXPECT_NE(pair->PublicKey, first_pub);
    }
    const std::string priv = DecodeBase64(pair->PrivateKey);
    const auto first = static_cast<unsigned char>(priv[0]);
    const auto last = static_cast<unsigned char>(priv[31]);
    // Under clamping all three flags would stay false: first & 7 would always be 0, last & 0x80
    // always 0, and last & 0x40 always set.
    low_bits_set |= (first & 7) != 0;
    top_bit_set |= (last & 0x80) != 0;
    bit6_clear |= (last & 0x40) == 0;
  }
  EXPECT_TRUE(low_bits_set);
  EXPECT_TRUE(top_bit_set);
  EXPECT_TRUE(bit6_clear);
}

class DocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = config::AppConfig; }
  void TearDown() override { config::AppConfig = saved_; }
  config::Config saved_;
};

TEST_F(DocumentTest, FillsTemplateByteForByte) {
  config::AppConfig.ServerPublicKey = "SERVERKEY";
  config::AppConfig.EndPoint = "vpn.example.net:51820";
  db::Client c;
  c.PrivateKey.text = "PRIV";
  c.Address = "fd00::2/128";
  EXPECT_EQ(wg::WireguardConfigToString(c),
            "[Interface]\nPrivateKey = PRIV\nAddress = fd00::2/128\n\n[Peer]\nPublicKey = SERVERKEY\n"
            "Endpoint = vpn.example.net:51820\nAllowedIPs = ::/0");
}

TEST_F(DocumentTest, ServerKeyEndingInLineFeedGivesNineLines) {
  config::AppConfig.ServerPublicKey = std::string(44, 'K') + "\n";
  config::AppConfig.EndPoint = "";
  db::Client c;
  c.PrivateKey.text = std::string(44, 'P');
  c.Address = "fd00::2/128";
  const std::string doc = wg::WireguardConfigToString(c);
  // 87 fixed template characters, plus 44 for the private key, 11 for "fd00::2/128", 45 for the
  // key with its line feed, and 0 for the empty endpoint.
  EXPECT_EQ(doc.size(), 87u + 44 + 11 + 45 + 0);
  // The template alone has 7 line feeds across 8 lines; the line feed inside the key adds one
  // more, making nine lines.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 8);  // nine lines, no final line feed
  EXPECT_NE(doc.find(std::string(44, 'K') + "\n\nEndpoint = \nAllowedIPs = ::/0"), std::string::npos);
}

// Fake wg and wg-quick first on PATH; Calls() is their journal of starts and ends.
class PeerTest : public ::testing::Test {
 protected:
  // The config is set before the database is opened and client 7 is added. PATH is then pointed at
  // the fakes, so the code under test finds them instead of real tools.
  void SetUp() override {
    saved_config_ = config::AppConfig;
    saved_path_ = getenv("PATH");
    config::AppConfig.AES256SecretKey = std::string(32, 'k');
    config::AppConfig.NetworkIPv6 = "fd00::/64";
    ASSERT_TRUE(db::InitDatabase((dir_ / "db.sqlite").string()).has_value());
    setenv("PATH", tools_.PathEnv().c_str(), 1);
    db::Client c;
    c.VpnID = 7;
    c.PrivateKey.text = "cHNzeaU8IG7bYKxkz8EfD9kkEV25FIWrfzAuJVMkEQP=";
    c.PublicKey = "cHVibGljLWtleS1vZi1jbGllbnQtc2V2ZW4tMDAwMDA=";
    c.Address = "fd00::2/128";
    ASSERT_TRUE(db::AddClient(c).has_value());
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    config::AppConfig = saved_config_;
  }
  std::string Calls() { return tools_.Journal(); }

  testutil::TempDir dir_;
  testutil::FakeWg tools_{dir_ / "fakes"};
  config::Config saved_config_;
  std::string saved_path_;
};

// Each change runs one wg set and then one wg-quick save, in that order. Removal differs from
// adding only by the trailing "remove" word.
TEST_F(PeerTest, ExactArgumentVectors) {
  ASSERT_TRUE(wg::AddPeer(7).has_value());
  ASSERT_TRUE(wg::RemovePeer(7).has_value());
  EXPECT_EQ(Calls(),
            "start wg set wg0 peer cHVibGljLWtleS1vZi1jbGllbnQtc2V2ZW4tMDAwMDA= allowed-ips fd00::2/128\n"
            "end wg\nstart wg-quick save wg0\nend wg-quick\n"
            "start wg set wg0 peer cHVibGljLWtleS1vZi1jbGllbnQtc2V2ZW4tMDAwMDA= allowed-ips fd00::2/128 remove\n"
            "end wg\nstart wg-quick save wg0\nend wg-quick\n");
}

TEST_F(PeerTest, DisabledClientIsStillAdded) {
  ASSERT_TRUE(db::DisableClient(7).has_value());
  EXPECT_TRUE(wg::AddPeer(7).has_value());
  EXPECT_NE(Calls().find("start wg set"), std::string::npos);
}

// The fake's output loses its leading spaces and trailing line feeds in the message. The failed wg
// run means wg-quick never starts.
TEST_F(PeerTest, WgFailureCarriesTrimmedOutputAndSkipsSave) {
  tools_.SetStatus("wg", 1, "  Unable to modify interface: No such device\n\n");
  auto st = wg::AddPeer(7);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "failed to set wireguard peer : wg set failed: exit status 1 - Unable to modify "
            "interface: No such device");
  EXPECT_EQ(Calls().find("wg-quick"), std::string::npos);
}

TEST_F(PeerTest, SaveFailureIsReported) {
  tools_.SetStatus("wg-quick", 3);
  auto st = wg::RemovePeer(7);
  ASSERT_FALSE(st.has_value());
  // The fake printed nothing, so the message ends in " - " with no output after it.
  EXPECT_EQ(st.error().message(), "failed to set wireguard peer : wg-quick save failed : exit status 3 - ");
}

TEST_F(PeerTest, MissingProgramEndsInEmptyOutput) {
  // With no directory on PATH holding wg, the program cannot start. The test checks only the
  // message prefix and the empty output after " - ".
  setenv("PATH", "/nonexistent-kestrum-dir", 1);
  auto st = wg::AddPeer(7);
  ASSERT_FALSE(st.has_value());
  const std::string& msg = st.error().message();
  EXPECT_EQ(msg.rfind("failed to set wireguard peer : wg set failed: ", 0), 0u) << msg;
  EXPECT_TRUE(msg.ends_with(" - ")) << msg;
}

// Client 8 is not in the database, so the lookup fails before any tool runs and the journal stays
// empty.
TEST_F(PeerTest, UnknownClientRunsNothing) {
  for (auto* op : {&wg::AddPeer, &wg::RemovePeer}) {
    auto st = (*op)(8);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind("failed fetching user from db : ", 0), 0u);
  }
  EXPECT_EQ(Calls(), "");
}

// setPeer accepts only the exact words "add" and "remove", so capital letters and trailing spaces
// are rejected. Each rejected call writes one log line: a plain action appears unquoted, and the
// empty action appears as "". The capture is closed before its lines are checked.
TEST_F(PeerTest, InvalidActionRunsNothingButIsLogged) {
  std::vector<std::string> lines;
  {
    testutil::LogCapture log;
    db::Client c;
    for (const char* action : {"Add", "add ", "", "delete"}) {
      auto st = wg::internal::setPeer(c, action);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), "setPeer : action argument invalid. 'add' or 'remove'");
    }
    lines = log.Lines();
  }
  EXPECT_EQ(Calls(), "");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("msg=wg/setPeer action=Add"), std::string::npos);
  EXPECT_NE(lines[2].find("action=\"\""), std::string::npos);
}

// Eight threads alternate between adding and removing while the slow fakes widen the window for
// overlap.
TEST_F(PeerTest, ConcurrentChangesNeverOverlapToolRuns) {
  tools_.SetSlow(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] { EXPECT_TRUE((i % 2 ? wg::AddPeer(7) : wg::RemovePeer(7)).has_value()); });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(Calls());
  std::string line;
  std::vector<std::string> seq;
  while (std::getline(in, line)) seq.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
  // Runs never overlap, every change is followed by a save, and saves are
  // shared: no save follows another.
  ASSERT_GE(seq.size(), 18u);
  int sets = 0;
  for (std::size_t i = 0; i + 1 < seq.size(); i += 2) {
    // Drops the leading "start " to get the tool name.
    const std::string tool = seq[i].substr(6);
    EXPECT_EQ(seq[i], "start " + tool) << i;
    EXPECT_EQ(seq[i + 1], "end " + tool) << i;
    if (tool == "wg") ++sets;
    // Any save after the first pair must directly follow the end of a wg run. Two saves in a row
    // would mean a save served no change.
    if (i >= 2 && tool == "wg-quick") {
      EXPECT_EQ(seq[i - 1], "end wg") << "a save followed a save";
    }
  }
  EXPECT_EQ(sets, 8);
  EXPECT_EQ(seq.back(), "end wg-quick");
}

}  // namespace
