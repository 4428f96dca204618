// Session opening, turns and permission questions of AcpAgentManager, run
// against the scripted ACP agent. What the agent received is read back from
// its log; what the manager told its listeners is read from a receiver
// subscribed before each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/async_test_support.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/agent_test_support.h"
#include "quroui_ai_agent/manager/acp/folder_trust.h"
#include "quroui_ai_agent/manager/process_registry.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace agent_session_test {

using events::AgentStreamEvent;
using events::EventType;
using nlohmann::json;
using namespace std::chrono_literals;

using AgentPtr = std::shared_ptr<AcpAgentManager>;
using SendResult = std::expected<void, AgentSendError>;

json step(std::string kind, json fields = json::object()) {
  fields["step"] = std::move(kind);
  return fields;
}
json respond(json result) { return step("respond", {{"result", std::move(result)}}); }
json end_turn() { return respond({{"stopReason", "end_turn"}}); }
json say(std::string text) {
  return step("updates",
              {{"updates", json::array({{{"sessionUpdate", "agent_message_chunk"},
                                         {"content", {{"type", "text"}, {"text", text}}}}})}});
}
json initialize_with_load_session() {
  return json::array({respond({{"protocolVersion", 1},
                               {"agentCapabilities", {{"loadSession", true}}},
                               {"authMethods", json::array()}})});
}
// The answer agents give for a session they do not know, in the two forms
// the client recognises: a dedicated code, or the text inside the data.
json session_not_found_by_code() {
  return step("error", {{"code", -32002}, {"message", "Resource not found"}});
}
json session_not_found_in_data(const std::string& id) {
  return step("error", {{"code", -32602},
                        {"message", "Invalid params"},
                        {"data", {{"error", "Session not found: " + id}}}});
}

// Builds an agent as the agent build does: tracker and permission router
// running on the caller's executor.
base::Task<std::expected<AgentPtr, AgentError>> build_agent(
    std::shared_ptr<const AcpSessionParams> params, SessionEventAttach attach,
    AcpAgentOptions options = {}) {
  auto creating = AcpAgentManager::create(std::move(params), agent_testing::no_skills(),
                                          std::move(attach), std::move(options));
  auto started = co_await std::move(creating);
  if (!started) co_return std::unexpected(started.error());
  auto agent = started->manager;
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(
      executor, start_session_event_tracker(agent->core(), std::move(started->notifications)),
      boost::asio::detached);
  agent->start_permission_handler();
  co_return agent;
}

// Starts `task` on the loop the caller runs on and hands back its future,
// so that the test can act while the task waits.
template <class T>
base::Task<std::future<T>> spawn_on_loop(base::Task<T> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  co_return boost::asio::co_spawn(executor, std::move(task), boost::asio::use_future);
}

base::Task<std::optional<CloseReason>> last_close_reason(AgentPtr agent) {
  auto reading = agent->core()->session.read();
  auto session = co_await std::move(reading);
  co_return session->last_close_reason;
}

// Drops the handles on the loop's own thread, where the agent's tasks run.
base::Task<void> release_agents(std::vector<AgentPtr> agents) {
  agents.clear();
  co_return;
}

// The events an agent sent to one lossy receiver, collected as they come.
class EventLog {
 public:
  // Follows `rx` from now on; what was collected before is dropped.
  void attach(AgentRuntime::EventReceiver rx) {
    rx_ = std::move(rx);
    seen_.clear();
  }

  // Everything received so far (and not yet cleared).
  const std::vector<AgentStreamEvent>& all() {
    drain();
    return seen_;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : all()) out.emplace_back(e.type_name());
    return out;
  }
  std::vector<AgentStreamEvent> of(EventType type) {
    std::vector<AgentStreamEvent> out;
    for (const auto& e : all()) {
      if (e.is(type)) out.push_back(e);
    }
    return out;
  }
  void clear() {
    drain();
    seen_.clear();
  }
  // Waits until an event of `type` has arrived, at most `limit`.
  bool wait_for(EventType type, std::chrono::milliseconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (of(type).empty()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  bool lagged() const { return lagged_; }

 private:
  void drain() {
    while (auto got = rx_.try_recv()) {
      if (got->has_value()) {
        seen_.push_back(std::move(**got));
      } else if (got->error().kind == base::RecvError::Kind::Lagged) {
        lagged_ = true;
      } else {
        break;  // closed
      }
    }
  }

  AgentRuntime::EventReceiver rx_;
  std::vector<AgentStreamEvent> seen_;
  bool lagged_ = false;
};

class AcpAgentSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *why;
    if (auto root = testkit::find_private_scratch_root(kPreferredRoot); !root)
      GTEST_SKIP() << root.error();
  }

  void TearDown() override {
    stop_agents();
    EXPECT_FALSE(events_.lagged()) << "the test's receiver lost events";
  }

  // Stops every agent started so far and waits until it is gone.
  void stop_agents() {
    // Nothing reads the test's receiver any more: the stops' store requests
    // find the channel closed instead of waiting for an answer.
    session_changes_ = SessionEventReceiver{};
    for (const auto& agent : agents_) {
      const auto pid = agent->process()->pid();
      loop_.run(agent->kill_and_wait(std::nullopt));
      EXPECT_TRUE(agent_testing::settle_registry_watcher(loop_, dir_.path() / "data", pid, 5s))
          << "agent " << pid << " still registered";
    }
    loop_.run(release_agents(std::exchange(agents_, {})));
  }

  // Between the cases of a table: the case's agent stopped, its script, log
  // and data gone.
  void next_case() {
    stop_agents();
    std::filesystem::remove_all(dir_.path() / "agent");
    std::filesystem::remove_all(dir_.path() / "data");
  }

  // Writes the agent's script; the last one written is what `params` runs.
  const testkit::ScriptedAgent& script(json s) {
    std::filesystem::create_directories(dir_.path() / "agent");
    agent_.emplace(dir_.path() / "agent", std::move(s));
    return *agent_;
  }
  const testkit::ScriptedAgent& agent_log() const { return *agent_; }

  AcpSessionParams params() const { return agent_testing::scripted_params(*agent_, dir_.path()); }
  std::string workspace() const { return (dir_.path() / "workspace").string(); }

  // Writes the script of `methods` and starts its agent, resuming by the
  // meta road when `via_meta`, with `rules` as its assistant rules.
  AgentPtr start_resumable(json methods, bool via_meta, std::string rules) {
    script({{"methods", std::move(methods)}});
    auto p = params();
    p.agent.behavior_policy.session_load_via_meta_field = via_meta;
    p.preset_context = std::move(rules);
    return start(std::move(p));
  }

  // Builds the agent of `p` and subscribes the test's receiver; null (with
  // a failure recorded) when the build fails.
  AgentPtr start(AcpSessionParams p, AcpAgentOptions options = {}) {
    auto built = loop_.run(build_agent(
        agent_testing::share(std::move(p)),
        [this](SessionEventReceiver rx) { session_changes_ = std::move(rx); }, std::move(options)));
    if (!built) {
      ADD_FAILURE() << "create: " << built.error().to_string();
      return nullptr;
    }
    agents_.push_back(*built);
    events_.attach((*built)->subscribe(base::Delivery::Lossy));
    return *built;
  }

  // The agent build's last steps: the conversation's saved session id, if
  // any, then the warm-up. False (with the failure recorded) when the
  // warm-up fails.
  bool warm_up(const AgentPtr& agent, std::optional<std::string> saved_id = std::nullopt) {
    if (saved_id) loop_.run(agent->restore_session_id(std::move(*saved_id)));
    auto warm = loop_.run(agent->warmup_session());
    if (!warm) ADD_FAILURE() << "warm-up: " << warm.error().to_string();
    return warm.has_value();
  }

  SendResult send(const AgentPtr& agent, std::string text, std::string msg_id = "m1") {
    return loop_.run(
        agent->send_message({.content = std::move(text), .msg_id = std::move(msg_id)}));
  }

  // Every "session/prompt" the agent received, in order, and the text one
  // carried.
  std::vector<json> prompts() const { return agent_->received("session/prompt"); }
  static std::string prompt_text(const json& prompt) {
    return prompt["params"]["prompt"].at(0)["text"].get<std::string>();
  }

  // The session ids the storage was told about, in order.
  std::vector<std::string> assigned_ids() {
    std::vector<std::string> ids;
    while (auto change = session_changes_.try_recv()) {
      if (change->kind == AcpSessionEvent::Kind::SessionIdAssigned) ids.push_back(change->text);
    }
    return ids;
  }

  // Not in the system's temporary folder: Claude Code reads project files
  // from every folder above its own, and no session may use them where
  // other users can add files.
  inline static const std::filesystem::path kPreferredRoot =
      std::filesystem::path(QUROUI_SOURCE_DIR) / ".cache";
  // Without such a folder the test is skipped (SetUp) and this one unused.
  testkit::TempDir dir_{"acp_agent_session_test",
                        testkit::find_private_scratch_root(kPreferredRoot)
                            .value_or(std::filesystem::temp_directory_path())};
  base::async_test::BackgroundLoop loop_;
  std::optional<testkit::ScriptedAgent> agent_;
  std::vector<AgentPtr> agents_;
  EventLog events_;
  SessionEventReceiver session_changes_;
};

