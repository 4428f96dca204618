#include "quroui_common/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"
#include "quroui_common/base64.h"
#include "quroui_common/id.h"
#include "quroui_common/os_error.h"

namespace quroui::common {
namespace {

constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;
constexpr std::string_view kKeyLabel = "tessil-marvoquent-zib:";
static_assert(kKeyLabel.size() == 22);

// EVP takes lengths as int; longer inputs go through in pieces (GCM is a
// stream mode, so each piece yields exactly as many bytes as it takes).
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The text of the oldest queued OpenSSL error, or `fallback` when the queue
// is empty. Clears the queue so that nothing lingers on this thread.
std::string take_openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

enum class Direction { kEncrypt, kDecrypt };

// A cipher context set up for AES-256-GCM with `key`; the nonce is given
// later, once known.
std::expected<CipherCtx, CryptoError> make_cipher(std::span<const std::uint8_t> key,
                                                  Direction direction) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(CryptoError::cipher_init(take_openssl_error("out of memory")));
  const int ok =
      direction == Direction::kEncrypt
          ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
          : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) {
    return std::unexpected(CryptoError::cipher_init(take_openssl_error("cipher setup failed")));
  }
  return ctx;
}

// Runs `in` through the cipher into `out` (same length).
bool run_cipher(EVP_CIPHER_CTX* ctx, Direction direction, const std::uint8_t* in, std::size_t len,
                std::uint8_t* out) {
  std::size_t done = 0;
  while (done < len) {
    const int chunk = static_cast<int>(std::min(len - done, kMaxChunk));
    int written = 0;
    const int ok = direction == Direction::kEncrypt
                       ? EVP_EncryptUpdate(ctx, out + done, &written, in + done, chunk)
                       : EVP_DecryptUpdate(ctx, out + done, &written, in + done, chunk);
    if (ok != 1 || written != chunk) return false;
    done += static_cast<std::size_t>(written);
  }
  return true;
}

// Describes the first ill-formed sequence of `text` (which is known to hold
// one): how many bytes form the broken sequence and where it starts, or
// that the text ends inside a sequence.
std::string describe_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len =
        static_cast<unsigned char>(text[i]) < 0x80 ? 1 : base::utf8_sequence_length(text.substr(i));
    if (len == 0) break;
    i += len;
  }
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const auto invalid = [&](std::size_t n) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", n, i);
  };
  const auto incomplete = [&] {
    return fmt::format("incomplete utf-8 byte sequence from index {}", i);
  };

  const unsigned char b0 = byte(0);
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid(1);
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= text.size()) return incomplete();
    const unsigned char b = byte(k);
    const bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return invalid(k);
  }
  return invalid(width);  // not reached for text that holds an ill-formed sequence
}

}  // namespace

CryptoError CryptoError::invalid_key_length(std::size_t expected, std::size_t actual) {
  CryptoError error(Kind::InvalidKeyLength);
  error.expected_length_ = expected;
  error.actual_length_ = actual;
  return error;
}
CryptoError CryptoError::cipher_init(std::string detail) {
  return CryptoError(Kind::CipherInit, std::move(detail));
}
CryptoError CryptoError::rng(std::string detail) {
  return CryptoError(Kind::Rng, std::move(detail));
}
CryptoError CryptoError::encryption(std::string detail) {
  return CryptoError(Kind::Encryption, std::move(detail));
}
CryptoError CryptoError::invalid_base64(std::string detail) {
  return CryptoError(Kind::InvalidBase64, std::move(detail));
}
CryptoError CryptoError::ciphertext_too_short() { return CryptoError(Kind::CiphertextTooShort); }
CryptoError CryptoError::decryption_failed() { return CryptoError(Kind::DecryptionFailed); }
CryptoError CryptoError::invalid_utf8(std::string detail) {
  return CryptoError(Kind::InvalidUtf8, std::move(detail));
}

std::string CryptoError::message() const {
  switch (kind_) {
    case Kind::InvalidKeyLength:
      return fmt::format("AES-256 key must be exactly {} bytes, got {}", expected_length_,
                         actual_length_);
    case Kind::CipherInit:
      return fmt::format("Failed to create cipher: {}", detail_);
    case Kind::Rng:
      return fmt::format("RNG failure: {}", detail_);
    case Kind::Encryption:
      return fmt::format("Encryption failed: {}", detail_);
    case Kind::InvalidBase64:
      return fmt::format("Invalid base64: {}", detail_);
    case Kind::CiphertextTooShort:
      return "Ciphertext too short";
    case Kind::DecryptionFailed:
      return "Decryption failed: invalid key or corrupted data";
    case Kind::InvalidUtf8:
      return fmt::format("Invalid UTF-8 in decrypted data: {}", detail_);
  }
  return "unknown crypto error";
}

