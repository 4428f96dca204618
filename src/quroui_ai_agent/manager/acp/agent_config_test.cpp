// Mode and option changes of a live agent, driven end to end over the
// scripted ACP agent: what goes to the agent, what the session records, what
// reaches the session-event channel, the one-change-at-a-time rule, the
// Codex sandbox file and the catalogue reports of an opened session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/json.h"
#include "base/testing.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/agent_test_support.h"
#include "quroui_ai_agent/manager/acp/catalog_forwarder.h"
#include "quroui_ai_agent/registry/catalog_sender.h"
#include "quroui_runtime/file_io.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::agent_config_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using api_types::ConfigOptionConfirmation;
using api_types::SetConfigOptionResponse;
using base::Json;

using ChangeResult = std::expected<SetConfigOptionResponse, AgentError>;

// ------------------------------------------------------------- script parts

Json respond_step(Json result) { return {{"step", "respond"}, {"result", std::move(result)}}; }
Json updates_step(Json updates) { return {{"step", "updates"}, {"updates", std::move(updates)}}; }
Json sleep_step(int ms) { return {{"step", "sleep"}, {"ms", ms}}; }
Json mode_update(std::string_view mode) {
  return {{"sessionUpdate", "current_mode_update"}, {"currentModeId", mode}};
}

// What "session/set_mode" carries for `mode` in the first session.
Json set_mode_params(std::string_view mode) { return {{"sessionId", "sess-1"}, {"modeId", mode}}; }

// A mode state offering `ids` (each named after itself), `current` current.
Json advertised_modes(std::string_view current, std::vector<std::string> ids) {
  Json modes = Json::array();
  for (const auto& id : ids) modes.push_back({{"id", id}, {"name", id}});
  return {{"currentModeId", current}, {"availableModes", std::move(modes)}};
}

// The native option "effort" (low or high) with `current` as its value.
Json effort_option(std::string_view current) {
  return {
      {"id", "effort"},
      {"name", "Effort"},
      {"category", "thought_level"},
      {"type", "select"},
      {"currentValue", current},
      {"options", {{{"value", "low"}, {"name", "Low"}}, {{"value", "high"}, {"name", "High"}}}}};
}
Json effort_answer(std::string_view current) {
  return {{"configOptions", Json::array({effort_option(current)})}};
}

// A script whose first session is answered with `session` (its id is
// sess-1) and whose other methods are `methods`.
Json script_with_session(Json session, Json methods = Json::object()) {
  session["sessionId"] = "sess-1";
  methods["session/new"] = Json::array({respond_step(std::move(session))});
  return {{"methods", std::move(methods)}};
}

// Session "sess-1" offering the modes default and plan, no native options.
Json modes_only_session() { return {{"modes", advertised_modes("default", {"default", "plan"})}}; }
// Session "sess-1" advertising the native option "effort" at "low".
Json effort_session() { return {{"configOptions", Json::array({effort_option("low")})}}; }

// Session "sess-1" offering the models default and opus, `current` current,
// no native options.
Json models_only_session(std::string_view current = "default") {
  return {{"models",
           {{"currentModelId", current},
            {"availableModels", Json::array({{{"modelId", "default"}, {"name", "Default"}},
                                             {{"modelId", "opus"}, {"name", "Opus"}}})}}}};
}
// The native option "model" (default or opus) with `current` as its value.
Json model_option(std::string_view current) {
  return {{"id", "model"},
          {"name", "Model"},
          {"category", "model"},
          {"type", "select"},
          {"currentValue", current},
          {"options",
           {{{"value", "default"}, {"name", "Default"}}, {{"value", "opus"}, {"name", "Opus"}}}}};
}

// ------------------------------------------------------------ test helpers

// Polls `done` until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string describe(const AgentError& error) { return error.to_string(); }
template <class T>
std::string describe(const std::expected<T, AgentError>& result) {
  return result ? std::string("success") : result.error().to_string();
}

base::Task<AcpSession> session_copy(std::shared_ptr<AcpSessionCore> core) {
  auto reading = core->session.read();
  auto guard = co_await std::move(reading);
  co_return *guard;
}

// What a test adjusts before the agent is opened.
struct StartOptions {
  std::function<void(AcpSessionParams&)> edit_params;
  AcpAgentOptions agent_options;
  // Open the session (the warm-up) after the build.
  bool warm_up = true;
  // Runs on the loop after the build, before the warm-up.
  std::function<void(AcpAgentManager&, const boost::asio::any_io_executor&)> before_warm_up;
};

