/*
 * Tests config::Load, which reads a file of key = value lines, logs one DEBUG record per entry
 * line while leaving out the values of the token and AES key, checks the required keys in a fixed
 * order, reads the server public key file, and only then parses the port. Each test writes a
 * readable key file in SetUp, and TearDown fails the test if any captured line holds either
 * secret, whether the load succeeded or not. LoadText writes the config file and loads it, and
 * LoadError turns the result into a comparable string. The internal helpers readPublicKey and
 * required are also tested directly, and /proc/self/fd is used to check that no file stays open.
 */
#include "cmd/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/logger.h"
#include "testutil/log_capture.h"
#include "testutil/testutil.h"

namespace {

// TearDown searches every captured log line for these two values, so no test can let them reach
// the log.
constexpr char kToken[] = "tok-7f3a9c-never-logged";
constexpr char kAesKey[] = "aes-91be44-never-logged-0123456789";
// The key file contents end in a line feed, which LoadsEveryField expects to find kept in
// ServerPublicKey.
constexpr char kServerKey[] = "SrvPubKey0123456789abcdefghijklmnopqrstuvw=\n";

// Captures every log record at level DEBUG while a test runs.
class ConfigTest : public ::testing::Test {
 protected:
  // server_public_key_path in Entries points here, so every load built from Entries can pass the
  // key file stage.
  void SetUp() override {
    key_path_ = (dir_ / "server.pub").string();
    testutil::WriteFile(key_path_, kServerKey);
  }
  // This runs after failing loads too, so a secret logged on an error path is caught as well.
  void TearDown() override {
    for (const std::string& line : log_.Lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kAesKey), std::string::npos) << line;
    }
  }

  // The eight required entries, one a line, with port last.
  std::vector<std::string> Entries() const {
    // Tests replace entries by index: 1 is the key path, 4 the endpoint, 5 the AES key, 6 the log
    // level and 7 the port.
    return {
        std::string("auth_token = ") + kToken,
        "server_public_key_path = " + key_path_,
        "database_path = /var/lib/kestrum/clients.db",
        "network_ipv6 = fd00::/64",
        "endpoint = vpn.example.net:51820",
        std::string("aes_256_secret_key = ") + kAesKey,
        "log_level = info",
        "port = 8080",
    };
  }

  // Every line gets the terminator, the last one included; LastLineNeedsNoLineFeed strips it by
  // hand.
  static std::string Join(const std::vector<std::string>& lines, std::string_view end = "\n") {
    std::string out;
    for (const std::string& l : lines) out += l + std::string(end);
    return out;
  }

  // Each call overwrites the same test.conf, so one test can load several contents one after
  // another.
  errors::Result<config::Config> LoadText(std::string_view contents) {
    testutil::WriteFile(ConfPath(), contents);
    return config::Load(ConfPath());
  }

  // Returns "<loaded>" on success, so a case that should fail compares unequal to its expected
  // error message.
  std::string LoadError(std::string_view contents) {
    auto c = LoadText(contents);
    if (c) return "<loaded>";
    return c.error().message();
  }

  std::string ConfPath() const { return (dir_ / "test.conf").string(); }

  // The captured lines without their time field.
  std::vector<std::string> Records() const { return log_.Records(); }

  // Keeps only the per-entry records and drops the config/Load and readPublicKey lines.
  std::vector<std::string> ImportRecords() const {
    std::vector<std::string> out;
    for (const std::string& r : Records()) {
      if (r.starts_with("level=DEBUG msg=Import ")) out.push_back(r);
    }
    return out;
  }

  testutil::TempDir dir_;
  std::string key_path_;
  testutil::LogCapture log_;
};

TEST_F(ConfigTest, LoadsEveryField) {
  auto c = LoadText(Join(Entries()));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->AuthToken, kToken);
  EXPECT_EQ(c->ServerPublicKeyPath, key_path_);
  EXPECT_EQ(c->DatabasePath, "/var/lib/kestrum/clients.db");
  EXPECT_EQ(c->NetworkIPv6, "fd00::/64");
  EXPECT_EQ(c->EndPoint, "vpn.example.net:51820");
  // ServerPublicKey holds the key file's bytes as read, not the path.
  EXPECT_EQ(c->ServerPublicKey, kServerKey);  // final line feed kept
  EXPECT_EQ(c->AES256SecretKey, kAesKey);
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->Port, 8080);
}

