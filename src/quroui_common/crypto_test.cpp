#include "quroui_common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.h"
#include "quroui_common/base64.h"

namespace quroui::common {
namespace {

using Kind = CryptoError::Kind;

std::vector<std::uint8_t> test_key(std::uint8_t first) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i * 13);
  return key;
}

// Standard Base64 straight from OpenSSL, independent of the code under test.
std::string openssl_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// nonce || AES-256-GCM(plaintext) || tag, sealed with OpenSSL directly.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> key,
                               const std::array<std::uint8_t, 12>& nonce,
                               std::string_view plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
  out.resize(12 + plaintext.size() + 16);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data() + 12, &len,
                              reinterpret_cast<const std::uint8_t*>(plaintext.data()),
                              static_cast<int>(plaintext.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + 12 + len, &len), 1);
  EXPECT_EQ(
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plaintext.size()),
      1);
  return out;
}

// Opens nonce || ciphertext || tag with OpenSSL directly; nullopt when the
// tag does not verify.
std::optional<std::string> open(std::span<const std::uint8_t> key,
                                std::vector<std::uint8_t> sealed) {
  if (sealed.size() < 28) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  const std::size_t body = sealed.size() - 28;
  std::string out(body, '\0');
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()), &len,
                        sealed.data() + 12, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + 12 + body) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<std::uint8_t*>(out.data()) + len, &len) !=
          1) {
    return std::nullopt;
  }
  return out;
}

void expect_error(const std::expected<std::string, CryptoError>& result, Kind kind,
                  std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "unexpected success: " << *result;
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
}

TEST(CryptoError, MessagesFollowTheKind) {
  struct Case {
    CryptoError error;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {CryptoError::invalid_key_length(32, 16), Kind::InvalidKeyLength,
       "AES-256 key must be exactly 32 bytes, got 16"},
      {CryptoError::cipher_init("boom"), Kind::CipherInit, "Failed to create cipher: boom"},
      {CryptoError::rng("no entropy"), Kind::Rng, "RNG failure: no entropy"},
      {CryptoError::encryption("bad"), Kind::Encryption, "Encryption failed: bad"},
      {CryptoError::invalid_base64("Invalid padding"), Kind::InvalidBase64,
       "Invalid base64: Invalid padding"},
      {CryptoError::ciphertext_too_short(), Kind::CiphertextTooShort, "Ciphertext too short"},
      {CryptoError::decryption_failed(), Kind::DecryptionFailed,
       "Decryption failed: invalid key or corrupted data"},
      {CryptoError::invalid_utf8("x"), Kind::InvalidUtf8, "Invalid UTF-8 in decrypted data: x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

TEST(EncryptString, RoundTripsAndHasTheStoredLength) {
  const auto key = test_key(1);
  const std::string plaintexts[] = {
      "",
      "sk-test-1234567890",
      "h\xC3\xA9llo w\xC3\xB6rld \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89",  // é ö 日本 🎉
      std::string("nul\0inside", 10),
      std::string(10000, 'x'),
  };
  for (const auto& plaintext : plaintexts) {
    auto stored = encrypt_string(plaintext, key);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->size(), 4 * ((plaintext.size() + 28 + 2) / 3)) << plaintext.size();
    auto back = decrypt_string(*stored, key);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, plaintext);
  }
}

TEST(EncryptString, EmptyTextIsFortyCharactersEndingInPadding) {
  const auto key = test_key(2);
  auto stored = encrypt_string("", key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 40u);
  EXPECT_TRUE(stored->ends_with("==")) << *stored;
}

// The stored form is nonce || ciphertext || tag: OpenSSL on its own opens it.
TEST(EncryptString, OutputOpensWithPlainOpenSsl) {
  const auto key = test_key(3);
  const std::string plaintext = "provider-api-key \xE2\x82\xAC";
  auto stored = encrypt_string(plaintext, key);
  ASSERT_TRUE(stored.has_value());
  auto sealed = base64_decode(*stored);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(open(key, *sealed), plaintext);
}

TEST(EncryptString, SameTextTwiceGivesDifferentTexts) {
  const auto key = test_key(4);
  auto a = encrypt_string("same secret", key);
  auto b = encrypt_string("same secret", key);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // Distinct nonces, not just distinct encodings.
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
  EXPECT_EQ(decrypt_string(*a, key).value_or("?"), "same secret");
  EXPECT_EQ(decrypt_string(*b, key).value_or("?"), "same secret");
}

TEST(DecryptString, OpensTextSealedByPlainOpenSsl) {
  const auto key = test_key(5);
  const std::array<std::uint8_t, 12> nonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 255, 128};
  const std::string plaintext = "token \xF0\x9F\x94\x91";
  auto back = decrypt_string(openssl_base64(seal(key, nonce, plaintext)), key);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, plaintext);
}

