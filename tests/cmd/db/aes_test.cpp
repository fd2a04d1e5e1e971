/*
 * Tests the sealing of stored secrets. encryptWithKey packs a 12-byte nonce, the ciphertext and a
 * 16-byte tag into one string, 28 bytes longer than the input, and decryptWithKey checks and
 * reverses it. The fixture swaps a known key into config::AppConfig and captures DEBUG log lines,
 * so tests can assert the exact lines emitted by the primitives and by the Value/Scan conversions.
 * The internal functions take the key as an argument, while Value and Scan read the configured
 * key. Error tests check both the outer message and whether an inner error is attached.
 */
#include "cmd/db/aes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/config/config.h"
#include "testutil/log_capture.h"

namespace db {
namespace {

using internal::decryptWithKey;
using internal::encryptWithKey;

// Keys are used as the raw bytes of these strings, so this 32-character key gives AES-256. The
// tests cut 16 and 24 byte prefixes for the other sizes.
const std::string kKey32 = "0123456789abcdef0123456789ABCDEF";
// It has the same length as kKey32, so any failure with it comes from authentication and not from
// the key size.
const std::string kOtherKey32 = "fedcba9876543210fedcba9876543210";
// A WireGuard private key as the store holds it: 44 characters of Base64.
const std::string kPrivateKey = "YEauD7g6h8EE4UbaCbFvBD2KnR5f7pSa8RHBe0TBUCB=";

// Captures the log lines (level and message onwards) at level DEBUG, and
// sets the store's key for the conversions.
class AesTest : public ::testing::Test {
 protected:
  // Every test here runs with kKey32 as the configured key. The previous value is saved so
  // TearDown can put it back and the global does not carry into other tests.
  void SetUp() override {
    saved_key_ = config::AppConfig.AES256SecretKey;
    config::AppConfig.AES256SecretKey = kKey32;
    // The capture is held in an optional, so it exists only between SetUp and TearDown.
    log_.emplace(testutil::LogCaptureOptions{.line_feed = false});
  }
  void TearDown() override {
    // Ends the capture before restoring the key, the reverse of SetUp.
    log_.reset();
    config::AppConfig.AES256SecretKey = saved_key_;
  }

  // Returns the lines recorded since the previous call. Calling it with the result ignored
  // discards earlier lines before the step under test.
  std::vector<std::string> TakeLines() { return log_->TakeRecords(); }

  // Seals with the given key, recording a failure without stopping the test and returning an empty
  // string on error. The streamed message calls error() only when the expectation fails, which is
  // exactly when there is an error to read.
  std::string Seal(std::string_view plain, std::string_view key = kKey32) {
    auto sealed = encryptWithKey(plain, key);
    EXPECT_TRUE(sealed.has_value()) << sealed.error().message();
    return sealed.value_or("");
  }

 private:
  std::string saved_key_;
  std::optional<testutil::LogCapture> log_;
};

// ASSERT_FALSE returns only from this helper, so a calling loop keeps going. Authentication
// failures must carry this exact message and no inner error, unlike cipher-creation failures.
void ExpectAuthFailure(const errors::Result<std::string>& r, const std::string& what) {
  ASSERT_FALSE(r.has_value()) << what << " opened";
  EXPECT_EQ(r.error().message(), "message authentication failed") << what;
  EXPECT_EQ(r.error().inner(), nullptr) << what;
}

TEST_F(AesTest, RoundTripsForEveryKeySize) {
  // These are 16, 24 and 32 bytes of the same string.
  const std::string keys[] = {kKey32.substr(0, 16), kKey32.substr(0, 24), kKey32};
  // Empty, one byte, the real secret, a long text, and a 5-byte string holding a NUL and a 0xff
  // byte, which the explicit length keeps.
  const std::string texts[] = {"", "a", kPrivateKey, std::string(1000, 'x'), std::string("\0\xff\n z", 5)};
  for (const auto& key : keys) {
    for (const auto& text : texts) {
      std::string sealed = Seal(text, key);
      // The overhead is fixed at 28 bytes whatever the key size, e.g. the 44-character secret
      // seals to 72 bytes.
      EXPECT_EQ(sealed.size(), text.size() + 28);
      auto opened = decryptWithKey(sealed, key);
      ASSERT_TRUE(opened.has_value()) << key.size() << ": " << opened.error().message();
      EXPECT_EQ(*opened, text);
    }
  }
}

TEST_F(AesTest, SealedLayout) {
  EXPECT_EQ(Seal("").size(), 28u);
  std::string sealed = Seal(kPrivateKey);
  // 44 + 28 = 72. Bytes 12 to 55 hold the ciphertext compared below.
  ASSERT_EQ(sealed.size(), 72u);
  // The ciphertext sits between the nonce and the tag: never the plain text.
  EXPECT_EQ(sealed.find(kPrivateKey), std::string::npos);
  EXPECT_NE(sealed.substr(12, 44), kPrivateKey);
}

TEST_F(AesTest, TwoSealsOfTheSameTextDiffer) {
  std::string a = Seal(kPrivateKey);
  std::string b = Seal(kPrivateKey);
  // Each seal gets its own nonce in the first 12 bytes, so the whole values differ, yet both open
  // to the same text.
  EXPECT_NE(a.substr(0, 12), b.substr(0, 12));  // fresh nonces
  EXPECT_NE(a, b);
  EXPECT_EQ(decryptWithKey(a, kKey32).value_or("?"), kPrivateKey);
  EXPECT_EQ(decryptWithKey(b, kKey32).value_or("?"), kPrivateKey);
}

TEST_F(AesTest, WrongKeyFailsAuthentication) {
  std::string sealed = Seal(kPrivateKey);
  ExpectAuthFailure(decryptWithKey(sealed, kOtherKey32), "other key");
  // The same first 16 bytes select AES-128: still the wrong key.
  ExpectAuthFailure(decryptWithKey(sealed, kKey32.substr(0, 16)), "shorter key");
}

TEST_F(AesTest, EveryAlteredByteFailsAuthentication) {
  const std::string sealed = Seal(kPrivateKey);
  // Flips the lowest and highest bit of each of the 72 bytes, which covers nonce, ciphertext and
  // tag. That makes 144 decryptions, and each must fail authentication rather than return altered
  // text.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80}) {
      std::string altered = sealed;
      altered[i] = static_cast<char>(altered[i] ^ flip);
      ExpectAuthFailure(decryptWithKey(altered, kKey32), "byte " + std::to_string(i));
    }
  }
  // Cut or extended values fail the same way.
  ExpectAuthFailure(decryptWithKey(sealed.substr(0, sealed.size() - 1), kKey32), "cut");
  // A trailing byte is not ignored: the longer value no longer authenticates.
  ExpectAuthFailure(decryptWithKey(sealed + '\0', kKey32), "extended");
}

