// Sealing of client private keys at rest with AES-GCM: nonce(12) | ciphertext
// | tag(16), no additional data. Every call builds its own cipher state, so all
// functions are safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace db {

// A private key: plain text in memory, sealed when stored, opened when read.
struct EncryptedString {
  std::string text;
  bool operator==(const EncryptedString&) const = default;
};

// The kind of a value read from a database column.
enum class StoredKind { kNull, kInteger, kFloat, kText, kBlob };

struct StoredValue {
  StoredKind kind = StoredKind::kNull;
  std::string_view bytes;  // the column's bytes for kText and kBlob
};

// The sealed form of s under config::AppConfig.AES256SecretKey, to be bound
// as a BLOB. Logs DEBUG "db/Value EncryptedString".
errors::Result<std::string> Value(const EncryptedString& s);

// Opens a stored column value into dest under config::AppConfig.AES256SecretKey.
// dest is untouched on failure; a non-BLOB value fails with
// "type assertion to []byte failed". Logs DEBUG "db/Scan EncryptedString".
errors::Status Scan(EncryptedString& dest, const StoredValue& value);

// True for the key lengths that sealing and opening take: 16, 24 and 32 bytes.
bool IsKeySize(std::size_t size);

// Package-private: for the store and key rotation, and for tests.
namespace internal {

// Seals plain under key (16, 24 or 32 bytes) with a fresh random nonce.
errors::Result<std::string> encryptWithKey(std::string_view plain, std::string_view key);

// Opens a sealed value under key. An altered value or a wrong key gives the
// authentication failure error.
errors::Result<std::string> decryptWithKey(std::string_view sealed, std::string_view key);

}  // namespace internal

}  // namespace db