TEST(KeyLength, IsCheckedFirstInBothDirections) {
  for (std::size_t length : {0u, 16u, 31u, 33u, 64u}) {
    const std::vector<std::uint8_t> key(length, 0x42);
    const std::string message =
        "AES-256 key must be exactly 32 bytes, got " + std::to_string(length);
    SCOPED_TRACE(length);
    expect_error(encrypt_string("text", key), Kind::InvalidKeyLength, message);
    // Input that is bad in every other way too: the key is looked at first.
    expect_error(decrypt_string("not base64!", key), Kind::InvalidKeyLength, message);
    auto error = encrypt_string("", key).error();
    EXPECT_EQ(error.expected_length(), 32u);
    EXPECT_EQ(error.actual_length(), length);
  }
}

TEST(DecryptString, WrongKeyFails) {
  auto stored = encrypt_string("secret", test_key(6));
  ASSERT_TRUE(stored.has_value());
  expect_error(decrypt_string(*stored, test_key(7)), Kind::DecryptionFailed,
               "Decryption failed: invalid key or corrupted data");
}

// Flipping any one bit anywhere (nonce, ciphertext or tag) must be caught.
TEST(DecryptString, AnyChangedByteFails) {
  const auto key = test_key(8);
  auto stored = encrypt_string("abc", key);
  ASSERT_TRUE(stored.has_value());
  const auto sealed = base64_decode(*stored).value();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    changed[i] ^= 0x01;
    SCOPED_TRACE(i);
    expect_error(decrypt_string(base64_encode(changed), key), Kind::DecryptionFailed,
                 "Decryption failed: invalid key or corrupted data");
  }
}

TEST(DecryptString, ShortInputs) {
  const auto key = test_key(9);
  struct Case {
    std::size_t bytes;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {0, Kind::CiphertextTooShort, "Ciphertext too short"},
      {6, Kind::CiphertextTooShort, "Ciphertext too short"},  // 8 Base64 characters
      {11, Kind::CiphertextTooShort, "Ciphertext too short"},
      {12, Kind::DecryptionFailed, "Decryption failed: invalid key or corrupted data"},
      {27, Kind::DecryptionFailed, "Decryption failed: invalid key or corrupted data"},
      {28, Kind::DecryptionFailed, "Decryption failed: invalid key or corrupted data"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes, 0x5A);
    SCOPED_TRACE(c.bytes);
    expect_error(decrypt_string(base64_encode(bytes), key), c.kind, c.message);
  }
  expect_error(decrypt_string("AAAAAAAA", key), Kind::CiphertextTooShort, "Ciphertext too short");
}