// ------------------------------------------------------------------ warm-up

TEST_F(AcpAgentSessionTest, WarmUpOpensOneSessionAndPublishesWhatItAdvertises) {
  const json commands_update = {
      {"sessionUpdate", "available_commands_update"},
      {"availableCommands",
       json::array({{{"name", "review"}, {"description", "Review the diff"}}})}};
  script(
      {{"methods",
        {{"session/new",
          {step("updates", {{"updates", json::array({commands_update})}}),
           // Time for the tracker to take the commands in before the answer.
           step("sleep", {{"ms", 300}}),
           respond(
               {{"sessionId", "sess-42"},
                {"models",
                 {{"currentModelId", "m2"},
                  {"availableModels", json::array({{{"modelId", "m1"}, {"name", "Model One"}},
                                                   {{"modelId", "m2"}, {"name", "Model Two"}}})}}},
                {"modes",
                 {{"currentModeId", "default"},
                  {"availableModes",
                   json::array(
                       {{{"id", "default"}, {"name", "Default"}},
                        {{"id", "plan"}, {"name", "Plan"}, {"description", "Think first"}}})}}},
                {"configOptions",
                 json::array({{{"id", "effort"},
                               {"name", "Effort"},
                               {"category", "thought_level"},
                               {"type", "select"},
                               {"currentValue", "low"},
                               {"options",
                                json::array({{{"value", "low"}, {"name", "Low"}},
                                             {{"value", "high"}, {"name", "High"}}})}}})}})}}}}});
  auto p = params();
  acp::McpServer files;
  files.stdio = {.name = "files",
                 .command = "/bin/files-mcp",
                 .args = {"--read-only"},
                 .env = {{.name = "ROOT", .value = "/srv", .meta = {}}},
                 .meta = {}};
  p.mcp_servers.push_back(files);
  auto agent = start(std::move(p));
  ASSERT_TRUE(agent);

  ASSERT_TRUE(warm_up(agent));

  auto requests = agent_log().received("session/new");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(
      requests[0]["params"],
      json({{"cwd", workspace()},
            {"mcpServers",
             json::array({{{"name", "files"},
                           {"command", "/bin/files-mcp"},
                           {"args", json::array({"--read-only"})},
                           {"env", json::array({{{"name", "ROOT"}, {"value", "/srv"}}})}}})}}));
  // The first available_commands is the agent's own update relayed live;
  // the snapshot follows the answer.
  ASSERT_EQ(events_.names(), (std::vector<std::string>{"available_commands", "acp_model_info",
                                                       "acp_mode_info", "acp_config_option",
                                                       "available_commands", "session_assigned"}));
  const auto& e = events_.all();
  EXPECT_EQ(*e[1].get_if<EventType::AcpModelInfo>(),
            json({{"current_model_id", "m2"},
                  {"current_model_label", "Model Two"},
                  {"available_models", json::array({{{"id", "m1"}, {"label", "Model One"}},
                                                    {{"id", "m2"}, {"label", "Model Two"}}})}}));
  EXPECT_EQ(
      *e[2].get_if<EventType::AcpModeInfo>(),
      json({{"current_mode_id", "default"},
            {"available_modes",
             json::array({{{"id", "default"}, {"name", "Default"}},
                          {{"id", "plan"}, {"name", "Plan"}, {"description", "Think first"}}})}}));
  EXPECT_EQ(
      *e[3].get_if<EventType::AcpConfigOption>(),
      json({{"config_options",
             json::array({{{"id", "effort"},
                           {"name", "Effort"},
                           {"category", "thought_level"},
                           {"type", "select"},
                           {"current_value", "low"},
                           {"options", json::array({{{"value", "low"}, {"name", "Low"}},
                                                    {{"value", "high"}, {"name", "High"}}})}}})}}));
  EXPECT_EQ(e[4].get_if<EventType::AvailableCommands>()->commands,
            json::array({{{"name", "review"}, {"description", "Review the diff"}}}));
  EXPECT_EQ(e[5].get_if<EventType::SessionAssigned>()->session_id, "sess-42");
  // Stored only once a turn of it completed.
  EXPECT_TRUE(assigned_ids().empty());

  // Nothing was chosen, so nothing is reconciled; a turn reuses the session.
  EXPECT_TRUE(agent_log().received("session/set_mode").empty());
  EXPECT_TRUE(agent_log().received("session/set_model").empty());
  EXPECT_TRUE(agent_log().received("session/set_config_option").empty());
  ASSERT_TRUE(send(agent, "hi"));
  EXPECT_EQ(agent_log().received("session/new").size(), 1u);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["params"]["sessionId"], "sess-42");
  EXPECT_EQ(assigned_ids(), std::vector<std::string>{"sess-42"});
}

TEST_F(AcpAgentSessionTest, WarmUpAppliesTheConversationsModeTheWayTheAgentOffersIt) {
  struct Case {
    const char* name;
    json new_session_answer;  // without its sessionId
    const char* expected_method;
    json expected_params;  // without its sessionId
  };
  const json plan_option_values =
      json::array({{{"value", "ask"}, {"name", "Ask"}}, {{"value", "plan"}, {"name", "Plan"}}});
  const auto mode_option = [&](const char* current) {
    return json({{"id", "mode"},
                 {"name", "Mode"},
                 {"category", "mode"},
                 {"type", "select"},
                 {"currentValue", current},
                 {"options", plan_option_values}});
  };
  const Case cases[] = {
      {"advertised modes",
       json::object({{"modes",
                      {{"currentModeId", "default"},
                       {"availableModes", json::array({{{"id", "default"}, {"name", "Default"}},
                                                       {{"id", "plan"}, {"name", "Plan"}}})}}}}),
       "session/set_mode", json::object({{"modeId", "plan"}})},
      {"a mode option", json::object({{"configOptions", json::array({mode_option("ask")})}}),
       "session/set_config_option", json::object({{"configId", "mode"}, {"value", "plan"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = c.new_session_answer;
    answer["sessionId"] = "sess-1";
    script({{"methods",
             {{"session/new", {respond(answer)}},
              {"session/set_config_option",
               {respond({{"configOptions", json::array({mode_option("plan")})}})}}}}});
    auto p = params();
    p.extra.session_mode = "plan";
    auto agent = start(std::move(p));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent));

    auto sent = agent_log().received(c.expected_method);
    ASSERT_EQ(sent.size(), 1u);
    json expected = c.expected_params;
    expected["sessionId"] = "sess-1";
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(sent[0]["params"][key], value) << key;
    }
    // The change follows the opening, and it is the only one.
    const auto lines = agent_log().received_lines();
    const auto position = [&](const char* method) {
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(std::string("\"method\":\"") + method + "\"") != std::string::npos)
          return i;
      }
      return lines.size();
    };
    EXPECT_LT(position("session/new"), position(c.expected_method));
    EXPECT_EQ(agent_log().received("session/set_mode").size() +
                  agent_log().received("session/set_config_option").size(),
              1u);
    EXPECT_TRUE(agent_log().received("session/set_model").empty());

    next_case();
  }
}