// The expected order is config/Load first, then one Import per line in file order, then
// config/readPublicKey. The two secret keys are logged with no value field. Records() drops the
// time field, so the last loop checks on the raw lines that it comes first.
TEST_F(ConfigTest, LogsEntryLinesAndImportsWithoutSecrets) {
  ASSERT_TRUE(LoadText(Join(Entries())));
  const std::vector<std::string> expected = {
      "level=DEBUG msg=config/Load configPath=" + ConfPath() + "\n",
      "level=DEBUG msg=Import key=auth_token\n",
      "level=DEBUG msg=Import key=server_public_key_path value=" + key_path_ + "\n",
      "level=DEBUG msg=Import key=database_path value=/var/lib/kestrum/clients.db\n",
      "level=DEBUG msg=Import key=network_ipv6 value=fd00::/64\n",
      "level=DEBUG msg=Import key=endpoint value=vpn.example.net:51820\n",
      "level=DEBUG msg=Import key=aes_256_secret_key\n",
      "level=DEBUG msg=Import key=log_level value=info\n",
      "level=DEBUG msg=Import key=port value=8080\n",
      "level=DEBUG msg=config/readPublicKey publicKeyFile=" + key_path_ + "\n",
  };
  EXPECT_EQ(Records(), expected);
  for (const std::string& line : log_.Lines()) EXPECT_TRUE(line.starts_with("time=")) << line;
}

TEST_F(ConfigTest, ValuesNeedingQuotesAreQuotedInImportRecords) {
  std::vector<std::string> e = Entries();
  e.push_back("comment = has # inside");
  ASSERT_TRUE(LoadText(Join(e)));
  // An unknown key is still logged, and a value with spaces and '#' is quoted in its record.
  EXPECT_EQ(ImportRecords().back(), "level=DEBUG msg=Import key=comment value=\"has # inside\"\n");
}

// The cases show the rules in order. A malformed line fails at once, before any key check.
// Required keys are checked in a fixed order, so dropping entries 2, 4 and 7 reports
// database_path, and the AES key is checked before log_level even though it comes first in the
// file. Keys are case-sensitive. The port must be a whole signed 64-bit decimal number with
// nothing after it.
TEST_F(ConfigTest, LoadErrors) {
  const std::vector<std::string> all = Entries();
  // Builds Entries() without the given indexes, keeping the order of the rest.
  auto without = [&](std::initializer_list<std::size_t> drop) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (std::find(drop.begin(), drop.end(), i) == drop.end()) kept.push_back(all[i]);
    }
    return kept;
  };
  // Replaces the port line with one that has no spaces around '='.
  auto with_port = [&](std::string port) {
    std::vector<std::string> e = without({7});
    e.push_back("port=" + port);
    return Join(e);
  };
  struct Case {
    std::string name;
    std::string contents;
    std::string error;
  };
  const Case cases[] = {
      {"empty file", "", "missing required config key \"auth_token\""},
      {"only comments and blanks", "# settings\n\n   \n\t# indented\r\n#x=y\n",
       "missing required config key \"auth_token\""},
      {"seven keys without port", Join(without({7})), "missing required config key \"port\""},
      {"required keys in order", Join(without({2, 4, 7})), "missing required config key \"database_path\""},
      {"aes key before log level", Join(without({5, 6})), "missing required config key \"aes_256_secret_key\""},
      {"line of only =", Join(all) + "=\n", "missing key or value line : \"=\""},
      {"empty value", Join(all) + "  endpoint =  \t\n", "missing key or value line : \"endpoint =\""},
      {"empty key", Join(all) + " = value\n", "missing key or value line : \"= value\""},
      {"line without =", Join(all) + "  just words \r\n", "reading config file line : \"just words\""},
      {"first bad line wins", "one\n=\n", "reading config file line : \"one\""},
      {"bad line before missing keys", "=x\n", "missing key or value line : \"=x\""},
      {"capital key", Join(without({7})) + "Port = 8080\n", "missing required config key \"port\""},
      {"byte-order mark", "\xEF\xBB\xBF" + all[4] + "\n" + Join(without({4})),
       "missing required config key \"endpoint\""},
      {"comment after port", with_port("8080 # api"), "parsing \"8080 # api\": invalid syntax"},
      {"letter in port", with_port("80a"), "parsing \"80a\": invalid syntax"},
      {"fraction port", with_port("8080.0"), "parsing \"8080.0\": invalid syntax"},
      {"port beyond 64 bits", with_port("9223372036854775808"), "parsing \"9223372036854775808\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadError(c.contents), c.error);
  }
}

