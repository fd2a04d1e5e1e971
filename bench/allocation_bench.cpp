// Cost of one address allocation over a table of 100,000 clients, against a
// bare read of the same address column. Prints both (best of several runs)
// and their ratio; the allocation should stay within about twice the read.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cmd/config/config.h"
#include "cmd/db/sqlite.h"
#include "log/logger.h"
#include "netip/prefix.h"
#include "sql/connection.h"

namespace {

constexpr int kClients = 100000;
constexpr int kRuns = 15;

using Clock = std::chrono::steady_clock;

bool check(const errors::Status& st, const char* what) {
  if (st) return true;
  std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
  return false;
}

// Clients at offsets 2 .. kClients+1 of fd00::/64, so the allocation tests
// every stored address before it finds the free one.
bool fill(sql::Connection& conn) {
  if (!check(conn.Exec("BEGIN"), "begin")) return false;
  auto s = conn.Prepare(
      "INSERT INTO client (vpn_id, private_key, public_key, address, is_enabled) "
      "VALUES (?, randomblob(72), ?, ?, 1)");
  if (!s) return check(errors::Fail(s.error()), "prepare");
  netip::Addr addr = netip::ParsePrefix("fd00::/64")->addr;
  addr = *addr.Next()->Next();
  for (int i = 0; i < kClients; ++i, addr = *addr.Next()) {
    s->Reset();
    errors::Status st = s->BindInt64(1, i + 1);
    if (st) st = s->BindText(2, "public-" + std::to_string(i));
    if (st) st = s->BindText(3, addr.String() + "/128");
    if (st) st = s->Run();
    if (!check(st, "insert")) return false;
  }
  return check(conn.Exec("COMMIT"), "commit");
}

template <typename F>
double seconds(F f) {
  auto start = Clock::now();
  if (!f()) return -1;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(const std::string& path) {
  logging::SetSinkForTesting([](std::string_view) {});
  logging::SetLevel(logging::Level::kInfo);
  config::AppConfig.NetworkIPv6 = "fd00::/64";
  if (!check(db::InitDatabase(path), "init")) return 1;
  auto conn = sql::Connection::Open(path);
  if (!conn) return check(errors::Fail(conn.error()), "open"), 1;
  if (!fill(**conn)) return 1;

  std::size_t sink = 0;
  auto bareRead = [&] {
    auto s = (*conn)->Prepare("SELECT address FROM client");
    if (!s) return false;
    while (s->Step().value_or(false)) sink += s->ColumnBytes(0).size();
    return true;
  };
  netip::Addr last = netip::ParsePrefix("fd00::/64")->addr;
  for (int i = 0; i < kClients + 2; ++i) last = *last.Next();
  const std::string want = last.String() + "/128";
  auto allocate = [&] {
    auto a = db::NextAvailableAddress();
    if (!a || *a != want) {
      std::fprintf(stderr, "allocation: %s, want %s\n", a ? a->c_str() : a.error().message().c_str(), want.c_str());
      return false;
    }
    return true;
  };

  // Alternating runs, so that both see the same load of the machine.
  double bare = 1e30, alloc = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    bare = std::min(bare, seconds(bareRead));
    alloc = std::min(alloc, seconds(allocate));
  }
  if (bare <= 0 || alloc <= 0) return 1;

  std::printf("clients: %d (bytes read %zu)\n", kClients, sink);
  std::printf("bare SELECT address FROM client: %.2f ms\n", bare * 1e3);
  std::printf("NextAvailableAddress:            %.2f ms\n", alloc * 1e3);
  std::printf("ratio: %.2f\n", alloc / bare);
  return 0;
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "kestrum-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = run(dir + "/bench.db");
  db::DB.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