TEST_F(AesTest, ShortValues) {
  const std::string sealed = Seal("");
  // Tries every prefix of the 28-byte seal of the empty text. Below 12 bytes there is not even a
  // whole nonce, so opening fails with the short-text error. From 12 to 27 bytes that check passes
  // and authentication fails, e.g. 12 bytes is a nonce with nothing after it.
  for (std::size_t n = 0; n < 28; ++n) {
    auto r = decryptWithKey(sealed.substr(0, n), kKey32);
    ASSERT_FALSE(r.has_value()) << n;
    if (n < 12) {
      EXPECT_EQ(r.error().message(), "cipher text too short") << n;
      EXPECT_EQ(r.error().inner(), nullptr);
    } else {
      ExpectAuthFailure(r, std::to_string(n) + " bytes");
    }
  }
}

TEST_F(AesTest, BadKeyLengths) {
  const std::string sealed = Seal(kPrivateKey);
  // Only 16, 24 and 32 are accepted. Zero and lengths on either side of each valid size are
  // refused.
  for (std::size_t len : {0u, 1u, 15u, 17u, 20u, 31u, 33u, 64u}) {
    const std::string key(len, 'k');
    const std::string inner = "invalid key size " + std::to_string(len);
    // Discards the lines logged by the Seal above.
    TakeLines();

    auto s = encryptWithKey(kPrivateKey, key);
    ASSERT_FALSE(s.has_value()) << len;
    EXPECT_EQ(s.error().message(), "failed to create cipher: " + inner);
    ASSERT_NE(s.error().inner(), nullptr);
    EXPECT_EQ(s.error().inner()->message(), inner);

    // Opening with a bad key fails with the same wrapped cipher error as sealing.
    auto o = decryptWithKey(sealed, key);
    ASSERT_FALSE(o.has_value()) << len;
    EXPECT_EQ(o.error().message(), "failed to create cipher: " + inner);
    ASSERT_NE(o.error().inner(), nullptr);

    // Opening fails before its "decipher" line.
    EXPECT_EQ(TakeLines(),
              (std::vector<std::string>{"level=DEBUG msg=db/encryptWithKey", "level=DEBUG msg=db/decryptWithKey"}));
  }
}

TEST_F(AesTest, LogLinesOfPrimitives) {
  std::string sealed = Seal(kPrivateKey);
  ASSERT_TRUE(decryptWithKey(sealed, kKey32).has_value());
  ASSERT_FALSE(decryptWithKey(sealed.substr(0, 5), kKey32).has_value());
  // The 5-byte value still logs its decipher line, so the length check comes after that line. In
  // BadKeyLengths the key check fails before it.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "level=DEBUG msg=db/encryptWithKey",
                             "level=DEBUG msg=db/decryptWithKey",
                             "level=DEBUG msg=decipher len(cipherText)=72 nonceSize=12",
                             "level=DEBUG msg=db/decryptWithKey",
                             "level=DEBUG msg=decipher len(cipherText)=5 nonceSize=12",
                         }));
}

