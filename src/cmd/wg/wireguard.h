// WireGuard control: client key pairs, adding and removing peers of wg0 with
// the wg and wg-quick tools, and the client configuration document.
// All functions may be called from several threads at once. Tool runs never
// overlap: every "wg set" runs in turn, and one "wg-quick save" that starts
// after a change ended serves it and every other change ended by then.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/db/sqlite.h"
#include "errors/error.h"
#include "metrics/registry.h"
#include "workers/key_locks.h"

namespace wg {

// A tool run still going after this long is killed and fails ("signal:
// killed"); a save of wg0 with 100,000 peers takes well under a minute.
inline constexpr std::chrono::minutes kToolDeadline{5};

// Replaces kToolDeadline, for tests only.
void SetToolDeadline(std::chrono::milliseconds deadline);

// Every request that changes one client number holds this from its first
// read of the number's row to its last store or peer step, so that requests
// for one number happen one after another, never interleaved. Waits at most
// as long as a tool run may take; fails after that, having done nothing.
using ClientGuard = workers::KeyLocks<std::int64_t>::Guard;
[[nodiscard]] errors::Result<ClientGuard> LockClient(std::int64_t vpnID);

struct KeyPair {
  std::string PrivateKey;  // 44-character standard Base64
  std::string PublicKey;
};

// A fresh X25519 key pair; the private key is the random bytes as drawn.
errors::Result<KeyPair> GenerateKeys();

// Adds the stored client as a peer of wg0 and saves the interface.
errors::Status AddPeer(std::int64_t vpnID);

// Removes the stored client's peer from wg0 and saves the interface.
errors::Status RemovePeer(std::int64_t vpnID);

// Package-private: for AddPeer and RemovePeer, and for tests.
namespace internal {

// Runs "wg set" and "wg-quick save" for one client; action is "add" or "remove".
errors::Status setPeer(const db::Client& client, std::string_view action);

}  // namespace internal

// Counts the runs of wg and wg-quick by outcome, with their durations, and
// the changes each save served. Call once, before serving; registry must
// outlive the serving.
errors::Status RegisterMetrics(metrics::Registry& registry);

// The client's wg0.conf.
std::string WireguardConfigToString(const db::Client& client);

}  // namespace wg
