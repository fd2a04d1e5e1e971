// The configuration file: config::Load on the input written to a file, checked
// against a small model of the file rules (lines, trimming, first "=", last
// value wins, required keys, key file, port) written here from those rules.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/config/config.h"
#include "log/logger.h"
#include "numparse/parse_int.h"
#include "text/strings.h"

namespace {

constexpr std::size_t kLineBuffer = 64 * 1024;
constexpr std::string_view kServerKey = "c2VydmVyLXB1YmxpYy1rZXktZm9yLWZ1enppbmctMDA=\n";
constexpr const char* kRequired[] = {"auth_token", "server_public_key_path", "database_path", "network_ipv6",
                                     "endpoint",   "aes_256_secret_key",     "log_level",     "port"};

struct Expected {
  bool ok = false;
  std::string error_prefix;  // when !ok
  std::map<std::string, std::string> table;
  std::string key_file;
};

void WriteAll(const char* path, std::string_view data) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// The whole contents of a file in the working directory, for the names the
// harness lets through (no "/").
std::optional<std::string> ReadKeyFile(const std::string& name, std::string_view input) {
  if (name == "test.conf") return std::string(input);
  if (name == "server.pub") return std::string(kServerKey);
  return std::nullopt;  // missing, or the directory "." / ".."
}

Expected Model(std::string_view input) {
  Expected e;
  std::string_view rest = input;
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view raw = rest.substr(0, lf);
    // The reader needs the line and its line feed in one buffer; a last line
    // without one must leave room to see the end of the file.
    if ((lf != std::string_view::npos && raw.size() + 1 > kLineBuffer) ||
        (lf == std::string_view::npos && raw.size() >= kLineBuffer)) {
      e.error_prefix = "reading config file : ";
      return e;
    }
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = text::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      e.error_prefix = "reading config file line : \"";
      return e;
    }
    std::string_view key = text::TrimSpace(line.substr(0, eq));
    std::string_view value = text::TrimSpace(line.substr(eq + 1));
    if (key.empty() || value.empty()) {
      e.error_prefix = "missing key or value line : \"";
      return e;
    }
    e.table[std::string(key)] = std::string(value);
  }
  for (const char* k : kRequired) {
    if (!e.table.contains(k)) {
      e.error_prefix = std::string("missing required config key \"") + k + "\"";
      return e;
    }
  }
  auto key_file = ReadKeyFile(e.table["server_public_key_path"], input);
  if (!key_file) {
    e.error_prefix = "Failed to read public key file : ";
    return e;
  }
  e.key_file = *key_file;
  if (!numparse::ParseInt64(e.table["port"])) {
    e.error_prefix = "parsing \"";
    return e;
  }
  e.ok = true;
  return e;
}

// Only names inside the working directory may reach the key file reader:
// a path such as /dev/zero would never end.
bool NamesOnlyLocalFiles(std::string_view input) {
  std::size_t pos = 0;
  while ((pos = input.find("server_public_key_path", pos)) != std::string_view::npos) {
    std::size_t start = input.rfind('\n', pos);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::size_t end = input.find('\n', pos);
    if (input.substr(start, end == std::string_view::npos ? end : end - start).find('/') != std::string_view::npos) {
      return false;
    }
    pos += 1;
  }
  return true;
}

}  // namespace

// On tmpfs, since the file is rewritten for every input; named after the
// process, so that a run that ended in a crash (which skips atexit) has its
// directory removed by the next one.
static std::string g_dir;
constexpr std::string_view kDirPrefix = "kestrum-fuzz-config-";

static void RemoveDir(const std::string& dir) {
  ::unlink((dir + "/test.conf").c_str());
  ::unlink((dir + "/server.pub").c_str());
  ::rmdir(dir.c_str());
}

static void RemoveDirsOfEndedRuns() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kDirPrefix)) continue;
    const long pid = std::strtol(name.c_str() + kDirPrefix.size(), nullptr, 10);
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) RemoveDir(entry.path().string());
  }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetLevel(logging::Level::kError);
  RemoveDirsOfEndedRuns();
  g_dir = "/dev/shm/" + std::string(kDirPrefix) + std::to_string(::getpid());
  ::mkdir(g_dir.c_str(), 0700);
  if (::chdir(g_dir.c_str()) != 0) std::abort();
  std::atexit([] { RemoveDir(g_dir); });
  WriteAll("server.pub", kServerKey);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!NamesOnlyLocalFiles(input)) return -1;
  WriteAll("test.conf", input);

  const Expected want = Model(input);
  const auto got = config::Load("test.conf");
  if (got.has_value() != want.ok) {
    std::fprintf(stderr, "Load %s, the rules say %s (%s)\n", got ? "succeeded" : "failed",
                 want.ok ? "success" : "failure", got ? want.error_prefix.c_str() : got.error().message().c_str());
    std::abort();
  }
  if (!got) {
    if (!got.error().message().starts_with(want.error_prefix)) {
      std::fprintf(stderr, "error %s, expected it to begin with %s\n", got.error().message().c_str(),
                   want.error_prefix.c_str());
      std::abort();
    }
    return 0;
  }
  const config::Config& c = *got;
  const auto& t = want.table;
  if (c.AuthToken != t.at("auth_token") || c.ServerPublicKeyPath != t.at("server_public_key_path") ||
      c.DatabasePath != t.at("database_path") || c.NetworkIPv6 != t.at("network_ipv6") ||
      c.EndPoint != t.at("endpoint") || c.AES256SecretKey != t.at("aes_256_secret_key") ||
      c.LogLevel != t.at("log_level") || c.ServerPublicKey != want.key_file ||
      c.Port != *numparse::ParseInt64(t.at("port"))) {
    std::fprintf(stderr, "a loaded setting differs from the file's last value for its key\n");
    std::abort();
  }
  return 0;
}