// The BOM stays in the first key, so the endpoint entry does not count as "endpoint". Its record
// shows the key quoted, with the BOM escaped.
TEST_F(ConfigTest, ByteOrderMarkBecomesPartOfTheFirstKey) {
  std::vector<std::string> e = Entries();
  e[4] = "\xEF\xBB\xBF" + e[4];
  std::swap(e[0], e[4]);
  EXPECT_EQ(LoadError(Join(e)), "missing required config key \"endpoint\"");
  EXPECT_EQ(ImportRecords().front(), "level=DEBUG msg=Import key=\"\\ufeffendpoint\" value=vpn.example.net:51820\n");
}

TEST_F(ConfigTest, CheckOrderAcrossStages) {
  // A missing required key is reported before an unreadable key file, and the
  // key file before a bad port.
  std::vector<std::string> e = Entries();
  e[1] = "server_public_key_path = " + (dir_ / "absent.pub").string();
  // The key file is absent here too, yet the missing port is reported, because required keys are
  // checked before the key file is read.
  std::vector<std::string> no_port(e.begin(), e.end() - 1);
  EXPECT_EQ(LoadError(Join(no_port)), "missing required config key \"port\"");
  // With every key present, the key file error wins over the unparsable port.
  e[7] = "port = nope";
  EXPECT_EQ(LoadError(Join(e)),
            "Failed to read public key file : open " + (dir_ / "absent.pub").string() + ": no such file or directory");
}

TEST_F(ConfigTest, PortForms) {
  struct Case {
    std::string text;
    std::int64_t port;
  };
  // Load takes any signed 64-bit value with an optional sign and leading zeros, and does no check
  // for a valid TCP port. So -1, 70000 and INT64_MIN all load.
  const Case cases[] = {
      {"+8080", 8080}, {"08080", 8080}, {"0", 0}, {"-1", -1}, {"70000", 70000}, {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> e = Entries();
    e[7] = "port = " + c.text;
    auto cfg = LoadText(Join(e));
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->Port, c.port);
  }
}

// Only the first '=' splits a line, and '#' starts a comment only at the start of a line. For a
// repeated key the later line wins, but both are logged. CR line ends and Unicode spaces around
// the key and value (NBSP, ideographic space, em space, NEL) are trimmed.
TEST_F(ConfigTest, LineRules) {
  std::vector<std::string> e = Entries();
  e[4] = "endpoint = vpn = example # not a comment";
  e[5] = std::string("aes_256_secret_key=") + kAesKey + "==";
  e.insert(e.begin(), "   # indented comment = ignored");
  // Index 3 falls before the real log_level line because of the insert at the front, so "info"
  // comes later and wins.
  e.insert(e.begin() + 3, "log_level = first");  // replaced by the later line
  e.push_back("unknown_key = ignored");
  e.push_back("\xC2\xA0\xE3\x80\x80port\xE2\x80\x83=\t 9090\xC2\x85");  // Unicode spaces
  auto c = LoadText(Join(e, "\r\n"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->EndPoint, "vpn = example # not a comment");
  EXPECT_EQ(c->AES256SecretKey, std::string(kAesKey) + "==");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->Port, 9090);
  EXPECT_EQ(c->ServerPublicKey, kServerKey);

  // Eleven records: the eight entries plus "log_level = first", "unknown_key" and the Unicode port
  // line, whose 9090 replaces the earlier 8080. The indented comment gives none.
  const std::vector<std::string> imports = ImportRecords();
  std::vector<std::string> log_level;
  for (const std::string& r : imports) {
    if (r.find("key=log_level ") != std::string::npos) log_level.push_back(r);
    EXPECT_EQ(r.find('\r'), std::string::npos) << r;
    EXPECT_EQ(r.find("\\r"), std::string::npos) << r;
  }
  EXPECT_EQ(log_level, (std::vector<std::string>{
                           "level=DEBUG msg=Import key=log_level value=first\n",
                           "level=DEBUG msg=Import key=log_level value=info\n",
                       }));
  EXPECT_EQ(imports.size(), 11u);  // every entry line, unknown keys and repeats included
}

