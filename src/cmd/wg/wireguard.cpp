/*
 * Generates X25519 key pairs through OpenSSL as Base64 text, drives wg0 peer changes, and builds
 * the client configuration text. AddPeer and RemovePeer read the client row and pass a "wg set"
 * step to the shared ChangeBatcher, whose save step runs "wg-quick save". Every tool run goes
 * through RunTool, which applies the current deadline and records metrics once RegisterMetrics has
 * filled g_instruments. LockClient serialises requests per client number, with its wait bounded by
 * the same deadline.
 */
#include "cmd/wg/wireguard.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/config/config.h"
#include "cmd/wg/change_batcher.h"
#include "log/logger.h"
#include "process/run.h"
#include "text/strings.h"

namespace wg {

namespace {

constexpr std::size_t kKeySize = 32;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string Base64(const unsigned char* data, std::size_t n) {
  // Sized for 4 characters per started 3-byte group: 32 bytes give (34 / 3) = 11 groups, so 44
  // characters.
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  // The returned length leaves out the terminator EVP_EncodeBlock writes, so resizing keeps it out
  // of the string.
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

errors::Result<KeyPair> GenerateKeys() {
  logging::Debug("wg/Generate wireguard keys");
  std::array<unsigned char, kKeySize> priv{};
  std::array<unsigned char, kKeySize> pub{};
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    return errors::Fail(errors::Errorf("failed to generate private key : %w", errors::Error("random source failed")));
  }
  // The bytes stay as drawn; X25519 clamps its own copy when computing the public key.
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::size_t pub_len = pub.size();
  // Requires exactly 32 bytes back, so a short write from the library counts as a failure.
  const bool ok = key && EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) == 1 && pub_len == kKeySize;
  if (!ok) {
    // Wipes the raw private key on the failure path as well, not only after a success.
    OPENSSL_cleanse(priv.data(), priv.size());
    return errors::Fail(
        errors::Errorf("failed to generate private key : %w", errors::Error("X25519 key derivation failed")));
  }
  KeyPair pair{Base64(priv.data(), priv.size()), Base64(pub.data(), pub.size())};
  // The pair already holds the encoded copy, so the raw bytes are no longer needed.
  OPENSSL_cleanse(priv.data(), priv.size());
  return pair;
}

namespace {

// Stored as a millisecond count in an atomic, so SetToolDeadline and tool runs on other threads
// can read and write it without a lock.
std::atomic<std::chrono::milliseconds::rep> g_tool_deadline{
    std::chrono::duration_cast<std::chrono::milliseconds>(kToolDeadline).count()};

constexpr double kToolBuckets[] = {0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 120, 300};
constexpr double kChangeBuckets[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};

struct Instruments {
  metrics::CounterFamily<2> runs;
  metrics::HistogramFamily<1> durations;
  metrics::HistogramFamily<0> changes_per_save;
};
// Set once before serving, then only read.
std::optional<Instruments> g_instruments;

// Runs a tool under its deadline and counts the run. *hung tells whether it
// was killed at the deadline.
errors::Status RunTool(const char* tool, const std::vector<std::string>& args, std::string* output, bool* hung) {
  process::Options options;
  options.deadline = std::chrono::milliseconds(g_tool_deadline.load(std::memory_order_relaxed));
  const auto start = std::chrono::steady_clock::now();
  auto st = process::Run(tool, args, output, options);
  const auto took = std::chrono::steady_clock::now() - start;
  *hung = !st && options.deadline.count() > 0 && took >= options.deadline;
  if (g_instruments) {
    g_instruments->runs.With(tool, st ? "success" : *hung ? "timeout" : "failure").Inc();
    g_instruments->durations.With(tool).Observe(std::chrono::duration<double>(took).count());
  }
  return st;
}

errors::Status SaveInterface() {
  static const std::vector<std::string> kSaveArgs = {"wg-quick", "save", "wg0"};
  std::string output;
  bool hung = false;
  if (auto st = RunTool("wg-quick", kSaveArgs, &output, &hung); !st) {
    return errors::Fail(errors::Errorf("wg-quick save failed : %w - %s", st.error(), text::TrimSpace(output)));
  }
  return errors::Ok();
}

// Started on the first peer change; lives as long as the process.
ChangeBatcher& Changes() {
  // The function-local static is built on the first call, which starts the runner thread then.
  static ChangeBatcher batcher(&SaveInterface, [](std::size_t served) {
    if (g_instruments) g_instruments->changes_per_save.With().Observe(static_cast<double>(served));
  });
  return batcher;
}

workers::KeyLocks<std::int64_t>& ClientLocks() {
  static workers::KeyLocks<std::int64_t> locks;
  return locks;
}

errors::Status ChangePeer(std::int64_t vpnID, std::string_view action) {
  auto client = db::ClientByVpnID(vpnID);
  // The no-rows error is wrapped with %w, so callers can still find it in the chain.
  if (!client) return errors::Fail(errors::Errorf("failed fetching user from db : %w", client.error()));
  if (auto st = internal::setPeer(*client, action); !st) {
    return errors::Fail(errors::Errorf("failed to set wireguard peer : %w", st.error()));
  }
  return errors::Ok();
}

}  // namespace

void SetToolDeadline(std::chrono::milliseconds deadline) {
  g_tool_deadline.store(deadline.count(), std::memory_order_relaxed);
}

errors::Result<ClientGuard> LockClient(std::int64_t vpnID) {
  // Read on each call, so a deadline set by SetToolDeadline applies to later locks.
  const std::chrono::milliseconds limit(g_tool_deadline.load(std::memory_order_relaxed));
  if (auto guard = ClientLocks().LockFor(vpnID, limit)) return std::move(*guard);
  return errors::Fail(errors::Errorf("client %d is still busy with an earlier request", vpnID));
}

errors::Status AddPeer(std::int64_t vpnID) {
  logging::Debug("wg/AddPeer", {{"VpnID", vpnID}});
  return ChangePeer(vpnID, "add");
}

errors::Status RemovePeer(std::int64_t vpnID) {
  logging::Debug("wg/RemovePeer", {{"vpn_id", vpnID}});
  return ChangePeer(vpnID, "remove");
}

errors::Status internal::setPeer(const db::Client& client, std::string_view action) {
  logging::Debug("wg/setPeer", {{"action", action}});
  // Checked before any tool runs, so a bad action never reaches the batcher.
  if (action != "add" && action != "remove") {
    return errors::Fail(errors::Error("setPeer : action argument invalid. 'add' or 'remove'"));
  }
  // The argument list starts with the tool's own name, as kSaveArgs does.
  std::vector<std::string> wg_args = {"wg", "set", "wg0", "peer", client.PublicKey, "allowed-ips", client.Address};
  if (action == "remove") wg_args.emplace_back("remove");
  // Capturing wg_args by reference holds because Apply returns only after the change has run.
  return Changes().Apply([&wg_args]() -> errors::Status {
    std::string output;
    bool hung = false;
    if (auto st = RunTool("wg", wg_args, &output, &hung); !st) {
      // The step runs on the batcher's runner thread, which is the only thread that uses abandon_.
      if (hung) Changes().AbandonRestOfBatch();  // the next ones would hang as long
      return errors::Fail(errors::Errorf("wg set failed: %w - %s", st.error(), text::TrimSpace(output)));
    }
    return errors::Ok();
  });
}

errors::Status RegisterMetrics(metrics::Registry& registry) {
  auto runs = registry.AddCounter("kestrum_tool_runs_total",
                                  "Runs of wg and wg-quick, by tool and outcome (success, failure, timeout).",
                                  {"tool", "outcome"});
  if (!runs) return errors::Fail(runs.error());
  auto durations = registry.AddHistogram("kestrum_tool_run_duration_seconds", "Duration of wg and wg-quick runs.",
                                         {"tool"}, kToolBuckets);
  if (!durations) return errors::Fail(durations.error());
  auto served = registry.AddHistogram("kestrum_changes_per_save", "Peer changes that one wg-quick save of wg0 served.",
                                      kChangeBuckets);
  if (!served) return errors::Fail(served.error());
  // Filled only after all three registrations succeed. Any failure leaves g_instruments empty, so
  // RunTool records nothing.
  g_instruments.emplace(Instruments{*runs, *durations, *served});
  return errors::Ok();
}

std::string WireguardConfigToString(const db::Client& client) {
  logging::Debug("wg/WireguardConfigToString");
  const config::Config& cfg = config::AppConfig;
  std::string doc;
  // 87 is the length of the fixed text added below: 25 + 11 + 21 + 12 + 18.
  doc.reserve(87 + client.PrivateKey.text.size() + client.Address.size() + cfg.ServerPublicKey.size() +
              cfg.EndPoint.size());
  doc += "[Interface]\nPrivateKey = ";
  doc += client.PrivateKey.text;
  doc += "\nAddress = ";
  doc += client.Address;
  doc += "\n\n[Peer]\nPublicKey = ";
  doc += cfg.ServerPublicKey;
  doc += "\nEndpoint = ";
  doc += cfg.EndPoint;
  // The text has no trailing newline. "::/0" sends all IPv6 traffic through the tunnel.
  doc += "\nAllowedIPs = ::/0";
  return doc;
}

}  // namespace wg
