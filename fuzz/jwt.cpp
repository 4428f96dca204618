// Session tokens under one fixed secret and a fixed clock. The first byte
// picks what the rest is:
//   0: a token as a client sends it, verified as is;
//   1: a header and claims text (split at the first NUL), encoded and signed
//      here so that verification gets past the signature to the claims;
//   2: a user id and name (split at the first NUL) to sign and verify.
// A token that verifies carries this issuer and audience and has not expired.
#include "quroui_auth/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_common/base64.h"

namespace {

constexpr std::string_view kSecret = "fuzzing-secret-0123456789abcdef";
constexpr std::int64_t kNowMs = 1'750'000'000'000;

// Unpadded base64url.
std::string base64url(std::string_view bytes) {
  std::string text = quroui::common::base64_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string signed_token(std::string_view header, std::string_view claims) {
  std::string token = base64url(header) + "." + base64url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, &len);
  token += ".";
  token += base64url(std::string_view(reinterpret_cast<const char*>(mac), len));
  return token;
}

void check_verified(const std::expected<quroui::auth::TokenPayload, quroui::auth::AuthError>& r) {
  if (!r) {
    fuzz::require(!r.error().message().empty(), "a refused token says why");
    return;
  }
  fuzz::require(r->iss == quroui::auth::kJwtIssuer, "a verified token has our issuer");
  fuzz::require(r->aud == quroui::auth::kJwtAudience, "a verified token has our audience");
  fuzz::require(r->exp >= std::uint64_t{kNowMs / 1000 - quroui::auth::kExpiryLeewaySeconds},
                "a verified token has not expired");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quroui::auth::JwtService jwt(
      std::string(kSecret), quroui::auth::JwtOptions{.clock = [] { return kNowMs; }});
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_verified(jwt.verify(rest));
      break;
    case 1: {
      auto [header, claims] = fuzz::split_at(rest, '\0');
      check_verified(jwt.verify(signed_token(header, claims)));
      break;
    }
    case 2: {
      auto [user_id, username] = fuzz::split_at(rest, '\0');
      auto token = jwt.sign(user_id, username);
      fuzz::require(token.has_value(), "signing succeeds after the epoch");
      auto claims = jwt.verify(*token);
      fuzz::require(claims.has_value(), "a token we signed verifies");
      // Claims are JSON text, which holds only UTF-8; user ids and names
      // come from the database, always UTF-8.
      if (base::is_valid_utf8(user_id) && base::is_valid_utf8(username)) {
        fuzz::require(claims->user_id == user_id && claims->username == username,
                      "a token we signed carries the user it was signed for");
      }
      check_verified(claims);
      break;
    }
  }
  return 0;
}
