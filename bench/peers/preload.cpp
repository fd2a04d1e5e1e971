// Fills a Kestrum database with N enabled clients, sealed under the given key
// as the service would store them, at the pool's offsets 2 .. N+1, numbered
// from first_vpn_id; prints each client's "public_key address" on a line,
// for the wg0.conf of the same peers.
//   preload DB N POOL AES_KEY FIRST_VPN_ID
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/config/config.h"
#include "cmd/db/aes.h"
#include "cmd/db/sqlite.h"
#include "cmd/wg/wireguard.h"
#include "log/logger.h"
#include "netip/prefix.h"
#include "sql/connection.h"

namespace {

int fail(const char* what, const errors::Error& err) {
  std::fprintf(stderr, "preload: %s: %s\n", what, err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DB N POOL AES_KEY FIRST_VPN_ID\n", argv[0]);
    return 2;
  }
  logging::Install();
  logging::SetLevel(logging::Level::kError);
  const std::string db_path = argv[1];
  const long n = std::atol(argv[2]);
  config::AppConfig.AES256SecretKey = argv[4];
  const long first = std::atol(argv[5]);
  auto pool = netip::ParsePrefix(argv[3]);
  if (!pool) return fail("pool", pool.error());

  if (auto st = db::InitDatabase(db_path); !st) return fail("database", st.error());
  auto conn = sql::Connection::Open(db_path, {});
  if (!conn) return fail("open", conn.error());
  if (auto st = (*conn)->Exec("BEGIN"); !st) return fail("begin", st.error());
  auto insert =
      (*conn)->Prepare("INSERT INTO client (vpn_id, private_key, public_key, address, is_enabled) VALUES (?,?,?,?,1)");
  if (!insert) return fail("prepare", insert.error());
  netip::Addr addr = *pool->addr.Next()->Next();
  for (long i = 0; i < n; ++i, addr = *addr.Next()) {
    auto keys = wg::GenerateKeys();
    if (!keys) return fail("keys", keys.error());
    db::EncryptedString priv;
    priv.text = keys->PrivateKey;
    auto sealed = db::Value(priv);
    if (!sealed) return fail("seal", sealed.error());
    const std::string address = addr.String() + "/128";
    insert->Reset();
    errors::Status st = insert->BindInt64(1, first + i);
    if (st) st = insert->BindBlob(2, *sealed);
    if (st) st = insert->BindText(3, keys->PublicKey);
    if (st) st = insert->BindText(4, address);
    if (st) st = insert->Run();
    if (!st) return fail("insert", st.error());
    std::printf("%s %s\n", keys->PublicKey.c_str(), address.c_str());
  }
  if (auto st = (*conn)->Exec("COMMIT"); !st) return fail("commit", st.error());
  return 0;
}
