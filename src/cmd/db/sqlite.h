// The client table: opening the database, the row operations, address
// allocation and key rotation. DB is a connection pool set up once at start-up;
// every operation may be called from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/db/aes.h"
#include "errors/error.h"
#include "sql/pool.h"

namespace db {

struct Client {
  std::int64_t VpnID = 0;
  EncryptedString PrivateKey;
  std::string PublicKey;
  std::string Address;
  std::int64_t IsEnabled = 0;
};

// The process-wide connection pool. Set by InitDatabase, then only read.
extern std::shared_ptr<sql::Pool> DB;

// Opens (and on first use creates) the database file and the table `client`.
// A new file gets mode 0600 whatever the umask; an existing one keeps its mode.
// Replaces DB: only start-up and tests call it, while no operation runs and
// no other thread may create files (the umask is changed meanwhile).
errors::Status InitDatabase(const std::string& dbPath);

errors::Status AddClient(const Client& client);
errors::Status RemoveClient(std::int64_t vpnID);
errors::Status EnableClient(std::int64_t vpnID);
errors::Status DisableClient(std::int64_t vpnID);

// The stored client. A number without a row gives the no-rows error, unwrapped.
errors::Result<Client> ClientByVpnID(std::int64_t vpnID);

// How many clients are stored enabled and disabled.
struct ClientCounts {
  std::int64_t enabled = 0;
  std::int64_t disabled = 0;
};
errors::Result<ClientCounts> CountClients();

// True for the no-rows error of ClientByVpnID.
bool IsNoRows(const errors::Error& err);

// The lowest free address of the pool config::AppConfig.NetworkIPv6, as "<addr>/128".
errors::Result<std::string> NextAvailableAddress();

// Allocation reserves nothing until the row exists, so a creation holds this
// from NextAvailableAddress to the AddClient of the address it was given,
// and concurrent creations take their addresses one at a time. The wait for
// it is marked as blocking (workers::Blocking).
using AllocationGuard = std::unique_lock<std::mutex>;
[[nodiscard]] AllocationGuard LockAllocation();

// id -> stored bytes of the named column, for every row.
using ColumnSnapshot = std::unordered_map<std::int64_t, std::string>;
errors::Result<ColumnSnapshot> FetchColumn(std::string_view column);

// Re-seals every value of the column under newKey in one transaction.
errors::Status RotateKeyColumn(std::string_view oldKey, std::string_view newKey, std::string_view column);

// The newest stored private keys tried under one key.
struct KeyProbe {
  std::vector<std::int64_t> tried;          // ids, newest first
  std::vector<std::int64_t> unopened;       // ids whose private key did not open, newest first
  std::optional<errors::Error> firstError;  // why the newest of those did not open
};

// Tries to open the private keys of the newest `rows` rows (highest ids)
// under key. Reads only; fails when the rows cannot be read.
errors::Result<KeyProbe> ProbeKey(std::string_view key, std::size_t rows);

}  // namespace db
