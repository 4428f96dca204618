#include "quroui_api_types/team.h"

#include <gtest/gtest.h>

#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_outcome;
using testing::read_value_outcome;
using testing::value_text;

TEST(TeamRequests, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {read_outcome<CreateTeamRequest>,
       R"({"name":"T","agents":[{"name":"a","role":"lead","backend":"claude","model":"m"}]})",
       "<ok>"},
      {read_outcome<CreateTeamRequest>, R"({"name":"","agents":[]})", "<ok>"},
      {read_outcome<CreateTeamRequest>, R"({"name":"T"})", "missing field `agents`"},
      {read_outcome<CreateTeamRequest>,
       R"({"name":"T","agents":[{"name":"a","role":"lead","backend":"claude"}]})",
       "missing field `model`"},
      {read_outcome<CreateTeamRequest>, R"(["T",[]])", "<ok>"},
      {read_outcome<CreateTeamRequest>, R"(["T"])",
       "invalid length 1, expected struct CreateTeamRequest with 3 elements"},
      {read_outcome<CreateTeamRequest>, R"(["T",[],null,1])",
       "invalid length 4, expected fewer elements in array"},
      {read_outcome<CreateTeamRequest>, R"("T")",
       "invalid type: string \"T\", expected struct CreateTeamRequest"},
      {read_outcome<CreateTeamRequest>, R"({"name":null,"agents":[]})",
       "invalid type: null, expected a string"},
      {read_outcome<CreateTeamRequest>, R"({"name":"T","agents":[],"name":"U"})",
       "duplicate field `name`"},
      {read_outcome<AddAgentRequest>, R"(["a","teammate","codex","m"])", "<ok>"},
      {read_outcome<AddAgentRequest>, R"(["a","teammate","codex"])",
       "invalid length 3, expected struct AddAgentRequest with 5 elements"},
      {read_outcome<RenameTeamRequest>, R"([])",
       "invalid length 0, expected struct RenameTeamRequest with 1 element"},
      {read_outcome<RenameAgentRequest>, R"({"name":"B","extra":{"x":[1]}})", "<ok>"},
      {read_outcome<SendTeamMessageRequest>, R"({"files":["a.txt"]})", "missing field `content`"},
      {read_outcome<SendAgentMessageRequest>, R"({"content":"hi","files":"a.txt"})",
       "invalid type: string \"a.txt\", expected a sequence"},
      {read_outcome<CancelTeamRunRequest>, R"({})", "<ok>"},
      {read_outcome<CancelTeamRunRequest>, R"([])", "<ok>"},
      {read_outcome<CancelTeamChildTurnRequest>, R"({"reason":null})", "<ok>"},
      {read_outcome<PauseTeamSlotRequest>, R"({"reason":5})",
       "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(TeamRequests, OptionalFieldsHaveNoValueWhenAbsentOrNull) {
  auto team = base::read_json<CreateTeamRequest>(
      R"({"name":"T","agents":[{"name":"a","role":"lead","backend":"claude","model":"m",)"
      R"("custom_agent_id":null}]})");
  ASSERT_TRUE(team);
  EXPECT_FALSE(team->workspace.has_value());
  ASSERT_EQ(team->agents.size(), 1u);
  EXPECT_FALSE(team->agents[0].custom_agent_id.has_value());
  EXPECT_FALSE(team->agents[0].conversation_id.has_value());

  auto array_form = base::read_json<CreateTeamRequest>(R"(["T",[]])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->name, "T");
  EXPECT_TRUE(array_form->agents.empty());
  EXPECT_FALSE(array_form->workspace.has_value());

  for (const char* text : {R"({"content":"hi"})", R"({"content":"hi","files":null})"}) {
    auto message = base::read_json<SendTeamMessageRequest>(text);
    ASSERT_TRUE(message) << text;
    EXPECT_FALSE(message->files.has_value()) << text;
  }
  auto cancel = base::read_json<CancelTeamRunRequest>("{}");
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(cancel->reason || cancel->target_slot_id);
}

TeamAgentResponse bare_slot() {
  TeamAgentResponse a;
  a.slot_id = "s1";
  a.name = "Lead";
  a.role = "lead";
  a.conversation_id = "c1";
  a.backend = "claude";
  a.model = "sonnet";
  return a;
}

TEST(TeamAnswers, OptionalFieldsAreOmittedNeverNull) {
  TeamResponse team{"t1", "T", "", {bare_slot()}, std::nullopt, 1, 2};
  EXPECT_EQ(base::write_json(team),
            R"({"id":"t1","name":"T","workspace":"","agents":[{"slot_id":"s1","name":"Lead",)"
            R"("role":"lead","conversation_id":"c1","backend":"claude","model":"sonnet",)"
            R"("pending_confirmations":0}],"created_at":1,"updated_at":2})");

  TeamAgentResponse full = bare_slot();
  full.icon = "claude.svg";
  full.custom_agent_id = "ca";
  full.status = "idle";
  full.pending_confirmations = 3;
  EXPECT_EQ(base::write_json(full),
            R"({"slot_id":"s1","name":"Lead","role":"lead","conversation_id":"c1",)"
            R"("backend":"claude","icon":"claude.svg","model":"sonnet","custom_agent_id":"ca",)"
            R"("status":"idle","pending_confirmations":3})");

  TeamRunAckResponse ack{"r1",
                         "t1",
                         TeamRunSource::RecoveryDrain,
                         false,
                         "s2",
                         TeamRunTargetRole::Teammate,
                         "s1",
                         TeamRunTargetRole::Lead,
                         TeamRunStatus::Running,
                         std::nullopt};
  EXPECT_EQ(base::write_json(ack),
            R"({"team_run_id":"r1","team_id":"t1","source":"recovery_drain",)"
            R"("has_user_intervention":false,"target_slot_id":"s2","target_role":"teammate",)"
            R"("accepted_slot_id":"s1","accepted_role":"lead","status":"running"})");
}

TEST(TeamMcpConfigs, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {read_value_outcome<TeamMcpStdioConfig>,
       R"({"team_id":"t","port":65535,"token":"k","slot_id":"s","binary_path":"/b","x":1})",
       "<ok>"},
      {read_value_outcome<TeamMcpStdioConfig>,
       R"({"team_id":"t","port":70000,"token":"k","slot_id":"s","binary_path":"/b"})",
       "invalid value: integer `70000`, expected u16"},
      {read_value_outcome<TeamMcpStdioConfig>,
       R"({"team_id":"t","port":-1,"token":"k","slot_id":"s","binary_path":"/b"})",
       "invalid value: integer `-1`, expected u16"},
      {read_value_outcome<TeamMcpStdioConfig>,
       R"({"team_id":"t","port":"4100","token":"k","slot_id":"s","binary_path":"/b"})",
       "invalid type: string \"4100\", expected u16"},
      {read_value_outcome<TeamMcpStdioConfig>,
       R"({"team_id":"t","port":4100,"token":null,"slot_id":"s","binary_path":"/b"})",
       "invalid type: null, expected a string"},
      {read_value_outcome<TeamMcpStdioConfig>,
       R"({"team_id":"t","port":4100,"token":"k","slot_id":"s"})", "missing field `binary_path`"},
      {read_value_outcome<TeamMcpStdioConfig>, R"(["t",4100,"k","s","/b"])", "<ok>"},
      {read_value_outcome<TeamMcpStdioConfig>, R"(["t",4100,"k","s"])",
       "invalid length 4, expected struct TeamMcpStdioConfig with 5 elements"},
      {read_value_outcome<TeamMcpStdioConfig>, R"(["t",4100,"k","s","/b",1])",
       "invalid length 6, expected fewer elements in array"},
      {read_value_outcome<TeamMcpStdioConfig>, R"(4100)",
       "invalid type: integer `4100`, expected struct TeamMcpStdioConfig"},
      {read_value_outcome<GuideMcpConfig>, R"({"port":1,"token":"k","binary_path":"/b"})", "<ok>"},
      {read_value_outcome<GuideMcpConfig>, R"([1,"k"])",
       "invalid length 2, expected struct GuideMcpConfig with 3 elements"},
      {read_value_outcome<GuideMcpConfig>, R"({"port":1.0,"token":"k","binary_path":"/b"})",
       "invalid type: floating point `1.0`, expected u16"},
      {read_value_outcome<GuideMcpConfig>, R"("guide")",
       "invalid type: string \"guide\", expected struct GuideMcpConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;

  // Stored inside `extra`, so its keys come out sorted.
  EXPECT_EQ(value_text(TeamMcpStdioConfig{"t", 4100, "k", "s", "/b"}),
            R"({"binary_path":"/b","port":4100,"slot_id":"s","team_id":"t","token":"k"})");
}

// The value `extra` holds for a team member, with one key replaced.
base::Json member_extra(std::string_view key, base::Json value) {
  base::Json extra = base::Json::parse(
      R"({"teamId":"team-1","slot_id":"s1","role":"lead","backend":"claude",)"
      R"("session_mode":"plan","current_model_id":"sonnet","workspace":"/w",)"
      R"("team_mcp_stdio_config":{"team_id":"team-1","port":4100,"token":"k","slot_id":"s1",)"
      R"("binary_path":"/bin/pellixcore"}})");
  extra[std::string(key)] = std::move(value);
  return extra;
}

TEST(TeamSessionBinding, FromExtraValue) {
  auto full = TeamSessionBinding::from_extra_value(member_extra("x", 1));
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->has_value());
  const TeamSessionBinding& b = **full;
  EXPECT_EQ(b.team_id, "team-1");
  EXPECT_EQ(b.team_mcp_stdio_config,
            (TeamMcpStdioConfig{"team-1", 4100, "k", "s1", "/bin/pellixcore"}));
  EXPECT_EQ(b.slot_id, "s1");
  EXPECT_EQ(b.role, "lead");
  EXPECT_EQ(b.backend, "claude");
  EXPECT_EQ(b.session_mode, "plan");
  EXPECT_EQ(b.current_model_id, "sonnet");

  struct Case {
    const char* label;
    base::Json extra;
  };
  const Case no_binding[] = {
      {"blank id", member_extra("teamId", "  ")},
      {"empty id", member_extra("teamId", "")},
      {"ideographic space", member_extra("teamId", "\u3000\t")},
      {"numeric id", member_extra("teamId", 7)},
      {"null id", member_extra("teamId", nullptr)},
      {"no id", base::Json::parse(R"({"team_id":"team-1"})")},
      {"not an object", base::Json::parse(R"(["teamId"])")},
      {"null extra", base::Json()},
  };
  for (const auto& c : no_binding) {
    auto r = TeamSessionBinding::from_extra_value(c.extra);
    ASSERT_TRUE(r) << c.label;
    EXPECT_FALSE(r->has_value()) << c.label;
  }
}

TEST(TeamSessionBinding, FromExtraValueFieldRules) {
  auto spaced = TeamSessionBinding::from_extra_value(member_extra("teamId", " t1 "));
  ASSERT_TRUE(spaced && *spaced);
  EXPECT_EQ((*spaced)->team_id, " t1 ");

  auto no_config =
      TeamSessionBinding::from_extra_value(member_extra("team_mcp_stdio_config", nullptr));
  ASSERT_TRUE(no_config && *no_config);
  EXPECT_FALSE((*no_config)->team_mcp_stdio_config.has_value());

  // A wrongly typed or blank text is absent, never an error.
  using Field = std::optional<std::string> TeamSessionBinding::*;
  struct Case {
    const char* key;
    base::Json value;
    Field field;
  };
  const Case absent[] = {
      {"slot_id", 3, &TeamSessionBinding::slot_id},
      {"role", "  ", &TeamSessionBinding::role},
      {"backend", false, &TeamSessionBinding::backend},
      {"session_mode", nullptr, &TeamSessionBinding::session_mode},
      {"current_model_id", base::Json::array(), &TeamSessionBinding::current_model_id}};
  for (const auto& c : absent) {
    auto r = TeamSessionBinding::from_extra_value(member_extra(c.key, c.value));
    ASSERT_TRUE(r && *r) << c.key;
    EXPECT_FALSE(((**r).*c.field).has_value()) << c.key;
    EXPECT_TRUE((*r)->team_mcp_stdio_config.has_value()) << c.key;
  }
  // A text is kept as stored, surrounding spaces included.
  auto role = TeamSessionBinding::from_extra_value(member_extra("role", " lead "));
  ASSERT_TRUE(role && *role);
  EXPECT_EQ((*role)->role, " lead ");
}

TEST(TeamSessionBinding, BrokenConfigFailsTheWholeCall) {
  base::Json config = base::Json::parse(R"({"team_id":"t","port":1,"token":"k","slot_id":"s"})");
  auto r = TeamSessionBinding::from_extra_value(member_extra("team_mcp_stdio_config", config));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "missing field `binary_path`");
  EXPECT_EQ(r.error().path, "/team_mcp_stdio_config");

  auto wrong = TeamSessionBinding::from_extra_value(member_extra("team_mcp_stdio_config", "x"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "invalid type: string \"x\", expected struct TeamMcpStdioConfig");

  // Without a team id the config is never looked at.
  base::Json solo = member_extra("team_mcp_stdio_config", "x");
  solo.erase("teamId");
  auto none = TeamSessionBinding::from_extra_value(solo);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(TeamSessionBinding, TeamIdMarkerFromExtraText) {
  struct Case {
    const char* text;
    std::optional<std::string> team_id;
  };
  const Case cases[] = {
      {R"({"teamId":"team-1","team_mcp_stdio_config":"broken"})", "team-1"},
      {" {\"teamId\":\" t \"}\n", " t "},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"teamId":"team-1"} trailing)", std::nullopt},
      {R"(["team-1"])", std::nullopt},
      {R"({"teamId":1})", std::nullopt},
      {R"({"teamId":" "})", std::nullopt},
      {R"({"team_id":"team-1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TeamSessionBinding::team_id_marker_from_extra_str(c.text), c.team_id) << c.text;
  }
}

}  // namespace
}  // namespace quroui::api_types