base::Task<std::expected<std::shared_ptr<AcpAgentManager>, AgentError>> open_config_agent(
    std::shared_ptr<const AcpSessionParams> params, SessionEventAttach attach, StartOptions start) {
  auto creating = AcpAgentManager::create(std::move(params), agent_testing::no_skills(),
                                          std::move(attach), start.agent_options);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(created.error());
  auto agent = created->manager;
  auto executor = co_await boost::asio::this_coro::executor;
  auto tracker = start_session_event_tracker(agent->core(), std::move(created->notifications));
  boost::asio::co_spawn(executor, std::move(tracker), boost::asio::detached);
  agent->start_permission_handler();
  if (start.before_warm_up) start.before_warm_up(*agent, executor);
  if (start.warm_up) {
    auto warming = agent->warmup_session();
    auto warm = co_await std::move(warming);
    if (!warm) {
      auto stopping = agent->kill_and_wait(std::nullopt);
      co_await std::move(stopping);
      co_return std::unexpected(warm.error());
    }
  }
  co_return agent;
}

// One change started on the agent's loop and left running: the test looks
// at its outcome when it wants, and may abandon it.
struct RunningChange {
  std::mutex mu;
  std::optional<ChangeResult> result;
  bool abandoned = false;  // ended by an exception (the cancellation)
  // Emitted on the loop only.
  boost::asio::cancellation_signal cancel;

  bool done() {
    std::lock_guard lock(mu);
    return result.has_value() || abandoned;
  }
};

base::Task<void> start_change(std::shared_ptr<AcpAgentManager> agent,
                              std::shared_ptr<RunningChange> change, std::string option_id,
                              std::string value) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto changing = agent->set_config_option_confirmed(std::move(option_id), std::move(value));
  boost::asio::co_spawn(
      executor, std::move(changing),
      boost::asio::bind_cancellation_slot(change->cancel.slot(),
                                          [change](std::exception_ptr error, ChangeResult result) {
                                            std::lock_guard lock(change->mu);
                                            if (error) {
                                              change->abandoned = true;
                                            } else {
                                              change->result.emplace(std::move(result));
                                            }
                                          }));
}

base::Task<void> abandon_change(std::shared_ptr<RunningChange> change) {
  change->cancel.emit(boost::asio::cancellation_type::terminal);
  co_return;
}

// A scripted agent built into an AcpAgentManager on a loop of its own, its
// session-event channel held by the test. The destructor stops the agent
// and waits for its process.
class ConfigAgent {
 public:
  ConfigAgent() = default;
  ConfigAgent(const ConfigAgent&) = delete;
  ConfigAgent& operator=(const ConfigAgent&) = delete;
  ~ConfigAgent() {
    if (!agent_) return;
    const auto pid = agent_->process()->pid();
    const auto data_dir = agent_->params().data_dir;
    {
      // Nothing reads the test's receiver any more: the stop's store
      // request finds the channel closed instead of waiting for an answer.
      std::lock_guard lock(events_->mu);
      events_->receiver.reset();
    }
    loop_.run(agent_->kill_and_wait(std::nullopt));
    agent_.reset();
    agent_testing::settle_registry_watcher(loop_, data_dir, pid);
  }

  ::testing::AssertionResult start(Json script, StartOptions options = {}) {
    fs::create_directories(dir_ / "agent");
    script_.emplace(dir_ / "agent", std::move(script));
    auto params = agent_testing::scripted_params(*script_, dir_.path());
    if (options.edit_params) options.edit_params(params);
    auto events = events_;
    SessionEventAttach attach = [events](SessionEventReceiver rx) {
      std::lock_guard lock(events->mu);
      events->receiver.emplace(std::move(rx));
    };
    auto opened = loop_.run(open_config_agent(agent_testing::share(std::move(params)),
                                              std::move(attach), std::move(options)));
    if (!opened)
      return ::testing::AssertionFailure() << "agent did not open: " << describe(opened.error());
    agent_ = std::move(*opened);
    return ::testing::AssertionSuccess();
  }

  AcpAgentManager& operator*() const { return *agent_; }
  AcpAgentManager* operator->() const { return agent_.get(); }
  const std::shared_ptr<AcpAgentManager>& agent() const { return agent_; }
  const testkit::ScriptedAgent& script() const { return *script_; }
  const testkit::TempDir& dir() const { return dir_; }