TEST_F(AesTest, ValueAndScanUseTheConfiguredKey) {
  // Value seals with config::AppConfig.AES256SecretKey, here kKey32, so the direct decrypt below
  // opens it.
  auto stored = Value(EncryptedString{kPrivateKey});
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  EXPECT_EQ(stored->size(), 72u);
  EXPECT_EQ(decryptWithKey(*stored, kKey32).value_or("?"), kPrivateKey);

  EncryptedString dest;
  // Scan accepts the sealed bytes as a blob and writes the opened text into dest.text.
  auto st = Scan(dest, StoredValue{StoredKind::kBlob, *stored});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(dest.text, kPrivateKey);

  // Value logs its name and one encrypt line. The first decrypt and decipher pair comes from the
  // direct check above, and Scan logs its name before its own pair.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "level=DEBUG msg=\"db/Value EncryptedString\"",
                             "level=DEBUG msg=db/encryptWithKey",
                             "level=DEBUG msg=db/decryptWithKey",
                             "level=DEBUG msg=decipher len(cipherText)=72 nonceSize=12",
                             "level=DEBUG msg=\"db/Scan EncryptedString\"",
                             "level=DEBUG msg=db/decryptWithKey",
                             "level=DEBUG msg=decipher len(cipherText)=72 nonceSize=12",
                         }));
}

TEST_F(AesTest, ScanRefusesNonBlobAndLeavesDestUntouched) {
  const std::string sealed = Seal(kPrivateKey);
  // Every kind other than kBlob is refused, even when the bytes are a valid seal.
  const StoredValue values[] = {
      {StoredKind::kText, sealed},  // the right bytes, but stored as text
      {StoredKind::kText, kPrivateKey}, {StoredKind::kNull, {}}, {StoredKind::kInteger, {}}, {StoredKind::kFloat, {}},
  };
  for (const auto& v : values) {
    TakeLines();
    // A prefilled dest shows that a refused scan writes nothing.
    EncryptedString dest{"previous"};
    auto st = Scan(dest, v);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "type assertion to []byte failed");
    EXPECT_EQ(st.error().inner(), nullptr);
    EXPECT_EQ(dest.text, "previous");
    // Nothing was opened.
    EXPECT_EQ(TakeLines(), std::vector<std::string>{"level=DEBUG msg=\"db/Scan EncryptedString\""});
  }
}

TEST_F(AesTest, ScanFailuresLeaveDestUntouched) {
  std::string altered = Seal(kPrivateKey);
  // Byte 20 lies in the ciphertext part, so opening fails authentication.
  altered[20] ^= 1;
  EncryptedString dest{"previous"};

  auto st = Scan(dest, StoredValue{StoredKind::kBlob, altered});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "message authentication failed");
  EXPECT_EQ(dest.text, "previous");

  // Five bytes are fewer than the 12-byte nonce.
  st = Scan(dest, StoredValue{StoredKind::kBlob, "short"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cipher text too short");
  EXPECT_EQ(dest.text, "previous");

  // Sealed under another key: the configured key does not open it.
  std::string foreign = Seal(kPrivateKey, kOtherKey32);
  st = Scan(dest, StoredValue{StoredKind::kBlob, foreign});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "message authentication failed");
  EXPECT_EQ(dest.text, "previous");
}

TEST_F(AesTest, ConversionsFailWithABadConfiguredKey) {
  const std::string sealed = Seal(kPrivateKey);
  // 20 bytes is not a valid size. Both conversions read the configured key at call time, so the
  // change takes effect even for a value sealed before it.
  config::AppConfig.AES256SecretKey = std::string(20, 'k');
  auto stored = Value(EncryptedString{kPrivateKey});
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().message(), "failed to create cipher: invalid key size 20");

  EncryptedString dest{"previous"};
  auto st = Scan(dest, StoredValue{StoredKind::kBlob, sealed});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to create cipher: invalid key size 20");
  // A failed cipher setup also leaves dest as it was.
  EXPECT_EQ(dest.text, "previous");
}

TEST_F(AesTest, SecretsStayOutOfErrorsAndLogs) {
  std::string sealed = Seal(kPrivateKey);
  std::vector<std::string> messages;
  messages.push_back(decryptWithKey(sealed, kOtherKey32).error().message());
  // Appending one byte gives a 33-byte key, which is refused. No error message or log line may
  // contain the secret or either key.
  messages.push_back(encryptWithKey(kPrivateKey, kKey32 + "x").error().message());
  messages.push_back(decryptWithKey(sealed, kKey32 + "x").error().message());
  for (const auto& line : TakeLines()) messages.push_back(line);
  for (const auto& m : messages) {
    EXPECT_EQ(m.find(kPrivateKey), std::string::npos) << m;
    EXPECT_EQ(m.find(kKey32), std::string::npos) << m;
    EXPECT_EQ(m.find(kOtherKey32), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace db
