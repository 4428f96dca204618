#include "quroui_ai_agent/protocol/acp/schema.h"

#include <gtest/gtest.h>

namespace quroui::ai_agent::acp {
namespace {

using base::Json;

template <class T>
T read_ok(std::string_view text) {
  auto r = base::read_json<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : T{};
}

TEST(AcpSchema, InitializeRequestIsExactlyWhatTheClientOffers) {
  EXPECT_EQ(base::write_json(initialize_request()),
            R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,)"
            R"("writeTextFile":false},"terminal":false},"clientInfo":{"name":"QuroUi",)"
            R"("version":"0.1.31"}})");
}

TEST(AcpSchema, InitializeResponseDefaultsAndSkipsUnreadableAuthMethods) {
  auto r = read_ok<InitializeResponse>(
      R"({"protocolVersion":1,"authMethods":[{"id":"login","name":"Log in"},{"name":"no id"}],)"
      R"("agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true}},)"
      R"("agentInfo":{"name":"a","version":"1"},"_meta":{"x":1}})");
  EXPECT_TRUE(r.agent_capabilities.load_session);
  EXPECT_TRUE(r.agent_capabilities.prompt_capabilities.image);
  EXPECT_FALSE(r.agent_capabilities.mcp_capabilities.http);
  ASSERT_EQ(r.auth_methods.items.size(), 1u);
  EXPECT_EQ(r.auth_methods.items[0].id, "login");
  EXPECT_EQ(r.meta, Json::parse(R"({"x":1})"));

  auto bare = read_ok<InitializeResponse>(R"({"protocolVersion":1})");
  EXPECT_FALSE(bare.agent_capabilities.load_session);
  EXPECT_TRUE(bare.auth_methods.empty());
}

TEST(AcpSchema, EveryUpdateKindReadsAndNamesItself) {
  const struct {
    const char* update;
    std::string_view kind;
  } cases[] = {
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})",
       "user_message_chunk"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA","mimeType":"image/png"}})",
       "agent_message_chunk"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"},"messageId":"m"})",
       "agent_thought_chunk"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"Read"})", "tool_call"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c"})", "tool_call_update"},
      {R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":"high","status":"pending"}]})",
       "plan"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"n","description":"d"}]})",
       "available_commands_update"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})", "current_mode_update"},
      {R"({"sessionUpdate":"config_option_update","configOptions":[]})", "config_option_update"},
      {R"({"sessionUpdate":"session_info_update","title":"T"})", "session_info_update"},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2,"cost":{"amount":0.5,"currency":"USD"}})",
       "usage_update"},
  };
  for (const auto& c : cases) {
    auto note = base::read_json<SessionNotification>(std::string(R"({"sessionId":"s1","update":)") +
                                                     c.update + "}");
    ASSERT_TRUE(note.has_value()) << c.update << ": " << note.error().message;
    EXPECT_EQ(note->session_id, "s1");
    EXPECT_EQ(session_update_kind(note->update), c.kind);
  }
}

TEST(AcpSchema, UnknownUpdateKindOrContentTypeFailsTheNotification) {
  for (
      const char* text : {
          R"({"sessionId":"s","update":{"sessionUpdate":"brand_new_kind"}})",
          R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"video"}}})",
          R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":-1,"size":2}})",
          R"({"update":{"sessionUpdate":"current_mode_update","currentModeId":"a"}})",
      }) {
    EXPECT_FALSE(base::read_json<SessionNotification>(text).has_value()) << text;
  }
}

