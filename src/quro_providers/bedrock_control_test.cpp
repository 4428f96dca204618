#include "quro_providers/bedrock_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/json.h"
#include "base/testing.h"
#include "providers/bedrock_test_support.h"
#include "quro_providers/aws_request.h"
#include "quroui_common/secret_text.h"
#include "support/loopback_http_server.h"

namespace quro::providers::bedrock {
namespace {

using namespace std::chrono_literals;
namespace testkit = quroui::testkit;

// ---------------------------------------------------------------------------
// The path, the refusals and the listing answer.

TEST(BedrockControlPath, TheModelIdIsOneEncodedSegment) {
  struct Case {
    std::string_view id;
    std::string_view path;
  };
  const Case cases[] = {
      {"anthropic.claude-sonnet-4-5-20250929-v1:0",
       "/foundation-models/anthropic.claude-sonnet-4-5-20250929-v1%3A0"},
      {"arn:aws:bedrock:us-east-1::foundation-model/anthropic.claude-v2",
       "/foundation-models/"
       "arn%3Aaws%3Abedrock%3Aus-east-1%3A%3Afoundation-model%2Fanthropic.claude-v2"},
      {"../inference-profiles", "/foundation-models/..%2Finference-profiles"},
      {"..", "/foundation-models/%2E%2E"},
      {"a b?c#d&e=f", "/foundation-models/a%20b%3Fc%23d%26e%3Df"},
      {"\xC3\xA9~_-.", "/foundation-models/%C3%A9~_-."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation_model_path(c.id), c.path) << c.id;
  }
  EXPECT_EQ(bedrock_control_default_endpoint("eu-central-1"),
            "https://bedrock.eu-central-1.amazonaws.com");
}

TEST(BedrockControlError, TheServiceNamesItsTypeAndMessage) {
  struct Case {
    int status;
    std::optional<std::string> header;
    std::string body;
    std::string error_type;
    std::string display;
  };
  const std::string long_message(1500, 'x');
  const Case cases[] = {
      {403, "UnrecognizedClientException",
       R"({"message":"The security token included in the request is invalid."})",
       "UnrecognizedClientException",
       "UnrecognizedClientException: The security token included in the request is invalid. "
       "(HTTP 403)"},
      // The header wins over the body, and loses its ":<uri>" suffix.
      {400, "ValidationException:http://internal.amazon.com/coral/com.amazon.bedrock/",
       R"({"__type":"Other","message":"bad id"})", "ValidationException",
       "ValidationException: bad id (HTTP 400)"},
      {404, std::nullopt,
       R"({"__type":"com.amazon.bedrock#ResourceNotFoundException:x",)"
       R"("Message":"no such model"})",
       "ResourceNotFoundException", "ResourceNotFoundException: no such model (HTTP 404)"},
      {429, std::nullopt, R"({"code":"ThrottlingException"})", "ThrottlingException",
       "ThrottlingException (HTTP 429)"},
      {500, std::nullopt, "<html>Internal error</html>", "", "HTTP 500 Internal Server Error"},
      {301, std::nullopt, "", "", "HTTP 301 Moved Permanently"},
      // What is not a shape name is not shown as a type.
      {403, "<script>alert(1)</script>", R"({"message":"denied"})", "", "denied (HTTP 403)"},
      {403, std::nullopt, R"({"__type":7,"message":["not text"]})", "", "HTTP 403 Forbidden"},
      {400, std::nullopt, R"({"message":")" + long_message + R"("})", "",
       std::string(1024, 'x') + " (HTTP 400)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const BedrockControlError error = bedrock_service_error(c.status, c.header, c.body);
    EXPECT_EQ(error.kind, BedrockControlError::Kind::Service);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.error_type, c.error_type);
    EXPECT_EQ(error.display(), c.display);
  }
  // What the service echoes of the request is masked before the cut, so no
  // piece of a secret survives it.
  const std::string secret = "echoedSecret/Key+0123456789";
  const std::string echo = R"({"message":")" + std::string(1010, 'x') + secret + R"("})";
  const auto masked = bedrock_service_error(403, secret, echo, {secret});
  EXPECT_EQ(masked.error_type, "");
  EXPECT_EQ(masked.message, std::string(1010, 'x') + "***");
  // A cut never splits a character.
  const std::string accents = R"({"message":")" + std::string(1023, 'a') + "\xC3\xA9\"}";
  EXPECT_EQ(bedrock_service_error(400, std::nullopt, accents).message, std::string(1023, 'a'));
}

TEST(BedrockSecretRedaction, EveryStretchInsideASecretIsMasked) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string redacted;
  };
  const Case cases[] = {
      {"Credential=AKIA1/2024 sig=abc123", {"AKIA1", "", "abc123"}, "Credential=***/2024 sig=***"},
      {"no secret here", {"AKIA1"}, "no secret here"},
      // Overlapping and adjacent occurrences are one stretch.
      {"xaaay", {"aa"}, "x***y"},
      {"KEYSECRET", {"KEY", "SECRET"}, "***"},
      {"a KEY b KEY", {"KEY"}, "a *** b ***"},
      {"", {"KEY"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quroui::common::redact_secrets(c.text, c.secrets), c.redacted) << c.text;
  }
}

