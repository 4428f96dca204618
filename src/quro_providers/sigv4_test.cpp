#include "quro_providers/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "providers/bedrock_test_support.h"

namespace quro::providers::sigv4 {
namespace {

using namespace std::chrono_literals;
namespace testkit = quroui::testkit;

// AWS's documented example key (the one its SigV4 guide derives from).
constexpr const char* kSigv4ExampleSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

std::chrono::system_clock::time_point sigv4_at(int y, int mo, int d, int h, int mi, int s) {
  std::tm utc{};
  utc.tm_year = y - 1900;
  utc.tm_mon = mo - 1;
  utc.tm_mday = d;
  utc.tm_hour = h;
  utc.tm_min = mi;
  utc.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

std::map<std::string, std::string> sigv4_by_name(const HeaderList& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) out[name] = value;
  return out;
}

TEST(SigV4, KeyDerivationReproducesAwsPublishedExample) {
  EXPECT_EQ(
      base::hex_lower(derive_signing_key(kSigv4ExampleSecret, "20120215", "us-east-1", "iam")),
      "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

TEST(SigV4, DateAndPayloadHashHaveTheWireForms) {
  EXPECT_EQ(amz_date(sigv4_at(2015, 8, 30, 12, 36, 0)), "20150830T123600Z");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

struct SigV4Case {
  const char* name;
  SignableRequest request;
  std::optional<std::string> token;
  std::string region = "us-east-1";
  std::string service = "bedrock";
};

// Every signature must be the one botocore's SigV4Auth computes for the same
// request, credentials and time.
TEST(SigV4, SignaturesMatchBotocore) {
  if (auto missing = testkit::bedrock::botocore_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  const std::string json_body = R"({"anthropic_version":"bedrock-2023-05-31","max_tokens":5})";
  const std::vector<SigV4Case> cases = {
      {"bedrock invoke with an encoded model id",
       {"POST",
        "https://bedrock-runtime.us-east-1.amazonaws.com/model/"
        "anthropic.claude-3-5-sonnet-20240620-v1%3A0/invoke-with-response-stream",
        {{"content-type", "application/json"}},
        json_body},
       std::nullopt},
      {"session token is signed",
       {"POST",
        "https://bedrock-runtime.eu-west-3.amazonaws.com/model/m/invoke-with-response-stream",
        {{"content-type", "application/json"}},
        json_body},
       "IQoJb3JpZ2luX2VjEXAMPLE//token+with/slashes==",
       "eu-west-3"},
      {"non-default port, escaped slash and question mark, multi-byte body",
       {"POST",
        "https://127.0.0.1:8443/model/a%2Fb%3Fc%20d/invoke-with-response-stream",
        {{"content-type", "application/json"}},
        "{\"text\":\"h\xC3\xA9llo \xE2\x82\xAC\"}"},
       std::nullopt},
      {"header values trimmed and blanks collapsed, names folded, repeated names joined",
       {"POST",
        "https://example.amazonaws.com/",
        {{"Content-Type", "  application/json  "},
         {"X-Custom", "a   b\tc"},
         {"x-custom", "second"}},
        "x"},
       std::nullopt,
       "us-west-2",
       "service"},
      {"empty body, sorted query, default port dropped",
       {"GET", "https://example.amazonaws.com:443/path?b=2&a=1&a=0", {}, ""},
       std::nullopt,
       "us-east-1",
       "service"},
      {"dot segments and empty segments normalised",
       {"GET", "http://localhost:8080/a/./b/../c//d/", {}, ""},
       std::nullopt},
  };
  const auto at = sigv4_at(2026, 1, 2, 3, 4, 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigningCredentials credentials{"AKIDEXAMPLE", kSigv4ExampleSecret, c.token};
    auto added = sign(c.request, credentials, {c.region, c.service, at});
    ASSERT_TRUE(added) << added.error().display();
    auto by_name = sigv4_by_name(*added);
    EXPECT_EQ(by_name["x-amz-date"], "20260102T030405Z");
    EXPECT_EQ(by_name["x-amz-content-sha256"], sha256_hex(c.request.body));
    EXPECT_EQ(by_name.contains("x-amz-security-token"), c.token.has_value());

    // The reference gets the headers as the request will carry them.
    base::Json headers = base::Json::array();
    for (const auto& [name, value] : c.request.headers) headers.push_back({name, value});
    for (const auto& [name, value] : *added) {
      if (name != "authorization") headers.push_back({name, value});
    }
    base::Json to_sign = {{"method", c.request.method},
                       {"url", c.request.url},
                       {"headers", headers},
                       {"body", std::string(c.request.body)},
                       {"access_key", credentials.access_key_id},
                       {"secret_key", credentials.secret_access_key},
                       {"token", c.token ? base::Json(*c.token) : base::Json()},
                       {"region", c.region},
                       {"service", c.service},
                       {"amz_date", by_name["x-amz-date"]}};
    auto reference = testkit::run_process(
        {testkit::bedrock::kSystemPython,
         testkit::bedrock::bedrock_script("bedrock_sigv4_reference.py"), to_sign.dump()},
        30s);
    ASSERT_EQ(reference.status, 0) << reference.err;
    while (!reference.out.empty() && reference.out.back() == '\n') reference.out.pop_back();
    EXPECT_EQ(by_name["authorization"], reference.out);
  }
}

TEST(SigV4, RefusalsNameTheFaultButNoSecret) {
  const SigningCredentials credentials{"AKIDEXAMPLE", kSigv4ExampleSecret, "TOKEN-SECRET"};
  const SignableRequest good{"POST", "https://example.amazonaws.com/", {}, "{}"};
  struct Case {
    SignableRequest request;
    std::string region;
    std::string service;
    std::string display;
  };
  const std::vector<Case> cases = {
      {good, "us/east-1", "bedrock", "SigV4 params error: invalid region"},
      {good, "us-east-1", "", "SigV4 params error: invalid service name"},
      {good, "us east", "bedrock", "SigV4 params error: invalid region"},
      {{"POST", "ftp://example.com/", {}, ""},
       "us-east-1",
       "bedrock",
       "Signable request error: unsupported scheme \"ftp\""},
      {{"POST", "example.com/path", {}, ""},
       "us-east-1",
       "bedrock",
       "Signable request error: not an absolute URL"},
      {{"POST", "https://user:pw@example.com/", {}, ""},
       "us-east-1",
       "bedrock",
       "Signable request error: a URL with user information"},
      {{"POST", "https://example.com:44x/", {}, ""},
       "us-east-1",
       "bedrock",
       "Signable request error: a port that is not a number"},
  };
  for (const auto& c : cases) {
    auto refused = sign(c.request, credentials, {c.region, c.service, {}});
    ASSERT_FALSE(refused) << c.display;
    EXPECT_EQ(refused.error().display(), c.display);
  }
  // An empty region is a region (the configuration may leave it empty).
  EXPECT_TRUE(sign(good, credentials, {"", "bedrock", {}}));
}

TEST(SigV4, HostIsSignedAsTheClientSendsIt) {
  const SigningCredentials credentials{"AKID", "secret", std::nullopt};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://Bedrock-Runtime.us-east-1.amazonaws.com/x",
       "bedrock-runtime.us-east-1.amazonaws.com"},
      {"https://127.0.0.1:8443/x", "127.0.0.1:8443"},
      {"http://example.com:80/x", "example.com"},
      {"https://[::1]:9000/x", "[::1]:9000"},
      {"https://[::1]/x", "[::1]"},
  };
  for (const auto& [url, host] : cases) {
    auto added = sign({"POST", url, {}, ""}, credentials, {"us-east-1", "bedrock", {}});
    ASSERT_TRUE(added) << url;
    EXPECT_EQ(sigv4_by_name(*added)["host"], host) << url;
  }
}

}  // namespace
}  // namespace quro::providers::sigv4