TEST(AcpSchema, ToolCallMembersAreReadLeniently) {
  auto call = read_ok<ToolCall>(
      R"({"toolCallId":"c","title":"T","kind":"teleport","status":"exploded",)"
      R"("content":[{"type":"content","content":{"type":"text","text":"x"}},)"
      R"({"type":"session","sessionId":"other"},{"type":"diff","path":"/a","newText":"n"},)"
      R"({"type":"terminal","terminalId":"t1"}],"locations":[{"path":"/p","line":3},{"line":4}],)"
      R"("rawInput":{"command":"ls"},"rawOutput":"out"})");
  EXPECT_EQ(call.kind.value, ToolKind::Other);
  EXPECT_EQ(call.status.value, ToolCallStatus::Pending);
  ASSERT_EQ(call.content.items.size(), 3u);  // the "session" item is skipped
  EXPECT_TRUE(std::holds_alternative<ToolCallContentBlock>(call.content.items[0]));
  EXPECT_TRUE(std::holds_alternative<Diff>(call.content.items[1]));
  EXPECT_TRUE(std::holds_alternative<TerminalContent>(call.content.items[2]));
  ASSERT_EQ(call.locations.items.size(), 1u);
  EXPECT_EQ(call.locations.items[0].line, 3u);
  EXPECT_EQ(call.raw_input, Json::parse(R"({"command":"ls"})"));
  EXPECT_EQ(call.raw_output, Json("out"));

  auto bare = read_ok<ToolCall>(R"({"toolCallId":"c","title":"T"})");
  EXPECT_EQ(bare.kind.value, ToolKind::Other);
  EXPECT_FALSE(bare.raw_input.has_value());
}

TEST(AcpSchema, ToolCallUpdateCarriesOnlyWhatItSays) {
  auto update = read_ok<ToolCallUpdate>(
      R"({"toolCallId":"c","kind":"search","status":"bogus","content":null,"locations":[]})");
  ASSERT_TRUE(update.kind.value.has_value());
  EXPECT_EQ(update.kind.value->value, ToolKind::Search);
  EXPECT_FALSE(update.status.value.has_value());
  EXPECT_FALSE(update.content.has_value());
  ASSERT_TRUE(update.locations.has_value());
  EXPECT_TRUE(update.locations->empty());
  EXPECT_FALSE(update.title.has_value());

  auto unknown_kind = read_ok<ToolCallUpdate>(R"({"toolCallId":"c","kind":"teleport"})");
  ASSERT_TRUE(unknown_kind.kind.value.has_value());
  EXPECT_EQ(unknown_kind.kind.value->value, ToolKind::Other);
  auto no_kind = read_ok<ToolCallUpdate>(R"({"toolCallId":"c","kind":null})");
  EXPECT_FALSE(no_kind.kind.value.has_value());
}

TEST(AcpSchema, ConfigOptionsReadFlatGroupedAndBoolean) {
  auto r = read_ok<NewSessionResponse>(
      R"({"sessionId":"s","configOptions":[)"
      R"({"id":"mode","name":"Mode","category":"mode","type":"select","currentValue":"ask",)"
      R"("options":[{"value":"ask","name":"Ask"},{"value":"code","name":"Code","description":"d"}]},)"
      R"({"id":"model","name":"Model","type":"select","currentValue":"m2",)"
      R"("options":[{"group":"g1","name":"G1","options":[{"value":"m1","name":"M1"}]},)"
      R"({"group":"g2","name":"G2","options":[{"value":"m2","name":"M2"},{"bad":1}]}]},)"
      R"({"id":"fast","name":"Fast","type":"boolean","currentValue":true},)"
      R"({"id":"future","name":"F","type":"slider","currentValue":3}],)"
      R"("models":{"currentModelId":"m2","availableModels":[{"modelId":"m2","name":"M2"}]},)"
      R"("modes":{"currentModeId":"ask","availableModes":[{"id":"ask","name":"Ask"}]}})");
  ASSERT_TRUE(r.config_options.has_value());
  const auto& options = r.config_options->items;
  ASSERT_EQ(options.size(), 3u);  // the "slider" option is skipped
  ASSERT_TRUE(options[0].options.has_value());
  EXPECT_FALSE(options[0].options->grouped);
  EXPECT_EQ(options[0].options->all().size(), 2u);
  EXPECT_EQ(options[0].current_value_text(), "ask");
  ASSERT_TRUE(options[1].options.has_value());
  EXPECT_TRUE(options[1].options->grouped);
  auto all = options[1].options->all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].value, "m2");
  EXPECT_EQ(options[2].type, SessionConfigKind::Boolean);
  EXPECT_EQ(options[2].current_value_text(), "true");
  ASSERT_TRUE(r.models.has_value());
  EXPECT_EQ(r.models->current_model_id, "m2");
  ASSERT_TRUE(r.modes.has_value());
  EXPECT_EQ(r.modes->available_modes.items.size(), 1u);

  // A grouped list written back keeps its groups.
  Json written = base::to_value(options[1]);
  EXPECT_EQ(written["options"][0]["group"], "g1");
}