TEST(DecryptString, RefusesLooseBase64) {
  const auto key = test_key(10);
  // A secret long enough that its stored text surely holds "+" or "/".
  std::string stored;
  for (int attempt = 0; attempt < 100 && stored.find_first_of("+/") == std::string::npos;
       ++attempt) {
    stored = encrypt_string(std::string(120, 's'), key).value();
  }
  ASSERT_NE(stored.find_first_of("+/"), std::string::npos);
  std::string url_safe = stored;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;

  const std::string empty_stored = encrypt_string("", key).value();  // ends in "=="
  const std::string cases[] = {
      url_safe,
      empty_stored.substr(0, empty_stored.size() - 2),  // padding dropped
      empty_stored.substr(0, empty_stored.size() - 1),
      empty_stored + "=",
      empty_stored + "\n",
      " " + empty_stored,
      empty_stored.substr(0, 20) + "\r\n" + empty_stored.substr(20),
  };
  for (const auto& text : cases) {
    auto result = decrypt_string(text, key);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().kind(), Kind::InvalidBase64) << text;
    EXPECT_TRUE(result.error().message().starts_with("Invalid base64: "))
        << result.error().message();
    EXPECT_FALSE(result.error().detail().empty());
  }
  auto missing_padding = decrypt_string(empty_stored.substr(0, 38), key);
  ASSERT_FALSE(missing_padding.has_value());
  EXPECT_EQ(missing_padding.error().message(), "Invalid base64: Invalid padding");
}

TEST(DecryptString, NonUtf8PlaintextIsReported) {
  const auto key = test_key(11);
  const std::array<std::uint8_t, 12> nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    std::string plaintext;
    std::string detail;
  };
  const Case cases[] = {
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"abc\x80", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"a\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"ok\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xC3\xA9"
       "ab\xC3",
       "incomplete utf-8 byte sequence from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.plaintext));
    expect_error(decrypt_string(openssl_base64(seal(key, nonce, c.plaintext)), key),
                 Kind::InvalidUtf8, "Invalid UTF-8 in decrypted data: " + c.detail);
  }
}

TEST(DeriveEncryptionKey, IsSha256OfLabelAndSecret) {
  // Expected values computed separately with:
  //   printf '%s' 'tessil-marvoquent-zib:<secret>' | sha256sum
  struct Case {
    std::string secret;
    std::string digest;
  };
  const Case cases[] = {
      {"secret", "7828d27ddd3d5510df18225616eef05c450d93b12095b8a2ab5c1885d7fc0864"},
      {"", "280e7282ef8def52b963feeadf88be659963cff2ad9777861d76a5df536f3289"},
      {"p\xC3\xA4ssw\xC3\xB6rd",
       "341e4a1c4a6a68cb0c81a531ecc59898740b6f42ff1fd05a6591fa774146100a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::hex_lower(derive_encryption_key(c.secret)), c.digest) << c.secret;
  }
  EXPECT_NE(derive_encryption_key("secret"), derive_encryption_key(" secret"));
}

TEST(DeriveEncryptionKey, KeyWorksForStoredSecrets) {
  const auto key = derive_encryption_key("jwt-secret");
  auto stored = encrypt_string("api-key", key);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(decrypt_string(*stored, key).value_or("?"), "api-key");
}

// RFC 4231 test case 2: the credential is plain HMAC-SHA256, so another
// implementation (or a test) can derive it.
TEST(GuideConversationToken, IsHmacSha256InLowercaseHex) {
  EXPECT_EQ(guide_conversation_token("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(GuideConversationToken, MatchesOnlyTheConversationsOwnCredential) {
  const std::string own = guide_conversation_token("guide", "c1");
  std::string flipped = own;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    const char* name;
    std::string conversation_id;
    std::string presented;
    bool matches;
  } cases[] = {
      {"its own credential", "c1", own, true},
      {"another conversation's credential", "c2", own, false},
      {"the guide token itself", "c1", "guide", false},
      {"one digit changed", "c1", flipped, false},
      {"upper-case hex", "c1",
       [&] {
         std::string up = own;
         for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return up;
       }(),
       false},
      {"a prefix", "c1", own.substr(0, 63), false},
      {"with a trailing byte", "c1", own + "0", false},
      {"empty", "c1", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guide_conversation_token_matches("guide", c.conversation_id, c.presented), c.matches)
        << c.name;
  }
}

}  // namespace
}  // namespace quroui::common
