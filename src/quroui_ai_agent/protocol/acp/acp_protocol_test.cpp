#include "quroui_ai_agent/protocol/acp/acp_protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_ai_agent/capability/cli_process/pipe_stream.h"
#include "quroui_runtime/spawn.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::acp {
namespace {

namespace asio = boost::asio;
using base::Json;
using events::EventType;
using namespace std::chrono_literals;
using nlohmann::json;

// One scripted agent started with piped stdin and stdout, and the channels a
// connection to it hands things to.
struct AgentUnderTest {
  std::optional<runtime::Child> child;
  AgentRuntime events{"conversation-1", "/w", AgentRuntime::kAcpEventCapacity};
  base::QueueReceiver<PermissionRequest> permissions;
  base::QueueReceiver<SessionNotification> notifications;
  AcpChannels channels;

  explicit AgentUnderTest(const testkit::ScriptedAgent& agent) {
    auto argv = agent.argv();
    auto builder = runtime::Builder::make(argv[0]);
    for (std::size_t i = 1; i < argv.size(); ++i) builder.arg(argv[i]);
    for (const auto& entry : agent.env()) {
      const auto eq = entry.find('=');
      builder.env(entry.substr(0, eq), entry.substr(eq + 1));
    }
    builder.stdin_mode(runtime::Stdio::Pipe)
        .stdout_mode(runtime::Stdio::Pipe)
        .stderr_mode(runtime::Stdio::Null);
    auto spawned = builder.spawn();
    if (!spawned) throw std::runtime_error("spawn: " + spawned.error().message());
    child.emplace(std::move(*spawned));
    auto [perm_tx, perm_rx] = base::bounded_queue<PermissionRequest>(32);
    auto [note_tx, note_rx] = base::bounded_queue<SessionNotification>(256);
    permissions = std::move(perm_rx);
    notifications = std::move(note_rx);
    channels = {.events = events, .permissions = perm_tx, .notifications = note_tx};
  }

  base::Task<AcpResult<std::shared_ptr<AcpProtocol>>> connect(AcpProtocolOptions options = {}) {
    auto to_agent = std::make_unique<PipeWriter>(std::move(*child->take_stdin()));
    auto from_agent = std::make_unique<PipeReader>(std::move(*child->take_stdout()));
    return AcpProtocol::connect(std::move(to_agent), std::move(from_agent), std::move(channels),
                                options);
  }
};

json step(std::string kind, json fields = json::object()) {
  fields["step"] = std::move(kind);
  return fields;
}

json respond(json result) { return step("respond", {{"result", std::move(result)}}); }

class AcpProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *why;
  }
  testkit::TempDir dir_{"acp_protocol_test"};
};

base::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST_F(AcpProtocolTest, HandshakeSendsExactlyTheClientsOfferAndRefusesUnofferedMethods) {
  testkit::ScriptedAgent agent(
      dir_.path(),
      {{"methods",
        {{"initialize",
          {step("call_client",
                {{"method", "fs/read_text_file"}, {"params", {{"path", "/etc/hosts"}}}}),
           respond({{"protocolVersion", 1},
                    {"agentCapabilities", {{"loadSession", true}}},
                    {"authMethods", json::array({{{"id", "oauth"}, {"name", "Log in"}}})}})}}}}});
  AgentUnderTest run(agent);
  base::testing::run_task([&]() -> base::Task<void> {
    auto result = co_await run.connect();
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    if (!result) co_return;
    auto connection = *result;
    auto methods = connection->auth_methods();
    EXPECT_TRUE(methods && methods->size() == 1 && (*methods)[0].id == "oauth");
    EXPECT_TRUE(connection->agent_capabilities()->load_session);
    EXPECT_TRUE(connection->ensure_connected().has_value());
  }());

  auto lines = agent.received_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find(
                R"("params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,)"
                R"("writeTextFile":false},"terminal":false},"clientInfo":{"name":"QuroUi",)"
                R"("version":"0.1.31"}})"),
            std::string::npos)
      << lines[0];
  auto refused = agent.events("client_error");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["method"], "fs/read_text_file");
  EXPECT_EQ(refused[0]["error"]["code"], -32601);
}

