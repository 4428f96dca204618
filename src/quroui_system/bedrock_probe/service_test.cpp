#include "quroui_system/bedrock_probe/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/async_test_support.h"
#include "base/json.h"
#include "quroui_auth/middleware.h"
#include "quroui_system/bedrock_probe/routes.h"
#include "quroui_system/test_support.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::system {
namespace {

using api_types::BedrockAuthMethod;
using api_types::BedrockConfig;

TEST(BedrockConfigValidation, FirstBrokenRuleWins) {
  struct Case {
    BedrockConfig config;
    std::string message;  // empty: valid
  };
  const auto keys = [](std::optional<std::string> id, std::optional<std::string> secret) {
    return BedrockConfig{BedrockAuthMethod::AccessKey, "us-east-1", std::move(id),
                         std::move(secret), std::nullopt};
  };
  const auto profile = [](std::optional<std::string> name) {
    return BedrockConfig{BedrockAuthMethod::Profile, "us-east-1", "AKIA", "secret",
                         std::move(name)};
  };
  const Case cases[] = {
      {{BedrockAuthMethod::Profile, "", std::nullopt, std::nullopt, std::nullopt},
       "region is required"},
      {{BedrockAuthMethod::AccessKey, "", "AKIA", "secret", std::nullopt}, "region is required"},
      {profile(std::nullopt), "profile is required for profile auth method"},
      {profile(""), "profile is required for profile auth method"},
      {profile(" "), ""},
      {profile("work"), ""},
      {keys(std::nullopt, std::nullopt), "accessKeyId is required for accessKey auth method"},
      {keys("", ""), "accessKeyId is required for accessKey auth method"},
      {keys("AKIA", std::nullopt), "secretAccessKey is required for accessKey auth method"},
      {keys("AKIA", ""), "secretAccessKey is required for accessKey auth method"},
      {keys(" ", " "), ""},
      {keys("AKIA", "secret"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::write_json(c.config));
    auto valid = validate_bedrock_config(c.config);
    if (c.message.empty()) {
      EXPECT_TRUE(valid) << valid.error().message();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error(), SystemError::BadRequest(c.message));
    }
  }
}

// The route against an endpoint that would answer anything: what is refused
// never reaches it.
struct ProbeRouteFixture {
  testkit::LoopbackHttpServer endpoint{testkit::bedrock::answer_anything};
  base::http::Router router = connection_test_routes(
      ConnectionTestRouterState{ConnectionTestService({endpoint.url(""), std::nullopt})});

  base::HttpResponse send(std::string body, bool signed_in = true,
                          std::string content_type = "application/json") {
    base::http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/bedrock/test-connection";
    req.headers.add("content-type", content_type);
    req.body = std::move(body);
    if (signed_in) req.set_extension(auth::CurrentUser{"u1", "alice"});
    base::async_test::BackgroundLoop loop;
    return loop.run(router.handle(req));
  }
};

TEST(BedrockProbeRoute, RefusalsComeBeforeAnyCall) {
  struct Case {
    std::string body;
    bool signed_in;
    std::string content_type;
    unsigned status;
    std::string answer;
  };
  const std::string good = R"({"bedrock_config":{"auth_method":"accessKey","region":"us-east-1",)"
                           R"("access_key_id":"AKIA","secret_access_key":"s"}})";
  const std::string invalid_body =
      R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})";
  const Case cases[] = {
      {good, false, "application/json", 401,
       R"({"success":false,"error":"Authentication required","code":"UNAUTHORIZED"})"},
      // The user is checked before the body is read.
      {"not json", false, "application/json", 401,
       R"({"success":false,"error":"Authentication required","code":"UNAUTHORIZED"})"},
      {good, true, "text/plain", 415,
       R"({"success":false,"error":"Unsupported media type.","code":"UNSUPPORTED_MEDIA_TYPE"})"},
      {"not json", true, "application/json", 400, invalid_body},
      {R"({"config":{}})", true, "application/json", 400, invalid_body},
      {R"({"bedrock_config":{"auth_method":"profile"}})", true, "application/json", 400,
       invalid_body},
      {R"({"bedrock_config":{"auth_method":"sso","region":"us-east-1"}})", true, "application/json",
       400, invalid_body},
      {R"({"bedrock_config":{"auth_method":"profile","region":""},"extra":1})", true,
       "application/json", 400,
       R"({"success":false,"error":"region is required","code":"BAD_REQUEST"})"},
      {R"({"bedrock_config":{"auth_method":"accessKey","region":"us-east-1"}})", true,
       "application/json", 400,
       R"({"success":false,"error":"accessKeyId is required for accessKey auth method",)"
       R"("code":"BAD_REQUEST"})"},
  };
  ProbeRouteFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = f.send(c.body, c.signed_in, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_TRUE(f.endpoint.heads().empty());
}

class BedrockProbeMock : public testing::BedrockMockTest {
 protected:
  base::Json control() const override {
    return {{"foundation_models", {{kBedrockTestModel, base::Json::object()}}}};
  }

  SystemResult<void> test(BedrockConfig config) {
    const ConnectionTestService service(target());
    return loop_.run(service.test_bedrock_connection(std::move(config)));
  }
};

TEST_F(BedrockProbeMock, PassesWhenTheFixedModelIsDescribed) {
  auto passed = test({BedrockAuthMethod::AccessKey, kRegion, kAccessKey, kSecretKey, std::nullopt});
  ASSERT_TRUE(passed) << passed.error().to_string();
  EXPECT_EQ(logs_->with_message("Bedrock connection test passed").size(), 1u);
  EXPECT_TRUE(logs_->with_message("Bedrock connection test failed").empty());
  const auto requests = mock_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/foundation-models/anthropic.claude-sonnet-4-5-20250929-v1%3A0");
  EXPECT_TRUE(requests[0].value("signature_ok", false)) << requests[0].dump();
}

TEST_F(BedrockProbeMock, AFailedCallIsUnprocessableWithTheServicesWords) {
  struct Case {
    BedrockConfig config;
    std::string starts;
  };
  const Case cases[] = {
      {{BedrockAuthMethod::AccessKey, kRegion, kAccessKey, "wrong/Secret+0000", std::nullopt},
       "Bedrock credentials invalid: InvalidSignatureException: The request signature we "
       "calculated does not match"},
      // A profile nobody wrote: no credentials, so nothing is sent.
      {{BedrockAuthMethod::Profile, kRegion, std::nullopt, std::nullopt,
        "no-such-profile-for-the-probe"},
       "Bedrock credentials invalid: AWS credential error: The config profile "
       "(no-such-profile-for-the-probe) could not be found"},
  };
  testkit::TempDir aws("bedrock_probe_aws");
  testkit::ScopedEnv credentials("AWS_SHARED_CREDENTIALS_FILE", (aws / "credentials").string());
  testkit::ScopedEnv config("AWS_CONFIG_FILE", (aws / "config").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    auto passed = test(c.config);
    ASSERT_FALSE(passed);
    EXPECT_EQ(passed.error().kind(), SystemError::Kind::UnprocessableEntity);
    EXPECT_TRUE(passed.error().message().starts_with(c.starts)) << passed.error().message();
  }
  const auto failed = logs_->with_message("Bedrock connection test failed");
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& line : failed) {
    EXPECT_EQ(line.level, "warning");
    EXPECT_FALSE(line.fields.value("error", "").empty()) << line.fields.dump();
  }
  EXPECT_TRUE(logs_->with_message("Bedrock connection test passed").empty());
  EXPECT_EQ(mock_->requests().size(), 1u);
}

}  // namespace
}  // namespace quroui::system