TEST_F(ConfigTest, LastLineNeedsNoLineFeed) {
  std::string contents = Join(Entries());
  contents.pop_back();
  auto c = LoadText(contents);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Port, 8080);

  // A lone CR after the last byte is trimmed like a CRLF ending.
  contents += "\r";
  c = LoadText(contents);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Port, 8080);
}

TEST_F(ConfigTest, AesKeyIsTakenAsRawBytesOfAnyLength) {
  // The AES key is not checked for length or encoding: one byte, bytes that are not UTF-8, and 100
  // bytes all load unchanged.
  for (const std::string& key : {std::string("k"), std::string("\xff\xfe\x01raw"), std::string(100, 'a')}) {
    std::vector<std::string> e = Entries();
    e[5] = "aes_256_secret_key=" + key;
    auto c = LoadText(Join(e));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->AES256SecretKey, key);
  }
}

// A line (its bytes before the line feed) may be 65,535 bytes long.
TEST_F(ConfigTest, LineLengthLimit) {
  const std::string prefix = "padding=";
  // Makes a line of exactly n bytes, the eight-byte prefix included, so n must be at least 8.
  auto line_of = [&](std::size_t n) { return prefix + std::string(n - prefix.size(), 'v'); };
  struct Case {
    std::string name;
    std::string tail;  // what follows the required entries
    bool ok;
  };
  // The limit counts every byte before the line feed, a CR included. So 65534 bytes plus CR pass,
  // while 65535 plus CR make 65536 and fail. The same limit holds for a last line with no line
  // feed. A line of only spaces is blank but still counted.
  const Case cases[] = {
      {"65535 then LF", line_of(65535) + "\n", true},
      {"65536 then LF", line_of(65536) + "\n", false},
      {"70000 then LF", line_of(70000) + "\n", false},
      {"65534 then CRLF", line_of(65534) + "\r\n", true},
      {"65535 then CRLF", line_of(65535) + "\r\n", false},
      {"65535 at end of file", line_of(65535), true},
      {"65536 at end of file", line_of(65536), false},
      {"65535 of white space", std::string(65535, ' ') + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing per case means ImportRecords sees only this load's records.
    log_.Clear();
    auto cfg = LoadText(Join(Entries()) + c.tail);
    if (c.ok) {
      ASSERT_TRUE(cfg) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), "reading config file : token too long");
      // The outer message wraps the reader's own "token too long" error.
      ASSERT_NE(cfg.error().inner(), nullptr);
      EXPECT_EQ(cfg.error().inner()->message(), "token too long");
      // The lines before the long one were imported; loading stopped there.
      EXPECT_EQ(ImportRecords().size(), 8u);
      EXPECT_EQ(Records().back(), "level=DEBUG msg=Import key=port value=8080\n");
    }
  }
}

TEST_F(ConfigTest, LongLineIsMetInFileOrder) {
  const std::string long_line = std::string(70000, 'x') + "\n";
  // Errors are reported in file order: a bad line before the long one wins, and a long line before
  // a bad one wins.
  EXPECT_EQ(LoadError("bad line\n" + long_line), "reading config file line : \"bad line\"");
  EXPECT_EQ(LoadError(long_line + "bad line\n"), "reading config file : token too long");
}

TEST_F(ConfigTest, LongLinesSpanningManyReadsWithShortLinesBetween) {
  // Lines close to the limit force the reader to move pending bytes to the
  // front of its buffer again and again.
  std::string contents;
  std::vector<std::string> e = Entries();
  for (std::size_t i = 0; i < e.size(); ++i) {
    // Pad lines run from 65000 to 65350 bytes, all under the limit, with a required entry after
    // each, 16 lines in all.
    contents += "pad" + std::to_string(i) + "=" + std::string(65000 + i * 50, 'p') + "\n";
    contents += e[i] + "\n";
  }
  auto c = LoadText(contents);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->EndPoint, "vpn.example.net:51820");
  EXPECT_EQ(c->Port, 8080);
}

