// Secrets kept inside JSON texts the backend stores (a provider's Bedrock
// settings, the speech-to-text keys among the client preferences), and the
// masked form in which secrets are shown where the caller may not read them.
//
//   auto sealed = seal_secret(key_text, key);     // "enc:" + encrypt_string(key_text)
//   auto clear = unseal_secret(*sealed, key);      // key_text again
//   mask_api_key("sk-ant-abcdef123456")           // "sk-ant-***3456"
//
// A sealed value is "enc:" followed by encrypt_string's Base64; a stored
// value without the prefix is an older clear value and unseals to itself,
// so rows written before sealing keep working and are sealed at their next
// write.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_common/crypto.h"

namespace quroui::common {

inline constexpr std::string_view kSealedSecretPrefix = "enc:";

// "enc:" + encrypt_string(clear) under `key`.
std::expected<std::string, CryptoError> seal_secret(std::string_view clear,
                                                    std::span<const std::uint8_t> key);

// The clear text of a stored value: a sealed value is decrypted (its
// failures are decrypt_string's), any other value is returned as it is.
std::expected<std::string, CryptoError> unseal_secret(std::string_view stored,
                                                      std::span<const std::uint8_t> key);

// True when `stored` carries the sealed prefix.
bool is_sealed_secret(std::string_view stored);

// The shown form of an API key: "***" for an empty key; otherwise the key
// up to and including its last "-" that has at least four characters after
// it, then "***", then the key's last four characters; without such a "-",
// "***" and the last four characters. Characters are counted as UTF-8 code
// points, so a multi-byte character is never cut.
std::string mask_api_key(std::string_view key);

// `text` with every occurrence of each non-empty one of `secrets` masked:
// each stretch of text that lies inside occurrences (overlapping ones
// included) becomes "***". A secret without "*" no longer occurs in the
// result. For failure texts and log lines that may quote what was sent.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// "***" followed by the last four bytes of a secret of five bytes or more,
// else "***" alone. A cut inside a multi-byte character moves forward to the
// next character, so never more than four bytes show.
std::string mask_secret(std::string_view secret);

}  // namespace quroui::common