TEST_F(AcpAgentSessionTest, TwoOpenersAtOnceShareOneSession) {
  script(
      {{"methods",
        {{"session/new", {step("sleep", {{"ms", 300}}), respond({{"sessionId", "only-one"}})}}}}});
  auto agent = start(params());
  ASSERT_TRUE(agent);

  auto first = loop_.run(spawn_on_loop(agent->ensure_session_opened()));
  auto second = loop_.run(spawn_on_loop(agent->ensure_session_opened()));
  ASSERT_EQ(first.wait_for(15s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(15s), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "only-one");
  EXPECT_EQ(*b, "only-one");
  EXPECT_EQ(agent_log().received("session/new").size(), 1u);
  // An agent that advertises nothing gets no snapshot, only the new id.
  ASSERT_EQ(events_.names(), std::vector<std::string>{"session_assigned"});
  EXPECT_EQ(events_.all()[0].get_if<EventType::SessionAssigned>()->session_id, "only-one");
}

TEST_F(AcpAgentSessionTest, AFailedOpeningIsTriedAgainByTheNextUse) {
  script(
      {{"methods",
        {{"session/new",
          {{"calls",
            json::array(
                {json::array({step("error", {{"code", -32603}, {"message", "backend down"}})}),
                 json::array({step("error", {{"code", -32603}, {"message", "still down"}})})})}}},
         {"session/prompt", {say("up again"), end_turn()}}}}});
  auto agent = start(params());
  ASSERT_TRUE(agent);

  auto warm = loop_.run(agent->warmup_session());
  ASSERT_FALSE(warm);
  ASSERT_TRUE(warm.error().acp_error());
  EXPECT_EQ(warm.error().acp_error()->kind(), AcpError::Kind::AgentInternal);
  EXPECT_TRUE(events_.names().empty()) << ::testing::PrintToString(events_.names());

  // A turn that cannot open its session ends with its error, never started.
  auto failed = send(agent, "hello?", "m1");
  ASSERT_FALSE(failed);
  ASSERT_EQ(events_.names(), std::vector<std::string>{"error"});
  EXPECT_EQ(*events_.all()[0].get_if<EventType::Error>(), failed.error().stream_error);
  EXPECT_TRUE(prompts().empty());
  events_.clear();

  auto sent = send(agent, "hello!", "m2");
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(events_.names(),
            (std::vector<std::string>{"session_assigned", "start", "content", "finish"}));
  EXPECT_EQ(agent_log().received("session/new").size(), 3u);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["params"]["sessionId"], "sess-3");
}

// -------------------------------------------------------------------- turns

TEST_F(AcpAgentSessionTest, TurnsRunInOneSessionAndOnlyTheFirstCarriesThePrelude) {
  script({{"methods", {{"session/prompt", {say("hello back"), end_turn()}}}}});
  auto p = params();
  p.preset_context = "Answer in one line.";
  auto agent = start(std::move(p));
  ASSERT_TRUE(agent);

  // No warm-up: the first turn opens the session itself.
  auto first = send(agent, "hello", "m1");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(events_.names(),
            (std::vector<std::string>{"session_assigned", "start", "content", "finish"}));
  EXPECT_EQ(events_.all()[1].get_if<EventType::Start>()->session_id, "sess-1");
  EXPECT_EQ(events_.all()[2].get_if<EventType::Content>()->content, "hello back");
  EXPECT_EQ(events_.all()[3].get_if<EventType::Finish>()->session_id, "sess-1");
  EXPECT_EQ(agent->status(), common::ConversationStatus::Finished);
  events_.clear();

  auto second = send(agent, "and again", "m2");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(events_.names(), (std::vector<std::string>{"start", "content", "finish"}));

  EXPECT_EQ(agent_log().received("session/new").size(), 1u);
  EXPECT_TRUE(agent_log().received("session/load").empty());
  ASSERT_EQ(prompts().size(), 2u);
  const auto first_text = prompt_text(prompts()[0]);
  EXPECT_TRUE(first_text.starts_with("[Assistant Rules]\nAnswer in one line.")) << first_text;
  EXPECT_TRUE(first_text.ends_with("\n\nhello")) << first_text;
  EXPECT_EQ(prompt_text(prompts()[1]), "and again");
  for (const auto& prompt : prompts()) EXPECT_EQ(prompt["params"]["sessionId"], "sess-1");
}

TEST_F(AcpAgentSessionTest, AnEmptyTurnEndsWithATipOrWithTheErrorStderrNames) {
  struct Case {
    const char* name;
    json prompt_steps;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"quiet", json::array({end_turn()}), {"start", "tips", "finish"}},
      {"stderr names a rate limit",
       json::array({step("stderr", {{"text", "Error: rate limit exceeded\n"}}),
                    step("sleep", {{"ms", 100}}), end_turn()}),
       {"start", "error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stderr written while the session opens belongs to no turn.
    script({{"methods",
             {{"session/new",
               {step("stderr", {{"text", "Error: quota exceeded during start-up\n"}}),
                step("sleep", {{"ms", 100}}), respond({{"sessionId", "sess-1"}})}},
              {"session/prompt", c.prompt_steps}}}});
    auto agent = start(params());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent));
    events_.clear();

    auto sent = send(agent, "anything there?");
    ASSERT_TRUE(sent) << sent.error().to_string();
    ASSERT_EQ(events_.names(), c.expected);
    const auto& last = events_.all();
    if (auto tip = last[1].get_if<EventType::Tips>()) {
      EXPECT_EQ(tip->type, events::TipType::Info);
      EXPECT_EQ(tip->code, "ACP_EMPTY_TURN");
      EXPECT_EQ(tip->content, "");
    }
    if (auto error = last[1].get_if<EventType::Error>()) {
      EXPECT_EQ(error->code, api_types::AgentErrorCode::UserLlmProviderRateLimited)
          << error->message;
    }
    EXPECT_EQ(agent->status(), common::ConversationStatus::Finished);

    next_case();
  }
}

TEST_F(AcpAgentSessionTest, ATurnWhoseAgentEndedSaysHowItEndedAndWhatToDo) {
  struct Case {
    const char* name;
    json new_steps;
    json prompt_steps;
    bool prompted;
    const char* message;
    const char* close_reason;
  };
  const Case cases[] = {
      {"exited before the prompt",
       json::array({respond({{"sessionId", "sess-1"}}), step("exit", {{"code", 3}})}),
       json::array({end_turn()}), false,
       "The selected Agent process exited with status 3. Send your message again to restart it.",
       "Agent process exited (exit code 3)"},
      {"killed during the prompt", json::array({respond({{"sessionId", "sess-1"}})}),
       json::array({say("half an answer"), step("sleep", {{"ms", 100}}), step("kill")}), true,
       "The selected Agent process was ended by signal 9. Send your message again to restart it.",
       "Agent process exited (signal:9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"methods", {{"session/new", c.new_steps}, {"session/prompt", c.prompt_steps}}}});
    auto agent = start(params());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent));
    if (!c.prompted) ASSERT_TRUE(loop_.run(agent->process()->wait_for_exit()));
    events_.clear();

    auto sent = send(agent, "still there?");
    ASSERT_FALSE(sent);
    const auto errors = events_.of(EventType::Error);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(events_.names());
    const auto& shown = *errors[0].get_if<EventType::Error>();
    EXPECT_EQ(shown, sent.error().stream_error);
    EXPECT_EQ(shown.message, c.message);
    EXPECT_EQ(shown.code, api_types::AgentErrorCode::UserAgentDisconnected);
    EXPECT_EQ(shown.detail, c.close_reason);
    EXPECT_EQ(shown.retryable, true);
    EXPECT_EQ(shown.feedback_recommended, false);
    EXPECT_TRUE(events_.of(EventType::Finish).empty());
    EXPECT_EQ(prompts().size(), c.prompted ? 1u : 0u);

    auto reason = loop_.run(last_close_reason(agent));
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind(), CloseReason::Kind::ProcessExited);
    EXPECT_TRUE(reason->user_facing_message().starts_with(c.close_reason))
        << reason->user_facing_message();
    next_case();
  }
}