  template <class T>
  T run(base::Task<T> task) {
    return loop_.run(std::move(task));
  }
  std::expected<void, AgentError> set_mode(std::string mode) {
    return run(agent_->set_mode(std::move(mode)));
  }
  ChangeResult change(std::string option_id, std::string value) {
    return run(agent_->set_config_option_confirmed(std::move(option_id), std::move(value)));
  }
  std::shared_ptr<RunningChange> start_change(std::string option_id, std::string value) {
    auto change = std::make_shared<RunningChange>();
    run(agent_config_test::start_change(agent_, change, std::move(option_id), std::move(value)));
    return change;
  }
  AcpSession session() { return run(session_copy(agent_->core())); }

  // Every change committed to the session-event channel since the last call.
  std::vector<AcpSessionEvent> take_session_events() {
    std::vector<AcpSessionEvent> out;
    std::lock_guard lock(events_->mu);
    if (!events_->receiver) return out;
    while (auto event = events_->receiver->try_recv()) out.push_back(std::move(*event));
    return out;
  }

  // The params of every request of `method` the agent received.
  std::vector<Json> sent(std::string_view method) const {
    std::vector<Json> params;
    for (auto& message : script_->received(method)) params.push_back(message["params"]);
    return params;
  }

 private:
  struct Events {
    std::mutex mu;
    std::optional<SessionEventReceiver> receiver;
  };

  testkit::TempDir dir_{"agent_config_test"};
  std::optional<testkit::ScriptedAgent> script_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<AcpAgentManager> agent_;
  // Declared last: stopped (and its leftover tasks destroyed) first.
  base::async_test::BackgroundLoop loop_;
};

#define AGENT_CONFIG_SKIP_WITHOUT_AGENT()                         \
  if (auto unavailable = testkit::scripted_agent_unavailable()) { \
    GTEST_SKIP() << *unavailable;                                 \
  }

std::size_t count_event(const std::vector<AcpSessionEvent>& events, const AcpSessionEvent& event) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

// Each change of `cases` fails with BadRequest and its message.
struct Refusal {
  const char* option_id;
  const char* value;
  std::string message;
};
void expect_refused(ConfigAgent& agent, const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    auto result = agent.change(c.option_id, c.value);
    ASSERT_FALSE(result) << c.option_id << "=" << c.value;
    EXPECT_EQ(result.error(), AgentError::bad_request(c.message)) << describe(result.error());
  }
}

// ---------------------------------------------------------------- set_mode

TEST(AcpAgentSetMode, RejectsWhatTheSessionDoesNotOfferWithoutAskingTheAgent) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  ASSERT_TRUE(agent.start(script_with_session(modes_only_session())));
  struct Case {
    const char* mode;
    std::string message;
  };
  const Case cases[] = {
      {"   ", "mode must not be empty"},
      {"\t\n", "mode must not be empty"},
      {"turbo", "Mode 'turbo' is not available for this ACP session"},
      // Trimmed, then compared with the advertised ids exactly.
      {" Plan ", "Mode 'Plan' is not available for this ACP session"},
  };
  for (const auto& c : cases) {
    auto result = agent.set_mode(c.mode);
    ASSERT_FALSE(result) << c.mode;
    EXPECT_EQ(result.error(), AgentError::bad_request(c.message)) << describe(result.error());
  }
  EXPECT_TRUE(agent.sent("session/set_mode").empty());
  EXPECT_EQ(agent.session().observed.mode, "default");
}

TEST(AcpAgentSetMode, SwitchesTheModeAndCommitsTheChange) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  ASSERT_TRUE(agent.start(script_with_session(modes_only_session())));
  agent.take_session_events();  // the opening's own changes

  auto to_plan = agent.set_mode("plan");
  ASSERT_TRUE(to_plan) << describe(to_plan.error());
  auto session = agent.session();
  EXPECT_EQ(session.observed.mode, "plan");
  EXPECT_EQ(session.desired.mode, "plan");
  ASSERT_TRUE(session.advertised.modes);
  EXPECT_EQ(session.advertised.modes->current_mode_id, "plan");
  // Committed before set_mode returned.
  auto events = agent.take_session_events();
  EXPECT_EQ(count_event(events, AcpSessionEvent::observed_mode_changed("plan")), 1u);

  // A padded mode is trimmed before the check and the request (the
  // scripted backend is not Codex, so "default" is not rewritten).
  auto back = agent.set_mode(" default ");
  ASSERT_TRUE(back) << describe(back.error());
  EXPECT_EQ(agent.session().observed.mode, "default");
  EXPECT_EQ(
      count_event(agent.take_session_events(), AcpSessionEvent::observed_mode_changed("default")),
      1u);

  const auto sent = agent.sent("session/set_mode");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], set_mode_params("plan"));
  EXPECT_EQ(sent[1], set_mode_params("default"));
}

