#include "cmd/db/sqlite.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/config/config.h"
#include "log/logger.h"
#include "netip/prefix.h"
#include "sql/errors.h"
#include "sql/transaction.h"
#include "workers/blocking.h"

namespace db {

std::shared_ptr<sql::Pool> DB;

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS client (\n"
    "\t\t\tid INTEGER PRIMARY KEY AUTOINCREMENT, \n"
    "\t\t\tvpn_id INTEGER NOT NULL UNIQUE,\n"
    "\t\t\tprivate_key BLOB NOT NULL UNIQUE,\n"
    "\t\t\tpublic_key TEXT NOT NULL UNIQUE, \n"
    "\t\t\taddress TEXT NOT NULL UNIQUE,\n"
    "\t\t\tis_enabled INTEGER NOT NULL\n"
    "\t\t)";
constexpr std::string_view kInsertClient =
    "INSERT INTO client (vpn_id, private_key, public_key, address, is_enabled) VALUES "
    "(?,?,?,?,?);";
constexpr std::string_view kDeleteClient = "DELETE from client WHERE vpn_id = ?";
constexpr std::string_view kEnableClient = "UPDATE client SET is_enabled = 1 WHERE vpn_id = ?";
constexpr std::string_view kDisableClient = "UPDATE client SET is_enabled = 0 WHERE vpn_id = ?";
constexpr std::string_view kSelectClient =
    "SELECT vpn_id, private_key, public_key, address, is_enabled FROM client WHERE vpn_id = ?";
constexpr std::string_view kSelectAddresses = "SELECT address FROM client";
constexpr std::string_view kCountClients = "SELECT is_enabled, count(*) FROM client GROUP BY is_enabled";
constexpr std::string_view kSelectNewestKeys = "SELECT id, private_key FROM client ORDER BY id DESC LIMIT ?";

// Each idle connection keeps its page cache (about 0.4 MB); a burst opens more
// and closes them again when they come back.
constexpr std::size_t kMaxIdleConnections = 2;

constexpr std::int64_t kPrivateKeyParam = 2;

errors::Result<sql::Pool::Lease> AcquireConnection() {
  sql::Pool* pool = DB.get();
  if (pool == nullptr) return errors::Fail(errors::Error("database is not open"));
  return pool->Acquire();
}

// Runs one cached statement whose parameters bind sets.
template <typename Bind>
errors::Status RunStatement(std::string_view text, Bind bind) {
  auto conn = AcquireConnection();
  if (!conn) return errors::Fail(std::move(conn.error()));
  auto stmt = (*conn)->Cached(text);
  if (!stmt) return errors::Fail(std::move(stmt.error()));
  if (auto st = bind(**stmt); !st) return st;
  return (*stmt)->Run();
}

// One row operation by client number: the entry line, the statement, and
// its failure wrapped in failure (a format with one %w).
errors::Status ChangeByVpnID(std::string_view entry, std::string_view text, std::string_view failure,
                             std::int64_t vpnID) {
  logging::Debug(entry, {{"vpn_id", vpnID}});
  auto st = RunStatement(text, [vpnID](sql::Statement& s) { return s.BindInt64(1, vpnID); });
  if (!st) return errors::Fail(errors::Errorf(failure, st.error()));
  return errors::Ok();
}

StoredKind ToStoredKind(sql::Kind kind) {
  switch (kind) {
    case sql::Kind::kInteger: return StoredKind::kInteger;
    case sql::Kind::kFloat: return StoredKind::kFloat;
    case sql::Kind::kText: return StoredKind::kText;
    case sql::Kind::kBlob: return StoredKind::kBlob;
    case sql::Kind::kNull: break;
  }
  return StoredKind::kNull;
}

// Column names are written into statement texts, so only plain identifiers pass.
errors::Status CheckColumnName(std::string_view column) {
  bool plain = !column.empty();
  for (char c : column) plain = plain && ((c >= 'a' && c <= 'z') || c == '_');
  if (plain) return errors::Ok();
  return errors::Fail(
      errors::Errorf("refusing column name %q: only lower-case letters and underscores are allowed", column));
}

// The snapshot of column on conn; the caller has logged the entry line and
// checked the name. The statement runs on its first step, so a failure there
// is the query's; a later one ends the rows and is returned unchanged.
errors::Result<ColumnSnapshot> SnapshotColumn(sql::Connection& conn, std::string_view column) {
  std::string text = "SELECT id, ";
  text += column;
  text += " FROM client";
  auto stmt = conn.Prepare(text);
  if (!stmt) return errors::Fail(errors::Errorf("Fetching column %s : %w", column, stmt.error()));

  ColumnSnapshot snapshot;
  const bool logRows = logging::Enabled(logging::Level::kDebug);
  for (bool first = true;; first = false) {
    auto row = stmt->Step();
    if (!row && first) {
      return errors::Fail(errors::Errorf("Fetching column %s : %w", column, row.error()));
    }
    if (!row) return errors::Fail(std::move(row.error()));
    if (!*row) break;
    auto id = stmt->ReadInt64(0);
    if (!id) {
      return errors::Fail(errors::Errorf("Scanning data for id %d : %w", 0, stmt->ColumnError(0, id.error())));
    }
    std::string_view data = stmt->ColumnBytes(1);
    if (logRows) {
      logging::Write(logging::Level::kDebug, "Result", {{"id", *id}, {"data", logging::Bytes{data}}});
    }
    snapshot.insert_or_assign(*id, std::string(data));
  }
  return snapshot;
}

std::mutex g_allocation_mu;  // see LockAllocation

// Size of the last address scan, to reserve the next one at once; only a hint.
std::atomic<std::size_t> g_last_address_count{0};

// Candidates are written "<address>/128".
constexpr std::string_view kCandidateSuffix = "/128";

// The offset from base of the candidate whose text is text; nullopt when
// text is not exactly the text of a candidate.
std::optional<std::uint64_t> CandidateOffset(std::string_view text, const netip::Addr& base) {
  if (!text.ends_with(kCandidateSuffix)) return std::nullopt;
  auto addr = netip::ParseCanonicalV6(text.substr(0, text.size() - kCandidateSuffix.size()));
  if (!addr) return std::nullopt;
  return addr->OffsetFrom(base);
}

// The stored addresses as allocation sees them: the offsets from the pool's
// base whose candidate text is stored (a text counts only when it is exactly
// a candidate's text), and how many rows there are.
struct UsedSet {
  std::vector<std::uint64_t> offsets;
  std::size_t rows = 0;
};

// Reads every stored address and logs it. base is the pool's base, or nullptr
// for a pool that is refused once the rows are read; then they are only counted.
errors::Result<UsedSet> ScanUsedAddresses(const netip::Addr* base) {
  auto conn = AcquireConnection();
  if (!conn) return errors::Fail(errors::Errorf("Quering DB for all adresses : %w", conn.error()));
  auto stmt = (*conn)->Cached(kSelectAddresses);
  if (!stmt) return errors::Fail(errors::Errorf("Quering DB for all adresses : %w", stmt.error()));
  sql::Statement& s = **stmt;

  UsedSet used;
  used.offsets.reserve(g_last_address_count.load(std::memory_order_relaxed) + 16);
  const bool logRows = logging::Enabled(logging::Level::kDebug);
  for (bool first = true;; first = false) {
    auto row = s.Step();
    // The statement runs on the first step, so its failure there is the
    // query's. A later one ends the rows early and would leave taken
    // addresses out of the set.
    if (!row && first) {
      return errors::Fail(errors::Errorf("Quering DB for all adresses : %w", row.error()));
    }
    if (!row) return errors::Fail(errors::Errorf("Scaning addresses : %w", row.error()));
    if (!*row) break;
    auto addr = s.ReadText(0);
    if (!addr) {
      return errors::Fail(errors::Errorf("Scaning addresses : %w", s.ColumnError(0, addr.error())));
    }
    if (logRows) logging::Write(logging::Level::kDebug, "Address used", {{"addr", *addr}});
    ++used.rows;
    if (base == nullptr) continue;
    if (auto offset = CandidateOffset(*addr, *base)) used.offsets.push_back(*offset);
  }
  g_last_address_count.store(used.offsets.size(), std::memory_order_relaxed);
  return used;
}

// The candidate text of the lowest free offset from 2 up to the pool's limit
// (excluded), logged as found; nullopt when every one is taken.
std::optional<std::string> PickLowestFree(const netip::Prefix& pool, const UsedSet& used) {
  const int hostBits = 128 - pool.bits;
  const std::int64_t limit =
      hostBits >= 63 ? std::numeric_limits<std::int64_t>::max() - 1 : (std::int64_t{1} << hostBits) - 2;
  // rows texts occupy at most rows of the offsets 2 .. rows + 2, so the
  // search never needs to look further.
  const std::int64_t end = std::min<std::int64_t>(limit, static_cast<std::int64_t>(used.rows) + 3);
  std::vector<bool> taken(static_cast<std::size_t>(std::max<std::int64_t>(end, 0)));
  for (std::uint64_t offset : used.offsets) {
    if (offset < taken.size()) taken[offset] = true;
  }
  for (std::int64_t i = 2; i < end; ++i) {
    if (taken[static_cast<std::size_t>(i)]) continue;  // a stored address: it exists
    auto addr = pool.addr.Plus(static_cast<std::uint64_t>(i));
    // Past the last address of the address space there is nothing to offer.
    if (!addr) break;
    std::string candidate;
    addr->AppendTo(candidate);
    candidate += kCandidateSuffix;
    logging::Debug("Next address found", {{"addr", candidate}, {"iteration", i}});
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

bool IsNoRows(const errors::Error& err) {
  return sql::IsNoRows(err);
}

errors::Status InitDatabase(const std::string& dbPath) {
  logging::Debug("db/InitDatabase", {{"dbPath", dbPath}});
  sql::PoolOptions options;
  options.max_idle = kMaxIdleConnections;
  auto pool = sql::Pool::Create(dbPath, options);
  if (!pool) return errors::Fail(errors::Errorf("failed to open database : %w", pool.error()));
  DB = std::move(*pool);

  // The file holds the sealed keys, so a new one is for root alone; the
  // engine gives its journals the file's mode. The umask is process-wide:
  // start-up opens the database before any other thread exists.
  struct stat existing {};
  const bool creating = ::stat(dbPath.c_str(), &existing) != 0 && errno == ENOENT;
  struct RestoreUmask {
    bool set;
    mode_t saved;
    ~RestoreUmask() {
      if (set) ::umask(saved);
    }
  } restore{creating, creating ? ::umask(077) : mode_t{0}};

  auto conn = DB->Acquire();
  if (!conn) return errors::Fail(errors::Errorf("failed to create table : %w", conn.error()));
  if (auto st = (*conn)->Exec(kCreateTable); !st) {
    return errors::Fail(errors::Errorf("failed to create table : %w", st.error()));
  }
  return errors::Ok();
}

errors::Status AddClient(const Client& client) {
  logging::Debug("db/AddClient", {{"vpn_id", client.VpnID}, {"addr", client.Address}});
  auto inserted = RunStatement(kInsertClient, [&client](sql::Statement& s) -> errors::Status {
    if (auto st = s.BindInt64(1, client.VpnID); !st) return st;
    auto sealed = Value(client.PrivateKey);
    if (!sealed) return errors::Fail(sql::ParamError(kPrivateKeyParam, sealed.error()));
    if (auto st = s.BindBlob(kPrivateKeyParam, *sealed); !st) return st;
    if (auto st = s.BindText(3, client.PublicKey); !st) return st;
    if (auto st = s.BindText(4, client.Address); !st) return st;
    return s.BindInt64(5, 1);
  });
  if (!inserted) return errors::Fail(errors::Errorf("failed to insert into db : %w", inserted.error()));
  return errors::Ok();
}

errors::Status RemoveClient(std::int64_t vpnID) {
  return ChangeByVpnID("db/RemoveClient", kDeleteClient, "failed to delete user into db : %w", vpnID);
}

errors::Status EnableClient(std::int64_t vpnID) {
  return ChangeByVpnID("db/EnableClient", kEnableClient, "failed to update client into db : %w", vpnID);
}

errors::Status DisableClient(std::int64_t vpnID) {
  return ChangeByVpnID("db/DisableClient", kDisableClient, "failed to update client into db : %w", vpnID);
}

errors::Result<Client> ClientByVpnID(std::int64_t vpnID) {
  Client client;
  logging::Debug("db/ClientByVpnID", {{"vpn_id", vpnID}});
  auto fail = [](const errors::Error& err) {
    return errors::Fail(errors::Errorf("Quering database by VPN ID : %w", err));
  };

  auto conn = AcquireConnection();
  if (!conn) return fail(conn.error());
  auto stmt = (*conn)->Cached(kSelectClient);
  if (!stmt) return fail(stmt.error());
  sql::Statement& s = **stmt;
  if (auto st = s.BindInt64(1, vpnID); !st) return fail(st.error());
  auto row = s.Step();
  if (!row) return fail(row.error());
  if (!*row) {
    logging::Info("User not found", {{"vpn_id", vpnID}});
    return errors::Fail(sql::NoRows());
  }

  auto id = s.ReadInt64(0);
  if (!id) return fail(s.ColumnError(0, id.error()));
  client.VpnID = *id;
  StoredValue key;
  key.kind = ToStoredKind(s.ColumnKind(1));  // before any conversion of the value
  key.bytes = s.ColumnBytes(1);
  if (auto st = Scan(client.PrivateKey, key); !st) return fail(s.ColumnError(1, st.error()));
  auto publicKey = s.ReadText(2);
  if (!publicKey) return fail(s.ColumnError(2, publicKey.error()));
  client.PublicKey.assign(*publicKey);
  auto address = s.ReadText(3);
  if (!address) return fail(s.ColumnError(3, address.error()));
  client.Address.assign(*address);
  auto enabled = s.ReadInt64(4);
  if (!enabled) return fail(s.ColumnError(4, enabled.error()));
  client.IsEnabled = *enabled;
  return client;
}

errors::Result<std::string> NextAvailableAddress() {
  logging::Debug("db/NextAvailableAddress");

  // The pool is read first, so that each stored text can be placed at once;
  // a bad pool is still reported only after the rows, as the order of
  // failures requires.
  const std::string& network = config::AppConfig.NetworkIPv6;
  auto prefix = netip::ParsePrefix(network);
  const bool usablePool = prefix && !prefix->addr.Is4();

  auto used = ScanUsedAddresses(usablePool ? &prefix->addr : nullptr);
  if (!used) return errors::Fail(std::move(used.error()));

  if (!prefix) {
    return errors::Fail(errors::Errorf("Failed to parsing network IPv6 : %w", prefix.error()));
  }
  if (!usablePool) {
    return errors::Fail(
        errors::Errorf("Failed to parsing network IPv6 : %w", errors::Errorf("%q is not an IPv6 prefix", network)));
  }
  if (logging::Enabled(logging::Level::kDebug)) {
    std::string baseText = prefix->addr.String();
    logging::Write(logging::Level::kDebug, "parsed network", {{"networkIP", baseText}, {"prefix", prefix->bits}});
  }

  if (auto candidate = PickLowestFree(*prefix, *used)) return std::move(*candidate);
  return errors::Fail(errors::Error("No address available"));
}

AllocationGuard LockAllocation() {
  AllocationGuard lock(g_allocation_mu, std::defer_lock);
  workers::Blocking waiting;
  lock.lock();
  return lock;
}

errors::Result<ColumnSnapshot> FetchColumn(std::string_view column) {
  logging::Debug("db/fetchColumn", {{"column", column}});
  if (auto st = CheckColumnName(column); !st) return errors::Fail(std::move(st.error()));
  auto conn = AcquireConnection();
  if (!conn) return errors::Fail(errors::Errorf("Fetching column %s : %w", column, conn.error()));
  return SnapshotColumn(**conn, column);
}

errors::Status RotateKeyColumn(std::string_view oldKey, std::string_view newKey, std::string_view column) {
  logging::Debug("db/RotateKeyColumn", {{"column", column}});
  if (auto st = CheckColumnName(column); !st) return st;
  auto conn = AcquireConnection();
  if (!conn) return errors::Fail(std::move(conn.error()));

  // The snapshot is read inside the write transaction, so no row can change
  // between the read and the commit.
  auto tx = sql::Transaction::Begin(**conn, sql::Transaction::Mode::kImmediate);
  if (!tx) return errors::Fail(std::move(tx.error()));
  logging::Debug("db/fetchColumn", {{"column", column}});
  auto snapshot = SnapshotColumn(**conn, column);
  if (!snapshot) return errors::Fail(std::move(snapshot.error()));

  std::string text = "UPDATE client SET ";
  text += column;
  text += " = ? WHERE id = ?";
  // Declared after tx: on every way out it is finalized before the rollback.
  auto update = (*conn)->Prepare(text);
  if (!update) return errors::Fail(std::move(update.error()));

  for (const auto& [id, sealed] : *snapshot) {
    auto plain = internal::decryptWithKey(sealed, oldKey);
    if (!plain) {
      return errors::Fail(errors::Errorf("failed to decrypt cipherText of id=%d : %w", id, plain.error()));
    }
    auto resealed = internal::encryptWithKey(*plain, newKey);
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!resealed) {
      return errors::Fail(errors::Errorf("failed to re-encrypt plainText of id=%d : %w", id, resealed.error()));
    }
    update->Reset();
    errors::Status st = update->BindBlob(1, *resealed);
    if (st) st = update->BindInt64(2, id);
    if (st) st = update->Run();
    if (!st) return errors::Fail(errors::Errorf("failed to update id=%d : %w", id, st.error()));
  }
  *update = sql::Statement();
  return tx->Commit();
}

errors::Result<KeyProbe> ProbeKey(std::string_view key, std::size_t rows) {
  logging::Debug("db/ProbeKey", {{"rows", rows}});
  auto fail = [](const errors::Error& err) {
    return errors::Fail(errors::Errorf("Reading the newest private keys : %w", err));
  };
  auto conn = AcquireConnection();
  if (!conn) return fail(conn.error());
  auto stmt = (*conn)->Prepare(kSelectNewestKeys);
  if (!stmt) return fail(stmt.error());
  if (auto st = stmt->BindInt64(1, static_cast<std::int64_t>(rows)); !st) return fail(st.error());

  KeyProbe probe;
  for (;;) {
    auto row = stmt->Step();
    if (!row) return fail(row.error());
    if (!*row) break;
    auto id = stmt->ReadInt64(0);
    if (!id) return fail(stmt->ColumnError(0, id.error()));
    probe.tried.push_back(*id);
    // A value that is not a BLOB is refused as Scan refuses it; Scan itself
    // opens only under the configured key.
    errors::Result<std::string> plain = errors::Fail(errors::Error("type assertion to []byte failed"));
    if (stmt->ColumnKind(1) == sql::Kind::kBlob) {
      plain = internal::decryptWithKey(stmt->ColumnBytes(1), key);
    }
    if (plain) {
      OPENSSL_cleanse(plain->data(), plain->size());
      continue;
    }
    probe.unopened.push_back(*id);
    if (!probe.firstError) probe.firstError = plain.error();
  }
  return probe;
}

errors::Result<ClientCounts> CountClients() {
  logging::Debug("db/CountClients");
  auto fail = [](const errors::Error& err) { return errors::Fail(errors::Errorf("counting clients : %w", err)); };
  auto conn = AcquireConnection();
  if (!conn) return fail(conn.error());
  auto stmt = (*conn)->Cached(kCountClients);
  if (!stmt) return fail(stmt.error());
  ClientCounts counts;
  while (true) {
    auto row = (*stmt)->Step();
    if (!row) return fail(row.error());
    if (!*row) return counts;
    auto enabled = (*stmt)->ReadInt64(0);
    auto n = (*stmt)->ReadInt64(1);
    if (!enabled) return fail(enabled.error());
    if (!n) return fail(n.error());
    (*enabled != 0 ? counts.enabled : counts.disabled) += *n;
  }
}

}  // namespace db
