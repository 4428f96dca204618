#include "quroui_channel/channel_settings.h"

#include <gtest/gtest.h>

#include "quroui_channel/channel_test_support.h"

namespace quroui::channel {
namespace {

class ChannelSettingsTest : public testing::ChannelTest {
 protected:
  void store(const std::string& key, const std::string& value) {
    exec("DELETE FROM client_preferences WHERE key = '" + key + "'");
    exec("INSERT INTO client_preferences (key, value, updated_at) VALUES ('" + key + "', '" +
         value + "', 1)");
  }
  void SetUp() override {
    ChannelTest::SetUp();
    service.emplace(std::make_shared<db::SqliteClientPreferenceRepository>(db()));
  }
  std::optional<ChannelSettingsService> service;
};

TEST_F(ChannelSettingsTest, AgentChoiceInBothFormats) {
  struct Case {
    const char* value;  // nullptr: no row
    const char* agent_type;
    std::optional<std::string> backend;
  };
  const Case cases[] = {
      {R"({"agent_type":"acp","backend":"claude"})", "acp", "claude"},
      {R"({"agent_type":"acp"})", "acp", std::nullopt},
      {R"({"agent_type":"remote","backend":"claude"})", "remote", std::nullopt},
      {R"({"backend":"quro-cli"})", "qurors", std::nullopt},
      {R"({"backend":"nanobot"})", "nanobot", std::nullopt},
      {R"({"backend":"codex"})", "acp", "codex"},
      {R"({})", "qurors", std::nullopt},
      {"not json", "qurors", std::nullopt},
      {R"({"agent_type":7,"backend":"gemini"})", "acp", "gemini"},
      {nullptr, "qurors", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<none>");
    if (c.value) {
      store("assistant.lark", c.value);
    } else {
      exec("DELETE FROM client_preferences");
    }
    auto r = run(service->get_agent_config(api_types::PluginType::Lark));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (ResolvedAgentConfig{c.agent_type, c.backend}));
  }
}

TEST_F(ChannelSettingsTest, ModelChoice) {
  struct Case {
    const char* value;
    std::optional<ResolvedModelConfig> expected;
  };
  const Case cases[] = {
      {R"({"id":"p","use_model":"m"})", ResolvedModelConfig{"p", "m", "m"}},
      {R"({"id":"p"})", ResolvedModelConfig{"p", "", std::nullopt}},
      {R"({"use_model":"m"})", ResolvedModelConfig{"", "m", "m"}},
      {R"({})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {"[1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    store("assistant.weixin.defaultModel", c.value);
    auto r = run(service->get_model_config(api_types::PluginType::Weixin));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
  EXPECT_EQ(ChannelSettingsService::resolved_model_to_provider(std::nullopt),
            common::ProviderWithModel{});
  EXPECT_EQ(ChannelSettingsService::model_key(api_types::PluginType::Lark),
            "assistant.lark.defaultModel");
}

}  // namespace
}  // namespace quroui::channel
