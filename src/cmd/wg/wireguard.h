// WireGuard control: client key pairs, adding and removing peers of wg0 with
// the wg and wg-quick tools, and the client configuration document.
// All functions may be called from several threads at once; the tool runs of
// one peer change are serialised against every other peer change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/db/sqlite.h"
#include "errors/error.h"

namespace wg {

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

// Runs "wg set" and "wg-quick save" for one client; action is "add" or "remove".
errors::Status setPeer(const db::Client& client, std::string_view action);

// The client's wg0.conf.
std::string WireguardConfigToString(const db::Client& client);

}  // namespace wg