TEST(AcpSchema, McpServersWriteTheirWireForm) {
  McpServer stdio;
  stdio.stdio = {.name = "fs",
                 .command = "/bin/mcp",
                 .args = {"-x"},
                 .env = {{.name = "K", .value = "V", .meta = {}}},
                 .meta = {}};
  McpServer http;
  http.transport = McpServer::Transport::Http;
  http.remote = {.name = "web", .url = "http://h/mcp", .headers = {}, .meta = {}};
  NewSessionRequest request{.cwd = "/w", .mcp_servers = {stdio, http}, .meta = {}};
  EXPECT_EQ(base::write_json(request),
            R"({"cwd":"/w","mcpServers":[{"name":"fs","command":"/bin/mcp","args":["-x"],)"
            R"("env":[{"name":"K","value":"V"}]},{"type":"http","name":"web",)"
            R"("url":"http://h/mcp","headers":[]}]})");
  auto back = base::read_json<NewSessionRequest>(base::write_json(request));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, request);
  EXPECT_FALSE(base::read_json<McpServer>(R"({"type":"ws","name":"n","url":"u","headers":[]})"));
}

TEST(AcpSchema, PermissionRequestAndAnswers) {
  auto request = read_ok<RequestPermissionRequest>(
      R"({"sessionId":"s","toolCall":{"toolCallId":"c","title":"Run","kind":"execute",)"
      R"("rawInput":{"command":"rm"}},"options":[{"optionId":"a","name":"Allow","kind":"allow_once"},)"
      R"({"optionId":"r","name":"Reject","kind":"reject_always","_meta":{"k":true}}]})");
  ASSERT_EQ(request.options.size(), 2u);
  EXPECT_EQ(request.options[1].kind, PermissionOptionKind::RejectAlways);
  EXPECT_EQ(request.options[1].meta, Json::parse(R"({"k":true})"));

  EXPECT_EQ(base::write_json(RequestPermissionResponse{
                .outcome = PermissionSelected{.option_id = "a", .meta = {}}, .meta = {}}),
            R"({"outcome":{"outcome":"selected","optionId":"a"}})");
  EXPECT_EQ(
      base::write_json(RequestPermissionResponse{.outcome = PermissionCancelled{}, .meta = {}}),
      R"({"outcome":{"outcome":"cancelled"}})");
}

TEST(AcpSchema, RequestsWriteCamelCaseAndKeepMeta) {
  EXPECT_EQ(base::write_json(SetSessionConfigOptionRequest{
                .session_id = "s", .config_id = "c", .type = {}, .value = "v", .meta = {}}),
            R"({"sessionId":"s","configId":"c","value":"v"})");
  EXPECT_EQ(base::write_json(SetSessionModelRequest{
                .session_id = "s", .model_id = "m", .meta = Json::parse(R"({"a":1})")}),
            R"({"sessionId":"s","modelId":"m","_meta":{"a":1}})");
  PromptRequest prompt{.session_id = "s",
                       .prompt = {TextContent{.text = "hello", .annotations = {}, .meta = {}}},
                       .meta = {}};
  EXPECT_EQ(base::write_json(prompt),
            R"({"sessionId":"s","prompt":[{"type":"text","text":"hello"}]})");
  EXPECT_EQ(read_ok<PromptResponse>(R"({"stopReason":"max_turn_requests"})").stop_reason,
            StopReason::MaxTurnRequests);
  EXPECT_FALSE(base::read_json<PromptResponse>(R"({"stopReason":"tired"})").has_value());
  EXPECT_EQ(read_ok<EmptyResponse>("{}"), EmptyResponse{});
}

}  // namespace
}  // namespace quroui::ai_agent::acp