TEST_F(AcpProtocolTest, ASilentAgentTimesOutAfterThirtySeconds) {
  testkit::ScriptedAgent agent(dir_.path(), {{"methods", {{"initialize", {step("silent")}}}}});
  AgentUnderTest run(agent);
  auto result = base::testing::run_task(run.connect());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "Initialize handshake timed out after 30s");
}

TEST_F(AcpProtocolTest, AnAgentExitingMidRequestFailsItAtOnce) {
  {
    testkit::ScriptedAgent agent(dir_.path(),
                                 {{"methods", {{"initialize", {step("exit", {{"code", 3}})}}}}});
    AgentUnderTest run(agent);
    const auto started = std::chrono::steady_clock::now();
    auto result = base::testing::run_task(run.connect());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              AcpError::disconnected(std::nullopt, std::nullopt, "Init channel dropped"))
        << result.error().to_string();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  }
  std::filesystem::create_directories(dir_.path() / "prompt");
  testkit::ScriptedAgent agent(dir_.path() / "prompt",
                               {{"methods", {{"session/prompt", {step("exit", {{"code", 1}})}}}}});
  AgentUnderTest run(agent);
  auto outcome = base::testing::run_task([&]() -> base::Task<AcpResult<PromptResponse>> {
    auto connection = co_await run.connect();
    if (!connection) co_return std::unexpected(connection.error());
    auto prompting = (*connection)->prompt({.session_id = "s", .prompt = {}, .meta = {}});
    auto answer = co_await std::move(prompting);
    // Once the agent is gone nothing more is sent.
    EXPECT_EQ((*connection)->ensure_connected().error(), AcpError::not_connected());
    auto again = (*connection)->new_session({.cwd = "/", .mcp_servers = {}, .meta = {}});
    EXPECT_EQ((co_await std::move(again)).error(), AcpError::not_connected());
    co_return answer;
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), AcpError::Kind::AgentInternal) << outcome.error().to_string();
  EXPECT_EQ(outcome.error().code(), -32603);
}

TEST_F(AcpProtocolTest, ChunksWrittenBeforeTheAnswerAreOnTheChannelWhenItReturns) {
  testkit::ScriptedAgent agent(dir_.path(), {{"methods",
                                              {{"session/prompt",
                                                {step("chunks", {{"count", 50}, {"text", "c{i};"}}),
                                                 respond({{"stopReason", "end_turn"}})}}}}});
  AgentUnderTest run(agent);
  auto texts = base::testing::run_task([&]() -> base::Task<std::vector<std::string>> {
    auto receiver = run.events.subscribe();
    auto connection = co_await run.connect();
    EXPECT_TRUE(connection.has_value());
    if (!connection) co_return std::vector<std::string>{};
    auto prompting = (*connection)->prompt({.session_id = "s1", .prompt = {}, .meta = {}});
    auto answer = co_await std::move(prompting);
    EXPECT_TRUE(answer.has_value());
    std::vector<std::string> got;
    while (auto event = receiver.try_recv()) {
      if (*event && (*event)->is(EventType::Content)) {
        got.push_back((*event)->get_if<EventType::Content>()->content);
      }
    }
    co_return got;
  }());
  ASSERT_EQ(texts.size(), 50u);
  EXPECT_EQ(texts.front(), "c0;");
  EXPECT_EQ(texts.back(), "c49;");
}