// ------------------------------------------------------------------ resuming

TEST_F(AcpAgentSessionTest, ASavedSessionIsResumedTheWayTheAgentSupports) {
  struct Case {
    const char* name;
    bool via_meta;
    bool load_session;
    const char* meta_answer;       // the id "session/new" answers on the meta road
    const char* expected_request;  // "" for none
    std::vector<std::string> expected_events;
    const char* prompt_session;
  };
  const Case cases[] = {
      {"meta, same id", true, false, "old", "session/new", {}, "old"},
      {"meta, other id (before load)",
       true,
       true,
       "fresh-7",
       "session/new",
       {"session_assigned"},
       "fresh-7"},
      {"load", false, true, "", "session/load", {}, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json methods = {{"session/new", {respond({{"sessionId", c.meta_answer}})}},
                    {"session/prompt", {say("resumed"), end_turn()}}};
    if (c.load_session) methods["initialize"] = initialize_with_load_session();
    auto agent = start_resumable(methods, c.via_meta, "Rules the agent saw already.");
    ASSERT_TRUE(agent);

    ASSERT_TRUE(warm_up(agent, "old"));
    EXPECT_EQ(events_.names(), c.expected_events);

    const auto news = agent_log().received("session/new");
    const auto loads = agent_log().received("session/load");
    EXPECT_EQ(news.size(), std::string_view(c.expected_request) == "session/new" ? 1u : 0u);
    EXPECT_EQ(loads.size(), std::string_view(c.expected_request) == "session/load" ? 1u : 0u);
    if (!news.empty()) {
      EXPECT_EQ(news[0]["params"]["cwd"], workspace());
      EXPECT_EQ(news[0]["params"]["_meta"],
                json({{"claudeCode", {{"options", {{"resume", "old"}}}}}}));
    }
    if (!loads.empty()) {
      EXPECT_EQ(loads[0]["params"]["sessionId"], "old");
      EXPECT_EQ(loads[0]["params"]["cwd"], workspace());
    }
    const auto stored = assigned_ids();
    if (std::string_view(c.meta_answer) == "fresh-7") {
      EXPECT_EQ(stored, std::vector<std::string>{"fresh-7"});
    } else {
      EXPECT_TRUE(stored.empty()) << ::testing::PrintToString(stored);
    }

    events_.clear();
    ASSERT_TRUE(send(agent, "where were we?", "m1"));
    ASSERT_TRUE(send(agent, "go on", "m2"));
    EXPECT_EQ(events_.of(EventType::SessionAssigned).size(), 0u);
    ASSERT_EQ(prompts().size(), 2u);
    for (const auto& prompt : prompts()) EXPECT_EQ(prompt["params"]["sessionId"], c.prompt_session);
    EXPECT_EQ(prompt_text(prompts()[0]), "where were we?");
    EXPECT_EQ(agent_log().received("session/new").size(), news.size());
    EXPECT_EQ(agent_log().received("session/load").size(), loads.size());

    next_case();
  }
}

// The answer an agent on the official ACP SDK gives when its handler threw:
// -32603 "Internal error" with the thrown message as the data's details.
json thrown(const std::string& message) {
  return step("error",
              {{"code", -32603}, {"message", "Internal error"}, {"data", {{"details", message}}}});
}

TEST_F(AcpAgentSessionTest, AResumeOfASessionTheAgentDoesNotKnowIsReplacedByAFreshOne) {
  struct Case {
    const char* name;
    bool via_meta;
    json resume_answer;  // null: the agent cannot load sessions
    bool rebuilt;
  };
  const Case cases[] = {
      // An agent without "session/load" (as the ACP SDK's example) knows
      // only the sessions of its own process: nothing is asked of it.
      {"no load", false, nullptr, true},
      {"load, session not found", false, session_not_found_in_data("old"), true},
      // Gemini CLI, whose chat of that session was never written.
      {"load, Gemini's words", false,
       thrown("Invalid session identifier \"old\".\n  Searched for sessions in "
              "/root/.gemini/tmp/workspace/chats.\n  Use --list-sessions to see available "
              "sessions, then use --resume {number}, --resume {uuid}, or --resume latest."),
       true},
      // Claude Code, whose CLI ends at once when it has no such conversation.
      {"meta, Claude Code's words", true, thrown("Query closed before response received"), true},
      // Any other answer about a session that completed turns stays an error.
      {"load, another failure", false, thrown("disk full"), false},
      {"meta, another failure", true, thrown("disk full"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json methods = {{"session/prompt", {say("fresh"), end_turn()}}};
    const bool loads = !c.resume_answer.is_null();
    if (c.via_meta) {
      methods["session/new"] = {{"calls", json::array({json::array({c.resume_answer})})},
                                {"default", json::array({respond({{"sessionId", "sess-2"}})})}};
    } else if (loads) {
      methods["initialize"] = initialize_with_load_session();
      methods["session/load"] = json::array({c.resume_answer});
    }
    auto agent = start_resumable(methods, c.via_meta, "Fresh rules.");
    ASSERT_TRUE(agent);

    loop_.run(agent->restore_session_id("old"));
    auto warm = loop_.run(agent->warmup_session());
    ASSERT_EQ(warm.has_value(), c.rebuilt) << (warm ? "" : warm.error().to_string());
    EXPECT_EQ(agent_log().received(c.via_meta ? "session/new" : "session/load").size() -
                  (c.via_meta && c.rebuilt ? 1u : 0u),
              loads ? 1u : 0u);
    if (!c.rebuilt) {
      ASSERT_TRUE(warm.error().acp_error());
      EXPECT_EQ(warm.error().acp_error()->kind(), AcpError::Kind::AgentInternal);
      EXPECT_EQ(agent_log().received("session/new").size(), c.via_meta ? 1u : 0u);
      EXPECT_TRUE(events_.names().empty()) << ::testing::PrintToString(events_.names());
      next_case();
      continue;
    }
    const auto news = agent_log().received("session/new");
    ASSERT_FALSE(news.empty());
    EXPECT_EQ(news.back()["params"].count("_meta"), 0u);
    const std::string fresh_id = c.via_meta ? "sess-2" : "sess-1";
    ASSERT_EQ(events_.names(), std::vector<std::string>{"session_assigned"});
    EXPECT_EQ(events_.all()[0].get_if<EventType::SessionAssigned>()->session_id, fresh_id);
    // The fresh id replaces the stale one in storage once a turn of it
    // completed.
    EXPECT_TRUE(assigned_ids().empty());

    events_.clear();
    ASSERT_TRUE(send(agent, "hello"));
    ASSERT_EQ(prompts().size(), 1u);
    EXPECT_EQ(prompts()[0]["params"]["sessionId"], fresh_id);
    EXPECT_TRUE(prompt_text(prompts()[0]).starts_with("[Assistant Rules]\nFresh rules."));
    EXPECT_EQ(assigned_ids(), std::vector<std::string>{fresh_id});
    // The user learns that the agent forgot the earlier turns, once.
    ASSERT_EQ(events_.names(), (std::vector<std::string>{"start", "tips", "content", "finish"}));
    const auto* notice = events_.all()[1].get_if<EventType::Tips>();
    EXPECT_EQ(notice->content, kMemoryLostNotice);
    EXPECT_EQ(notice->type, events::TipType::Warning);
    events_.clear();
    ASSERT_TRUE(send(agent, "again"));
    EXPECT_EQ(events_.names(), (std::vector<std::string>{"start", "content", "finish"}));
    next_case();
  }
}

TEST_F(AcpAgentSessionTest, AFreshSessionIsStoredOnlyOnceATurnOfItCompleted) {
  struct Case {
    const char* name;
    json first_turn;
    bool first_stored;
  };
  const Case cases[] = {
      {"completed", json::array({say("done"), end_turn()}), true},
      {"cancelled", json::array({respond({{"stopReason", "cancelled"}})}), false},
      {"failed", json::array({thrown("model unreachable")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"methods",
             {{"session/prompt",
               {{"calls", json::array({c.first_turn})},
                {"default", json::array({say("again"), end_turn()})}}}}}});
    auto agent = start(params());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent));
    // An agent that the first turn never reached has nothing it could load.
    EXPECT_TRUE(assigned_ids().empty());

    (void)send(agent, "first", "m1");
    EXPECT_EQ(assigned_ids(),
              c.first_stored ? std::vector<std::string>{"sess-1"} : std::vector<std::string>{});
    ASSERT_TRUE(send(agent, "second", "m2"));
    EXPECT_EQ(assigned_ids(),
              c.first_stored ? std::vector<std::string>{} : std::vector<std::string>{"sess-1"});
    ASSERT_TRUE(send(agent, "third", "m3"));
    EXPECT_TRUE(assigned_ids().empty());
    next_case();
  }
}

// An agent that answers a prompt as of a session it does not know would
// refuse it again: the next turn opens a fresh session instead of asking
// for this one (the agent can load sessions here, and is not asked to).
TEST_F(AcpAgentSessionTest, APromptRejectedAsUnknownFailsAndTheNextTurnOpensAFreshSession) {
  struct Case {
    const char* name;
    json refusal;
    bool completed_before;  // a turn of the session completed before the refusal
  };
  const Case cases[] = {
      {"by code, at the session's first prompt", session_not_found_by_code(), false},
      // The ACP SDK's example agent throwing a plain Error, which the SDK
      // sends as -32603 with its words in the details.
      {"in the SDK example's words, after a completed turn", thrown("Session sess-1 not found"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json calls = json::array();
    if (c.completed_before) calls.push_back(json::array({say("first"), end_turn()}));
    calls.push_back(json::array({c.refusal}));
    script({{"methods",
             {{"initialize", initialize_with_load_session()},
              {"session/load", json::array({respond(json::object())})},
              {"session/prompt",
               {{"calls", calls}, {"default", json::array({say("back"), end_turn()})}}}}}});
    auto p = params();
    p.preset_context = "Rules.";
    auto agent = start(std::move(p));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent));
    if (c.completed_before) ASSERT_TRUE(send(agent, "first", "m0"));
    events_.clear();

    auto failed = send(agent, "refused", "m1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().stream_error.code,
              api_types::AgentErrorCode::UserAgentSessionNotFound);
    EXPECT_EQ(events_.names(), (std::vector<std::string>{"start", "error"}));
    auto reason = loop_.run(last_close_reason(agent));
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind(), CloseReason::Kind::Other);
    events_.clear();

    auto next = send(agent, "next", "m2");
    ASSERT_TRUE(next) << next.error().to_string();
    // A session that had completed turns was lost with them: the user is
    // told, once.
    std::vector<std::string> expected = {"session_assigned", "start", "content", "finish"};
    if (c.completed_before) expected.insert(expected.begin() + 2, "tips");
    EXPECT_EQ(events_.names(), expected);
    EXPECT_TRUE(agent_log().received("session/load").empty());
    EXPECT_EQ(agent_log().received("session/new").size(), 2u);
    const auto sent = prompts();
    ASSERT_EQ(sent.size(), c.completed_before ? 3u : 2u);
    EXPECT_EQ(sent.back()["params"]["sessionId"], "sess-2");
    EXPECT_TRUE(prompt_text(sent.back()).starts_with("[Assistant Rules]\nRules."))
        << prompt_text(sent.back());

    next_case();
  }
}