TEST(AcpAgentSetMode, AgentErrorLeavesTheSessionAsItWas) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  Json methods = {
      {"session/set_mode",
       Json::array({{{"step", "error"}, {"code", -32603}, {"message", "mode refused"}}})}};
  ASSERT_TRUE(agent.start(script_with_session(modes_only_session(), methods)));
  agent.take_session_events();

  auto result = agent.set_mode("plan");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AgentError::Kind::Acp) << describe(result.error());
  ASSERT_TRUE(result.error().acp_error());
  EXPECT_EQ(result.error().acp_error()->kind(), AcpError::Kind::AgentInternal);
  EXPECT_EQ(result.error().acp_error()->code(), -32603);
  EXPECT_EQ(result.error().acp_error()->text(), "mode refused");

  EXPECT_EQ(agent.sent("session/set_mode").size(), 1u);
  auto session = agent.session();
  EXPECT_EQ(session.observed.mode, "default");
  EXPECT_EQ(session.desired.mode, std::nullopt);
  EXPECT_TRUE(agent.take_session_events().empty());
}

// ----------------------------------------------- changes without a session

TEST(AcpAgentConfigChange, WithoutAnOpenSessionNothingIsSent) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  // An agent that reports its options before any session is open.
  Json script = script_with_session(effort_session());
  script["on_start"] =
      Json::array({sleep_step(200),
                   {{"step", "updates"},
                    {"session_id", "sess-0"},
                    {"updates",
                     {{{"sessionUpdate", "config_option_update"},
                       {"configOptions", Json::array({effort_option("low")})}}}}}});
  ASSERT_TRUE(agent.start(script, {.warm_up = false}));
  ASSERT_TRUE(eventually([&] { return agent.session().advertised.config_options.has_value(); }))
      << "the early option report never reached the session";

  auto mode = agent.set_mode("default");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error(), AgentError::bad_request("No active session"));

  expect_refused(agent,
                 {
                     // Validation comes before the session check.
                     {"speed", "fast", "Config option 'speed' is not available"},
                     {"effort", "max", "Value 'max' is not selectable for config option 'effort'"},
                     {"effort", "high", "No active session"},
                 });
  EXPECT_TRUE(agent.sent("session/new").empty());
  EXPECT_TRUE(agent.sent("session/set_mode").empty());
  EXPECT_TRUE(agent.sent("session/set_config_option").empty());
}

// --------------------------------------------------------- option changes

TEST(AcpAgentConfigChange, DefaultTimingValues) {
  const AcpAgentOptions defaults;
  EXPECT_EQ(defaults.config_confirmation_timeout, 10s);
  EXPECT_EQ(defaults.config_poll_interval, 50ms);
}

TEST(AcpAgentConfigChange, InvalidRequestsAreRefusedBeforeTheAgent) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  ASSERT_TRUE(agent.start(script_with_session(effort_session())));
  expect_refused(
      agent, {
                 {" \t", "high", "option_id must not be empty"},
                 {"effort", "  ", "value must not be empty"},
                 {"speed", "fast", "Config option 'speed' is not available"},
                 {" effort ", "max", "Value 'max' is not selectable for config option 'effort'"},
                 // With native options there are no stand-in mode or model options.
                 {"mode", "plan", "Config option 'mode' is not available"},
             });
  EXPECT_TRUE(agent.sent("session/set_config_option").empty());
  EXPECT_TRUE(agent.sent("session/set_mode").empty());
}

TEST(AcpAgentConfigChange, NativeOptionIsConfirmedByTheAgentsAnswer) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  Json methods = {
      {"session/set_config_option", Json::array({respond_step(effort_answer("high"))})}};
  ASSERT_TRUE(agent.start(script_with_session(effort_session(), methods)));
  agent.take_session_events();

  auto result = agent.change(" effort\t", " high ");
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->confirmation, ConfigOptionConfirmation::Observed);
  ASSERT_TRUE(result->config_options);
  ASSERT_EQ(result->config_options->size(), 1u);
  EXPECT_EQ(result->config_options->at(0).id, "effort");
  EXPECT_EQ(result->config_options->at(0).current_value, "high");

  const auto sent = agent.sent("session/set_config_option");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["sessionId"], "sess-1");
  EXPECT_EQ(sent[0]["configId"], "effort");
  EXPECT_EQ(sent[0]["value"], "high");

  EXPECT_EQ(agent.session().observed.config, (ConfigSelections{{"effort", "high"}}));
  EXPECT_EQ(count_event(agent.take_session_events(),
                        AcpSessionEvent::observed_config_changed({{"effort", "high"}})),
            1u);
}