// The notification queue feeds the session tracker: only the kinds of
// update that describe the session go there, never the stream of a reply.
TEST(AcpSessionState, OnlyUpdatesOfTheSessionsStateMayCarryIt) {
  const struct {
    const char* update;
    bool carries;
  } cases[] = {
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})", false},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})", false},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})", false},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c","title":"Read"})", false},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c"})", false},
      {R"({"sessionUpdate":"plan","entries":[]})", false},
      {R"({"sessionUpdate":"session_info_update","title":"T"})", false},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", true},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})", true},
      {R"({"sessionUpdate":"config_option_update","configOptions":[]})", true},
      {R"({"sessionUpdate":"usage_update","used":1,"size":2})", true},
  };
  for (const auto& c : cases) {
    auto note = base::read_json<SessionNotification>(std::string(R"({"sessionId":"s1","update":)") +
                                                     c.update + "}");
    ASSERT_TRUE(note.has_value()) << c.update << ": " << note.error().message;
    EXPECT_EQ(may_carry_session_state(note->update), c.carries) << c.update;
  }
}

TEST_F(AcpProtocolTest, UpdatesDuringALoadReachTheTrackerOnly) {
  const json mode_update = {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "ask"}};
  testkit::ScriptedAgent agent(
      dir_.path(), {{"methods",
                     {{"session/load",
                       {step("updates", {{"updates",
                                          {mode_update,
                                           {{"sessionUpdate", "agent_message_chunk"},
                                            {"content", {{"type", "text"}, {"text", "old"}}}}}}}),
                        respond(json::object())}},
                      {"session/prompt",
                       {step("updates", {{"updates", {mode_update}}}),
                        respond({{"stopReason", "end_turn"}})}}}}});
  AgentUnderTest run(agent);
  base::testing::LogCapture log;
  auto seen = base::testing::run_task([&]() -> base::Task<std::pair<int, int>> {
    auto receiver = run.events.subscribe();
    auto connection = co_await run.connect();
    if (!connection) co_return std::pair{-1, -1};
    auto loading =
        (*connection)
            ->load_session({.mcp_servers = {}, .cwd = "/w", .session_id = "s1", .meta = {}});
    EXPECT_TRUE((co_await std::move(loading)).has_value());
    int events_after_load = 0;
    while (receiver.try_recv()) ++events_after_load;
    auto prompting = (*connection)->prompt({.session_id = "s1", .prompt = {}, .meta = {}});
    EXPECT_TRUE((co_await std::move(prompting)).has_value());
    int events_after_prompt = 0;
    while (receiver.try_recv()) ++events_after_prompt;
    co_return std::pair{events_after_load, events_after_prompt};
  }());
  EXPECT_EQ(seen.first, 0);
  EXPECT_EQ(seen.second, 1);
  // Both mode updates; the replayed chunk carries no session state and
  // reaches neither.
  std::vector<std::string> queued;
  while (auto note = run.notifications.try_recv()) {
    queued.emplace_back(session_update_kind(note->update));
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"current_mode_update", "current_mode_update"}));
  // Only the update after the load is in the wire log.
  int logged_updates = 0;
  for (const auto& e : log.with_message("[ACP] <- $session/update")) {
    ++logged_updates;
    EXPECT_EQ(e.fields["session_update_kind"], "current_mode_update");
  }
  EXPECT_EQ(logged_updates, 1);
}

