// A fresh client table in a temporary file for each test, the store's key and
// pool set in AppConfig, captured log lines, and a connection of the test's
// own to look at (or tamper with) the file behind the store's back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/config/config.h"
#include "cmd/db/sqlite.h"
#include "sql/connection.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace storetest {

inline const std::string kKey = "0123456789abcdef0123456789abcdef";
inline const std::string kNewKey = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";

// 44-character key texts, distinct per client number.
inline std::string KeyText(std::string_view tag, std::int64_t n) {
  std::string s(tag);
  s += std::to_string(n);
  s.resize(43, 'Q');
  s += '=';
  return s;
}

inline db::Client MakeClient(std::int64_t n, std::string address, std::int64_t enabled = 1) {
  db::Client c;
  c.VpnID = n;
  c.PrivateKey.text = KeyText("priv", n);
  c.PublicKey = KeyText("pub", n);
  c.Address = std::move(address);
  c.IsEnabled = enabled;
  return c;
}

// One stored row as the file holds it.
struct RawRow {
  std::int64_t id = 0;
  std::int64_t vpnID = 0;
  std::string privateKeyType;  // typeof(private_key)
  std::string privateKey;
  std::string publicKey;
  std::string address;
  std::int64_t isEnabled = 0;
  bool operator==(const RawRow&) const = default;
};

// The message of a captured line ("level=DEBUG msg=x k=v" gives x), unquoted
// only as far as the tests need: messages with spaces are compared quoted.
inline std::string MessageOf(std::string_view line) {
  std::size_t at = line.find("msg=");
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + 4);
  if (rest.starts_with('"')) {
    std::size_t end = rest.find('"', 1);
    return std::string(rest.substr(1, end - 1));
  }
  return std::string(rest.substr(0, rest.find(' ')));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedConfig_ = config::AppConfig;
    config::AppConfig.AES256SecretKey = kKey;
    config::AppConfig.NetworkIPv6 = "fd00::/64";
    path_ = (dir_ / "kestrum.db").string();
    BeforeInit();
    auto st = db::InitDatabase(path_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    log_.emplace(testutil::LogCaptureOptions{.line_feed = false});
  }

  void TearDown() override {
    log_.reset();
    config::AppConfig = savedConfig_;
    raw_.reset();
    db::DB.reset();
  }

  // Runs before InitDatabase, for tests that prepare the file themselves.
  virtual void BeforeInit() {}

  std::vector<std::string> TakeLines() { return log_->TakeRecords(); }

  std::vector<std::string> TakeMessages() {
    std::vector<std::string> out;
    for (const auto& l : TakeLines()) out.push_back(MessageOf(l));
    return out;
  }

  sql::Connection& Raw() {
    if (raw_ == nullptr) {
      auto conn = sql::Connection::Open(path_);
      EXPECT_TRUE(conn.has_value());
      raw_ = std::move(*conn);
    }
    return *raw_;
  }

  void RawExec(std::string_view text) {
    auto st = Raw().Exec(text);
    ASSERT_TRUE(st.has_value()) << text << ": " << st.error().message();
  }

  // Inserts rows with the given addresses directly, with made-up keys.
  void RawInsertAddresses(const std::vector<std::string>& addresses, std::int64_t firstVpnID = 1000) {
    RawExec("BEGIN");
    auto s = Raw().Prepare(
        "INSERT INTO client (vpn_id, private_key, public_key, address, is_enabled) "
        "VALUES (?, randomblob(72), ?, ?, 1)");
    ASSERT_TRUE(s.has_value());
    std::int64_t n = firstVpnID;
    for (const auto& a : addresses) {
      s->Reset();
      ASSERT_TRUE(s->BindInt64(1, n).has_value());
      ASSERT_TRUE(s->BindText(2, KeyText("pub", n)).has_value());
      ASSERT_TRUE(s->BindText(3, a).has_value());
      auto st = s->Run();
      ASSERT_TRUE(st.has_value()) << st.error().message();
      ++n;
    }
    RawExec("COMMIT");
  }

  std::vector<RawRow> RawRows() {
    std::vector<RawRow> rows;
    auto s = Raw().Prepare(
        "SELECT id, vpn_id, typeof(private_key), private_key, public_key, address, is_enabled "
        "FROM client ORDER BY id");
    EXPECT_TRUE(s.has_value()) << s.error().message();
    if (!s) return rows;
    while (s->Step().value_or(false)) {
      RawRow r;
      r.id = s->ReadInt64(0).value();
      r.vpnID = s->ReadInt64(1).value();
      r.privateKeyType = s->ColumnBytes(2);
      r.privateKey = s->ColumnBytes(3);
      r.publicKey = s->ColumnBytes(4);
      r.address = s->ColumnBytes(5);
      r.isEnabled = s->ReadInt64(6).value();
      rows.push_back(std::move(r));
    }
    return rows;
  }

  testutil::TempDir dir_;
  std::string path_;

 private:
  config::Config savedConfig_;
  std::unique_ptr<sql::Connection> raw_;
  std::optional<testutil::LogCapture> log_;
};

}  // namespace storetest