// A missing file fails at open. The error wraps the open error, and only the config/Load record is
// logged, with nothing imported.
TEST_F(ConfigTest, MissingConfigFile) {
  const std::string path = (dir_ / "absent.conf").string();
  auto c = config::Load(path);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("opening config file : ")) << c.error().message();
  EXPECT_EQ(c.error().message(), "opening config file : open " + path + ": no such file or directory");
  ASSERT_NE(c.error().inner(), nullptr);
  EXPECT_EQ(c.error().inner()->message(), "open " + path + ": no such file or directory");
  EXPECT_EQ(Records(), std::vector<std::string>{"level=DEBUG msg=config/Load configPath=" + path + "\n"});
}

// Opening a directory succeeds, so the failure comes from the first read and is wrapped as a read
// error.
TEST_F(ConfigTest, ConfigPathIsADirectory) {
  const std::string path = dir_.path().string();
  auto c = config::Load(path);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "reading config file : read " + path + ": is a directory");
}

TEST_F(ConfigTest, PublicKeyFileErrors) {
  const std::string absent = (dir_ / "absent.pub").string();
  const std::string folder = dir_.path().string();
  struct Case {
    std::string path;
    std::string error;
  };
  // The file named up to a NUL byte exists; it must not be read instead.
  const std::string with_nul = key_path_ + std::string("\0.old", 5);
  const Case cases[] = {
      {absent, "Failed to read public key file : open " + absent + ": no such file or directory"},
      {folder, "Failed to read public key file : read " + folder + ": is a directory"},
      {with_nul, "Failed to read public key file : open " + with_nul + ": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> e = Entries();
    e[1] = "server_public_key_path=" + c.path;
    log_.Clear();
    auto cfg = LoadText(Join(e));
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.error);
    ASSERT_NE(cfg.error().inner(), nullptr);  // wraps the read error
    std::string logged_path;
    // The path is expected in the log as logging::AppendText renders it, so a NUL byte shows up
    // escaped.
    logging::AppendText(logged_path, c.path);
    EXPECT_EQ(Records().back(), "level=DEBUG msg=config/readPublicKey publicKeyFile=" + logged_path + "\n");
  }
}

// readPublicKey is not line-based: empty files, CRLF, NUL and 0xff bytes, and 100000 bytes past
// the line limit all come back byte for byte.
TEST_F(ConfigTest, ReadPublicKeyKeepsContentsUnchanged) {
  const std::string path = (dir_ / "k.pub").string();
  for (const std::string& contents :
       {std::string(), std::string(" key with spaces \r\n\n"), std::string("\0\xff\n", 3), std::string(100000, 'k')}) {
    testutil::WriteFile(path, contents);
    auto got = config::internal::readPublicKey(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, contents);
  }
}

// A key with an empty value counts as missing, and lookups are case-sensitive, so "Port" does not
// match "port".
TEST_F(ConfigTest, Required) {
  const std::map<std::string, std::string> table = {{"port", "8080"}, {"empty", ""}};
  auto port = config::internal::required(table, "port");
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, "8080");
  for (const std::string key : {"empty", "absent", "Port"}) {
    auto v = config::internal::required(table, key);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "missing required config key \"" + key + "\"");
  }
}

// The iterator's own open descriptor is counted too, the same on every call, so only differences
// between counts matter.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(ConfigTest, ClosesTheFilesOnEveryWayOut) {
  std::vector<std::string> bad_key = Entries();
  bad_key[1] = "server_public_key_path=" + dir_.path().string();
  std::vector<std::string> bad_port = Entries();
  bad_port[7] = "port=x";
  // The outcomes, in order: success, a line without '=', an empty key, an overlong last line, an
  // empty file, a key path that is a directory, and a bad port. The config path as a directory is
  // tried after the loop.
  const std::string outcomes[] = {
      Join(Entries()), "no equals\n", "=\n", std::string(70000, 'x'), "", Join(bad_key), Join(bad_port),
  };
  const int before = OpenDescriptors();
  for (const std::string& contents : outcomes) {
    LoadText(contents);
    EXPECT_EQ(OpenDescriptors(), before);
  }
  config::Load(dir_.path().string());
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