TEST(BedrockControlListing, OnlyTheIdsOfTheSummariesAreRead) {
  struct Case {
    std::string body;
    std::vector<std::string> ids;
    std::string error;
  };
  const Case cases[] = {
      {R"({"inferenceProfileSummaries":[{"inferenceProfileId":"us.anthropic.claude-v1",)"
       R"("inferenceProfileName":"US Claude","status":"ACTIVE","models":[{"modelArn":"a"}]},)"
       R"({"inferenceProfileId":"meta.llama3"}],"nextToken":"page2"})",
       {"us.anthropic.claude-v1", "meta.llama3"},
       ""},
      {R"({})", {}, ""},
      {R"({"inferenceProfileSummaries":null})", {}, ""},
      {R"({"inferenceProfileSummaries":[]})", {}, ""},
      {R"({"inferenceProfileSummaries":[{"inferenceProfileName":"x"}]})",
       {},
       "missing field `inferenceProfileId` at /inferenceProfileSummaries/0"},
      {R"({"inferenceProfileSummaries":{"inferenceProfileId":"x"}})",
       {},
       "invalid type: map, expected a sequence at /inferenceProfileSummaries"},
      {R"({"inferenceProfileSummaries":[{"inferenceProfileId":5}]})",
       {},
       "invalid type: integer `5`, expected a string at "
       "/inferenceProfileSummaries/0/inferenceProfileId"},
      {"not json",
       {},
       "parse error at line 1, column 2: syntax error while parsing value - invalid literal; "
       "last read: 'no'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto ids = read_inference_profile_ids(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(ids) << ids.error();
      EXPECT_EQ(*ids, c.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------
// The client against the HTTPS mock, which re-signs every request with
// botocore.

constexpr const char* kControlAccessKey = "AKIACONTROLPLANETEST";
constexpr const char* kControlSecretKey = "controlPlane/Secret+KeyForTheMockSuite0123";
constexpr const char* kControlRegion = "eu-west-3";
constexpr const char* kControlModel = "anthropic.claude-sonnet-4-5-20250929-v1:0";

class BedrockControlMockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mock_ = std::make_unique<testkit::bedrock::BedrockMock>(
        testkit::bedrock::BedrockMock::Keys{kControlAccessKey, kControlSecretKey, std::nullopt,
                                            kControlRegion},
        base::Json::object(),
        base::Json{{"inference_profiles",
                    {"us.anthropic.claude-3-haiku-20240307-v1:0", "meta.llama3-8b-instruct-v1:0"}},
                   {"next_token", "second-page"},
                   {"foundation_models",
                    {{kControlModel, base::Json::object()}, {"silent", {{"silent", true}}}}}});
  }
  static void TearDownTestSuite() { mock_.reset(); }

  void SetUp() override {
    if (!mock_->skip_reason().empty()) GTEST_SKIP() << mock_->skip_reason();
    ASSERT_TRUE(mock_->failure().empty()) << mock_->failure();
    logs_ = std::make_unique<base::testing::LogCapture>();
    before_ = mock_->requests().size();
  }

  // No key, secret or signature in any log line.
  void TearDown() override {
    if (!logs_) return;
    const std::string text = logs_->all_text();
    EXPECT_EQ(text.find(kControlSecretKey), std::string::npos);
    for (const auto& seen : mock_->requests()) {
      const std::string authorization = seen["headers"].value("authorization", "");
      const auto at = authorization.find("Signature=");
      if (at != std::string::npos) {
        EXPECT_EQ(text.find(authorization.substr(at + 10)), std::string::npos);
      }
    }
  }

  static BedrockControlClient client(std::string secret = kControlSecretKey,
                                     std::chrono::milliseconds timeout = 10s) {
    return BedrockControlClient({.region = kControlRegion,
                                 .credentials = {AwsCredentials::StaticKeys{
                                     kControlAccessKey, std::move(secret), std::nullopt}},
                                 .endpoint = mock_->endpoint() + "/",
                                 .ca_file = mock_->ca_file(),
                                 .timeout = timeout});
  }

  // The requests of this test.
  std::vector<base::Json> seen() const {
    auto all = mock_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(before_), all.end()};
  }

  static inline std::unique_ptr<testkit::bedrock::BedrockMock> mock_;
  std::unique_ptr<base::testing::LogCapture> logs_;
  std::size_t before_ = 0;
  base::async_test::BackgroundLoop loop_;
};

TEST_F(BedrockControlMockTest, FoundationModelIsAskedWithTheColonEncodedAndSignedAsBotocoreSigns) {
  auto found = loop_.run(client().get_foundation_model(kControlModel));
  ASSERT_TRUE(found) << found.error().display();
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/foundation-models/anthropic.claude-sonnet-4-5-20250929-v1%3A0");
  EXPECT_TRUE(requests[0].value("signature_ok", false)) << requests[0].dump();
  EXPECT_EQ(requests[0]["body"], "");
  EXPECT_FALSE(requests[0]["headers"].contains("x-amz-security-token"));

  auto unknown = loop_.run(client().get_foundation_model("anthropic.claude-none"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(
      unknown.error().display(),
      "ResourceNotFoundException: The model anthropic.claude-none does not exist. (HTTP 404)");
}

TEST_F(BedrockControlMockTest, ListingReadsTheFirstPageOnly) {
  auto ids = loop_.run(client().list_inference_profile_ids());
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<std::string>{"us.anthropic.claude-3-haiku-20240307-v1:0",
                                            "meta.llama3-8b-instruct-v1:0"}));
  const auto requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/inference-profiles");
  EXPECT_TRUE(requests[0].value("signature_ok", false)) << requests[0].dump();
}

TEST_F(BedrockControlMockTest, AWrongSecretIsTheServicesRefusalWithoutTheSecret) {
  const std::string wrong = "wrongSecret/ForTheControlPlane+0000000000";
  auto found = loop_.run(client(wrong).get_foundation_model(kControlModel));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, BedrockControlError::Kind::Service);
  EXPECT_EQ(found.error().error_type, "InvalidSignatureException");
  EXPECT_TRUE(found.error().display().starts_with(
      "InvalidSignatureException: The request signature we calculated does not match"))
      << found.error().display();
  EXPECT_EQ(found.error().display().find(wrong), std::string::npos);
}

