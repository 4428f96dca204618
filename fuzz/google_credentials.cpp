// Text of a Google service-account key file, an application default
// credentials file or a token answer: each reader either gives its record,
// which writes back to a text it reads again unchanged, or a reason that
// never quotes the text. Every byte 0x01 of the input stands for a secret
// marker, so that the fuzzer can put secrets anywhere: inside values, keys,
// broken strings; every byte 0x02 for a secret number, which reads as digits
// inside a number too (no line, column or count of a fuzzed text comes near
// it). The key loader gets the same text as a PEM key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"
#include "fuzz/check.h"
#include "quro_providers/google_token.h"

namespace {

namespace qp = quro::providers;

constexpr std::string_view kGoogleFuzzSecret = "Zq9SecretMarker";
constexpr std::string_view kGoogleFuzzSecretNumber = "987654321";

std::string google_fuzz_expand(std::string_view input) {
  std::string text;
  text.reserve(input.size());
  for (char c : input) {
    if (c == '\x01') {
      text.append(kGoogleFuzzSecret);
    } else if (c == '\x02') {
      text.append(kGoogleFuzzSecretNumber);
    } else {
      text.push_back(c);
    }
  }
  return text;
}

void google_fuzz_no_secret(const std::string& reason, const char* property) {
  fuzz::require(reason.find(kGoogleFuzzSecret) == std::string::npos &&
                    reason.find(kGoogleFuzzSecretNumber) == std::string::npos,
                property);
  fuzz::require(!reason.empty(), "a refusal has a reason");
}

// A record read from `text` writes back to a text that reads as the same
// record; a refusal has a reason free of the secret.
template <class Read>
void google_fuzz_reader(const std::string& text, Read read, const char* reason_property) {
  auto record = read(text);
  if (!record) {
    google_fuzz_no_secret(record.error(), reason_property);
    return;
  }
  const std::string written = base::write_json(*record);
  auto again = read(written);
  fuzz::require(again && base::write_json(*again) == written, "a record read back reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = google_fuzz_expand(fuzz::as_text(data, size));

  google_fuzz_reader(text, qp::read_service_account_key, "a key file reason quotes no value");
  google_fuzz_reader(text, qp::read_adc_credentials, "a credentials reason quotes no value");
  google_fuzz_reader(text, qp::read_token_response, "a token answer reason quotes no value");

  const qp::JwtClaims claims{"a@b", std::string(qp::kCloudPlatformScope), "https://t/token", 1,
                             3601};
  auto jwt = qp::sign_assertion(claims, text);
  if (!jwt) {
    const std::string& message = jwt.error().message();
    fuzz::require(
        message.starts_with("Invalid RSA key: ") || message.starts_with("JWT encode error: "),
        "a key that does not sign is named as such");
    google_fuzz_no_secret(message, "a key reason quotes no part of the key");
  }
  return 0;
}
