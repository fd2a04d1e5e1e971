/*
 * Helpers the black-box tests use to read the service from outside: its database through the
 * sqlite3 shell, its log text, and the client documents it serves. KeyedServiceTest writes the
 * configuration and then starts the service, and port_ carries the chosen port from WriteConf to
 * the wait in Serve. The log checks rest on two private parsers, Digits and TimeStampLength.
 * ParseDocument and PublicKeyOf let a test match a served private key to the public_key column
 * that ReadTable returns. sqlite3 failures are recorded as non-fatal gtest failures, so callers
 * still get a value back.
 */
#include "blackbox/load_support.h"

#include <openssl/evp.h>

#include "process/run.h"
#include "testutil/testutil.h"

// g++ 12 at -O3 warns falsely of overlapping copies in inlined string
// concatenation (-Wrestrict, GCC bug 105329) in this file's tests.
#pragma GCC diagnostic ignored "-Wrestrict"

namespace blackbox {

// The SQL reaches sqlite3 as a single argument. EXPECT_TRUE is non-fatal, so a failing run marks
// the test failed with the SQL and the output, and that output is still returned.
std::string Sqlite(const std::filesystem::path& db, const std::string& sql) {
  std::string out;
  EXPECT_TRUE(process::Run("sqlite3", {"sqlite3", db.string(), sql}, &out).has_value()) << sql << ": " << out;
  return out;
}

void KeyedServiceTest::WriteConf(const std::string& aes_key, const std::string& log_level, int port) {
  testutil::ConfigFiles c;
  c.aes_key = aes_key;
  c.log_level = log_level;
  // A negative port picks a free one. port_ is set before the file is written, so Serve waits on
  // the same port the file names.
  c.port = port >= 0 ? port : testutil::FreePort();
  port_ = c.port;
  testutil::WriteConfig(dir_.path(), c);
}

std::unique_ptr<testutil::Service> KeyedServiceTest::Serve(const std::string& aes_key, const std::string& log_level) {
  WriteConf(aes_key, log_level);
  auto svc = std::make_unique<testutil::Service>(Options());
  // If the port never opens, the test fails with the service's output, but the service is still
  // returned so the caller can stop it.
  EXPECT_TRUE(svc->WaitForPort(port_)) << svc->Output();
  return svc;
}

namespace load {

namespace fs = std::filesystem;

namespace {

bool Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Returns false when the span would run past the end, so one call checks both the length and the
  // digits.
  if (pos + n > s.size()) return false;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// "2026-04-02T14:03:07.500Z" or "...500+02:00"; returns its length, or 0.
std::size_t TimeStampLength(std::string_view s) {
  // The checks stop at the first miss, and each Digits call proves the length that the next substr
  // needs. No substr therefore starts past the end, where it would throw std::out_of_range.
  if (!Digits(s, 0, 4) || s.substr(4, 1) != "-" || !Digits(s, 5, 2) || s.substr(7, 1) != "-" || !Digits(s, 8, 2) ||
      s.substr(10, 1) != "T" || !Digits(s, 11, 2) || s.substr(13, 1) != ":" || !Digits(s, 14, 2) ||
      s.substr(16, 1) != ":" || !Digits(s, 17, 2) || s.substr(19, 1) != "." || !Digits(s, 20, 3)) {
    return 0;
  }
  // The fixed part is 23 characters. A Z makes 24, a sign with hh:mm (6 more) makes 29, and
  // anything else, including the end of input, gives 0.
  if (s.substr(23, 1) == "Z") return 24;
  if ((s.substr(23, 1) == "+" || s.substr(23, 1) == "-") && Digits(s, 24, 2) && s.substr(26, 1) == ":" &&
      Digits(s, 27, 2)) {
    return 29;
  }
  return 0;
}

}  // namespace

::testing::AssertionResult AllLinesWhole(std::string_view out) {
  // Empty output passes, since it has no lines to check.
  if (!out.empty() && out.back() != '\n') {
    return ::testing::AssertionFailure() << "output does not end with a line feed";
  }
  std::size_t n = 0;
  for (const std::string& line : testutil::Lines(out)) {
    ++n;
    std::string_view rest = line;
    if (!rest.starts_with("time=")) return ::testing::AssertionFailure() << "line " << n << ": " << line;
    rest.remove_prefix(5);
    const std::size_t stamp = TimeStampLength(rest);
    if (stamp == 0) return ::testing::AssertionFailure() << "bad time in line " << n << ": " << line;
    rest.remove_prefix(stamp);
    bool level = false;
    for (std::string_view l : {" level=DEBUG msg=", " level=INFO msg=", " level=WARN msg=", " level=ERROR msg="}) {
      level = level || rest.starts_with(l);
    }
    if (!level) return ::testing::AssertionFailure() << "bad level in line " << n << ": " << line;
    // A later time= counts as a second record only when a valid stamp follows it, so the word
    // inside a message text does not trip the check.
    for (std::size_t at = line.find("time=", 5); at != std::string::npos; at = line.find("time=", at + 1)) {
      if (TimeStampLength(std::string_view(line).substr(at + 5)) != 0) {
        return ::testing::AssertionFailure() << "two records in line " << n << ": " << line;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

std::optional<std::string> Attr(std::string_view line, std::string_view key) {
  // The leading space keeps a key from matching the tail of a longer one, such as id= inside
  // vpn_id=. A key at the very start of the line, such as time, is never found.
  const std::string needle = " " + std::string(key) + "=";
  std::size_t pos = line.find(needle);
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(pos + needle.size());
  std::string value;
  // An unquoted value runs to the next space or to the line end; for id=7 the result is 7.
  if (rest.empty() || rest.front() != '"') {
    return std::string(rest.substr(0, rest.find(' ')));
  }
  // Quoted values drop their escapes: name="a \"b\"" gives a "b". A missing closing quote returns
  // what was read, and a backslash at the very end is kept as is.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < rest.size()) {
      const char e = rest[++i];
      switch (e) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default: value += e; break;  // \" \\ and, loosely, the rest
      }
      continue;
    }
    value += c;
  }
  return value;
}

::testing::AssertionResult NoSecrets(std::string_view out, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // Empty secrets are skipped, since every text contains the empty string.
    if (s.empty()) continue;
    if (out.find(s) != std::string_view::npos) {
      return ::testing::AssertionFailure() << "a secret reached the log: " << s;
    }
    // A long secret must not leak in part either.
    if (s.size() >= 32 && out.find(s.substr(0, 16)) != std::string_view::npos) {
      return ::testing::AssertionFailure() << "the beginning of a secret reached the log: " << s;
    }
  }
  return ::testing::AssertionSuccess();
}

std::optional<Document> ParseDocument(std::string_view body) {
  Document d;
  for (const std::string& line : testutil::Lines(body)) {
    // When a prefix appears twice, the later line wins. The result is nullopt unless both values
    // are non-empty.
    if (line.starts_with("PrivateKey = ")) d.private_key = line.substr(13);
    if (line.starts_with("Address = ")) d.address = line.substr(10);
  }
  if (d.private_key.empty() || d.address.empty()) return std::nullopt;
  return d;
}

std::string PublicKeyOf(std::string_view private_key_b64) {
  // A 32-byte key in Base64 is 44 characters. EVP_DecodeBlock keeps padding, so the single '='
  // decodes as a 33rd zero byte, and only the first 32 bytes are used.
  if (private_key_b64.size() != 44) return "";
  unsigned char raw[33];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(private_key_b64.data()), 44) != 33) return "";
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw, 32);
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  const bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return "";
  char text[45];
  // EVP_EncodeBlock writes 44 characters and a NUL, hence the 45-byte buffer.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), pub, 32);
  return std::string(text, 44);
}

std::map<std::int64_t, Row> ReadTable(const fs::path& db) {
  std::map<std::int64_t, Row> rows;
  std::string out;
  const std::vector<std::string> args = {
      "sqlite3",
      "-batch",
      "-noheader",
      "-separator",
      "|",
      db.string(),
      "SELECT vpn_id, public_key, address, is_enabled, hex(private_key) FROM client"};
  if (!process::Run("sqlite3", args, &out)) {
    ADD_FAILURE() << "sqlite3 failed: " << out;
    return rows;
  }
  for (const std::string& line : testutil::Lines(out)) {
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::size_t start = 0;
    for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1) {
      f.push_back(line.substr(start, bar - start));
    }
    f.push_back(line.substr(start));
    // Rows that do not split into exactly five fields are reported and skipped. A later row with
    // the same vpn_id replaces an earlier one in the map.
    if (f.size() != 5) {
      ADD_FAILURE() << "unexpected row: " << line;
      continue;
    }
    Row r{std::stoll(f[0]), f[1], f[2], std::stoll(f[3]), f[4]};
    rows[r.vpn_id] = r;
  }
  return rows;
}

}  // namespace load
}  // namespace blackbox