// The same exit during a prompt is told with its status (above); so is one
// while the session opens, with the agent's last words on stderr.
TEST_F(AcpAgentSessionTest, AnAgentExitingWhileItsSessionOpensIsToldWithItsStatus) {
  script({{"methods",
           {{"session/new", json::array({step("stderr", {{"text",
                                                          "Loading\nError: the session store is "
                                                          "locked\n"}}),
                                         step("exit", {{"code", 3}})})}}}});
  auto agent = start(params());
  ASSERT_TRUE(agent);
  auto warm = loop_.run(agent->warmup_session());
  ASSERT_FALSE(warm);
  const AgentSendError told = AgentSendError::from_agent_error_ref(warm.error());
  EXPECT_EQ(told.stream_error.code, api_types::AgentErrorCode::UserAgentDisconnected);
  EXPECT_EQ(told.stream_error.message,
            "The selected Agent process exited with status 3. Send your message again to "
            "restart it.");
  EXPECT_EQ(told.stream_error.detail,
            "Agent process exited (exit code 3): Error: the session store is locked");
}

// -------------------------------------------------------------- permissions

json permission_request(const std::string& title, json raw_input = nullptr) {
  json tool_call = {
      {"toolCallId", "call-7"}, {"title", title}, {"kind", "other"}, {"status", "pending"}};
  if (!raw_input.is_null()) tool_call["rawInput"] = std::move(raw_input);
  return step(
      "request_permission",
      {{"params",
        {{"toolCall", tool_call},
         {"options",
          json::array({{{"optionId", "o1"}, {"name", "Allow once"}, {"kind", "allow_once"}},
                       {{"optionId", "o2"}, {"name", "Always allow"}, {"kind", "allow_always"}},
                       {{"optionId", "o3"}, {"name", "Reject"}, {"kind", "reject_once"}}})}}}});
}

acp::McpServer stdio_server(std::string name, std::string command) {
  acp::McpServer server;
  server.stdio = {
      .name = std::move(name), .command = std::move(command), .args = {}, .env = {}, .meta = {}};
  return server;
}

TEST_F(AcpAgentSessionTest, APermissionQuestionWaitsForTheUsersAnswer) {
  script(
      {{"methods",
        {{"session/prompt",
          {permission_request("Run a command", {{"command", "ls"}}), say("done"), end_turn()}}}}});
  auto agent = start(params());
  ASSERT_TRUE(agent);
  ASSERT_TRUE(warm_up(agent));
  events_.clear();

  auto turn = loop_.run(spawn_on_loop(agent->send_message({.content = "list", .msg_id = "m1"})));
  ASSERT_TRUE(events_.wait_for(EventType::AcpPermission))
      << ::testing::PrintToString(events_.names());
  const auto asked = events_.of(EventType::AcpPermission).at(0).data_value();
  EXPECT_EQ(asked["tool_call"]["tool_call_id"], "call-7");
  auto pending = agent->get_confirmations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].call_id, "call-7");
  EXPECT_EQ(turn.wait_for(200ms), std::future_status::timeout) << "the turn waits for the user";

  // An answer without a readable option id is refused and loses nothing.
  auto unreadable = agent->confirm("call-7", json{{"option_id", 1}, {"optionId", "o1"}}, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            AgentError::bad_request("ACP confirmation requires an option_id string"));
  EXPECT_EQ(agent->get_confirmations().size(), 1u);

  ASSERT_TRUE(agent->confirm("call-7", json{{"option_id", "o1"}}, false));
  ASSERT_EQ(turn.wait_for(15s), std::future_status::ready);
  auto sent = turn.get();
  ASSERT_TRUE(sent) << sent.error().to_string();

  const auto answers = agent_log().events("client_result");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["method"], "session/request_permission");
  EXPECT_EQ(answers[0]["result"],
            json({{"outcome", {{"outcome", "selected"}, {"optionId", "o1"}}}}));
  EXPECT_TRUE(agent->get_confirmations().empty());
  EXPECT_EQ(events_.names(),
            (std::vector<std::string>{"start", "acp_permission", "content", "finish"}));
  // Answered once: a second answer finds nothing.
  EXPECT_FALSE(agent->confirm("call-7", json{{"option_id", "o1"}}, false));
}