TEST(AcpAgentConfigChange, ModeOfAnAgentWithoutOptionsGoesAsSetModeAndIsKnownOnceAcknowledged) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  struct Case {
    const char* name;
    Json set_mode_steps;
    ConfigOptionConfirmation confirmation;
    // The mode the session holds at last: a later report still wins.
    const char* final_mode;
  };
  const Case cases[] = {
      // Claude Code and Gemini CLI answer with success and report nothing.
      {"acknowledged, never reported", Json::array({respond_step(Json::object())}),
       ConfigOptionConfirmation::CommandAck, "plan"},
      {"reported before the answer",
       Json::array({updates_step(Json::array({mode_update("plan")})), sleep_step(500),
                    respond_step(Json::object())}),
       ConfigOptionConfirmation::Observed, "plan"},
      {"acknowledged, then another mode reported",
       Json::array({respond_step(Json::object()), sleep_step(200),
                    updates_step(Json::array({mode_update("default")}))}),
       ConfigOptionConfirmation::CommandAck, "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigAgent agent;
    // A confirmation timeout no answer here comes near: only the answer
    // may settle the change.
    AcpAgentOptions options;
    options.config_confirmation_timeout = 60s;
    ASSERT_TRUE(agent.start(
        script_with_session(modes_only_session(), {{"session/set_mode", c.set_mode_steps}}),
        {.agent_options = options}));
    agent.take_session_events();

    auto result = agent.change(" mode ", " plan ");
    ASSERT_TRUE(result) << describe(result);
    EXPECT_EQ(result->confirmation, c.confirmation);
    ASSERT_TRUE(result->config_options);
    auto mode = std::find_if(result->config_options->begin(), result->config_options->end(),
                             [](const auto& option) { return option.id == "mode"; });
    ASSERT_NE(mode, result->config_options->end());
    EXPECT_EQ(mode->current_value, "plan");
    EXPECT_EQ(agent.sent("session/set_mode"), std::vector<Json>{set_mode_params("plan")});
    EXPECT_TRUE(agent.sent("session/set_config_option").empty());
    // The mode goes to storage like a reported one.
    ASSERT_TRUE(eventually([&] {
      return count_event(agent.take_session_events(),
                         AcpSessionEvent::observed_mode_changed("plan")) == 1;
    }));

    ASSERT_TRUE(eventually([&] { return agent.session().observed.mode == c.final_mode; }))
        << agent.session().observed.mode.value_or("<none>");
    auto session = agent.session();
    ASSERT_TRUE(session.advertised.modes);
    EXPECT_EQ(session.advertised.modes->current_mode_id, c.final_mode);
    // Unlike set_mode, the option route leaves what the user asked for alone.
    EXPECT_EQ(session.desired.mode, std::nullopt);
  }
}

// The value the snapshot of `result` shows for `option_id`; none without it.
std::optional<std::string> shown_value(const ChangeResult& result, std::string_view option_id) {
  if (!result || !result->config_options) return std::nullopt;
  for (const auto& option : *result->config_options) {
    if (option.id == option_id) return option.current_value;
  }
  return std::nullopt;
}

TEST(AcpAgentConfigChange, ModelAcknowledgedBySetModelIsKnownAtOnceAndKeptAsTheChoice) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  // A confirmation timeout far beyond the test: only the answer may settle
  // the change, as with Claude Code and Gemini CLI, which report nothing.
  AcpAgentOptions options;
  options.config_confirmation_timeout = 60s;
  ASSERT_TRUE(agent.start(
      script_with_session(models_only_session(),
                          {{"session/set_model", Json::array({respond_step(Json::object())})}}),
      {.agent_options = options}));
  agent.take_session_events();

  auto result = agent.change("model", "opus");
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->confirmation, ConfigOptionConfirmation::CommandAck);
  EXPECT_EQ(shown_value(result, "model"), "opus");
  EXPECT_EQ(agent.sent("session/set_model"),
            std::vector<Json>{Json({{"sessionId", "sess-1"}, {"modelId", "opus"}})});
  EXPECT_EQ(
      count_event(agent.take_session_events(), AcpSessionEvent::observed_model_changed("opus")),
      1u);
  const AcpSession session = agent.session();
  EXPECT_EQ(session.observed.model, "opus");
  // The choice outlives this session: a session opened later is brought to it.
  EXPECT_EQ(session.desired.model, "opus");
  EXPECT_TRUE(session.plan_reconcile().empty());
  ASSERT_TRUE(session.advertised.models);
  EXPECT_EQ(session.advertised.models->available_models.items.size(), 2u);

  // Asked again for the model it runs, the agent is asked once more and
  // the change is one it was already seen in.
  auto again = agent.change("model", "opus");
  ASSERT_TRUE(again) << describe(again);
  EXPECT_EQ(again->confirmation, ConfigOptionConfirmation::Observed);
}

