/*
 * Loads the settings. The config file is opened, read line by line through a fixed buffer, and
 * parsed into a table of "key = value" entries. The table is then checked for the required keys,
 * the public key file is read, the port is parsed and the TLS pair is checked, and only then is a
 * Config built. File owns one descriptor and retries interrupted calls. LineReader pulls from a
 * File and returns views into its own buffer, and ReadEntries drives it until the input ends. The
 * config file is closed before any check runs, and Load only returns the record: it never writes
 * AppConfig.
 */
#include "cmd/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "log/logger.h"
#include "numparse/parse_int.h"
#include "text/strings.h"

namespace config {

// Load never assigns this instance; it only returns a Config.
Config AppConfig;

namespace {

// A line plus its line end must fit in this many bytes.
constexpr std::size_t kLineBufferSize = 64 * 1024;

// Load checks these in this order, so when several are missing the first one listed here is the
// one reported.
constexpr const char* kRequiredKeys[] = {
    "auth_token", "server_public_key_path", "database_path", "network_ipv6",
    "endpoint",   "aes_256_secret_key",     "log_level",     "port",
};

// "<op> <path>: <reason>", the reason in lower case as the system reports it.
errors::Error PathError(std::string_view op, std::string_view path, int err) {
  // For example ENOENT gives "No such file or directory", which becomes "open /etc/x: no such file
  // or directory".
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return errors::Errorf("%s %s: %s", op, path, reason);
}

// Copying is deleted and no move is declared, so Open hands the File out through a unique_ptr,
// which keeps exactly one close per descriptor.
class File {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() { ::close(fd_); }  // a failure to close is of no consequence to a reader
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  static errors::Result<std::unique_ptr<File>> Open(const std::string& path) {
    // A name holding a NUL byte cannot reach the system whole; opening the
    // part before the NUL would read another file than the one named.
    if (path.find('\0') != std::string::npos) return errors::Fail(PathError("open", path, EINVAL));
    int fd;
    do {
      // O_CLOEXEC keeps the descriptor out of any program started later by exec.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errors::Fail(PathError("open", path, errno));
    return std::make_unique<File>(fd, path);
  }

  // Bytes read into buf, 0 at the end of the file.
  errors::Result<std::size_t> Read(char* buf, std::size_t size) {
    // Only EINTR is retried; a short read is returned as it is, and callers loop until Read
    // returns 0.
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return errors::Fail(PathError("read", path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

// Splits a file into lines at line feeds, dropping a carriage return before
// each line feed. A line whose end does not fit in the buffer is an error.
class LineReader {
 public:
  explicit LineReader(File& file) : file_(file), buf_(new char[kLineBufferSize]) {}

  // The next line, valid until the next call; nullopt at the end of the input
  // or on an error (see error()).
  std::optional<std::string_view> Next() {
    // The bytes in [start_, end_) have not been returned yet. For "a=1\r\nb" this returns "a=1"
    // and sets start_ to 5. The next call finds no line feed, moves "b" to the front and reads
    // more. Because of that move, a returned view dies with the next call.
    for (;;) {
      const std::string_view pending(buf_.get() + start_, end_ - start_);
      if (const std::size_t lf = pending.find('\n'); lf != std::string_view::npos) {
        start_ += lf + 1;
        return DropCR(pending.substr(0, lf));
      }
      // A final line without a line feed is still returned, and start_ = end_ makes the following
      // call return nullopt. A read error also sets done_, so any partial line still pending is
      // returned first.
      if (done_) {
        if (pending.empty()) return std::nullopt;
        start_ = end_;
        return DropCR(pending);
      }
      if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, pending.size());
        end_ = pending.size();
        start_ = 0;
      }
      // After compaction, a full buffer holds one unfinished line. This applies to the last line
      // of the file too, since the end of the file is only seen on a later read.
      if (end_ == kLineBufferSize) {
        error_ = errors::Error("token too long");
        return std::nullopt;
      }
      auto n = file_.Read(buf_.get() + end_, kLineBufferSize - end_);
      if (!n) {
        error_ = std::move(n.error());
        done_ = true;
      } else if (*n == 0) {
        done_ = true;
      } else {
        end_ += *n;
      }
    }
  }

  // Callers check this after Next returns nullopt, to tell the end of the input from a failure.
  const std::optional<errors::Error>& error() const { return error_; }

 private:
  // Only one carriage return just before the line end is dropped.
  static std::string_view DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // A reference: the File must outlive the reader.
  File& file_;
  std::unique_ptr<char[]> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
  std::optional<errors::Error> error_;
};

// The values of these keys are never logged.
bool IsSecretKey(std::string_view key) {
  return key == "auth_token" || key == "aes_256_secret_key";
}

// Reads the entries of the file into table; stops at the first bad line.
errors::Status ReadEntries(File& file, std::map<std::string, std::string>& table) {
  LineReader reader(file);
  while (const std::optional<std::string_view> raw = reader.Next()) {
    const std::string_view line = text::TrimSpace(*raw);
    // A '#' counts only at the start of the trimmed line, so "k = v # x" has the value "v # x".
    if (line.empty() || line.front() == '#') continue;
    // The split is at the first '=', so "k = a=b" gives key "k" and value "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return errors::Fail(errors::Errorf("reading config file line : %q", line));
    }
    const std::string_view key = text::TrimSpace(line.substr(0, eq));
    const std::string_view value = text::TrimSpace(line.substr(eq + 1));
    // An empty value is refused here for every key, optional ones included.
    if (key.empty() || value.empty()) {
      return errors::Fail(errors::Errorf("missing key or value line : %q", line));
    }
    if (IsSecretKey(key)) {
      logging::Debug("Import", {{"key", key}});
    } else {
      logging::Debug("Import", {{"key", key}, {"value", value}});
    }
    // A repeated key overwrites the earlier entry, so the last one wins.
    table.insert_or_assign(std::string(key), std::string(value));
  }
  // A bad line has already returned above; a read failure is reported only once the loop ends.
  if (reader.error()) return errors::Fail(errors::Errorf("reading config file : %w", *reader.error()));
  return errors::Ok();
}

}  // namespace

errors::Result<Config> Load(const std::string& configPath) {
  logging::Debug("config/Load", {{"configPath", configPath}});

  std::map<std::string, std::string> table;
  {
    // The inner block closes the config file before the public key file is opened.
    auto file = File::Open(configPath);
    if (!file) return errors::Fail(errors::Errorf("opening config file : %w", file.error()));
    if (auto read = ReadEntries(**file, table); !read) return errors::Fail(std::move(read.error()));
  }

  // Once every required key has passed, the table.at calls below cannot throw.
  for (const char* key : kRequiredKeys) {
    if (auto value = internal::required(table, key); !value) return errors::Fail(std::move(value.error()));
  }

  auto publicKey = internal::readPublicKey(table.at("server_public_key_path"));
  if (!publicKey) return errors::Fail(std::move(publicKey.error()));

  // The text must parse as a 64-bit integer; the parser's error is passed on without wrapping.
  auto port = numparse::ParseInt64(table.at("port"));
  if (!port) return errors::Fail(std::move(port.error()));

  // An absent key gives "". A present key is never empty, because ReadEntries refuses empty
  // values.
  auto optional = [&table](const char* key) {
    auto it = table.find(key);
    return it == table.end() ? std::string() : it->second;
  };
  const std::string certificate = optional("tls_certificate_path");
  const std::string private_key = optional("tls_private_key_path");
  // Both or neither. With only tls_certificate_path set, the error reads: config key
  // "tls_certificate_path" is set without "tls_private_key_path".
  if (certificate.empty() != private_key.empty()) {
    return errors::Fail(errors::Errorf("config key %q is set without %q",
                                       certificate.empty() ? "tls_private_key_path" : "tls_certificate_path",
                                       certificate.empty() ? "tls_certificate_path" : "tls_private_key_path"));
  }

  Config c;
  c.AuthToken = table.at("auth_token");
  c.ServerPublicKeyPath = table.at("server_public_key_path");
  c.DatabasePath = table.at("database_path");
  c.NetworkIPv6 = table.at("network_ipv6");
  c.EndPoint = table.at("endpoint");
  c.ServerPublicKey = std::move(*publicKey);
  c.AES256SecretKey = table.at("aes_256_secret_key");
  c.LogLevel = table.at("log_level");
  c.Port = *port;
  c.TLSCertificatePath = certificate;
  c.TLSPrivateKeyPath = private_key;
  c.ListenAddress = optional("listen_address");
  return c;
}

errors::Result<std::string> internal::required(const std::map<std::string, std::string>& table,
                                               const std::string& key) {
  auto it = table.find(key);
  // The empty check also covers tables that were not built by ReadEntries.
  if (it == table.end() || it->second.empty()) {
    return errors::Fail(errors::Errorf("missing required config key %q", key));
  }
  return it->second;
}

errors::Result<std::string> internal::readPublicKey(const std::string& publicKeyFile) {
  logging::Debug("config/readPublicKey", {{"publicKeyFile", publicKeyFile}});

  // The file is read in 4096-byte pieces until Read returns 0, and it is closed when the lambda
  // returns. Open and read failures both get the same wrapping.
  auto contents = [&]() -> errors::Result<std::string> {
    auto file = File::Open(publicKeyFile);
    if (!file) return errors::Fail(std::move(file.error()));
    std::string out;
    char buf[4096];
    for (;;) {
      auto n = (*file)->Read(buf, sizeof buf);
      if (!n) return errors::Fail(std::move(n.error()));
      if (*n == 0) return out;
      out.append(buf, *n);
    }
  }();
  if (!contents) {
    return errors::Fail(errors::Errorf("Failed to read public key file : %w", contents.error()));
  }
  return std::move(*contents);
}

}  // namespace config