TEST_F(AcpProtocolTest, ErrorAnswersBecomeTheirAcpErrors) {
  testkit::ScriptedAgent agent(
      dir_.path(),
      {{"methods",
        {{"session/new",
          {step("error", {{"code", -32000}, {"message", "Authentication required"}})}},
         {"session/set_mode", {step("error", {{"code", -32601}, {"message", "Method not found"}})}},
         {"session/set_model",
          {step("error", {{"code", -32603},
                          {"message", "Internal error"},
                          {"data", {{"error", "Session not found: abc  "}}}})}},
         {"session/set_config_option",
          {step("error", {{"code", -32602}, {"message", "bad value"}})}}}}});
  AgentUnderTest run(agent);
  auto errors = base::testing::run_task([&]() -> base::Task<std::vector<AcpError>> {
    auto connection = co_await run.connect();
    if (!connection) co_return std::vector<AcpError>{};
    auto& c = **connection;
    std::vector<AcpError> out;
    auto a = c.new_session({.cwd = "/w", .mcp_servers = {}, .meta = {}});
    out.push_back((co_await std::move(a)).error());
    auto b = c.set_mode({.session_id = "s", .mode_id = "m", .meta = {}});
    out.push_back((co_await std::move(b)).error());
    auto d = c.set_model({.session_id = "s", .model_id = "m", .meta = {}});
    out.push_back((co_await std::move(d)).error());
    auto e = c.set_config_option(
        {.session_id = "s", .config_id = "c", .type = {}, .value = "v", .meta = {}});
    out.push_back((co_await std::move(e)).error());
    co_return out;
  }());
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], AcpError::auth_required());
  EXPECT_EQ(errors[1].to_string(), "Method not supported: session/set_mode");
  EXPECT_EQ(errors[2], AcpError::session_not_found("abc"));
  EXPECT_EQ(errors[3], AcpError::invalid_params("bad value"));
}

TEST_F(AcpProtocolTest, ControlRequestsGiveUpWhenTheAnswerNeverComes) {
  testkit::ScriptedAgent agent(dir_.path(),
                               {{"methods", {{"session/set_mode", {step("silent")}}}}});
  AgentUnderTest run(agent);
  auto outcome = base::testing::run_task([&]() -> base::Task<AcpResult<SetSessionModeResponse>> {
    auto connection =
        co_await run.connect({.initialize_timeout = 30s, .control_request_timeout = 300ms});
    if (!connection) co_return std::unexpected(connection.error());
    auto asking = (*connection)->set_mode({.session_id = "s", .mode_id = "m", .meta = {}});
    co_return co_await std::move(asking);
  }());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            AcpError::from_sdk({.code = -32603,
                                .message = "Internal error",
                                .data = base::response_never_received("session/set_mode").data},
                               "session/set_mode"));
}

TEST_F(AcpProtocolTest, PermissionRequestsAreAnsweredByTheRouterOrCancelled) {
  testkit::ScriptedAgent agent(dir_.path(),
                               {{"methods",
                                 {{"session/prompt",
                                   {step("request_permission"), step("request_permission"),
                                    respond({{"stopReason", "end_turn"}})}}}}});
  AgentUnderTest run(agent);
  base::testing::run_task([&]() -> base::Task<void> {
    auto connection = co_await run.connect();
    if (!connection) co_return;
    auto executor = co_await asio::this_coro::executor;
    // The router: selects "allow" for the first request, drops the second.
    asio::co_spawn(
        executor,
        [&]() -> base::Task<void> {
          auto first = co_await run.permissions.recv();
          if (!first) co_return;
          EXPECT_EQ(first->request.tool_call.tool_call_id, "call-1");
          (void)first->reply.send(PermissionDecision::selected("allow"));
          auto second = co_await run.permissions.recv();
        },
        asio::detached);
    auto prompting = (*connection)->prompt({.session_id = "s", .prompt = {}, .meta = {}});
    EXPECT_TRUE((co_await std::move(prompting)).has_value());
  }());
  auto answers = agent.events("client_result");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["result"]["outcome"],
            json({{"outcome", "selected"}, {"optionId", "allow"}}));
  EXPECT_EQ(answers[1]["result"]["outcome"], json({{"outcome", "cancelled"}}));
}

TEST_F(AcpProtocolTest, AGoneRouterCancelsWithAWarning) {
  testkit::ScriptedAgent agent(
      dir_.path(), {{"methods",
                     {{"session/prompt",
                       {step("request_permission"), respond({{"stopReason", "end_turn"}})}}}}});
  AgentUnderTest run(agent);
  run.permissions.close();
  base::testing::LogCapture log;
  base::testing::run_task([&]() -> base::Task<void> {
    auto connection = co_await run.connect();
    if (!connection) co_return;
    auto prompting = (*connection)->prompt({.session_id = "s", .prompt = {}, .meta = {}});
    EXPECT_TRUE((co_await std::move(prompting)).has_value());
  }());
  auto answers = agent.events("client_result");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"]["outcome"], json({{"outcome", "cancelled"}}));
  EXPECT_EQ(log.with_message("Permission channel closed, cancelling request").size(), 1u);
}