TEST(AcpAgentConfigChange, StoredModelIsAppliedToTheReopenedSessionAndShown) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  // After a restart the agent opens its session on its own default model
  // and acknowledges the switch without reporting it.
  ASSERT_TRUE(agent.start(
      script_with_session(models_only_session("default"),
                          {{"session/set_model", Json::array({respond_step(Json::object())})}}),
      {.edit_params = [](AcpSessionParams& params) {
        params.persisted_state = PersistedSessionState{.current_mode_id = std::nullopt,
                                                       .current_model_id = "opus",
                                                       .config_selections = {},
                                                       .context_usage = std::nullopt};
      }}));
  EXPECT_EQ(agent.sent("session/set_model"),
            std::vector<Json>{Json({{"sessionId", "sess-1"}, {"modelId", "opus"}})});
  const AcpSession session = agent.session();
  EXPECT_EQ(session.observed.model, "opus");
  ASSERT_TRUE(session.advertised.models);
  EXPECT_EQ(session.advertised.models->current_model_id, "opus");
  EXPECT_EQ(session.config_snapshot().option_current("model"), "opus");
}

TEST(AcpAgentConfigChange, NativeModelOptionAcknowledgedWithTheOldValueIsRecorded) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  AcpAgentOptions options;
  options.config_confirmation_timeout = 60s;
  Json session = {{"configOptions", Json::array({model_option("default"), effort_option("low")})}};
  // The answer still names the old model.
  Json methods = {
      {"session/set_config_option",
       Json::array({respond_step(
           {{"configOptions", Json::array({model_option("default"), effort_option("low")})}})})}};
  ASSERT_TRUE(agent.start(script_with_session(session, methods), {.agent_options = options}));
  agent.take_session_events();

  auto result = agent.change("model", "opus");
  ASSERT_TRUE(result) << describe(result);
  EXPECT_EQ(result->confirmation, ConfigOptionConfirmation::CommandAck);
  EXPECT_EQ(shown_value(result, "model"), "opus");
  EXPECT_EQ(shown_value(result, "effort"), "low");
  EXPECT_EQ(count_event(agent.take_session_events(), AcpSessionEvent::observed_config_changed(
                                                         {{"effort", "low"}, {"model", "opus"}})),
            1u);
  const AcpSession state = agent.session();
  EXPECT_EQ(state.desired.config.at("model"), "opus");
  EXPECT_EQ(state.observed.model, "opus");
}

TEST(AcpAgentConfigChange, OneChangeAtATime) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  // The first change is answered only once the test lets it go (by a
  // session/cancel); later ones at once.
  Json first =
      Json::array({{{"step", "wait_for"}, {"method", "session/cancel"}, {"timeout_ms", 20000}},
                   respond_step(effort_answer("high"))});
  Json methods = {{"session/set_config_option",
                   {{"calls", Json::array({first})},
                    {"default", Json::array({respond_step(effort_answer("low"))})}}}};
  ASSERT_TRUE(agent.start(script_with_session(effort_session(), methods)));

  auto running = agent.start_change("effort", "high");
  ASSERT_TRUE(eventually([&] { return agent.sent("session/set_config_option").size() == 1; }));

  for (const auto& [option_id, value] : {std::pair{"effort", "low"}, std::pair{"effort", "high"}}) {
    auto second = agent.change(option_id, value);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), AgentError::conflict("ACP config update is already in progress"))
        << describe(second.error());
  }
  EXPECT_FALSE(running->done());

  ASSERT_TRUE(agent.run(agent->cancel()));
  ASSERT_TRUE(eventually([&] { return running->done(); }));
  {
    std::lock_guard lock(running->mu);
    ASSERT_TRUE(running->result);
    ASSERT_TRUE(*running->result) << describe(*running->result);
    EXPECT_EQ((*running->result)->confirmation, ConfigOptionConfirmation::Observed);
  }

  auto after = agent.change("effort", "low");
  ASSERT_TRUE(after) << describe(after);
  EXPECT_EQ(agent.session().observed.config, (ConfigSelections{{"effort", "low"}}));
  // The refused ones never reached the agent.
  EXPECT_EQ(agent.sent("session/set_config_option").size(), 2u);
}

