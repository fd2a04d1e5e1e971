/*
 * Seals and opens byte strings with AES-GCM through OpenSSL's EVP interface. NewGcm picks the
 * cipher from the key length and prepares a context that still needs its nonce. encryptWithKey
 * writes a random nonce, the ciphertext and the tag into one string sized up front. decryptWithKey
 * splits that same layout and checks the tag at the final step. Value and Scan apply these under
 * AppConfig's key, and failures after OpenSSL calls clear the thread's OpenSSL error queue.
 */
#include "cmd/db/aes.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "cmd/config/config.h"
#include "log/logger.h"

namespace db {

namespace {

// A sealed value is always 28 bytes longer than its plain text; for example, 32 bytes of plain
// text seal to 60 bytes.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// EVP takes int lengths; larger inputs go through in pieces.
constexpr std::size_t kChunk = 1u << 30;

// Lets a CipherCtx free its context on every return path.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// EVP takes unsigned char pointers; these view the same bytes.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// A failed call leaves entries in this thread's OpenSSL error queue; they
// must not be mistaken later for a failure of some unrelated call.
template <typename T>
errors::Result<T> Failure(errors::Error err) {
  ERR_clear_error();
  return errors::Fail(std::move(err));
}

errors::Error AuthenticationFailed() {
  return errors::Error("message authentication failed");
}

// The GCM context keyed with key (16, 24 or 32 bytes), waiting for its nonce.
errors::Result<CipherCtx> NewGcm(std::string_view key, bool encrypt) {
  // Any other length, for example 31, fails before any OpenSSL call, so this path needs no queue
  // clearing.
  const EVP_CIPHER* cipher = nullptr;
  switch (key.size()) {
    case 16: cipher = EVP_aes_128_gcm(); break;
    case 24: cipher = EVP_aes_192_gcm(); break;
    case 32: cipher = EVP_aes_256_gcm(); break;
    default:
      return errors::Fail(
          errors::Errorf("failed to create cipher: %w", errors::Errorf("invalid key size %d", key.size())));
  }
  auto refused = [] {
    return Failure<CipherCtx>(
        errors::Errorf("failed to create GCM: %w", errors::Error("AES-GCM context set-up refused")));
  };
  // The order matters. The cipher is set first, then the nonce length, and only then the key; a
  // final -1 keeps the chosen direction. The nonce itself is given per call.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return refused();
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) return refused();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    return refused();
  }
  if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nullptr, -1) != 1) return refused();
  return ctx;
}

// Runs in through the context into out (already sized), piece by piece.
bool Update(EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  // Each piece is at most 2^30 bytes, so its length fits the int that EVP takes. out must have
  // room for all of in.
  while (!in.empty()) {
    std::size_t n = in.size() < kChunk ? in.size() : kChunk;
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, Bytes(in), static_cast<int>(n)) != 1) return false;
    if (static_cast<std::size_t>(written) != n) return false;  // GCM is a stream mode
    out += n;
    in.remove_prefix(n);
  }
  return true;
}

}  // namespace

bool IsKeySize(std::size_t size) {
  return size == 16 || size == 24 || size == 32;
}

namespace internal {

errors::Result<std::string> encryptWithKey(std::string_view plain, std::string_view key) {
  logging::Debug("db/encryptWithKey");
  auto ctx = NewGcm(key, true);
  if (!ctx) return errors::Fail(ctx.error());

  // The layout is nonce | ciphertext | tag. The nonce goes at the front, the body after it, and
  // the tag at the end.
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = Bytes(sealed);
  // Each call draws its own nonce, so sealing the same text twice gives different bytes.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return Failure<std::string>(
        errors::Errorf("failed to generate nonce: %w", errors::Error("secure random source failed")));
  }

  int final_len = 0;
  unsigned char* body = nonce + kNonceSize;
  // The tag can be read only after the final step. GCM's final step writes no bytes, so any
  // final_len other than 0 counts as a failure.
  if (EVP_CipherInit_ex(ctx->get(), nullptr, nullptr, nullptr, nonce, -1) != 1 || !Update(ctx->get(), plain, body) ||
      EVP_CipherFinal_ex(ctx->get(), body + plain.size(), &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + plain.size()) != 1) {
    // Partial output is wiped before the string is freed.
    OPENSSL_cleanse(sealed.data(), sealed.size());
    return Failure<std::string>(errors::Error("AES-GCM sealing failed"));
  }
  return sealed;
}

errors::Result<std::string> decryptWithKey(std::string_view sealed, std::string_view key) {
  logging::Debug("db/decryptWithKey");
  auto ctx = NewGcm(key, false);
  if (!ctx) return errors::Fail(ctx.error());

  logging::Debug("decipher", {{"len(cipherText)", sealed.size()}, {"nonceSize", kNonceSize}});
  // Fewer than 12 bytes gives "cipher text too short". From 12 to 27 bytes, for example 20, there
  // is no room for a tag, so the result is the authentication failure.
  if (sealed.size() < kNonceSize) return errors::Fail(errors::Error("cipher text too short"));
  if (sealed.size() < kNonceSize + kTagSize) return errors::Fail(AuthenticationFailed());

  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  // Copied because the set-tag control takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  std::string plain(body.size(), '\0');
  int final_len = 0;
  // The expected tag has to be set before the final step, because that step does the comparison.
  if (EVP_CipherInit_ex(ctx->get(), nullptr, nullptr, nullptr, Bytes(nonce), -1) != 1 ||
      !Update(ctx->get(), body, Bytes(plain)) ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx->get(), Bytes(plain) + plain.size(), &final_len) != 1 || final_len != 0) {
    // Never hand on, or leave in freed memory, bytes that did not authenticate.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Failure<std::string>(AuthenticationFailed());
  }
  return plain;
}

}  // namespace internal

errors::Result<std::string> Value(const EncryptedString& s) {
  logging::Debug("db/Value EncryptedString");
  // NewGcm checks the configured key's length.
  return internal::encryptWithKey(s.text, config::AppConfig.AES256SecretKey);
}

errors::Status Scan(EncryptedString& dest, const StoredValue& value) {
  logging::Debug("db/Scan EncryptedString");
  // A non-BLOB value is refused before any decryption is tried.
  if (value.kind != StoredKind::kBlob) return errors::Fail(errors::Error("type assertion to []byte failed"));
  auto plain = internal::decryptWithKey(value.bytes, config::AppConfig.AES256SecretKey);
  if (!plain) return errors::Fail(plain.error());
  // dest changes only on success, and its old text is wiped before it is replaced.
  if (!dest.text.empty()) OPENSSL_cleanse(dest.text.data(), dest.text.size());
  dest.text = std::move(*plain);
  return errors::Ok();
}

}  // namespace db
