// Start-up of the built binary: root check, command line, configuration,
// log level, database opening and the listener.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/service.h"
#include "testutil/testutil.h"

namespace {

using testutil::ConfigFiles;
using testutil::RunOptions;

// This is the usage text after the program name, as the binary writes it to stderr; Usage prepends
// the argv[0] the process saw.
constexpr const char* kUsageTail =
    ":\n  -rotate-aes-key string\n    \tNew 32 bytes AES-256 key used to make a rotation (replace "
    "the old one)\n";

std::string Usage(const std::string& argv0) {
  return "Usage of " + argv0 + kUsageTail;
}

// Every line is a whole record: time, level and message keys in order.
void ExpectWellFormedLines(const std::string& out) {
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // A final line without a line feed ends this helper at once, because ASSERT in a void function
    // returns only from that function. The whole output is reported.
    ASSERT_NE(end, std::string::npos) << "unterminated line in: " << out;
    std::string line = out.substr(start, end - start);
    // rfind with start 0 can match only at position 0, so this checks that the line starts with
    // time=.
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_NE(line.find(" level="), std::string::npos) << line;
    EXPECT_NE(line.find(" msg="), std::string::npos) << line;
    start = end + 1;
  }
}

class StartupTest : public ::testing::Test {
 protected:
  // Mode 0755 lets users other than the owner, such as the uid 65534 runs below, enter and read
  // the directory.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0755); }
  RunOptions Opts(std::vector<std::string> args = {}) {
    RunOptions o;
    o.cwd = dir_.path();
    o.args = std::move(args);
    return o;
  }
  testutil::TempDir dir_;
};

TEST_F(StartupTest, RefusesNonRootBeforeParsingTheCommandLine) {
  // Real uid 65534 is tried with effective uid 65534 and then 0. Both runs are refused with status
  // 1 even though -h would otherwise exit 0, so a non-root real uid is refused even when the
  // effective uid is 0.
  for (uid_t euid : {uid_t{65534}, uid_t{0}}) {
    RunOptions o = Opts({"-h"});
    o.uid = 65534;
    o.euid = euid;
    auto r = testutil::Run(o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("level=INFO msg=\"Starting Kestrum\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("level=ERROR msg=\"Kestrum must be run as root.\"\n"), std::string::npos) << r.out;
  }
}

TEST_F(StartupTest, HelpPrintsUsageAndExitsZero) {
  // Each spelling of the help flag, with one or two dashes or with a value after =, exits 0 and
  // prints usage to stderr under the argv[0] set below.
  for (const char* arg : {"-h", "--h", "-help", "--help", "-help=1", "-h=x"}) {
    RunOptions o = Opts({arg});
    o.argv0 = "./kestrum-as-invoked";
    auto r = testutil::Run(o);
    EXPECT_EQ(r.status, 0) << arg;
    EXPECT_EQ(r.err, Usage("./kestrum-as-invoked")) << arg;
    EXPECT_EQ(r.out.find("configuration error"), std::string::npos) << arg;
    ExpectWellFormedLines(r.out);
  }
}

TEST_F(StartupTest, OptionErrorsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-rotate-aes-key"}, "flag needs an argument: -rotate-aes-key"},
      {{"--rotate-aes-key"}, "flag needs an argument: -rotate-aes-key"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto r = testutil::Run(Opts(c.args));
    EXPECT_EQ(r.status, 2) << c.line;
    // The parse error line and the usage both go to stderr, with KESTRUM_BIN as the program name
    // since argv0 is left unset here. No ERROR record goes to stdout.
    EXPECT_EQ(r.err, c.line + "\n" + Usage(KESTRUM_BIN));
    EXPECT_EQ(r.out.find("level=ERROR"), std::string::npos);
  }
}

TEST_F(StartupTest, MissingConfigFile) {
  auto r = testutil::Run(Opts());
  EXPECT_EQ(r.status, 1);
  // With no test.conf in the working directory, the loader's error ends the run with status 1.
  EXPECT_NE(r.out.find("level=ERROR msg=\"configuration error\" err=\"opening config file : "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("msg=config/Load configPath=test.conf\n"), std::string::npos) << r.out;
}

TEST_F(StartupTest, DatabaseInMissingDirectory) {
  ConfigFiles c;
  // Points database_path into a directory that does not exist, so creating the table fails.
  c.extra = "database_path = " + (dir_ / "no-such-dir" / "k.db").string() + "\n";
  testutil::WriteConfig(dir_.path(), c);
  auto r = testutil::Run(Opts());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("level=ERROR msg=\"database error\" err=\"failed to create table : "), std::string::npos)
      << r.out;
}

