#include "quroui_ai_agent/protocol/events/stream_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::ai_agent::events {
namespace {

base::Json event_json(std::string_view text) { return base::parse_json(text).value().value; }

struct EventCase {
  AgentStreamEvent event;
  const char* text;
};

// One event of every type, in variant order, with its exact text form.
std::vector<EventCase> every_type() {
  using T = EventType;
  AcpToolCallUpdateData update;
  update.tool_call_id = "t";
  AcpPermissionRequestData request;
  request.session_id = "s";
  request.tool_call.tool_call_id = "t";
  api_types::AgentStreamErrorData error;
  error.message = "boom";
  error.code = api_types::AgentErrorCode::UserAgentDisconnected;
  error.retryable = true;
  return {
      {AgentStreamEvent::start(std::nullopt), R"({"type":"start","data":{"session_id":null}})"},
      {AgentStreamEvent::content("Hel\"lo"), R"({"type":"content","data":{"content":"Hel\"lo"}})"},
      {AgentStreamEvent::make<T::Tips>({"tip", TipType::Info}),
       R"({"type":"tips","data":{"content":"tip","type":"info"}})"},
      {AgentStreamEvent::make<T::ToolCall>(
           {"c", "n", base::Json::object(), ToolCallStatus::Completed}),
       R"({"type":"tool_call","data":{"call_id":"c","name":"n","args":{},"status":"completed"}})"},
      {AgentStreamEvent::make<T::AcpToolCall>({"s", update}),
       R"({"type":"acp_tool_call","data":{"session_id":"s","update":)"
       R"({"sessionUpdate":"tool_call","tool_call_id":"t"}}})"},
      {AgentStreamEvent::make<T::ToolGroup>({{"c", "n", ToolCallStatus::Running, std::nullopt}}),
       R"({"type":"tool_group","data":[{"call_id":"c","name":"n","status":"running","description":null}]})"},
      {AgentStreamEvent::make<T::AgentStatus>({"gemini", "ready", "Gemini", "s"}),
       R"({"type":"agent_status","data":{"backend":"gemini","status":"ready","agent_name":"Gemini","session_id":"s"}})"},
      {AgentStreamEvent::make<T::Thinking>({"why", std::nullopt, std::nullopt, "in_progress"}),
       R"({"type":"thinking","data":{"content":"why","subject":null,"duration":null,"status":"in_progress"}})"},
      {AgentStreamEvent::make<T::Plan>({"s", {event_json(R"({"content":"a"})")}}),
       R"({"type":"plan","data":{"session_id":"s","entries":[{"content":"a"}]}})"},
      {AgentStreamEvent::make<T::Permission>(event_json(R"({"z":1,"a":2})")),
       R"({"type":"permission","data":{"a":2,"z":1}})"},
      {AgentStreamEvent::make<T::AcpPermission>(AcpPermissionEventData(request)),
       R"({"type":"acp_permission","data":{"session_id":"s","tool_call":{"tool_call_id":"t"},"options":[]}})"},
      {AgentStreamEvent::make<T::SkillSuggest>({"j", "n", "d", std::nullopt}),
       R"({"type":"skill_suggest","data":{"cron_job_id":"j","name":"n","description":"d","skill_content":null}})"},
      {AgentStreamEvent::make<T::CronTrigger>({"j", "n", 1700000000000}),
       R"({"type":"cron_trigger","data":{"cron_job_id":"j","cron_job_name":"n","triggered_at":1700000000000}})"},
      {AgentStreamEvent::make<T::AcpModelInfo>(event_json(R"({"model":"m"})")),
       R"({"type":"acp_model_info","data":{"model":"m"}})"},
      {AgentStreamEvent::make<T::AcpModeInfo>(event_json(R"({"currentModeId":"ask"})")),
       R"({"type":"acp_mode_info","data":{"currentModeId":"ask"}})"},
      {AgentStreamEvent::make<T::AcpConfigOption>(base::Json(nullptr)),
       R"({"type":"acp_config_option","data":null})"},
      {AgentStreamEvent::make<T::AcpSessionInfo>(event_json(R"({"title":"t"})")),
       R"({"type":"acp_session_info","data":{"title":"t"}})"},
      {AgentStreamEvent::make<T::AcpContextUsage>(event_json(R"({"size":10,"used":1})")),
       R"({"type":"acp_context_usage","data":{"size":10,"used":1}})"},
      {AgentStreamEvent::make<T::AcpPromptHookWarning>(base::Json("slow")),
       R"({"type":"acp_prompt_hook_warning","data":"slow"})"},
      {AgentStreamEvent::make<T::SlashCommandsUpdated>(event_json("[]")),
       R"({"type":"slash_commands_updated","data":[]})"},
      {AgentStreamEvent::make<T::AvailableCommands>(
           {event_json(R"([{"name":"init","description":"d"}])")}),
       R"({"type":"available_commands","data":{"commands":[{"description":"d","name":"init"}]}})"},
      {AgentStreamEvent::finish("s-9"), R"({"type":"finish","data":{"session_id":"s-9"}})"},
      {AgentStreamEvent::error(error),
       R"({"type":"error","data":{"message":"boom","code":"USER_AGENT_DISCONNECTED","retryable":true}})"},
      {AgentStreamEvent::make<T::System>(base::Json(7)), R"({"type":"system","data":7})"},
      {AgentStreamEvent::make<T::RequestTrace>(event_json(R"({"id":"r"})")),
       R"({"type":"request_trace","data":{"id":"r"}})"},
      {AgentStreamEvent::session_assigned("s-1"),
       R"({"type":"session_assigned","data":{"session_id":"s-1"}})"},
  };
}

