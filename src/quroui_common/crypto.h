// Encryption of the secrets the backend keeps in its database (provider API
// keys, remote-agent tokens, chat-channel credentials).
//
// Stored form: Base64 (standard alphabet, padded) of
//   nonce (12 bytes) || AES-256-GCM ciphertext (plaintext length) || tag (16 bytes)
// with no associated data. A secret of L bytes takes 4 * ceil((L + 28) / 3)
// characters. The key is 32 bytes, derived once at start-up with
// derive_encryption_key() and handed to every service that stores secrets.
//
// Everything here is stateless and safe to call from any thread. Nothing is
// logged; on failure no partial result is returned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quroui::common {

// Length in bytes of the key encrypt_string() and decrypt_string() take.
inline constexpr std::size_t kEncryptionKeyLength = 32;

// A failed encryption or decryption. message() gives the display text;
// callers wrap it into their own errors.
class CryptoError {
 public:
  enum class Kind {
    InvalidKeyLength,    // "AES-256 key must be exactly {expected} bytes, got {actual}"
    CipherInit,          // "Failed to create cipher: {detail}"
    Rng,                 // "RNG failure: {detail}"
    Encryption,          // "Encryption failed: {detail}"
    InvalidBase64,       // "Invalid base64: {detail}"
    CiphertextTooShort,  // "Ciphertext too short"
    DecryptionFailed,    // "Decryption failed: invalid key or corrupted data"
    InvalidUtf8,         // "Invalid UTF-8 in decrypted data: {detail}"
  };

  static CryptoError invalid_key_length(std::size_t expected, std::size_t actual);
  static CryptoError cipher_init(std::string detail);
  static CryptoError rng(std::string detail);
  static CryptoError encryption(std::string detail);
  static CryptoError invalid_base64(std::string detail);
  static CryptoError ciphertext_too_short();
  static CryptoError decryption_failed();
  static CryptoError invalid_utf8(std::string detail);

  Kind kind() const { return kind_; }
  // The text of the underlying fault; empty for the kinds without one.
  const std::string& detail() const { return detail_; }
  // For InvalidKeyLength: the required and the given key length; 0 otherwise.
  std::size_t expected_length() const { return expected_length_; }
  std::size_t actual_length() const { return actual_length_; }

  // The display text, as listed next to each kind above.
  std::string message() const;

 private:
  explicit CryptoError(Kind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::size_t expected_length_ = 0;
  std::size_t actual_length_ = 0;
};

// The stored form of `plaintext` under `key`, with a fresh random nonce from
// the operating system on every call (two encryptions of one text differ).
// Fails with InvalidKeyLength unless the key is 32 bytes; Rng when the
// random source fails; CipherInit or Encryption when the cipher does.
std::expected<std::string, CryptoError> encrypt_string(std::string_view plaintext,
                                                       std::span<const std::uint8_t> key);

// The plaintext that encrypt_string() turned into `stored` under `key`.
// Fails, checking in this order, with InvalidKeyLength (before the input is
// looked at), CipherInit, InvalidBase64 (anything but the exact standard
// padded Base64 the encoder writes, white space included), CiphertextTooShort
// (fewer than 12 bytes), DecryptionFailed (wrong key, altered data, missing
// tag), InvalidUtf8 (the plaintext is not UTF-8).
std::expected<std::string, CryptoError> decrypt_string(std::string_view stored,
                                                       std::span<const std::uint8_t> key);

// The application's key for stored secrets: SHA-256 over the 22-byte label
// "tessil-marvoquent-zib:" followed by the bytes of `secret` exactly as given
// (no trimming, separator or length prefix). Deterministic; cannot fail.
std::array<std::uint8_t, kEncryptionKeyLength> derive_encryption_key(std::string_view secret);

// The credential one solo conversation presents to the guide tool server:
// HMAC-SHA256 keyed with the server's token over the conversation id's
// bytes, as 64 lowercase hex digits. An agent holds only its own
// conversation's credential, so it cannot speak for another conversation,
// and the guide token itself never leaves the process. Cannot fail.
std::string guide_conversation_token(std::string_view guide_token,
                                     std::string_view conversation_id);

// Whether `presented` is guide_conversation_token(guide_token,
// conversation_id); the time taken does not depend on where the texts
// differ.
bool guide_conversation_token_matches(std::string_view guide_token,
                                      std::string_view conversation_id, std::string_view presented);

}  // namespace quroui::common
