// Kestrum: manages the client peers of the WireGuard interface wg0 through a
// small HTTP API guarded by one bearer token. Fatal paths end with _Exit:
// log records are written unbuffered, and serving threads may still run.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "cmd/api/handlers.h"
#include "cmd/config/config.h"
#include "cmd/db/sqlite.h"
#include "flags/flags.h"
#include "log/logger.h"
#include "text/strings.h"

namespace {

constexpr const char* kRotateFlag = "rotate-aes-key";
constexpr std::size_t kAESKeySize = 32;

[[noreturn]] void Fatal(std::string_view msg, const errors::Error& err) {
  logging::Error(msg, {{"err", err}});
  std::_Exit(1);
}

void setLogLevel(const std::string& name) {
  const std::string lower = text::ToLower(name);
  logging::Level level = logging::Level::kInfo;
  if (lower == "info") {
    logging::Info("Set log level to 'INFO'");
  } else if (lower == "warn") {
    logging::Info("Set log level to 'WARN'");
    level = logging::Level::kWarn;
  } else if (lower == "debug") {
    logging::Info("Set log level to 'DEBUG'");
    level = logging::Level::kDebug;
  } else if (lower == "error") {
    logging::Info("Set log level to 'ERROR'");
    level = logging::Level::kError;
  } else {
    logging::Warn("Unknown log level fallback to info");
  }
  logging::SetLevel(level);
}

// Returns at once when newKey is empty; otherwise rotates and ends the process.
void rotateAESKeyFlag(std::string_view newKey) {
  if (newKey.empty()) return;
  if (newKey.size() != kAESKeySize) {
    logging::Error("The key must be 32 bytes", {{"len", newKey.size()}});
    std::_Exit(1);
  }
  if (auto st = db::RotateKeyColumn(config::AppConfig.AES256SecretKey, newKey, "private_key"); !st) {
    Fatal("failed to rotate", st.error());
  }
  logging::Info(
      "Rotation complete with no error, don't forget to update the configuration file with the "
      "new key !");
  std::_Exit(0);
}

// Every connection holds a descriptor. The usual soft limit of 1024 would
// stop the listener from taking new callers long before the system would,
// so the service raises it as far as the hard limit allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

#ifdef KESTRUM_TEST_SEAMS
void ApplyTestSeams();  // shorter time limits for black-box tests, from the environment
#endif

int main(int argc, char** argv) {
#ifdef KESTRUM_TEST_SEAMS
  ApplyTestSeams();
#endif
  logging::Install();
  logging::Info("Starting Kestrum");

  if (::getuid() != 0) {
    logging::Error("Kestrum must be run as root.");
    return 1;
  }

  const flags::FlagSet flag_set{
      argc > 0 ? argv[0] : "kestrum",
      {{kRotateFlag, "New 32 bytes AES-256 key used to make a rotation (replace the old one)"}}};
  const auto args = flags::ArgsOf(argc, argv);
  const flags::Outcome parsed = flags::Parse(flag_set, args);
  if (auto status = flags::Report(flag_set, parsed, std::cerr)) {
    std::cerr.flush();
    return *status;
  }
  const std::string new_key(parsed.Value(kRotateFlag));

  auto loaded = config::Load("test.conf");
  if (!loaded) Fatal("configuration error", loaded.error());
  config::AppConfig = std::move(*loaded);

  setLogLevel(config::AppConfig.LogLevel);

  if (auto st = db::InitDatabase(config::AppConfig.DatabasePath); !st) {
    Fatal("database error", st.error());
  }

  rotateAESKeyFlag(new_key);

  raiseOpenFileLimit();
  Fatal("HTTP server error", api::Serve());
}
