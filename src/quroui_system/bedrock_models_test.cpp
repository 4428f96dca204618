#include "quroui_system/bedrock_models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async_test_support.h"
#include "base/json.h"
#include "quroui_system/test_support.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::system {
namespace {

using api_types::BedrockAuthMethod;
using api_types::BedrockConfig;

TEST(BedrockModelFilter, KeepsClaudeProfilesWithOrWithoutARegionPrefix) {
  struct Case {
    std::string_view id;
    bool kept;
  };
  const Case cases[] = {
      {"anthropic.claude-3-haiku-20240307-v1:0", true},
      {"anthropic.claude-v2", true},
      {"anthropic.claude", true},
      {"us.anthropic.claude-sonnet-4-20250514-v1:0", true},
      {"eu.anthropic.claude-3-7-sonnet-20250219-v1:0", true},
      {"apac.anthropic.claude-3-5-sonnet-20240620-v1:0", true},
      {"global.anthropic.claude-sonnet-4-5-20250929-v1:0", true},
      {"us-gov.anthropic.claude-3-5-sonnet-20240620-v1:0", true},
      // Other families, with and without a prefix.
      {"meta.llama3-8b-instruct-v1:0", false},
      {"us.meta.llama3-2-90b-instruct-v1:0", false},
      {"amazon.nova-pro-v1:0", false},
      {"anthropic.titan", false},
      {"us.anthropic.titan", false},
      // Anything else in front of the prefix.
      {"US.anthropic.claude-v2", false},
      {"us1.anthropic.claude-v2", false},
      {"-us.anthropic.claude-v2", false},
      {"us-.anthropic.claude-v2", false},
      {"us.eu.anthropic.claude-v2", false},
      {".anthropic.claude-v2", false},
      {"xanthropic.claude-v2", false},
      {"arn:aws:bedrock:us-east-1:1:inference-profile/us.anthropic.claude-v2", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_claude_inference_profile(c.id), c.kept) << c.id;
  }
}

// Refusals come before any AWS call: the endpoint never hears of them.
TEST(BedrockModelListing, IncompleteSettingsAreRefusedWithoutACall) {
  testkit::LoopbackHttpServer server(testkit::bedrock::answer_anything);
  struct Case {
    std::optional<BedrockConfig> config;
    std::string message;
  };
  const BedrockConfig keys{BedrockAuthMethod::AccessKey, "us-east-1", std::nullopt, std::nullopt,
                           "ignored"};
  BedrockConfig secret_only = keys;
  secret_only.secret_access_key = "s";
  BedrockConfig id_only = keys;
  id_only.access_key_id = "AKIA";
  const Case cases[] = {
      {std::nullopt, "Bedrock requires bedrockConfig"},
      {keys, "accessKeyId is required"},
      {secret_only, "accessKeyId is required"},
      {id_only, "secretAccessKey is required"},
  };
  base::async_test::BackgroundLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto models = loop.run(list_bedrock_claude_models(c.config, {server.url(""), std::nullopt}));
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error(), SystemError::BadRequest(c.message));
  }
  EXPECT_TRUE(server.heads().empty());
}

class BedrockModelListingMock : public testing::BedrockMockTest {
 protected:
  base::Json control() const override {
    return {{"inference_profiles",
             {"us.meta.llama3-2-90b-instruct-v1:0", "anthropic.claude-3-haiku-20240307-v1:0",
              "apac.anthropic.claude-3-5-sonnet-20240620-v1:0", "amazon.nova-pro-v1:0",
              "global.anthropic.claude-sonnet-4-5-20250929-v1:0"}},
            {"next_token", "more"}};
  }

  SystemResult<std::vector<std::string>> list(std::optional<BedrockConfig> config) {
    return loop_.run(list_bedrock_claude_models(config, target()));
  }
};

const std::vector<std::string> kListedClaude = {"anthropic.claude-3-haiku-20240307-v1:0",
                                                "apac.anthropic.claude-3-5-sonnet-20240620-v1:0",
                                                "global.anthropic.claude-sonnet-4-5-20250929-v1:0"};

TEST_F(BedrockModelListingMock, StaticKeysListTheClaudeProfilesOfTheFirstPage) {
  auto models = list(
      BedrockConfig{BedrockAuthMethod::AccessKey, kRegion, kAccessKey, kSecretKey, std::nullopt});
  ASSERT_TRUE(models) << models.error().to_string();
  EXPECT_EQ(*models, kListedClaude);
  const auto requests = mock_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/inference-profiles");
  EXPECT_TRUE(requests[0].value("signature_ok", false)) << requests[0].dump();
}

TEST_F(BedrockModelListingMock, AProfileWithoutANameIsTheDefaultProfile) {
  testkit::TempDir aws("bedrock_models_aws");
  std::ofstream(aws / "credentials") << "[other]\naws_access_key_id = AKIAOTHER\n"
                                     << "aws_secret_access_key = otherSecret\n\n"
                                     << "[default]\naws_access_key_id = " << kAccessKey
                                     << "\naws_secret_access_key = " << kSecretKey << "\n";
  std::ofstream(aws / "config") << "[default]\nregion = eu-west-1\n";
  testkit::ScopedEnv credentials("AWS_SHARED_CREDENTIALS_FILE", (aws / "credentials").string());
  testkit::ScopedEnv config("AWS_CONFIG_FILE", (aws / "config").string());
  testkit::ScopedEnv profile("AWS_PROFILE", "other");
  testkit::ScopedEnv key("AWS_ACCESS_KEY_ID", "AKIAFROMTHEENVIRONMENT");
  testkit::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "environmentSecret");

  auto models = list(
      BedrockConfig{BedrockAuthMethod::Profile, kRegion, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(models) << models.error().to_string();
  EXPECT_EQ(*models, kListedClaude);
  const auto requests = mock_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].value("signature_ok", false)) << requests[0].dump();
}

TEST_F(BedrockModelListingMock, ARefusedCallIsABadGatewayWithoutTheSecret) {
  const std::string wrong = "wrong/SecretForTheListingMock+0000000000";
  auto models =
      list(BedrockConfig{BedrockAuthMethod::AccessKey, kRegion, kAccessKey, wrong, std::nullopt});
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().kind(), SystemError::Kind::BadGateway);
  EXPECT_TRUE(models.error().message().starts_with(
      "Bedrock API error: InvalidSignatureException: The request signature we calculated"))
      << models.error().message();
  EXPECT_EQ(models.error().message().find(wrong), std::string::npos);
}

}  // namespace
}  // namespace quroui::system