TEST(AcpAgentConfigChange, UnobservedChangeTimesOutAfterTheConfiguredTime) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  // The first change is acknowledged with the old value and reported only
  // well after the shortened timeout; a timeout taken from anywhere else
  // would see it and succeed.
  Json first =
      Json::array({respond_step(effort_answer("low")), sleep_step(3000),
                   updates_step({{{"sessionUpdate", "config_option_update"},
                                  {"configOptions", Json::array({effort_option("high")})}}})});
  Json methods = {{"session/set_config_option",
                   {{"calls", Json::array({first})},
                    {"default", Json::array({respond_step(effort_answer("low"))})}}}};
  AcpAgentOptions options;
  options.config_confirmation_timeout = 300ms;
  ASSERT_TRUE(
      agent.start(script_with_session(effort_session(), methods), {.agent_options = options}));
  base::testing::LogCapture logs;

  auto result = agent.change("effort", "high");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), AgentError::timeout("ACP config option confirmation timed out"))
      << describe(result.error());
  auto timeouts = logs.with_message("acp_config_option_confirmation_timeout");
  ASSERT_EQ(timeouts.size(), 1u) << logs.all_text();
  EXPECT_EQ(timeouts[0].level, "warning");
  EXPECT_EQ(timeouts[0].fields["config_id"], "effort");
  EXPECT_EQ(timeouts[0].fields["timeout_ms"], 300);

  // The timed-out change no longer holds the agent.
  auto next = agent.change("effort", "low");
  ASSERT_TRUE(next) << describe(next);
  EXPECT_EQ(next->confirmation, ConfigOptionConfirmation::Observed);
}

TEST(AcpAgentConfigChange, FailedChangeReleasesTheAgent) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  ConfigAgent agent;
  Json refused =
      Json::array({{{"step", "error"}, {"code", -32603}, {"message", "no effort today"}}});
  Json methods = {{"session/set_config_option",
                   {{"calls", Json::array({refused})},
                    {"default", Json::array({respond_step(effort_answer("high"))})}}}};
  ASSERT_TRUE(agent.start(script_with_session(effort_session(), methods)));
  agent.take_session_events();

  auto failed = agent.change("effort", "high");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AgentError::Kind::Acp) << describe(failed.error());
  ASSERT_TRUE(failed.error().acp_error());
  EXPECT_EQ(failed.error().acp_error()->text(), "no effort today");
  EXPECT_EQ(agent.session().observed.config, (ConfigSelections{{"effort", "low"}}));
  EXPECT_TRUE(agent.take_session_events().empty());

  auto next = agent.change("effort", "high");
  ASSERT_TRUE(next) << describe(next);
}

TEST(AcpAgentConfigChange, AbandonedChangeReleasesTheAgent) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  struct Case {
    const char* name;
    Json first_call;
  };
  const Case cases[] = {
      {"abandoned while the agent has not answered", Json::array({{{"step", "silent"}}})},
      {"abandoned while waiting for the agent's report",
       Json::array({respond_step(effort_answer("low"))})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigAgent agent;
    Json methods = {{"session/set_config_option",
                     {{"calls", Json::array({c.first_call})},
                      {"default", Json::array({respond_step(effort_answer("high"))})}}}};
    // Nothing but the abandonment may end the first change here.
    AcpAgentOptions options;
    options.config_confirmation_timeout = 60s;
    ASSERT_TRUE(
        agent.start(script_with_session(effort_session(), methods), {.agent_options = options}));

    auto running = agent.start_change("effort", "high");
    ASSERT_TRUE(eventually([&] { return agent.sent("session/set_config_option").size() == 1; }));
    std::this_thread::sleep_for(100ms);  // let an answer, if any, arrive and the wait begin
    ASSERT_FALSE(running->done());

    agent.run(abandon_change(running));
    ASSERT_TRUE(eventually([&] { return running->done(); }, 30s))
        << "the change went on after it was abandoned";
    auto next = agent.change("effort", "high");
    ASSERT_TRUE(next) << describe(next);
    EXPECT_EQ(next->confirmation, ConfigOptionConfirmation::Observed);
  }
}

// ------------------------------------------------------ Codex sandbox file

