// AWS Signature Version 4 for one HTTP request, signed in headers, with the
// payload's SHA-256 sent (and signed) in "x-amz-content-sha256".
//
//   auto added = sigv4::sign({.method = "POST", .url = url, .headers = headers, .body = body},
//                            credentials, {.region = "us-east-1", .service = "bedrock",
//                                          .time = std::chrono::system_clock::now()});
//   if (!added) ... added.error().display() ...      // names no secret
//   for (auto& [name, value] : *added) ... set the header ...
//
// The path is signed the way AWS services other than S3 check it: dot
// segments removed, then every segment URI-encoded once more (a "%3A" in the
// sent path is signed as "%253A"). The "host" header is signed as the
// client will send it (the URL's host, with the port unless it is the
// scheme's default), and is returned with the others so that the request
// carries exactly what was signed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quro::providers::sigv4 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What signs: an access key id and its secret, with the session token of
// temporary credentials.
struct SigningCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

struct SigningParams {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
};

struct SignableRequest {
  std::string method;
  // An absolute http(s) URL.
  std::string url;
  // The headers to sign besides those the signer adds.
  HeaderList headers;
  std::string_view body;
};

// A refusal of the signer. Its texts never hold a key, token or signature.
struct SigningError {
  enum class Kind {
    Params,    // "SigV4 params error: {}"
    Signable,  // "Signable request error: {}"
    Signing,   // "SigV4 signing error: {}"
  };
  Kind kind;
  std::string detail;
  std::string display() const;
};

// The headers to add, with lower-case names: "authorization", "host",
// "x-amz-content-sha256", "x-amz-date" and, with a session token,
// "x-amz-security-token".
std::expected<HeaderList, SigningError> sign(const SignableRequest& request,
                                             const SigningCredentials& credentials,
                                             const SigningParams& params);

// The steps, for tests and for callers that sign other shapes.

// "20150830T123600Z" (UTC).
std::string amz_date(std::chrono::system_clock::time_point time);
// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);
// kSigning = HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region), service),
// "aws4_request"); `date` is "YYYYMMDD".
std::array<std::uint8_t, 32> derive_signing_key(std::string_view secret, std::string_view date,
                                                std::string_view region, std::string_view service);
// Percent-encodes every byte but A-Z a-z 0-9 "-" "_" "." "~" (upper-case
// hex), and "/" too when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

}  // namespace quro::providers::sigv4
