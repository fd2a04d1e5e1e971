// Kestrum: manages the client peers of the WireGuard interface wg0 through a
// small HTTP API guarded by one bearer token. Fatal paths end with _Exit:
// log records are written unbuffered, and serving threads may still run.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "cmd/api/handlers.h"
#include "cmd/api/metrics.h"
#include "cmd/config/config.h"
#include "cmd/db/aes.h"
#include "cmd/db/interlock.h"
#include "cmd/db/sqlite.h"
#include "cmd/wg/wireguard.h"
#include "flags/flags.h"
#include "http/router.h"
#include "http/serve.h"
#include "http/server.h"
#include "http/tls.h"
#include "log/logger.h"
#include "text/strings.h"

namespace {

constexpr const char* kConfigPath = "test.conf";
constexpr const char* kRotateFlag = "rotate-aes-key";
constexpr std::size_t kAESKeySize = 32;
// Enough to tell a wrong key from a few damaged rows, and quick at start-up.
constexpr std::size_t kProbedKeys = 3;
// On SIGTERM the requests already started may finish for this long; systemd
// waits 90 s before it kills.
constexpr std::chrono::seconds kStopGrace{60};
// Descriptors beyond the connections: the database, the tools' pipes, logs.
constexpr rlim_t kSpareDescriptors = 1024;
// Read buffers at least this large come straight from the system and go
// back to it when freed, so a burst of large request heads leaves nothing
// behind.
constexpr int kMmapThreshold = 64 * 1024;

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
  // Held until the process ends: a service that started meanwhile would seal
  // new clients under the old key.
  auto lock = db::LockForRotation();
  if (!lock) Fatal("failed to rotate", lock.error());
  if (auto st = db::RotateKeyColumn(config::AppConfig.AES256SecretKey, newKey, "private_key"); !st) {
    Fatal("failed to rotate", st.error());
  }
  logging::Info(
      "Rotation complete with no error, don't forget to update the configuration file with the "
      "new key !");
  std::_Exit(0);
}

// test.conf holds the token and the AES key.
void WarnLooseConfigMode() {
  struct stat st {};
  if (::stat(kConfigPath, &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  logging::Warn(
      "Configuration file is readable by group or others, but holds the auth token and the AES "
      "key: make it mode 0600",
      {{"file", kConfigPath}, {"mode", mode}});
}

// A key that opens none of the newest stored private keys would seal every
// new client under another key than the rest: the table would be split.
void CheckStoredKeys() {
  const std::string& key = config::AppConfig.AES256SecretKey;
  auto probe = db::ProbeKey(key, kProbedKeys);
  if (!probe) Fatal("database error", probe.error());
  if (probe->tried.empty()) {
    if (!db::IsKeySize(key.size())) {
      logging::Warn("aes_256_secret_key is not 16, 24 or 32 bytes long: every client creation will fail",
                    {{"len", key.size()}});
    }
    return;
  }
  if (probe->unopened.size() == probe->tried.size()) {
    logging::Error(
        "aes_256_secret_key does not open the stored private keys: if the key was rotated, put "
        "the new key into test.conf",
        {{"err", *probe->firstError}});
    std::_Exit(1);
  }
  if (!probe->unopened.empty()) {
    std::string ids;
    for (std::int64_t id : probe->unopened) {
      if (!ids.empty()) ids += ',';
      ids += std::to_string(id);
    }
    logging::Warn("Stored private keys that do not open under aes_256_secret_key", {{"ids", ids}});
  }
}

// Every connection holds a descriptor. The usual soft limit of 1024 would
// stop the listener from taking new callers long before the connection cap
// does, so the service raises it to what the cap needs, within the hard limit.
void RaiseOpenFileLimit(std::size_t max_connections) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const rlim_t want = std::min<rlim_t>(lim.rlim_max, max_connections + kSpareDescriptors);
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// On SIGTERM: the graceful stop, then the end by SIGTERM itself, as without
// it. SIGTERM is blocked in every thread, so it waits here for sigwait.
void StopOnSigterm(http::Server& server, std::chrono::milliseconds grace) {
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  std::thread([&server, term, grace] {
    int sig = 0;
    while (::sigwait(&term, &sig) != 0) {
    }
    server.Shutdown(grace);
    ::signal(SIGTERM, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    ::raise(SIGTERM);
  }).detach();
}

// ":port" (every address, IPv6 and IPv4), or the configured address with
// the port: "127.0.0.1:8080", "[::1]:8080".
std::string ListenAddress(const config::Config& c) {
  std::string host = c.ListenAddress;
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + std::to_string(c.Port);
}

void BlockSigterm() {
  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
}

}  // namespace

#ifdef KESTRUM_TEST_SEAMS
// Shorter time limits for black-box tests, from the environment.
void ApplyTestSeams();
void ApplyServerSeams(http::ServerOptions& options, std::chrono::milliseconds& grace);
#endif

int main(int argc, char** argv) {
  // No core file may hold the token or the keys.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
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
  // /proc/<pid>/cmdline is readable by every local user, for as long as the
  // rotation runs.
  flags::WipeValues(parsed, kRotateFlag, argc, argv);

  auto loaded = config::Load(kConfigPath);
  if (!loaded) Fatal("configuration error", loaded.error());
  config::AppConfig = std::move(*loaded);

  setLogLevel(config::AppConfig.LogLevel);
  WarnLooseConfigMode();

  if (auto st = db::InitDatabase(config::AppConfig.DatabasePath); !st) {
    Fatal("database error", st.error());
  }

  rotateAESKeyFlag(new_key);

  // Shared with other serving instances, held until the process ends; taken
  // before the key check, so no rotation can come between the check and
  // serving.
  auto lock = db::LockForServing();
  if (!lock) Fatal("database error", lock.error());
  CheckStoredKeys();

  http::ServerOptions options;
  if (!config::AppConfig.TLSCertificatePath.empty()) {
    auto tls = http::TlsContext::Load(config::AppConfig.TLSCertificatePath, config::AppConfig.TLSPrivateKeyPath);
    if (!tls) Fatal("configuration error", tls.error());
    options.tls = std::move(*tls);
  }
  // Made before the routes and the server, which use it, and kept until the end.
  static metrics::Registry registry;
  errors::Status instrumented = http::RegisterMetrics(registry);
  if (instrumented) instrumented = wg::RegisterMetrics(registry);
  if (instrumented) instrumented = api::RegisterMetrics(registry);
  if (!instrumented) Fatal("HTTP server error", instrumented.error());
  http::Router router;
  if (auto st = api::RegisterRoutes(router); !st) Fatal("HTTP server error", st.error());
  if (auto st = api::RegisterMetricsRoute(router, registry); !st) Fatal("HTTP server error", st.error());
  const std::string address = ListenAddress(config::AppConfig);
  logging::Info("API Listening", {{"address", address}});

  std::chrono::milliseconds grace = kStopGrace;
#ifdef KESTRUM_TEST_SEAMS
  ApplyServerSeams(options, grace);
#endif
  RaiseOpenFileLimit(options.max_connections);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // Before the server starts its threads, which inherit the mask.
  BlockSigterm();
  http::Server server(address, router, options);
  StopOnSigterm(server, grace);
  Fatal("HTTP server error", server.Serve());
}
