// What the black-box tests read of the service beyond its answers: its
// database through the sqlite3 tool, its log output, and the client
// configuration documents it serves. Thread-safe: plain functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/service.h"

namespace blackbox {

// Runs the sqlite3 shell on the database file with one SQL text and returns
// what it printed (rows as "a|b|c" lines); a failure of the shell fails the test.
std::string Sqlite(const std::filesystem::path& db, const std::string& sql);

// A test that starts and stops the service on its files step by step, under
// a chosen AES key, and reads the database between the steps.
class KeyedServiceTest : public testutil::BinaryTest {
 protected:
  // Writes test.conf; a port of -1 becomes a free one. The port is kept in port_.
  void WriteConf(const std::string& aes_key, const std::string& log_level = "debug", int port = -1);
  // Writes test.conf on a free port and starts the service; it serves when this returns.
  std::unique_ptr<testutil::Service> Serve(const std::string& aes_key, const std::string& log_level = "debug");

  std::string Db(const std::string& sql) { return Sqlite(dir_ / "kestrum.db", sql); }
  // Every row of the client table, every column.
  std::string Dump() {
    return Db("SELECT id, vpn_id, hex(private_key), public_key, address, is_enabled FROM client ORDER BY id");
  }

  int port_ = 0;
};

namespace load {

// How long a client of the load and fault tests waits for an answer: the
// machine may be busy with other work.
inline constexpr std::chrono::seconds kPatience{60};

// Every line is one whole record: "time=<local time> level=<LEVEL> msg=",
// and the output ends with a line feed.
::testing::AssertionResult AllLinesWhole(std::string_view out);

// The value of attribute key in one log line, unquoted; nullopt if absent.
std::optional<std::string> Attr(std::string_view line, std::string_view key);

// None of the secrets appears in the output, in plain or escaped form.
::testing::AssertionResult NoSecrets(std::string_view out, const std::vector<std::string>& secrets);

// The PrivateKey and Address values of a client configuration document.
struct Document {
  std::string private_key;
  std::string address;
};
std::optional<Document> ParseDocument(std::string_view body);

// The X25519 public key of a Base64 private key, as Base64; "" if malformed.
std::string PublicKeyOf(std::string_view private_key_b64);

// A row of the client table read with the sqlite3 tool.
struct Row {
  std::int64_t vpn_id = 0;
  std::string public_key;
  std::string address;
  std::int64_t is_enabled = -1;
  std::string private_key_hex;
};
std::map<std::int64_t, Row> ReadTable(const std::filesystem::path& db);

}  // namespace load
}  // namespace blackbox