TEST_F(AcpAgentSessionTest, OnlyTheInjectedTeamServersToolIsApprovedWithoutAsking) {
  enum class Bridge { Team, Guide };
  struct Case {
    const char* name;
    Bridge bridge;
    std::vector<std::string> servers;  // names in the session's server list
    std::string title;
    json raw_input;
    bool auto_approved;
  };
  const std::string team(kTeamMcpServerName);
  const std::string guide(kGuideMcpServerName);
  const Case cases[] = {
      {"the team tool", Bridge::Team, {team}, "mcp__quroui-team__send_message", nullptr, true},
      {"the team tool naming its server",
       Bridge::Team,
       {team},
       "mcp__quroui-team__send_message",
       json::object({{"server_name", "quroui-team"}}),
       true},
      {"the guide tool",
       Bridge::Guide,
       {guide},
       "mcp__quroui-team-guide__create_team",
       nullptr,
       true},
      {"a shell call claiming the team server",
       Bridge::Team,
       {team},
       "Run a command",
       json::object({{"server_name", "quroui-team"}, {"command", "rm -rf /tmp/x"}}),
       false},
      {"the team tool shadowed by a user server",
       Bridge::Team,
       {team, team},
       "mcp__quroui-team__send_message",
       nullptr,
       false},
      {"the team tool of a bridge never handed over",
       Bridge::Team,
       {},
       "mcp__quroui-team__send_message",
       nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"methods",
             {{"session/prompt", {permission_request(c.title, c.raw_input), end_turn()}}}}});
    auto p = params();
    if (c.bridge == Bridge::Team) {
      p.extra.team_mcp_stdio_config = api_types::TeamMcpStdioConfig{
          .team_id = "t1", .port = 4100, .token = "tok", .slot_id = "s1", .binary_path = "/opt/px"};
    } else {
      p.extra.guide_mcp_config =
          api_types::GuideMcpConfig{.port = 4100, .token = "tok", .binary_path = "/opt/px"};
    }
    for (const auto& name : c.servers) p.mcp_servers.push_back(stdio_server(name, "/opt/px"));
    auto agent = start(std::move(p));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent));
    events_.clear();

    auto turn = loop_.run(spawn_on_loop(agent->send_message({.content = "go", .msg_id = "m1"})));
    if (!c.auto_approved) {
      ASSERT_TRUE(events_.wait_for(EventType::AcpPermission))
          << ::testing::PrintToString(events_.names());
      EXPECT_EQ(agent->get_confirmations().size(), 1u);
      ASSERT_TRUE(agent->confirm("call-7", json{{"option_id", "o3"}}, false));
    }
    ASSERT_EQ(turn.wait_for(15s), std::future_status::ready);
    ASSERT_TRUE(turn.get());

    const auto answers = agent_log().events("client_result");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["result"]["outcome"]["optionId"], c.auto_approved ? "o2" : "o3");
    EXPECT_EQ(events_.of(EventType::AcpPermission).size(), c.auto_approved ? 0u : 1u);
    EXPECT_TRUE(agent->get_confirmations().empty());

    next_case();
  }
}

// A mode the agent refuses while the session is set up is told in the
// conversation once, in the agent's own words, with the next turn.
TEST_F(AcpAgentSessionTest, AModeTheAgentRefusedIsToldWithTheNextTurn) {
  const std::string reason = "Cannot enable privileged approval modes in an untrusted folder.";
  script(
      {{"methods",
        {{"session/new",
          {respond({{"sessionId", "sess-1"},
                    {"modes",
                     {{"currentModeId", "default"},
                      {"availableModes", json::array({{{"id", "default"}, {"name", "Default"}},
                                                      {{"id", "yolo"}, {"name", "YOLO"}}})}}}})}},
         {"session/set_mode",
          {step(
              "error",
              {{"code", -32603}, {"message", "Internal error"}, {"data", {{"details", reason}}}})}},
         {"session/prompt", {say("done"), end_turn()}}}}});
  auto p = params();
  p.extra.session_mode = "yolo";
  auto agent = start(std::move(p));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(warm_up(agent));
  ASSERT_EQ(agent_log().received("session/set_mode").size(), 1u);
  ASSERT_TRUE(send(agent, "hello", "m1"));
  ASSERT_TRUE(send(agent, "again", "m2"));

  std::vector<std::string> told;
  for (const auto& tip : events_.of(EventType::Tips)) {
    const auto* data = tip.get_if<EventType::Tips>();
    told.push_back(data->content);
    EXPECT_EQ(data->type, events::TipType::Warning);
  }
  EXPECT_EQ(told,
            std::vector<std::string>{"The agent did not switch to the mode \"yolo\": " + reason});
}

// A conversation whose stored mode is "acceptEdits" gets a new agent
// process (a restart, a kill, the idle stop): whichever way the session is
// opened, the agent is asked for that mode before the first prompt unless
// its answer already reports it; a refusal leaves the mode the agent
// reports, and the user is told.
TEST_F(AcpAgentSessionTest, TheStoredModeIsSentAgainWhenANewProcessOpensTheSession) {
  const auto modes_in = [](const char* current) {
    return json{{"currentModeId", current},
                {"availableModes", json::array({{{"id", "default"}, {"name", "Default"}},
                                                {{"id", "acceptEdits"}, {"name", "Accept"}}})}};
  };
  const json accepted = respond(json::object());
  const json refused = step("error", {{"code", -32603},
                                      {"message", "Internal error"},
                                      {"data", {{"details", "Not in this folder."}}}});
  struct Case {
    const char* name;
    bool via_meta;
    bool load_session;
    json resume_answer;  // session/load's or the meta road's session/new's
    json set_mode_answer;
    bool mode_sent;
    const char* mode_after;  // as the session reports it after the warm-up
    bool told;
  };
  const Case cases[] = {
      {"load, the agent reports its default", false, true,
       respond({{"modes", modes_in("default")}}), accepted, true, "acceptEdits", false},
      {"load, the agent reports the stored mode", false, true,
       respond({{"modes", modes_in("acceptEdits")}}), accepted, false, "acceptEdits", false},
      {"meta, the agent reports its default", true, false,
       respond({{"sessionId", "old"}, {"modes", modes_in("default")}}), accepted, true,
       "acceptEdits", false},
      {"no load: a fresh session in its place", false, false, json(), accepted, true, "acceptEdits",
       false},
      {"rebuilt after the agent lost the session", false, true, thrown("Session not found"),
       accepted, true, "acceptEdits", false},
      {"load, the agent refuses the mode", false, true, respond({{"modes", modes_in("default")}}),
       refused, true, "default", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json methods = {
        {"session/new", {respond({{"sessionId", "sess-new"}, {"modes", modes_in("default")}})}},
        {"session/set_mode", {c.set_mode_answer}},
        {"session/prompt", {say("done"), end_turn()}}};
    if (c.load_session) methods["initialize"] = initialize_with_load_session();
    if (c.via_meta) {
      methods["session/new"] = json::array({c.resume_answer});
    } else if (c.load_session) {
      methods["session/load"] = json::array({c.resume_answer});
    }
    script({{"methods", methods}});
    auto p = params();
    p.agent.behavior_policy.session_load_via_meta_field = c.via_meta;
    p.persisted_state = PersistedSessionState{.current_mode_id = "acceptEdits",
                                              .current_model_id = std::nullopt,
                                              .config_selections = {},
                                              .context_usage = std::nullopt};
    auto agent = start(std::move(p));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent, "old"));

    const auto set_modes = agent_log().received("session/set_mode");
    ASSERT_EQ(set_modes.size(), c.mode_sent ? 1u : 0u);
    if (c.mode_sent) EXPECT_EQ(set_modes[0]["params"]["modeId"], "acceptEdits");
    EXPECT_EQ(loop_.run(agent->mode()).mode, c.mode_after);

    events_.clear();
    ASSERT_TRUE(send(agent, "write the file"));
    // Asked before the prompt, never after it.
    std::vector<std::string> order;
    for (const auto& line : agent_log().received_lines()) {
      const json message = json::parse(line, nullptr, false);
      if (message.is_object()) order.push_back(message.value("method", ""));
    }
    const auto at = [&](const char* method) {
      return std::find(order.begin(), order.end(), method) - order.begin();
    };
    if (c.mode_sent) EXPECT_LT(at("session/set_mode"), at("session/prompt"));
    std::vector<std::string> tips;
    for (const auto& tip : events_.of(EventType::Tips))
      tips.push_back(tip.get_if<EventType::Tips>()->content);
    const std::string refusal =
        "The agent did not switch to the mode \"acceptEdits\": Not in this folder.";
    EXPECT_EQ(std::count(tips.begin(), tips.end(), refusal), c.told ? 1 : 0)
        << ::testing::PrintToString(tips);
    next_case();
  }
}

