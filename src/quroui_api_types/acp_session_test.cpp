#include "quroui_api_types/acp_session.h"

#include <gtest/gtest.h>

#include "base/query_string.h"
#include "quroui_api_types/test_support.h"

namespace quroui::api_types {
namespace {

using testing::read_outcome;
using testing::value_text;

TEST(AcpSessionRequests, ReadRules) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* text;
    const char* outcome;
  };
  const Case cases[] = {
      {read_outcome<SideQuestionRequest>, R"({"question":"why?","extra":1})", "<ok>"},
      {read_outcome<SideQuestionRequest>, R"({})", "missing field `question`"},
      {read_outcome<SideQuestionRequest>, R"({"question":null})",
       "invalid type: null, expected a string"},
      {read_outcome<SetModeRequest>, R"({"mode":"plan","mode":"yolo"})", "duplicate field `mode`"},
      {read_outcome<SetConfigOptionRequest>, R"({"value":""})", "<ok>"},
      {read_outcome<AcpHealthCheckRequest>, R"({"backend":7})",
       "invalid type: integer `7`, expected a string"},
      {read_outcome<TryConnectCustomAgentRequest>, R"({"command":"agent","acp_args":null})",
       "invalid type: null, expected a sequence"},
      {read_outcome<TryConnectCustomAgentRequest>, R"({"command":"agent","env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {read_outcome<TryConnectCustomAgentRequest>, R"({"command":"agent","env":[]})",
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(AcpSessionRequests, ConnectionTestDefaults) {
  auto only_command = base::read_json<TryConnectCustomAgentRequest>(R"({"command":"agent"})");
  ASSERT_TRUE(only_command);
  EXPECT_TRUE(only_command->acp_args.empty());
  EXPECT_TRUE(only_command->env.empty());
  EXPECT_FALSE(only_command->runtime_scope_id.has_value());

  auto full = base::read_json<TryConnectCustomAgentRequest>(
      R"({"command":"agent","acp_args":["--acp"],"env":{"K":"v"},"runtime_scope_id":null})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->acp_args, std::vector<std::string>{"--acp"});
  EXPECT_EQ(full->env.at("K"), "v");
  EXPECT_FALSE(full->runtime_scope_id.has_value());
}

TEST(AcpSessionRequests, WorkspaceBrowseQuery) {
  auto q = base::read_query<WorkspaceBrowseQuery>("path=src%2Fa+b&search=");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->path, "src/a b");
  EXPECT_EQ(q->search, "");  // present but empty is a value, not absent
  auto no_search = base::read_query<WorkspaceBrowseQuery>("path=.");
  ASSERT_TRUE(no_search);
  EXPECT_FALSE(no_search->search.has_value());
  auto missing = base::read_query<WorkspaceBrowseQuery>("search=x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `path`");
}

TEST(AcpSessionAnswers, AbsentFieldsAreOmittedOrNullAsDeclared) {
  struct Case {
    std::string written;
    const char* expected;
  };
  AcpConfigOptionDto bare{"model", {}, {}, {}, {}, "select", {}, {}};
  AcpConfigOptionDto full{"mode",    "Mode",   "Session mode", "How",
                          "general", "select", "plan",         {{"plan", "Plan", {}, {}}}};
  const Case cases[] = {
      {base::write_json(SetConfigOptionResponse{ConfigOptionConfirmation::CommandAck, {}}),
       R"({"confirmation":"command_ack","config_options":null})"},
      {base::write_json(SetConfigOptionResponse{ConfigOptionConfirmation::Observed,
                                                std::vector<AcpConfigOptionDto>{}}),
       R"({"confirmation":"observed","config_options":[]})"},
      {base::write_json(bare), R"({"id":"model","type":"select","options":[]})"},
      {base::write_json(full),
       R"({"id":"mode","name":"Mode","label":"Session mode","description":"How",)"
       R"("category":"general","type":"select","current_value":"plan",)"
       R"("options":[{"value":"plan","name":"Plan"}]})"},
      {base::write_json(GetConfigOptionsResponse{}), R"({"config_options":[]})"},
      {base::write_json(AcpHealthCheckResponse{true, {}, {}}), R"({"available":true})"},
      {base::write_json(AcpHealthCheckResponse{false, 12, "spawn failed"}),
       R"({"available":false,"latency":12,"error":"spawn failed"})"},
      {base::write_json(SideQuestionResponse::unsupported()), R"({"status":"unsupported"})"},
      {base::write_json(WorkspaceEntry{"src", "directory"}),
       R"({"name":"src","type":"directory"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(AcpSessionAnswers, ConnectionTestOutcomesAreTaggedByStep) {
  EXPECT_EQ(base::write_json(TryConnectCustomAgentResponse(TryConnectSuccess{})),
            R"({"step":"success"})");
  EXPECT_EQ(base::write_json(TryConnectCustomAgentResponse(TryConnectFailCli{"not found"})),
            R"({"step":"fail_cli","error":"not found"})");
  EXPECT_EQ(base::write_json(TryConnectCustomAgentResponse(TryConnectFailAcp{"timeout"})),
            R"({"step":"fail_acp","error":"timeout"})");
}

TEST(AcpSessionAnswers, ModelInfoKeepsNullCurrentModel) {
  ModelInfoPayload none{{}, {}, {}};
  EXPECT_EQ(value_text(none),
            R"({"available_models":[],"current_model_id":null,"current_model_label":null})");
  ModelInfoPayload some{"m1", "Model One", {{"m1", "Model One"}, {"m2", "Model Two"}}};
  EXPECT_EQ(
      value_text(some),
      R"({"available_models":[{"id":"m1","label":"Model One"},{"id":"m2","label":"Model Two"}],)"
      R"("current_model_id":"m1","current_model_label":"Model One"})");
  // Stored in the handshake catalogue and read back unchanged.
  auto back = base::read_value<ModelInfoPayload>(base::to_value(some));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, some);
}

}  // namespace
}  // namespace quroui::api_types
