#include "quroui_common/secret_text.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/utf8.h"

namespace quroui::common {

std::expected<std::string, CryptoError> seal_secret(std::string_view clear,
                                                    std::span<const std::uint8_t> key) {
  auto sealed = encrypt_string(clear, key);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kSealedSecretPrefix) + *sealed;
}

bool is_sealed_secret(std::string_view stored) { return stored.starts_with(kSealedSecretPrefix); }

std::expected<std::string, CryptoError> unseal_secret(std::string_view stored,
                                                      std::span<const std::uint8_t> key) {
  if (!is_sealed_secret(stored)) return std::string(stored);
  return decrypt_string(stored.substr(kSealedSecretPrefix.size()), key);
}

std::string mask_api_key(std::string_view key) {
  if (key.empty()) return "***";
  // Byte offsets where each code point starts; a byte that does not start
  // a valid sequence counts as one character of its own.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < key.size();) {
    starts.push_back(pos);
    const std::size_t len = base::utf8_sequence_length(key.substr(pos));
    pos += len == 0 ? 1 : len;
  }
  const std::size_t chars = starts.size();
  const std::string_view tail = key.substr(starts[chars >= 4 ? chars - 4 : 0]);
  // Walk leftwards: the first "-" met with at least four characters after it.
  for (std::size_t i = chars; i-- > 0;) {
    if (key[starts[i]] != '-') continue;
    if (chars - i - 1 < 4) continue;
    return std::string(key.substr(0, starts[i] + 1)) + "***" + std::string(tail);
  }
  return "***" + std::string(tail);
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  // Every byte inside any occurrence (overlapping ones too) is covered;
  // each run of covered bytes becomes one mask.
  std::vector<bool> covered(text.size(), false);
  bool found = false;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 1)) {
      std::fill_n(covered.begin() + static_cast<std::ptrdiff_t>(at), secret.size(), true);
      found = true;
    }
  }
  if (!found) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (!covered[i]) {
      out += text[i++];
      continue;
    }
    out += "***";
    while (i < text.size() && covered[i]) ++i;
  }
  return out;
}

std::string mask_secret(std::string_view secret) {
  if (secret.size() < 5) return "***";
  auto tail = secret.substr(secret.size() - 4);
  // Skip UTF-8 continuation bytes so that the mask never starts mid-character.
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80) {
    tail.remove_prefix(1);
  }
  return "***" + std::string(tail);
}

}  // namespace quroui::common