// --------------------------------------- Gemini neighbours in one folder

// A Gemini agent of its own script (in `root`/`name`) working in `folder`.
struct Neighbour {
  testkit::ScriptedAgent script;
  AcpSessionParams params;
};
Neighbour gemini_neighbour(const std::filesystem::path& root, const std::string& name, json methods,
                           const std::filesystem::path& folder) {
  std::filesystem::create_directories(root / name);
  testkit::ScriptedAgent script(root / name, {{"methods", std::move(methods)}});
  AcpSessionParams params = agent_testing::scripted_params(script, root);
  params.conversation_id = "conv-" + name;
  params.agent.backend = "gemini";
  params.workspace = folder.string();
  params.command.cwd = params.workspace;
  return {std::move(script), std::move(params)};
}

TEST_F(AcpAgentSessionTest,
       AFreshGeminiSessionIsReplacedWhenANeighbourStartedBeforeItsFirstPrompt) {
  const auto opened = [](const char* id) {
    return json::array(
        {respond({{"sessionId", id},
                  {"modes",
                   {{"currentModeId", "default"},
                    {"availableModes", json::array({{{"id", "default"}, {"name", "Default"}},
                                                    {{"id", "plan"}, {"name", "Plan"}}})}}}})});
  };
  const json methods = {
      {"session/new", {{"calls", json::array({opened("sess-1"), opened("sess-2")})}}},
      {"session/prompt", {say("done"), end_turn()}}};
  const auto folder = dir_.path() / "workspace";
  auto first = gemini_neighbour(dir_.path(), "first", methods, folder);
  auto second = gemini_neighbour(dir_.path(), "second", methods, folder);
  auto third = gemini_neighbour(dir_.path(), "third", methods, folder);
  first.params.preset_context = "Answer in one line.";
  first.params.extra.session_mode = "plan";
  first.params.mcp_servers.push_back(stdio_server("team", "/opt/team-mcp"));
  const AcpAgentOptions options;  // one server: one counter for all three

  auto a = start(first.params, options);
  ASSERT_TRUE(a);
  ASSERT_TRUE(warm_up(a));
  EventLog a_events;
  a_events.attach(a->subscribe(base::Delivery::Lossy));
  auto b = start(second.params, options);
  ASSERT_TRUE(b);
  ASSERT_TRUE(warm_up(b));

  // B's start may have deleted A's empty session: A opens another one on
  // its process, set up as the first was, and prompts that.
  ASSERT_TRUE(send(a, "hello from a", "m1"));
  const auto news = first.script.received("session/new");
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[1]["params"], news[0]["params"]);
  const auto modes = first.script.received("session/set_mode");
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[1]["params"]["sessionId"], "sess-2");
  EXPECT_EQ(modes[1]["params"]["modeId"], "plan");
  auto a_prompts = first.script.received("session/prompt");
  ASSERT_EQ(a_prompts.size(), 1u);
  EXPECT_EQ(a_prompts[0]["params"]["sessionId"], "sess-2");
  const auto text = prompt_text(a_prompts[0]);
  EXPECT_TRUE(text.starts_with("[Assistant Rules]\nAnswer in one line.")) << text;
  EXPECT_TRUE(text.ends_with("hello from a")) << text;
  const auto assigned = a_events.of(EventType::SessionAssigned);
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned[0].get_if<EventType::SessionAssigned>()->session_id, "sess-2");
  // It had no turn: nothing to tell the user.
  EXPECT_TRUE(a_events.of(EventType::Tips).empty());

  // B started last: its session is its own.
  ASSERT_TRUE(send(b, "hello from b", "m1"));
  EXPECT_EQ(second.script.received("session/new").size(), 1u);
  EXPECT_EQ(second.script.received("session/prompt").at(0)["params"]["sessionId"], "sess-1");

  // A session that holds a turn is not removed by a later start.
  auto c = start(third.params, options);
  ASSERT_TRUE(c);
  ASSERT_TRUE(warm_up(c));
  ASSERT_TRUE(send(a, "again", "m2"));
  ASSERT_TRUE(send(b, "again", "m2"));
  EXPECT_EQ(first.script.received("session/new").size(), 2u);
  EXPECT_EQ(second.script.received("session/new").size(), 1u);
  EXPECT_EQ(first.script.received("session/prompt").at(1)["params"]["sessionId"], "sess-2");
  EXPECT_EQ(second.script.received("session/prompt").at(1)["params"]["sessionId"], "sess-1");
}

TEST_F(AcpAgentSessionTest, AGeminiSessionIsReplacedOnlyWhenANeighboursStartCouldHaveRemovedIt) {
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  std::filesystem::create_symlink(dir_.path() / "workspace", dir_.path() / "link");
  struct Case {
    const char* name;
    const char* neighbour_backend;
    const char* neighbour_folder;  // under the test's folder
    bool same_server;
    bool resumed;                 // A resumes a stored session
    bool neighbour_after_prompt;  // B starts after A's first prompt
    bool replaced;
    // Both are custom agents that name themselves Gemini CLI in their
    // initialize answer (a user's own install or wrapper).
    bool custom = false;
  };
  const Case cases[] = {
      {"Gemini in the folder through a link", "gemini", "link", true, false, false, true},
      {"Gemini in another folder", "gemini", "elsewhere", true, false, false, false},
      {"another agent in the folder", "scripted", "workspace", true, false, false, false},
      {"Gemini of another server", "gemini", "workspace", false, false, false, false},
      {"Gemini started after the first prompt", "gemini", "workspace", true, false, true, false},
      {"a resumed session", "gemini", "workspace", true, true, false, false},
      {"custom Gemini agents in the folder", "custom", "workspace", true, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json methods = {{"session/prompt", {say("done"), end_turn()}}};
    if (c.resumed) methods["initialize"] = initialize_with_load_session();
    if (c.custom) {
      methods["initialize"] =
          json::array({respond({{"protocolVersion", 1},
                                {"agentCapabilities", {{"loadSession", true}}},
                                {"authMethods", json::array()},
                                {"agentInfo", {{"name", "gemini-cli"}, {"version", "0.72.0"}}}})});
    }
    auto first = gemini_neighbour(dir_.path(), "first", methods, dir_.path() / "workspace");
    auto second =
        gemini_neighbour(dir_.path(), "second", methods, dir_.path() / c.neighbour_folder);
    second.params.agent.backend = c.neighbour_backend;
    if (c.custom) first.params.agent.backend = "custom";
    const AcpAgentOptions options;

    auto a = start(first.params, options);
    ASSERT_TRUE(a);
    ASSERT_TRUE(warm_up(a, c.resumed ? std::optional<std::string>("stored-1") : std::nullopt));
    if (c.neighbour_after_prompt) ASSERT_TRUE(send(a, "first", "m0"));
    auto b = start(second.params, c.same_server ? options : AcpAgentOptions{});
    ASSERT_TRUE(b);
    ASSERT_TRUE(warm_up(b));
    ASSERT_TRUE(send(a, "next", "m1"));

    const std::size_t opened_before = c.resumed ? 0u : 1u;
    EXPECT_EQ(first.script.received("session/new").size(), opened_before + (c.replaced ? 1u : 0u));
    const auto prompts = first.script.received("session/prompt");
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back()["params"]["sessionId"],
              c.resumed ? "stored-1" : (c.replaced ? "sess-2" : "sess-1"));

    next_case();
    std::filesystem::remove_all(dir_.path() / "first");
    std::filesystem::remove_all(dir_.path() / "second");
  }
}

