#include "quroui_ai_agent/factory/qurors_provider.h"

#include <gtest/gtest.h>

#include "quroui_common/secret_text.h"

namespace quroui::ai_agent {
namespace {

const auto kKey = common::derive_encryption_key("qurors-provider-test");

struct ProviderKindCase {
  const char* platform;
  const char* model;
  std::optional<std::string> model_protocols;
  const char* expected;
};

TEST(QurorsProviderKindTest, MapsPlatformToEngineKind) {
  const ProviderKindCase cases[] = {
      {"anthropic", "m", std::nullopt, "anthropic"},
      {"gemini-vertex-ai", "m", std::nullopt, "vertex"},
      {"bedrock", "m", std::nullopt, "bedrock"},
      {"openai", "m", std::nullopt, "openai"},
      {"gemini", "m", std::nullopt, "openai"},
      // Platforms compare exactly.
      {"Anthropic", "m", std::nullopt, "openai"},
      {"BEDROCK", "m", std::nullopt, "openai"},
      // new-api consults the model's protocol.
      {"new-api", "m1", R"({"m1":"anthropic","m2":"openai"})", "anthropic"},
      {"new-api", "m2", R"({"m1":"anthropic","m2":"openai"})", "openai"},
      {"new-api", "m3", R"({"m1":"anthropic"})", "openai"},
      {"new-api", "m1", std::nullopt, "openai"},
      {"new-api", "m1", R"({"m1":"Anthropic"})", "openai"},
      {"new-api", "m1", R"({"m1":["anthropic"]})", "openai"},
      {"new-api", "m1", R"(["m1","anthropic"])", "openai"},
      {"new-api", "m1", R"("anthropic")", "openai"},
      {"new-api", "m1", "not json", "openai"},
      {"new-api", "m1", "", "openai"},
      // The protocols of another platform are not consulted.
      {"openai", "m1", R"({"m1":"anthropic"})", "openai"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_qurors_provider(c.platform, c.model, c.model_protocols), c.expected)
        << c.platform << " / " << c.model << " / " << c.model_protocols.value_or("<none>");
  }
}

struct UrlCase {
  const char* platform;
  const char* base_url;
  const char* kind;
  bool full_url;
  std::optional<std::string> url;
  std::optional<std::string> max_tokens_field;
  std::optional<std::string> api_path;
};

TEST(QurorsProviderUrlTest, RepairsBaseUrlAndSetsQuirks) {
  const std::optional<std::string> none;
  const std::string mct = "max_completion_tokens";
  const UrlCase cases[] = {
      // Trailing slashes and one "/v1" go.
      {"custom", "https://h.example/v1/", "openai", false, "https://h.example", none, none},
      {"custom", "https://h.example/v1///", "openai", false, "https://h.example", none, none},
      {"custom", "https://h.example/v1/v1", "openai", false, "https://h.example/v1", none, none},
      {"custom", "https://h.example/api/", "openai", false, "https://h.example/api", none, none},
      {"custom", "https://h.example/xv1", "openai", false, "https://h.example/xv1", none, none},
      // Nothing is trimmed after the "/v1".
      {"custom", "https://h.example//v1", "openai", false, "https://h.example/", none, none},
      {"anthropic", "https://h.example/v1", "anthropic", false, "https://h.example", none, none},
      // Nothing left: the engine's default.
      {"custom", "///", "openai", false, none, none, none},
      {"custom", "", "openai", false, none, none, none},
      {"custom", "/v1/", "openai", false, none, none, none},
      // Gemini's compatible surface.
      {"gemini", "https://g.example/", "openai", false, "https://g.example/v1beta/openai", none,
       "/chat/completions"},
      {"gemini", "https://g.example", "openai", false, "https://g.example/v1beta/openai", none,
       "/chat/completions"},
      {"gemini", "", "openai", false, "/v1beta/openai", none, "/chat/completions"},
      {"gemini", "https://api.openai.com", "openai", false, "https://api.openai.com/v1beta/openai",
       none, "/chat/completions"},
      // A full URL is kept as it is, less its trailing slashes.
      {"gemini", "https://g.example/chat/", "openai", true, "https://g.example/chat", none, ""},
      {"custom", "https://h.example/v1/chat/completions", "openai", true,
       "https://h.example/v1/chat/completions", none, ""},
      {"custom", "https://h.example/api/v1//", "anthropic", true, "https://h.example/api/v1", none,
       ""},
      {"custom", "", "openai", true, "", none, ""},
      {"custom", "//", "openai", true, "", none, ""},
      {"custom", "https://api.openai.com/v1", "openai", true, "https://api.openai.com/v1", none,
       ""},
      // OpenAI's official host takes max_completion_tokens.
      {"openai", "https://api.openai.com/v1", "openai", false, "https://api.openai.com", mct, none},
      {"openai", "https://api.openai.com", "openai", false, "https://api.openai.com", mct, none},
      {"openai", "HTTPS://API.OPENAI.COM/V1", "openai", false, "HTTPS://API.OPENAI.COM/V1", mct,
       none},
      {"openai", "http://Api.OpenAI.com/", "openai", false, "http://Api.OpenAI.com", mct, none},
      {"new-api", "https://api.openai.com/v1/", "openai", false, "https://api.openai.com", mct,
       none},
      {"openai", "https://api.openai.com.evil.example/v1", "openai", false,
       "https://api.openai.com.evil.example", none, none},
      {"openai", "https://api.openai.community", "openai", false, "https://api.openai.community",
       none, none},
      {"openai", "ftp://api.openai.com", "openai", false, "ftp://api.openai.com", none, none},
      {"openai", "https://proxy.example/api.openai.com", "openai", false,
       "https://proxy.example/api.openai.com", none, none},
      {"new-api", "https://api.openai.com/v1", "anthropic", false, "https://api.openai.com", none,
       none},
  };
  for (const auto& c : cases) {
    const auto [url, compat] =
        resolve_qurors_url_and_compat(c.platform, c.base_url, c.kind, c.full_url);
    const std::string label =
        std::string(c.platform) + " " + c.base_url + " " + c.kind + (c.full_url ? " full" : "");
    EXPECT_EQ(url, c.url) << label;
    EXPECT_EQ(compat.max_tokens_field, c.max_tokens_field) << label;
    EXPECT_EQ(compat.api_path, c.api_path) << label;
  }
}

TEST(QurorsProviderBedrockTest, ReadsStoredSettings) {
  EXPECT_EQ(resolve_bedrock_config(std::nullopt, kKey), std::nullopt);

  // The secret as the provider service stores it (sealed), as an older row
  // holds it (clear), and sealed under another key (left out: the engine
  // then looks for credentials elsewhere).
  const auto sealed = common::seal_secret("s3cr3t", kKey);
  const auto foreign = common::seal_secret("s3cr3t", common::derive_encryption_key("other"));
  ASSERT_TRUE(sealed && foreign);
  struct Case {
    std::string secret;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {{*sealed, "s3cr3t"}, {"s3cr3t", "s3cr3t"}, {*foreign, std::nullopt}};
  for (const auto& c : cases) {
    const auto keys = resolve_bedrock_config(
        R"({"auth_method":"accessKey","region":"eu-west-1","access_key_id":"AKIA",)"
        R"("secret_access_key":")" +
            c.secret + R"(","extra":1})",
        kKey);
    ASSERT_TRUE(keys.has_value()) << c.secret;
    quro::config::BedrockConfig expected_keys;
    expected_keys.region = "eu-west-1";
    expected_keys.access_key_id = "AKIA";
    expected_keys.secret_access_key = c.resolved;
    EXPECT_EQ(*keys, expected_keys) << c.secret;
  }

  const auto profile = resolve_bedrock_config(
      R"({"auth_method":"profile","region":"us-east-2","profile":"dev"})", kKey);
  ASSERT_TRUE(profile.has_value());
  quro::config::BedrockConfig expected_profile;
  expected_profile.region = "us-east-2";
  expected_profile.profile = "dev";
  EXPECT_EQ(*profile, expected_profile);
}

TEST(QurorsProviderBedrockTest, UnreadableSettingsGiveNone) {
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"("accessKey")",
      R"({"region":"eu-west-1"})",                                      // no auth method
      R"({"auth_method":"profile","profile":"dev"})",                   // no region
      R"({"auth_method":"iam","region":"eu-west-1"})",                  // unknown method
      R"({"auth_method":"accessKey","region":5})",                      // wrong type
      R"({"auth_method":"accessKey","region":"a","region":"b"})",       // duplicate field
      R"({"auth_method":"accessKey","region":"a","profile":["dev"]})",  // wrong type
  };
  for (const char* text : bad) {
    EXPECT_EQ(resolve_bedrock_config(std::string(text), kKey), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace quroui::ai_agent
