#include "quroui_api_types/provider_config.h"

#include <gtest/gtest.h>

namespace quroui::api_types {
namespace {

TEST(ProviderConfig, EntriesKeepAbsenceAndSkipUnknownKeys) {
  auto providers = read_provider_configs(R"(
[default]
provider = "anthropic"

[providers.openai]
model = "gpt-4o"
temperature = 0.2
extras = { nested = [1, "two"] }

[providers.empty]

[providers.local]
provider = "openai"
api_key = ""
base_url = "http://127.0.0.1:8080"
prompt_caching = false

[providers.local.compat]
sanitize_schema = false
strip_patterns = ["<think>"]
effort_levels = []
unknown_switch = 3
)");
  ASSERT_TRUE(providers) << providers.error().message();
  ASSERT_EQ(providers->size(), 3u);

  ProviderConfig openai;
  openai.model = "gpt-4o";
  EXPECT_EQ(providers->at("openai"), openai);
  EXPECT_EQ(providers->at("empty"), ProviderConfig{});

  const ProviderConfig& local = providers->at("local");
  EXPECT_EQ(local.provider, "openai");
  EXPECT_EQ(local.api_key, "");  // an empty string is a value, not absence
  EXPECT_EQ(local.prompt_caching, false);
  ASSERT_TRUE(local.compat.has_value());
  ProviderCompat compat;
  compat.sanitize_schema = false;
  compat.strip_patterns = std::vector<std::string>{"<think>"};
  compat.effort_levels = std::vector<std::string>{};
  EXPECT_EQ(*local.compat, compat);
}

TEST(ProviderConfig, DocumentWithoutProvidersHasNone) {
  for (const char* text : {"", "[default]\nmodel = \"m\"\n"}) {
    auto providers = read_provider_configs(text);
    ASSERT_TRUE(providers) << text;
    EXPECT_TRUE(providers->empty()) << text;
  }
}

TEST(ProviderConfig, AWrongTypeFailsTheWholeFileNamingKeyAndPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[providers.a]\nmodel = \"ok\"\n\n[providers.b]\nmodel = 5\n",
       "invalid type: integer `5`, expected a string for key `providers.b.model` at line 5, "
       "column 9"},
      {"[providers.a]\nprompt_caching = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean for key `providers.a.prompt_caching` at "
       "line 2, column 18"},
      {"[providers.a]\nbase_url = [\"http://h\"]\n",
       "invalid type: sequence, expected a string for key `providers.a.base_url` at line 2, "
       "column 12"},
      {"[providers.a]\ncompat = \"openai\"\n",
       "invalid type: string \"openai\", expected struct ProviderCompat for key "
       "`providers.a.compat` at line 2, column 10"},
      {"[providers.a.compat]\nstrip_patterns = [\"x\", 2]\n",
       "invalid type: integer `2`, expected a string for key `providers.a.compat.strip_patterns` "
       "at line 2, column 24"},
      {"[providers.a.compat]\nsupports_effort = 1\n",
       "invalid type: integer `1`, expected a boolean for key "
       "`providers.a.compat.supports_effort` at line 2, column 19"},
      {"[providers]\nlocal = 5\n",
       "invalid type: integer `5`, expected struct ProviderConfig for key `providers.local` at "
       "line 2, column 9"},
      {"[providers.\"my.proxy\"]\nmodel = true\n",
       "invalid type: boolean `true`, expected a string for key `providers.\"my.proxy\".model` at "
       "line 2, column 9"},
      {"providers = \"none\"\n",
       "invalid type: string \"none\", expected a map for key `providers` at line 1, column 13"},
      // The first bad key in the file is reported, whatever the key order.
      {"[providers.a]\nmodel = 1\napi_key = 2\n",
       "invalid type: integer `1`, expected a string for key `providers.a.model` at line 2, "
       "column 9"},
  };
  for (const auto& c : cases) {
    auto r = read_provider_configs(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), ProviderConfigError::Kind::InvalidType) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(ProviderConfig, SyntaxErrorsAreReportedNotThrown) {
  for (const char* text :
       {"[providers.a\nmodel = \"m\"\n", "[providers.a]\nmodel = \"m\"\nmodel = \"n\"\n"}) {
    auto r = read_provider_configs(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), ProviderConfigError::Kind::Syntax) << text;
    EXPECT_TRUE(r.error().message().starts_with("TOML parse error at line "))
        << r.error().message();
    EXPECT_TRUE(r.error().key().empty());
  }
}

TEST(ProviderConfig, ReadsOneEntryGivenByTheEngineConfiguration) {
  toml::table document = toml::parse("[providers.x]\nmodel = \"m\"\nprompt_caching = true\n");
  auto entry = read_provider_config(*document["providers"]["x"].node(), "providers.x");
  ASSERT_TRUE(entry) << entry.error().message();
  EXPECT_EQ(entry->model, "m");
  EXPECT_EQ(entry->prompt_caching, true);
  EXPECT_FALSE(entry->provider.has_value());
}

}  // namespace
}  // namespace quroui::api_types