TEST_F(StartupTest, RotationOptionTakesTheNextArgumentAsValue) {
  testutil::WriteConfig(dir_.path(), ConfigFiles{});
  // -h after -rotate-aes-key is taken as its value, two bytes long, so the length error is
  // reported instead of help.
  auto r = testutil::Run(Opts({"-rotate-aes-key", "-h"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("level=ERROR msg=\"The key must be 32 bytes\" len=2\n"), std::string::npos) << r.out;
  // The database is opened, and the table created, before the rotation runs.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "kestrum.db"));
}

TEST_F(StartupTest, SecretsNeverReachTheOutput) {
  ConfigFiles c;
  c.token = "tok-SECRET-7f3a9c";
  c.aes_key = "AESKEY-SECRET-0123456789abcdefgh";
  testutil::WriteConfig(dir_.path(), c);
  // A short rotation key stops the run with status 1 after the configuration is imported, so the
  // import records are written without the service ever serving.
  auto r = testutil::Run(Opts({"-rotate-aes-key=short"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("msg=Import key=auth_token\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("msg=Import key=aes_256_secret_key\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("msg=Import key=network_ipv6 value=fd00::/64\n"), std::string::npos) << r.out;
  // Both secrets contain SECRET, so this single search covers the token and the AES key in stdout
  // and stderr.
  EXPECT_EQ(r.out.find("SECRET"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("SECRET"), std::string::npos);
}

struct LevelCase {
  std::string configured;
  std::string announced;  // the line setLogLevel writes
  bool debug_after;       // DEBUG records written after it
  bool info_after;        // INFO records ("API Listening") written after it
};

// Runs FiltersRecordsAfterTheLevelIsApplied once per LevelCase below, in a fresh StartupTest
// fixture each time.
class LogLevelTest : public StartupTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, FiltersRecordsAfterTheLevelIsApplied) {
  const LevelCase& lc = GetParam();
  ConfigFiles c;
  c.log_level = lc.configured;
  c.port = testutil::FreePort();
  testutil::WriteConfig(dir_.path(), c);
  testutil::Service svc(Opts());
  ASSERT_TRUE(svc.WaitForPort(c.port));
  // The expected status of 128 plus SIGTERM means the service ended by that signal, as Stop
  // reports it.
  EXPECT_EQ(svc.Stop(), 128 + SIGTERM);
  const std::string out = svc.Output();
  ExpectWellFormedLines(out);
  // The loader's records come before the level is applied: always written.
  EXPECT_NE(out.find("msg=config/Load configPath=test.conf"), std::string::npos) << out;
  EXPECT_NE(out.find("msg=config/readPublicKey publicKeyFile="), std::string::npos) << out;
  const std::size_t announced = out.find(lc.announced);
  ASSERT_NE(announced, std::string::npos) << out;
  // Only records after the level line are judged, since everything before it is written at any
  // level.
  const std::string after = out.substr(announced + lc.announced.size());
  EXPECT_EQ(after.find("level=DEBUG") != std::string::npos, lc.debug_after) << out;
  EXPECT_EQ(after.find("msg=\"API Listening\" address=:" + std::to_string(c.port) + "\n") != std::string::npos,
            lc.info_after)
      << out;
  // One line per route of the five, none for the metrics route.
  std::size_t wrappers = 0;
  for (std::size_t at = after.find("msg=AuthMiddleware file=middleware\n"); at != std::string::npos;
       at = after.find("msg=AuthMiddleware file=middleware\n", at + 1)) {
    ++wrappers;
  }
  EXPECT_EQ(wrappers, lc.debug_after ? 5u : 0u) << out;
}

// Level names match without regard to case, as DEBUG and Info show. An unknown name such as
// warning logs a WARN record and falls back to info.
INSTANTIATE_TEST_SUITE_P(
    Levels, LogLevelTest,
    ::testing::Values(LevelCase{"debug", "level=INFO msg=\"Set log level to 'DEBUG'\"\n", true, true},
                      LevelCase{"DEBUG", "level=INFO msg=\"Set log level to 'DEBUG'\"\n", true, true},
                      LevelCase{"Info", "level=INFO msg=\"Set log level to 'INFO'\"\n", false, true},
                      LevelCase{"warn", "level=INFO msg=\"Set log level to 'WARN'\"\n", false, false},
                      LevelCase{"error", "level=INFO msg=\"Set log level to 'ERROR'\"\n", false, false},
                      LevelCase{"warning", "level=WARN msg=\"Unknown log level fallback to info\"\n", false, true}),
    [](const ::testing::TestParamInfo<LevelCase>& param) {
      // Appending the index keeps the test names unique even if two cases share a configured
      // level.
      return param.param.configured + "_" + std::to_string(param.index);
    });

TEST_F(StartupTest, ServesWhenParsingStopsBeforeTheOption) {
  // In each argument list -rotate-aes-key does not take effect, so the service serves. A leading
  // non-flag word or -- ends flag parsing, and an empty value after = counts as no rotation.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"serve", "-rotate-aes-key", "x"}, std::vector<std::string>{"-rotate-aes-key="},
        std::vector<std::string>{"--", "-rotate-aes-key", "x"}}) {
    ConfigFiles c;
    c.port = testutil::FreePort();
    testutil::WriteConfig(dir_.path(), c);
    testutil::Service svc(Opts(args));
    // args[0] names the case in the failure message.
    EXPECT_TRUE(svc.WaitForPort(c.port)) << args[0];
    svc.Stop();
    EXPECT_EQ(svc.Output().find("The key must be"), std::string::npos);
  }
}

TEST_F(StartupTest, PortInUseEndsWithHttpServerError) {
  ConfigFiles c;
  c.port = testutil::FreePort();
  c.log_level = "info";
  testutil::WriteConfig(dir_.path(), c);
  // The first service holds the port while the second run tries to take it.
  testutil::Service first(Opts());
  ASSERT_TRUE(first.WaitForPort(c.port));
  auto r = testutil::Run(Opts());
  EXPECT_EQ(r.status, 1);
  const std::size_t listening = r.out.find("msg=\"API Listening\" address=:" + std::to_string(c.port));
  const std::size_t failed = r.out.find("level=ERROR msg=\"HTTP server error\" err=");
  ASSERT_NE(listening, std::string::npos) << r.out;
  ASSERT_NE(failed, std::string::npos) << r.out;
  // The second run logs API Listening before the bind fails, so the listening record comes before
  // the error.
  EXPECT_LT(listening, failed);
}

}  // namespace
