// The client table: opening the database, the row operations, address
// allocation and key rotation. DB is a connection pool set up once at start-up;
// every operation may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
// Replaces DB: only start-up and tests call it, while no operation runs.
errors::Status InitDatabase(const std::string& dbPath);

errors::Status AddClient(const Client& client);
errors::Status RemoveClient(std::int64_t vpnID);
errors::Status EnableClient(std::int64_t vpnID);
errors::Status DisableClient(std::int64_t vpnID);

// The stored client. A number without a row gives the no-rows error, unwrapped.
errors::Result<Client> ClientByVpnID(std::int64_t vpnID);

// True for the no-rows error of ClientByVpnID.
bool IsNoRows(const errors::Error& err);

// The lowest free address of the pool config::AppConfig.NetworkIPv6, as "<addr>/128".
errors::Result<std::string> NextAvailableAddress();

// id -> stored bytes of the named column, for every row.
using ColumnSnapshot = std::unordered_map<std::int64_t, std::string>;
errors::Result<ColumnSnapshot> FetchColumn(std::string_view column);

// Re-seals every value of the column under newKey in one transaction.
errors::Status RotateKeyColumn(std::string_view oldKey, std::string_view newKey,
                               std::string_view column);

}  // namespace db