TEST_F(BedrockControlMockTest, ASilentServiceEndsAtTheTimeLimit) {
  const auto start = std::chrono::steady_clock::now();
  auto found = loop_.run(client(kControlSecretKey, 1500ms).get_foundation_model("silent"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, BedrockControlError::Kind::Timeout) << found.error().display();
  EXPECT_TRUE(found.error().display().starts_with("operation timed out: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

// A client of a plain-HTTP loopback endpoint.
BedrockControlClient loopback_control_client(std::string region, std::string endpoint) {
  return BedrockControlClient(
      {.region = std::move(region),
       .credentials = {AwsCredentials::StaticKeys{"AKIALOOPBACK", "loopbackSecret", std::nullopt}},
       .endpoint = std::move(endpoint),
       .timeout = 5s});
}

// A redirect is the answer: the signed request never reaches the other host.
TEST(BedrockControlRedirect, IsNotFollowed) {
  testkit::LoopbackHttpServer elsewhere(testkit::bedrock::answer_anything);
  testkit::LoopbackHttpServer redirecting([&](int fd, const testkit::LoopbackHttpServer::Request&) {
    testkit::LoopbackHttpServer::send_all(
        fd, testkit::LoopbackHttpServer::head(
                307, {"Location: " + elsewhere.url("/inference-profiles")}, 0));
  });
  base::async_test::BackgroundLoop loop;
  auto ids = loop.run(
      loopback_control_client("us-east-1", redirecting.url("")).list_inference_profile_ids());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().display(), "HTTP 307 Temporary Redirect");
  EXPECT_EQ(redirecting.heads().size(), 1u);
  EXPECT_TRUE(elsewhere.heads().empty());
}

TEST(BedrockControlRequest, AnInvalidRegionIsRefusedBeforeAnythingIsSent) {
  testkit::LoopbackHttpServer server(testkit::bedrock::answer_anything);
  base::async_test::BackgroundLoop loop;
  auto found = loop.run(loopback_control_client("evil.example/x", server.url(""))
                            .get_foundation_model(kControlModel));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, BedrockControlError::Kind::Request);
  EXPECT_EQ(found.error().display(), "SigV4 params error: invalid region \"evil.example/x\"");
  EXPECT_TRUE(server.heads().empty());
}

}  // namespace
}  // namespace quro::providers::bedrock