TEST(AcpAgentCodexSandbox, ModeSwitchRewritesTheCodexConfig) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  const std::string full_access_text =
      "sandbox_mode = \"danger-full-access\"\n\n[windows]\nsandbox = \"unelevated\"\n";
  const std::string crlf_text =
      "# personal settings\r\nmodel = \"o3\" # fast\r\n\r\n[tui]\r\nx = 1\r\n";
  struct Case {
    const char* name;
    const char* backend;
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> after;   // none: as before
    bool via_option = false;
    bool unreadable = false;
  };
  const Case cases[] = {
      {"missing file", "codex", std::nullopt, full_access_text},
      {"mode option change", "codex", std::nullopt, full_access_text, /*via_option=*/true},
      {"CRLF and comments stay", "codex", crlf_text,
       "# personal settings\r\nmodel = \"o3\" # fast\r\n"
       "sandbox_mode = \"danger-full-access\"\r\n\r\n[tui]\r\nx = 1\r\n\r\n"
       "[windows]\r\nsandbox = \"unelevated\"\r\n"},
      {"text that is not UTF-8 is left alone", "codex", std::string("model = \"\xFF\"\n"),
       std::nullopt},
      {"unreadable file is left alone", "codex", std::string("model = \"o3\"\n"), std::nullopt,
       false, /*unreadable=*/true},
      {"not the Codex backend", "Codex", std::nullopt, std::nullopt},
  };
  Json methods = {
      {"session/set_mode", Json::array({respond_step(Json::object()),
                                        updates_step(Json::array({mode_update("full-access")}))})}};
  const Json session = {{"modes", advertised_modes("auto", {"auto", "full-access"})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unreadable && ::geteuid() == 0) continue;  // root reads it anyway
    testkit::TempDir home("agent_config_codex");
    const fs::path config = home / "config.toml";
    testkit::ScopedEnv codex_home("CODEX_HOME", home.path().string());
    if (c.before) {
      ASSERT_TRUE(runtime::write_text_file(config, *c.before));
    }
    if (c.unreadable) fs::permissions(config, fs::perms::none);

    {
      ConfigAgent agent;
      const std::string backend = c.backend;
      ASSERT_TRUE(agent.start(script_with_session(session, methods),
                              {.edit_params = [backend](AcpSessionParams& params) {
                                params.agent.backend = backend;
                              }}));
      if (c.via_option) {
        auto result = agent.change("mode", "full-access");
        ASSERT_TRUE(result) << describe(result);
      } else {
        auto result = agent.set_mode("full-access");
        ASSERT_TRUE(result) << describe(result.error());
      }
      EXPECT_EQ(agent.sent("session/set_mode"), std::vector<Json>{set_mode_params("full-access")});
    }

    if (c.unreadable) fs::permissions(config, fs::perms::owner_read);
    if (c.after) {
      EXPECT_EQ(runtime::read_text_file(config).value_or("<unreadable>"), *c.after);
    } else if (c.before) {
      EXPECT_EQ(runtime::read_text_file(config).value_or("<unreadable>"), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(config));
    }
    // Nothing but the config file itself was left in the Codex home.
    for (const auto& entry : fs::directory_iterator(home.path())) {
      EXPECT_EQ(entry.path().filename(), "config.toml");
    }
  }
}

// ---------------------------------------------------- catalogue reports

TEST(AcpAgentCatalogForwarding, AdvertisedModelsReachTheCatalogue) {
  AGENT_CONFIG_SKIP_WITHOUT_AGENT();
  auto channel = make_catalog_channel();
  ConfigAgent agent;
  const Json session = {
      {"models",
       {{"currentModelId", "m2"},
        {"availableModels",
         {{{"modelId", "m1"}, {"name", "Model One"}},
          {{"modelId", "m2"}, {"name", "Model Two"}, {"description", "the second"}}}}}}};
  CatalogSender sender = channel.sender;
  ASSERT_TRUE(
      agent.start(script_with_session(session),
                  {.before_warm_up = [sender](AcpAgentManager& manager,
                                              const boost::asio::any_io_executor& executor) {
                    CatalogForwarder::spawn(executor, "scripted", manager.subscribe(), sender);
                  }}));

  std::optional<CatalogSyncMessage> report;
  ASSERT_TRUE(eventually([&] {
    while (auto message = channel.receiver.try_recv()) {
      if (message->handshake.available_models) {
        report = std::move(*message);
        return true;
      }
    }
    return false;
  })) << "no model report reached the catalogue";
  EXPECT_EQ(report->agent_id, "scripted");
  api_types::AgentHandshake expected;
  expected.available_models = Json::parse(R"({
    "current_model_id": "m2",
    "current_model_label": "Model Two",
    "available_models": [{"id": "m1", "label": "Model One"}, {"id": "m2", "label": "Model Two"}]
  })");
  EXPECT_EQ(report->handshake, expected) << report->handshake.available_models->dump();
}

#undef AGENT_CONFIG_SKIP_WITHOUT_AGENT

}  // namespace
}  // namespace quroui::ai_agent::agent_config_test