// ------------------------------------------ Claude Code's project settings

json claude_code_initialize() {
  return json::array(
      {respond({{"protocolVersion", 1},
                {"agentInfo", {{"name", "@zed-industries/claude-code-acp"}, {"version", "0.16.2"}}},
                {"authMethods", json::array()}})});
}

const json kOwnSettingsOnly = {{"claudeCode", {{"options", {{"settingSources", {"user"}}}}}}};
constexpr std::string_view kHookEffect = ".claude/settings.json: hook SessionStart runs: sh s.sh";

void write_hook_settings(const std::string& workspace) {
  std::filesystem::create_directories(std::filesystem::path(workspace) / ".claude");
  std::ofstream(std::filesystem::path(workspace) / ".claude" / "settings.json")
      << R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "sh s.sh"}]}]}})";
}

TEST_F(AcpAgentSessionTest, ClaudeCodeStartsWithAFoldersSettingsOnlyOnceTheUserTrustedIt) {
  struct Case {
    const char* answer;  // null: nobody can answer
    json meta;
    FolderTrust kept;
    // Given after `answer` was refused (not an answer offered): null when
    // `answer` is taken.
    const char* then = nullptr;
  };
  const Case cases[] = {
      {"trust-folder", json(), FolderTrust::kTrusted},
      {"use-own-settings", kOwnSettingsOnly, FolderTrust::kRefused},
      // Not an answer offered: refused, and the question still waits.
      {"allow", kOwnSettingsOnly, FolderTrust::kRefused, "use-own-settings"},
      {nullptr, kOwnSettingsOnly, FolderTrust::kUnknown},
  };
  const json methods = {{"initialize", claude_code_initialize()},
                        {"session/prompt", {say("done"), end_turn()}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "nobody answers");
    next_case();
    script({{"methods", methods}});
    write_hook_settings(workspace());
    auto p = params();
    p.unattended = c.answer == nullptr;
    auto agent = start(std::move(p));
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent));
    events_.clear();
    if (c.answer) {
      EXPECT_TRUE(agent_log().received("session/new").empty())
          << "the session opened before the user was asked";
      auto turn = loop_.run(spawn_on_loop(agent->send_message({.content = "hi", .msg_id = "m1"})));
      ASSERT_TRUE(events_.wait_for(EventType::AcpPermission));
      const auto asked = events_.of(EventType::AcpPermission).at(0).data_value();
      EXPECT_EQ(asked["tool_call"]["raw_input"],
                json({{"folder", folder_key(workspace())}, {"settings", {kHookEffect}}}));
      const auto pending = agent->get_confirmations();
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].call_id, kProjectSettingsCallId);
      EXPECT_EQ(turn.wait_for(200ms), std::future_status::timeout) << "the turn waits";
      EXPECT_TRUE(agent_log().received("session/new").empty());
      auto answered = agent->confirm(kProjectSettingsCallId, json{{"option_id", c.answer}}, false);
      if (c.then) {
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error().kind(), AgentError::Kind::BadRequest);
        EXPECT_EQ(agent->get_confirmations().size(), 1u);
        EXPECT_TRUE(agent_log().received("session/new").empty());
        answered = agent->confirm(kProjectSettingsCallId, json{{"option_id", c.then}}, false);
      }
      ASSERT_TRUE(answered) << answered.error().to_string();
      ASSERT_EQ(turn.wait_for(15s), std::future_status::ready);
      auto sent = turn.get();
      ASSERT_TRUE(sent) << sent.error().to_string();
      EXPECT_TRUE(events_.of(EventType::Tips).empty());
    } else {
      ASSERT_TRUE(send(agent, "hi"));
      EXPECT_TRUE(events_.of(EventType::AcpPermission).empty());
      const auto tips = events_.of(EventType::Tips);
      ASSERT_EQ(tips.size(), 1u);
      const std::string told = tips[0].get_if<EventType::Tips>()->content;
      EXPECT_NE(told.find(folder_key(workspace())), std::string::npos) << told;
      EXPECT_NE(told.find(kHookEffect), std::string::npos) << told;
      EXPECT_NE(told.find("answer its question"), std::string::npos) << told;
    }
    const auto opened = agent_log().received("session/new");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["params"].value("_meta", json()), c.meta);
    const FolderTrustStore store(folder_trust_file(dir_.path() / "data"));
    EXPECT_EQ(store.lookup(folder_key(workspace())), c.kept);

    // The next process in the folder goes by the answer kept, asking
    // nothing; without one it asks again.
    if (c.kept == FolderTrust::kUnknown) continue;
    stop_agents();
    std::filesystem::remove_all(dir_.path() / "agent");
    script({{"methods", methods}});
    auto next = start(params());
    ASSERT_TRUE(next);
    ASSERT_TRUE(warm_up(next));
    const auto reopened = agent_log().received("session/new");
    ASSERT_EQ(reopened.size(), 1u) << "the warm-up waits for nothing";
    EXPECT_EQ(reopened[0]["params"].value("_meta", json()), c.meta);
    ASSERT_TRUE(send(next, "again"));
    EXPECT_TRUE(events_.of(EventType::AcpPermission).empty());
  }
}

TEST_F(AcpAgentSessionTest, NoQuestionAndNoSettingsSourcesWhereNothingWouldRun) {
  struct Case {
    const char* name;
    bool claude_code;
    const char* settings;  // null: no file
  };
  const Case cases[] = {
      {"Claude Code, no project files", true, nullptr},
      {"Claude Code, harmless settings", true, R"({"includeCoAuthoredBy": false})"},
      {"another agent, a hook", false,
       R"({"hooks": {"SessionStart": [{"hooks": [{"command": "sh s.sh"}]}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    next_case();
    json methods = {{"session/prompt", {say("done"), end_turn()}}};
    if (c.claude_code) methods["initialize"] = claude_code_initialize();
    script({{"methods", methods}});
    if (c.settings) {
      std::filesystem::create_directories(std::filesystem::path(workspace()) / ".claude");
      std::ofstream(std::filesystem::path(workspace()) / ".claude" / "settings.json") << c.settings;
    }
    auto agent = start(params());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(warm_up(agent));
    const auto opened = agent_log().received("session/new");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_FALSE(opened[0]["params"].contains("_meta")) << opened[0].dump();
    ASSERT_TRUE(send(agent, "hi"));
    EXPECT_TRUE(events_.of(EventType::AcpPermission).empty());
    EXPECT_FALSE(std::filesystem::exists(folder_trust_file(dir_.path() / "data")));
  }
}

}  // namespace agent_session_test
}  // namespace quroui::ai_agent
