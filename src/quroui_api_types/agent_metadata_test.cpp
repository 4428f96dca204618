#include "quroui_api_types/agent_metadata.h"

#include <gtest/gtest.h>

#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_outcome;

// A built-in entry never probed, without provenance, arguments or
// environment.
AgentMetadata bare_entry() {
  AgentMetadata m;
  m.id = "claude";
  m.name = "Claude Code";
  m.agent_type = common::AgentType::Acp;
  m.agent_source = AgentSource::Builtin;
  m.enabled = true;
  m.available = false;
  m.sort_order = -3;
  m.resolved_command_path = "/usr/local/bin/claude";
  return m;
}

TEST(AgentMetadata, BareEntryWritesEmptyNestedRecordsAndNoLists) {
  EXPECT_EQ(base::write_json(bare_entry()),
            R"({"id":"claude","name":"Claude Code","agent_type":"acp","agent_source":"builtin",)"
            R"("agent_source_info":{},"enabled":true,"available":false,)"
            R"("behavior_policy":{"supports_side_question":false,"self_identity_sticky":false,)"
            R"("session_load_via_meta_field":false,"supports_team":false},)"
            R"("sort_order":-3,"team_capable":false,"handshake":{}})");
}

TEST(AgentMetadata, ListsAndOptionalValuesFollowTheirOwnRules) {
  AgentMetadata m = bare_entry();
  m.native_skills_dirs = std::vector<std::string>{};
  m.args = {"--acp"};
  m.env = {{"TOKEN_FILE", "/tmp/t", std::nullopt}};
  m.name_i18n = base::Json::parse(R"({"zh":"x","en":"y"})");
  m.agent_source_info.version = "1.2.0";
  m.handshake.available_models = base::Json::parse(R"({"available_models":[]})");
  m.yolo_id = "bypassPermissions";
  std::string text = base::write_json(m);
  // An empty skills-directory list is written; the computed path never is.
  EXPECT_NE(text.find(R"("native_skills_dirs":[])"), std::string::npos) << text;
  EXPECT_EQ(text.find("resolved_command_path"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("name_i18n":{"en":"y","zh":"x"},)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("args":["--acp"],"env":[{"name":"TOKEN_FILE","value":"/tmp/t"}])"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("agent_source_info":{"version":"1.2.0"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("handshake":{"available_models":{"available_models":[]}})"),
            std::string::npos)
      << text;

  // Copies are deep, handshake values included.
  AgentMetadata copy = m;
  m.handshake.available_models->clear();
  EXPECT_EQ(*copy.handshake.available_models, base::Json::parse(R"({"available_models":[]})"));
}

TEST(AgentMetadata, StoredColumns) {
  // The env column holds a bare array, [] when empty.
  EXPECT_EQ(base::write_json(std::vector<AgentEnvEntry>{}), "[]");
  // A policy read from {} has four false flags and writes all four back.
  auto policy = base::read_json<BehaviorPolicy>("{}");
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, BehaviorPolicy{});
  EXPECT_EQ(base::write_json(*policy),
            R"({"supports_side_question":false,"self_identity_sticky":false,)"
            R"("session_load_via_meta_field":false,"supports_team":false})");
  auto partial = base::read_json<BehaviorPolicy>(R"({"supports_team":true})");
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->supports_team);
  EXPECT_FALSE(partial->supports_side_question);
  auto info = base::read_json<AgentSourceInfo>(R"({"binary_name":null,"version":"2"})");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->binary_name.has_value());
  EXPECT_EQ(info->version, "2");
}

TEST(CustomAgentRequests, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {read_outcome<CustomAgentUpsertRequest>, R"({"name":"x"})", "missing field `command`"},
      {read_outcome<CustomAgentUpsertRequest>, R"({"name":"x","command":"y","env":[{"name":"A"}]})",
       "missing field `value`"},
      {read_outcome<CustomAgentUpsertRequest>, R"({"name":"x","command":"y","args":null})",
       "invalid type: null, expected a sequence"},
      {read_outcome<CustomAgentUpsertRequest>,
       R"({"name":"x","command":"y","advanced":{"behavior_policy":{"supports_team":1}}})",
       "invalid type: integer `1`, expected a boolean"},
      {read_outcome<SetEnabledRequest>, R"({})", "missing field `enabled`"},
      {read_outcome<SetEnabledRequest>, R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {read_outcome<AgentSource>, R"("remote")",
       "unknown variant `remote`, expected one of `internal`, `builtin`, `extension`, `custom`"},
      {read_outcome<AgentSource>, R"("Custom")",
       "unknown variant `Custom`, expected one of `internal`, `builtin`, `extension`, `custom`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(CustomAgentRequests, OnlyNameAndCommandGivesEmptyDefaults) {
  auto r = base::read_json<CustomAgentUpsertRequest>(R"({"name":"x","command":"y","extra":[1]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->args.empty());
  EXPECT_TRUE(r->env.empty());
  EXPECT_FALSE(r->icon.has_value());
  EXPECT_FALSE(r->advanced.has_value());

  auto advanced = base::read_json<CustomAgentUpsertRequest>(
      R"({"name":"x","command":"y","advanced":{"native_skills_dirs":[],"behavior_policy":{}}})");
  ASSERT_TRUE(advanced) << advanced.error().message;
  ASSERT_TRUE(advanced->advanced.has_value());
  EXPECT_EQ(advanced->advanced->native_skills_dirs, std::vector<std::string>{});
  EXPECT_EQ(advanced->advanced->behavior_policy, BehaviorPolicy{});
  EXPECT_FALSE(advanced->advanced->yolo_id.has_value());
}

}  // namespace
}  // namespace quroui::api_types