TEST(AgentStreamEvent, EveryTypeIsWrittenAsTypeAndData) {
  const auto cases = every_type();
  ASSERT_EQ(cases.size(), kEventTypeCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    // Variant order: the i-th case is the i-th type.
    EXPECT_EQ(static_cast<std::size_t>(c.event.type()), i);
    EXPECT_EQ(c.event.to_json(), c.text);
    const base::Json expected = event_json(c.text);
    EXPECT_EQ(c.event.type_name(), expected.at("type").get<std::string>());
    EXPECT_EQ(c.event.to_value(), expected);
    EXPECT_EQ(c.event.data_value(), expected.at("data"));
  }
}

TEST(AgentStreamEvent, AppendJsonAddsToWhatIsThere) {
  std::string out = "data: ";
  AgentStreamEvent::content("x").append_json(out);
  EXPECT_EQ(out, R"(data: {"type":"content","data":{"content":"x"}})");
}

TEST(AgentStreamEvent, PayloadAccessMatchesTheType) {
  const auto content = AgentStreamEvent::content("chunk");
  ASSERT_NE(content.get_if<EventType::Content>(), nullptr);
  EXPECT_EQ(content.get_if<EventType::Content>()->content, "chunk");
  EXPECT_EQ(content.get_if<EventType::Finish>(), nullptr);
  EXPECT_TRUE(content.is(EventType::Content));

  // Types that share a payload type are still told apart.
  const auto mode = AgentStreamEvent::make<EventType::AcpModeInfo>(base::Json("m"));
  const auto config = AgentStreamEvent::make<EventType::AcpConfigOption>(base::Json("m"));
  EXPECT_NE(mode.get_if<EventType::AcpModeInfo>(), nullptr);
  EXPECT_EQ(mode.get_if<EventType::AcpConfigOption>(), nullptr);
  EXPECT_FALSE(mode == config);
  EXPECT_EQ(AgentStreamEvent::start(std::nullopt).get_if<EventType::Finish>(), nullptr);
  EXPECT_FALSE(AgentStreamEvent::start("s") == AgentStreamEvent::finish("s"));
}

TEST(AgentStreamEvent, EqualityComparesPayloads) {
  const auto cases = every_type();
  const auto again = every_type();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(cases[i].event == again[i].event) << cases[i].text;
    for (std::size_t j = 0; j < cases.size(); ++j) {
      if (i != j) {
        EXPECT_FALSE(cases[i].event == cases[j].event) << cases[i].text;
      }
    }
  }
  EXPECT_FALSE(AgentStreamEvent::content("a") == AgentStreamEvent::content("b"));
  EXPECT_FALSE(AgentStreamEvent::make<EventType::System>(base::Json(1)) ==
               AgentStreamEvent::make<EventType::System>(base::Json(2)));
}

// Every subscriber of an agent's channel receives a copy: payloads are shared
// between the copies, never duplicated.
TEST(AgentStreamEvent, CopiesSharePayloads) {
  ToolCallEventData call{"c", "n", event_json(R"({"big":[1,2,3]})"), ToolCallStatus::Running};
  const auto event = AgentStreamEvent::make<EventType::ToolCall>(call);
  const AgentStreamEvent copy = event;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(copy.get_if<EventType::ToolCall>(), event.get_if<EventType::ToolCall>());
  EXPECT_EQ(*copy.get_if<EventType::ToolCall>(), call);
  EXPECT_TRUE(copy == event);

  const auto chunk = AgentStreamEvent::content(std::string(100, 'x'));
  const AgentStreamEvent chunk_copy = chunk;  // NOLINT(performance-unnecessary-copy-initialization)
  EXPECT_EQ(&chunk_copy.get_if<EventType::Content>()->content,
            &chunk.get_if<EventType::Content>()->content);
}

}  // namespace
}  // namespace quroui::ai_agent::events
