#include "quroui_api_types/provider.h"

#include <gtest/gtest.h>

#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_outcome;

constexpr std::string_view kCreateHead =
    R"({"platform":"openai","name":"n","base_url":"https://a","api_key":"k")";

std::string create_body(std::string_view more) {
  return std::string(kCreateHead) + std::string(more) + "}";
}

TEST(ProviderRecords, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string text;
    const char* outcome;
  };
  const Case cases[] = {
      {read_outcome<CreateProviderRequest>, create_body(""), "<ok>"},
      // The key is required even where validation would let it be blank.
      {read_outcome<CreateProviderRequest>,
       R"({"platform":"bedrock","name":"n","base_url":"","bedrock_config":)"
       R"({"auth_method":"profile","region":"r"}})",
       "missing field `api_key`"},
      // The defaulted fields may be absent, never null.
      {read_outcome<CreateProviderRequest>, create_body(R"(,"models":null)"),
       "invalid type: null, expected a sequence"},
      {read_outcome<CreateProviderRequest>, create_body(R"(,"enabled":null)"),
       "invalid type: null, expected a boolean"},
      {read_outcome<CreateProviderRequest>, create_body(R"(,"capabilities":null)"),
       "invalid type: null, expected a sequence"},
      {read_outcome<CreateProviderRequest>, create_body(R"(,"is_full_url":null)"),
       "invalid type: null, expected a boolean"},
      // The other optional fields take null as not given.
      {read_outcome<CreateProviderRequest>,
       create_body(R"(,"id":null,"context_limit":null,"model_protocols":null,)"
                   R"("model_enabled":null,"model_health":null,"bedrock_config":null)"),
       "<ok>"},
      {read_outcome<CreateProviderRequest>, create_body(R"(,"api_key":"k2")"),
       "duplicate field `api_key`"},
      {read_outcome<CreateProviderRequest>, create_body(R"(,"baseUrl":"x","apiKey":"y")"), "<ok>"},
      {read_outcome<CreateProviderRequest>,
       create_body(R"(,"capabilities":[{"type":"excludeFromPrimary"},{"type":{"vision":null}}])"),
       "<ok>"},
      {read_outcome<CreateProviderRequest>,
       create_body(R"(,"capabilities":[{"type":"exclude_from_primary"}])"),
       "unknown variant `exclude_from_primary`, expected one of `text`, `vision`, "
       "`function_calling`, `image_generation`, `web_search`, `reasoning`, `embedding`, "
       "`rerank`, `excludeFromPrimary`"},
      {read_outcome<CreateProviderRequest>, create_body(R"(,"model_health":{"m":{"status":"ok"}})"),
       "unknown variant `ok`, expected one of `unknown`, `healthy`, `unhealthy`"},
      {read_outcome<CreateProviderRequest>, create_body(R"(,"model_enabled":{"m":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {read_outcome<CreateProviderRequest>, create_body(R"(,"context_limit":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_outcome<BedrockConfig>, R"({"auth_method":"profile"})", "missing field `region`"},
      {read_outcome<BedrockConfig>, R"({"auth_method":"accessKey","region":"r"})", "<ok>"},
      {read_outcome<BedrockConfig>, R"({"auth_method":"access_key","region":"r"})",
       "unknown variant `access_key`, expected `accessKey` or `profile`"},
      {read_outcome<UpdateProviderRequest>, "{}", "<ok>"},
      {read_outcome<UpdateProviderRequest>, R"({"enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(ProviderRecords, CreateDefaultsAndUpdateNulls) {
  auto created = base::read_json<CreateProviderRequest>(create_body(""));
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->enabled);
  EXPECT_FALSE(created->is_full_url);
  EXPECT_TRUE(created->models.empty());
  EXPECT_TRUE(created->capabilities.empty());
  EXPECT_FALSE(created->id.has_value());

  // null and absent both mean "not given" in an update.
  auto nulls = base::read_json<UpdateProviderRequest>(
      R"({"platform":null,"context_limit":null,"bedrock_config":null,"models":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, UpdateProviderRequest{});
}

TEST(ProviderRecords, ResponseLeavesOutWhatWasNeverSet) {
  ProviderResponse bare{.id = "p",
                        .platform = "openai",
                        .name = "n",
                        .base_url = "https://a",
                        .api_key = "k",
                        .created_at = 1,
                        .updated_at = 2};
  EXPECT_EQ(base::write_json(bare),
            R"({"id":"p","platform":"openai","name":"n","base_url":"https://a","api_key":"k",)"
            R"("models":[],"enabled":true,"capabilities":[],"is_full_url":false,)"
            R"("created_at":1,"updated_at":2})");

  ProviderResponse full = bare;
  full.capabilities = {{ModelType::ExcludeFromPrimary, true}, {ModelType::Text, std::nullopt}};
  full.context_limit = 8;
  full.model_health = ModelHealth{{"m", {HealthStatus::Healthy, 5, std::nullopt, "e"}}};
  full.bedrock_config = BedrockConfig{
      .auth_method = BedrockAuthMethod::Profile, .region = "eu-west-1", .profile = "dev"};
  EXPECT_EQ(base::write_json(full),
            R"({"id":"p","platform":"openai","name":"n","base_url":"https://a","api_key":"k",)"
            R"("models":[],"enabled":true,"capabilities":[{"type":"excludeFromPrimary",)"
            R"("is_user_selected":true},{"type":"text"}],"context_limit":8,)"
            R"("model_health":{"m":{"status":"healthy","last_check":5,"error":"e"}},)"
            R"("bedrock_config":{"auth_method":"profile","region":"eu-west-1","profile":"dev"},)"
            R"("is_full_url":false,"created_at":1,"updated_at":2})");
}

}  // namespace
}  // namespace quroui::api_types