std::expected<std::string, CryptoError> encrypt_string(std::string_view plaintext,
                                                       std::span<const std::uint8_t> key) {
  if (key.size() != kEncryptionKeyLength) {
    return std::unexpected(CryptoError::invalid_key_length(kEncryptionKeyLength, key.size()));
  }
  auto ctx = make_cipher(key, Direction::kEncrypt);
  if (!ctx) return std::unexpected(std::move(ctx.error()));

  // nonce || ciphertext || tag, written in place.
  std::vector<std::uint8_t> sealed(kNonceLength + plaintext.size() + kTagLength);
  const std::span<std::uint8_t> nonce(sealed.data(), kNonceLength);
  if (const std::error_code ec = fill_os_random(nonce)) {
    return std::unexpected(CryptoError::rng(os_error_text(ec)));
  }
  if (EVP_EncryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return std::unexpected(CryptoError::encryption(take_openssl_error("setting the nonce failed")));
  }
  std::uint8_t* body = sealed.data() + kNonceLength;
  const auto* in = reinterpret_cast<const std::uint8_t*>(plaintext.data());
  if (!run_cipher(ctx->get(), Direction::kEncrypt, in, plaintext.size(), body)) {
    return std::unexpected(CryptoError::encryption(take_openssl_error("encryption failed")));
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx->get(), body + plaintext.size(), &final_len) != 1 || final_len != 0) {
    return std::unexpected(CryptoError::encryption(take_openssl_error("finishing failed")));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                          body + plaintext.size()) != 1) {
    return std::unexpected(CryptoError::encryption(take_openssl_error("reading the tag failed")));
  }
  return base64_encode(sealed);
}

std::expected<std::string, CryptoError> decrypt_string(std::string_view stored,
                                                       std::span<const std::uint8_t> key) {
  if (key.size() != kEncryptionKeyLength) {
    return std::unexpected(CryptoError::invalid_key_length(kEncryptionKeyLength, key.size()));
  }
  auto ctx = make_cipher(key, Direction::kDecrypt);
  if (!ctx) return std::unexpected(std::move(ctx.error()));

  auto sealed = base64_decode(stored);
  if (!sealed) return std::unexpected(CryptoError::invalid_base64(std::move(sealed.error())));
  if (sealed->size() < kNonceLength) return std::unexpected(CryptoError::ciphertext_too_short());
  // Without a whole tag there is nothing to verify against.
  if (sealed->size() < kNonceLength + kTagLength) {
    return std::unexpected(CryptoError::decryption_failed());
  }

  const std::size_t body_len = sealed->size() - kNonceLength - kTagLength;
  const std::uint8_t* nonce = sealed->data();
  const std::uint8_t* body = nonce + kNonceLength;
  std::uint8_t tag[kTagLength];
  std::copy_n(body + body_len, kTagLength, tag);

  std::string plaintext(body_len, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plaintext.data());
  int final_len = 0;
  const bool ok = EVP_DecryptInit_ex(ctx->get(), nullptr, nullptr, nullptr, nonce) == 1 &&
                  run_cipher(ctx->get(), Direction::kDecrypt, body, body_len, out) &&
                  EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG,
                                      static_cast<int>(kTagLength), tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx->get(), out + body_len, &final_len) == 1;
  if (!ok) {
    // Unverified plaintext never leaves this function, not even in freed memory.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    ERR_clear_error();
    return std::unexpected(CryptoError::decryption_failed());
  }
  if (!base::is_valid_utf8(plaintext)) {
    std::string detail = describe_invalid_utf8(plaintext);
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::unexpected(CryptoError::invalid_utf8(std::move(detail)));
  }
  return plaintext;
}

std::array<std::uint8_t, kEncryptionKeyLength> derive_encryption_key(std::string_view secret) {
  std::array<std::uint8_t, kEncryptionKeyLength> key{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned int len = 0;
  const bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) == 1 &&
                  EVP_DigestUpdate(md.get(), kKeyLabel.data(), kKeyLabel.size()) == 1 &&
                  EVP_DigestUpdate(md.get(), secret.data(), secret.size()) == 1 &&
                  EVP_DigestFinal_ex(md.get(), key.data(), &len) == 1 &&
                  len == kEncryptionKeyLength;
  if (!ok) {
    // SHA-256 is always compiled into libcrypto; only a broken installation
    // or exhausted memory gets here, and no caller could carry on without a key.
    std::fputs("SHA-256 digest unavailable\n", stderr);
    std::abort();
  }
  return key;
}

std::string guide_conversation_token(std::string_view guide_token,
                                     std::string_view conversation_id) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  const unsigned char* out =
      HMAC(EVP_sha256(), guide_token.data(), static_cast<int>(guide_token.size()),
           reinterpret_cast<const unsigned char*>(conversation_id.data()), conversation_id.size(),
           mac.data(), &len);
  if (out == nullptr || len != 32) {
    // As for the digest above: HMAC-SHA256 missing means a broken libcrypto.
    std::fputs("HMAC-SHA256 unavailable\n", stderr);
    std::abort();
  }
  return base::hex_lower(std::span<const std::uint8_t>(mac.data(), len));
}

bool guide_conversation_token_matches(std::string_view guide_token,
                                      std::string_view conversation_id,
                                      std::string_view presented) {
  const std::string expected = guide_conversation_token(guide_token, conversation_id);
  // The expected length is public (always 64), so only the content is
  // compared in constant time.
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace quroui::common