TEST_F(AcpProtocolTest, DroppingTheConnectionClosesTheAgentsInputAndTheQueues) {
  testkit::ScriptedAgent agent(dir_.path(), {{"stray_stdout", {"this is not JSON"}}});
  AgentUnderTest run(agent);
  base::testing::LogCapture log;
  base::testing::run_task([&]() -> base::Task<void> {
    auto connection = co_await run.connect();
    EXPECT_TRUE(connection.has_value());
    auto cancel_target = connection ? *connection : nullptr;
    if (cancel_target) cancel_target->cancel({.session_id = "s", .meta = {}});
    connection = std::unexpected(AcpError::not_connected());
    cancel_target.reset();
    // The queues close for their readers once the connection has ended.
    auto closed = co_await run.notifications.recv();
    EXPECT_FALSE(closed.has_value());
  }());
  auto status = base::testing::run_task(run.child->wait());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(agent.events("stdin_closed").size(), 1u);
  EXPECT_EQ(agent.events("cancel").size(), 1u);
  EXPECT_EQ(log.with_message("ACP SDK connection closed normally").size(), 1u);
  EXPECT_EQ(log.with_message("json-rpc line skipped: not a JSON-RPC message").size(), 1u);
}

TEST_F(AcpProtocolTest, TenThousandChunksReachALosslessSubscriberInOrder) {
  testkit::ScriptedAgent agent(dir_.path(),
                               {{"methods",
                                 {{"session/prompt",
                                   {step("chunks", {{"count", 10000}, {"text", "{i}"}}),
                                    respond({{"stopReason", "end_turn"}})}}}}});
  AgentUnderTest run(agent);
  auto result = base::testing::run_task([&]() -> base::Task<std::pair<int, std::uint64_t>> {
    auto lossless = run.events.subscribe(base::Delivery::Lossless);
    auto lossy = run.events.subscribe();
    auto connection = co_await run.connect();
    if (!connection) co_return std::pair{-1, 0};
    auto executor = co_await asio::this_coro::executor;
    // The session-event tracker's part: every update also waits for room in
    // the notification queue.
    asio::co_spawn(
        executor,
        [&]() -> base::Task<void> {
          // Named, not awaited in the loop's condition: GCC 12 miscompiles
          // that form.
          for (;;) {
            auto note = co_await run.notifications.recv();
            if (!note) break;
          }
        },
        asio::detached);
    int in_order = 0;
    bool reader_done = false;
    asio::co_spawn(
        executor,
        [&]() -> base::Task<void> {
          while (in_order < 10000) {
            auto event = co_await lossless.recv();
            if (!event) break;
            if (!event->is(EventType::Content)) continue;
            if (event->get_if<EventType::Content>()->content != std::to_string(in_order)) break;
            ++in_order;
          }
          reader_done = true;
        },
        asio::detached);
    auto prompting = (*connection)->prompt({.session_id = "s", .prompt = {}, .meta = {}});
    EXPECT_TRUE((co_await std::move(prompting)).has_value());
    while (!reader_done) co_await sleep_for(5ms);
    std::uint64_t missed = 0;
    while (auto got = lossy.try_recv()) {
      if (!*got && got->error().kind == base::RecvError::Kind::Lagged)
        missed += got->error().missed;
    }
    co_return std::pair{in_order, missed};
  }());
  EXPECT_EQ(result.first, 10000);
  EXPECT_GT(result.second, 0u);
}

}  // namespace
}  // namespace quroui::ai_agent::acp
