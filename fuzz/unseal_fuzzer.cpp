// Sealed values being opened: db::internal::decryptWithKey under a fixed key, and
// db::Scan on stored column values of every kind.
//
// The first input byte picks the case:
//   0: the rest is a stored value; opening must fail (a forged seal would
//      mean the tag is not checked), leave the destination untouched, and
//      name "cipher text too short" exactly below 12 bytes;
//   1: the rest is sealed under the key; the seal must open to it, and the
//      same seal with one byte changed (position and bits from the input)
//      must not, nor must it open under another key;
//   2: the rest is a column value of another kind than BLOB: refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/config/config.h"
#include "cmd/db/aes.h"
#include "log/logger.h"

namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherKey = "fedcba9876543210fedcba9876543210";
constexpr std::size_t kNonce = 12, kTag = 16;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void MustNotOpen(std::string_view sealed, std::string_view key) {
  auto plain = db::internal::decryptWithKey(sealed, key);
  if (plain) Fail("a value that is not a seal under this key opened");
  const bool short_value = sealed.size() < kNonce;
  if (short_value != (plain.error().message() == "cipher text too short")) {
    Fail("\"cipher text too short\" must be the error exactly for values under 12 bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logging::SetLevel(logging::Level::kError);
  config::AppConfig.AES256SecretKey = std::string(kKey);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      MustNotOpen(rest, kKey);
      db::EncryptedString dest{"untouched"};
      if (db::Scan(dest, {db::StoredKind::kBlob, rest})) Fail("Scan opened a value that is not a seal");
      if (dest.text != "untouched") Fail("a failed Scan changed its destination");
      break;
    }
    case 1: {
      auto sealed = db::internal::encryptWithKey(rest, kKey);
      if (!sealed) Fail("sealing failed");
      if (sealed->size() != rest.size() + kNonce + kTag) Fail("a seal is not nonce, text and tag");
      auto opened = db::internal::decryptWithKey(*sealed, kKey);
      if (!opened || *opened != rest) Fail("a seal did not open to its text");
      db::EncryptedString dest;
      if (!db::Scan(dest, {db::StoredKind::kBlob, *sealed}) || dest.text != rest) Fail("Scan of a seal failed");
      MustNotOpen(*sealed, kOtherKey);
      // One changed byte anywhere, nonce and tag included.
      const std::size_t pos = (rest.empty() ? 0 : static_cast<unsigned char>(rest[0])) * 7919 % sealed->size();
      const unsigned char flip = rest.size() > 1 && rest[1] != 0 ? static_cast<unsigned char>(rest[1]) : 0x01;
      std::string altered = *sealed;
      altered[pos] = static_cast<char>(altered[pos] ^ flip);
      MustNotOpen(altered, kKey);
      // Cut short or lengthened.
      MustNotOpen(std::string_view(*sealed).substr(0, sealed->size() - 1), kKey);
      MustNotOpen(*sealed + std::string(1, '\0'), kKey);
      break;
    }
    case 2: {
      for (db::StoredKind kind :
           {db::StoredKind::kNull, db::StoredKind::kInteger, db::StoredKind::kFloat, db::StoredKind::kText}) {
        db::EncryptedString dest{"untouched"};
        auto st = db::Scan(dest, {kind, rest});
        if (st || st.error().message() != "type assertion to []byte failed" || dest.text != "untouched") {
          Fail("a value that is not a byte string must be refused unopened");
        }
      }
      break;
    }
  }
  return 0;
}
