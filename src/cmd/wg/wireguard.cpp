#include "cmd/wg/wireguard.h"

#include <array>
#include <atomic>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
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
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                  static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

}  // namespace

errors::Result<KeyPair> GenerateKeys() {
  logging::Debug("wg/Generate wireguard keys");
  std::array<unsigned char, kKeySize> priv{};
  std::array<unsigned char, kKeySize> pub{};
  if (RAND_bytes(priv.data(), static_cast<int>(priv.size())) != 1) {
    return errors::Fail(errors::Errorf("failed to generate private key : %w",
                                       errors::Error("random source failed")));
  }
  // The bytes stay as drawn; X25519 clamps its own copy when computing the public key.
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  std::size_t pub_len = pub.size();
  const bool ok = key && EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) == 1 &&
                  pub_len == kKeySize;
  if (!ok) {
    OPENSSL_cleanse(priv.data(), priv.size());
    return errors::Fail(errors::Errorf("failed to generate private key : %w",
                                       errors::Error("X25519 key derivation failed")));
  }
  KeyPair pair{Base64(priv.data(), priv.size()), Base64(pub.data(), pub.size())};
  OPENSSL_cleanse(priv.data(), priv.size());
  return pair;
}

namespace {

std::atomic<std::chrono::milliseconds::rep> g_tool_deadline{
    std::chrono::duration_cast<std::chrono::milliseconds>(kToolDeadline).count()};

process::Options ToolOptions() {
  process::Options o;
  o.deadline = std::chrono::milliseconds(g_tool_deadline.load(std::memory_order_relaxed));
  return o;
}

errors::Status SaveInterface() {
  static const std::vector<std::string> kSaveArgs = {"wg-quick", "save", "wg0"};
  std::string output;
  if (auto st = process::Run("wg-quick", kSaveArgs, &output, ToolOptions()); !st) {
    return errors::Fail(
        errors::Errorf("wg-quick save failed : %w - %s", st.error(), text::TrimSpace(output)));
  }
  return errors::Ok();
}

// Started on the first peer change; lives as long as the process.
ChangeBatcher& Changes() {
  static ChangeBatcher batcher(&SaveInterface);
  return batcher;
}

workers::KeyLocks<std::int64_t>& ClientLocks() {
  static workers::KeyLocks<std::int64_t> locks;
  return locks;
}

errors::Status ChangePeer(std::int64_t vpnID, std::string_view action) {
  auto client = db::ClientByVpnID(vpnID);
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
  if (action != "add" && action != "remove") {
    return errors::Fail(errors::Error("setPeer : action argument invalid. 'add' or 'remove'"));
  }
  std::vector<std::string> wg_args = {"wg",          "set",          "wg0", "peer", client.PublicKey,
                                      "allowed-ips", client.Address};
  if (action == "remove") wg_args.emplace_back("remove");
  return Changes().Apply([&wg_args]() -> errors::Status {
    std::string output;
    const process::Options options = ToolOptions();
    const auto start = std::chrono::steady_clock::now();
    if (auto st = process::Run("wg", wg_args, &output, options); !st) {
      // Killed at its deadline: the next ones would hang as long.
      if (options.deadline.count() > 0 && std::chrono::steady_clock::now() - start >= options.deadline) {
        Changes().AbandonRestOfBatch();
      }
      return errors::Fail(errors::Errorf("wg set failed: %w - %s", st.error(), text::TrimSpace(output)));
    }
    return errors::Ok();
  });
}

std::string WireguardConfigToString(const db::Client& client) {
  logging::Debug("wg/WireguardConfigToString");
  const config::Config& cfg = config::AppConfig;
  std::string doc;
  doc.reserve(87 + client.PrivateKey.text.size() + client.Address.size() +
              cfg.ServerPublicKey.size() + cfg.EndPoint.size());
  doc += "[Interface]\nPrivateKey = ";
  doc += client.PrivateKey.text;
  doc += "\nAddress = ";
  doc += client.Address;
  doc += "\n\n[Peer]\nPublicKey = ";
  doc += cfg.ServerPublicKey;
  doc += "\nEndpoint = ";
  doc += cfg.EndPoint;
  doc += "\nAllowedIPs = ::/0";
  return doc;
}

}  // namespace wg
