// The settings record, read once at start-up from "test.conf", and its one
// process-wide instance. AppConfig is written once before any request task
// starts and only read afterwards, so readers need no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "errors/error.h"

namespace config {

struct Config {
  std::string AuthToken;
  std::string ServerPublicKeyPath;
  std::string DatabasePath;
  std::string NetworkIPv6;
  std::string EndPoint;
  std::string ServerPublicKey;  // the key file's whole contents, unchanged
  std::string AES256SecretKey;  // raw bytes of the configured value
  std::string LogLevel;
  std::int64_t Port = 0;
  // Optional: HTTPS with this certificate chain and private key (PEM files),
  // both or neither; and one IP address to listen on instead of all of them.
  std::string TLSCertificatePath;
  std::string TLSPrivateKeyPath;
  std::string ListenAddress;
};

extern Config AppConfig;

// Reads and validates the configuration file and the server public key file.
errors::Result<Config> Load(const std::string& configPath);

// Package-private: for Load, and for tests.
namespace internal {

// The value of key, or "missing required config key %q" when it is absent or empty.
errors::Result<std::string> required(const std::map<std::string, std::string>& table, const std::string& key);

// The whole contents of the file, or "Failed to read public key file : %w".
errors::Result<std::string> readPublicKey(const std::string& publicKeyFile);

}  // namespace internal

}  // namespace config
