// The routes of a conversation's live agent, driven through the two
// conversation routers over a real database and the real worker task
// manager: an engine agent the test controls, and ACP agents run by the
// scripted test agent (tests/acp_agent) for the options, the switch, the
// usage, the slash commands and the permission questions.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/async_test_support.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/agent_test_support.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_auth/middleware.h"
#include "quroui_conversation/create_steps_test_support.h"
#include "quroui_conversation/routes.h"
#include "quroui_conversation/state.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::conversation {
namespace {
namespace routes_live_agent_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ai_agent::AgentError;
using ai_agent::AgentInstance;
using base::HttpResponse;
using base::Json;

constexpr std::string_view kNoAgentText = "No active agent for this conversation";

// The data of the published events called `name`, in order.
std::vector<Json> events_named(const realtime::RecordingBroadcaster& bus, std::string_view name) {
  std::vector<Json> out;
  for (const auto& event : bus.events()) {
    if (event.name == name) out.push_back(event.data);
  }
  return out;
}

// An engine agent whose answers the test sets and whose received answers
// it records; the rest is a FakeEngineAgent's.
class ControlledEngine final : public ai_agent::IEngineAgent {
 public:
  struct Answer {
    std::string call_id;
    Json data;
    bool always_allow = false;
  };

  ControlledEngine(std::string conversation_id, std::vector<common::Confirmation> questions)
      : inner_(std::move(conversation_id), common::ConversationStatus::Pending,
               std::move(questions)) {}

  common::AgentType agent_type() const override { return inner_.agent_type(); }
  const std::string& conversation_id() const override { return inner_.conversation_id(); }
  const std::string& workspace() const override { return inner_.workspace(); }
  base::Task<std::expected<void, ai_agent::AgentSendError>> send_message(
      ai_agent::SendMessageData data) override {
    return inner_.send_message(std::move(data));
  }
  std::int64_t last_activity_at() const override { return inner_.last_activity_at(); }
  std::expected<void, AgentError> kill(std::optional<common::AgentKillReason> reason) override {
    return inner_.kill(reason);
  }
  base::Task<std::expected<void, AgentError>> cancel() override { return inner_.cancel(); }
  std::optional<common::ConversationStatus> status() const override { return inner_.status(); }
  ai_agent::AgentRuntime::EventReceiver subscribe(base::Delivery delivery) override {
    return inner_.subscribe(delivery);
  }
  base::Task<void> kill_and_wait(std::optional<common::AgentKillReason> reason) override {
    return inner_.kill_and_wait(reason);
  }
  std::vector<common::Confirmation> get_confirmations() const override {
    return inner_.get_confirmations();
  }

  std::string approval_mode() const override { return inner_.approval_mode(); }
  void set_approval_mode(quro::protocol::SessionMode mode) override {
    inner_.set_approval_mode(mode);
  }

  bool check_approval(std::string_view action) const override { return action == approves; }
  std::expected<void, AgentError> confirm(std::string_view call_id, const Json& data,
                                          bool always_allow) override {
    std::lock_guard lock(mu_);
    answers_.push_back({std::string(call_id), data, always_allow});
    if (refusal) return std::unexpected(*refusal);
    return {};
  }
  base::Task<std::vector<api_types::SlashCommandItem>> get_slash_commands() override {
    co_return commands;
  }

  std::vector<Answer> answers() const {
    std::lock_guard lock(mu_);
    return answers_;
  }

  // Set before the agent is used.
  std::string approves;
  std::vector<api_types::SlashCommandItem> commands;
  std::optional<AgentError> refusal;

 private:
  ai_agent::testing::FakeEngineAgent inner_;
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
};

common::Confirmation question(std::string id, std::string call_id) {
  common::Confirmation q;
  q.id = std::move(id);
  q.call_id = std::move(call_id);
  q.description = "Run it?";
  return q;
}

// An ACP agent over the scripted test agent, opened as the task manager's
// factory would open it (session tracker, permission router, warm-up),
// with one lossy subscriber so that its permission questions are shown.
class ScriptedAcp {
 public:
  ScriptedAcp(base::async_test::BackgroundLoop& loop, const std::string& conversation_id,
              Json script)
      : loop_(loop) {
    fs::create_directories(dir_.path() / "agent");
    program_.emplace(dir_.path() / "agent", std::move(script));
    auto params = ai_agent::agent_testing::scripted_params(*program_, dir_.path());
    params.conversation_id = conversation_id;
    auto opened = loop_.run(open(ai_agent::agent_testing::share(std::move(params))));
    if (!opened) {
      ADD_FAILURE() << "agent did not open: " << opened.error().to_string();
      return;
    }
    agent_ = std::move(opened->first);
    watcher_.emplace(std::move(opened->second));
  }
  ~ScriptedAcp() {
    if (!agent_) return;
    const auto pid = agent_->process()->pid();
    loop_.run(agent_->kill_and_wait(std::nullopt));
    ai_agent::agent_testing::settle_registry_watcher(loop_, dir_.path() / "data", pid);
  }
  ScriptedAcp(const ScriptedAcp&) = delete;
  ScriptedAcp& operator=(const ScriptedAcp&) = delete;

  const std::shared_ptr<ai_agent::AcpAgentManager>& agent() const { return agent_; }
  const testkit::ScriptedAgent& program() const { return *program_; }

 private:
  using Opened =
      std::pair<std::shared_ptr<ai_agent::AcpAgentManager>, ai_agent::AgentRuntime::EventReceiver>;

  static base::Task<std::expected<Opened, AgentError>> open(
      std::shared_ptr<const ai_agent::AcpSessionParams> params) {
    auto creating = ai_agent::AcpAgentManager::create(std::move(params),
                                                      ai_agent::agent_testing::no_skills(), {});
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error());
    auto agent = created->manager;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        ai_agent::start_session_event_tracker(agent->core(), std::move(created->notifications)),
        boost::asio::detached);
    agent->start_permission_handler();
    auto watcher = agent->subscribe(base::Delivery::Lossy);
    auto warming = agent->warmup_session();
    auto warm = co_await std::move(warming);
    if (!warm) {
      auto stopping = agent->kill_and_wait(std::nullopt);
      co_await std::move(stopping);
      co_return std::unexpected(warm.error());
    }
    co_return Opened(std::move(agent), std::move(watcher));
  }

  base::async_test::BackgroundLoop& loop_;
  testkit::TempDir dir_{"routes_live_agent_acp"};
  testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  std::optional<testkit::ScriptedAgent> program_;
  std::shared_ptr<ai_agent::AcpAgentManager> agent_;
  std::optional<ai_agent::AgentRuntime::EventReceiver> watcher_;
};

// --- script parts ---------------------------------------------------------------

Json respond_step(Json result) { return {{"step", "respond"}, {"result", std::move(result)}}; }
Json updates_step(Json updates) { return {{"step", "updates"}, {"updates", std::move(updates)}}; }
Json sleep_step(int ms) { return {{"step", "sleep"}, {"ms", ms}}; }

// A select option as an ACP agent advertises it, offering `values`.
Json select_option(std::string_view id, std::string_view category, std::string_view current,
                   std::vector<std::string> values) {
  Json choices = Json::array();
  for (const auto& value : values) choices.push_back({{"value", value}, {"name", "N-" + value}});
  return {{"id", id},         {"name", "Opt-" + std::string(id)}, {"category", category},
          {"type", "select"}, {"currentValue", current},          {"options", std::move(choices)}};
}
// The model (m1, m2) and mode (default, plan) options at these values.
Json advertised_options(std::string_view model, std::string_view mode) {
  return Json::array({select_option("model", "model", model, {"m1", "m2"}),
                      select_option("mode", "mode", mode, {"default", "plan"})});
}

// --- the fixture ----------------------------------------------------------------

class LiveAgentRoutesTest : public create_test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    seed_users();
    auto repo = std::make_shared<db::SqliteConversationRepository>(*db_);
    const std::pair<std::string, std::string> owned_by[] = {
        {"mine", "u1"}, {"idle", "u1"}, {"theirs", "u2"}};
    for (const auto& [id, user] : owned_by) {
      db::models::ConversationRow row{id,           user,       "Chat " + id, "acp",        "{}",
                                      std::nullopt, "finished", std::nullopt, std::nullopt, false,
                                      std::nullopt, 1,          1000};
      auto created = run(repo->create(std::move(row)));
      ASSERT_TRUE(created) << created.error().message();
    }
    tasks_ = std::make_shared<ai_agent::WorkerTaskManagerImpl>(
        [this](ai_agent::BuildTaskOptions options) { return hand_out(this, std::move(options)); });
    ConversationService service(dir() / "work", events_, nullptr, tasks_, repo,
                                std::make_shared<db::SqliteAgentMetadataRepository>(*db_),
                                std::make_shared<db::SqliteAcpSessionRepository>(*db_));
    ConversationRouterState state{service, tasks_};
    router_.merge(conversation_routes(state));
    router_.merge(conversation_ops_routes(state));
  }
  // Makes `agent` the live agent of `conversation_id`.
  void go_live(const std::string& conversation_id, AgentInstance agent) {
    offered_.emplace(std::move(agent));
    ai_agent::BuildTaskOptions options;
    options.conversation.id = conversation_id;
    auto built = loop_.run(settle(tasks_->get_or_build_task(conversation_id, std::move(options))));
    ASSERT_TRUE(built) << "the agent of " << conversation_id << " was not registered";
  }
  std::shared_ptr<ControlledEngine> live_engine(const std::string& conversation_id,
                                                std::vector<common::Confirmation> questions = {}) {
    auto engine = std::make_shared<ControlledEngine>(conversation_id, std::move(questions));
    go_live(conversation_id, AgentInstance(engine));
    return engine;
  }

  static base::http::Request request(std::string method, std::string target,
                                     std::optional<std::string> body = std::nullopt) {
    base::http::Request req;
    req.method = std::move(method);
    req.target = target;
    const auto query = target.find('?');
    req.path = target.substr(0, query);
    if (query != std::string::npos) req.query = target.substr(query + 1);
    if (body) {
      req.headers.add("content-type", "application/json");
      req.body = std::move(*body);
    }
    req.set_extension(auth::CurrentUser{"u1", "alice"});
    return req;
  }
  HttpResponse send(base::http::Request req) { return loop_.run(router_.handle(req)); }
  HttpResponse send(std::string method, std::string target,
                    std::optional<std::string> body = std::nullopt) {
    return send(request(std::move(method), std::move(target), std::move(body)));
  }
  // Two requests handled at the same time.
  std::pair<HttpResponse, HttpResponse> send_together(base::http::Request a,
                                                      base::http::Request b) {
    return loop_.run(both(&router_, std::move(a), std::move(b)));
  }

  // The `data` of a 200 success answer.
  static Json data_of(const HttpResponse& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    auto body = Json::parse(r.body);
    EXPECT_EQ(body["success"], true) << r.body;
    return body.contains("data") ? body["data"] : Json("<no data key>");
  }
  // "<status> <error text>" of an error answer.
  static std::string failure_of(const HttpResponse& r) {
    auto body = Json::parse(r.body, nullptr, false);
    if (body.is_discarded() || !body.contains("error"))
      return std::to_string(r.status) + " " + r.body;
    return std::to_string(r.status) + " " + body["error"].get<std::string>();
  }

  std::optional<std::string> snapshot_column(const std::string& column) {
    return one<std::optional<std::string>>(
               "SELECT " + column +
               " FROM conversation_assistant_snapshots WHERE conversation_id = 'mine'")
        .value_or(std::nullopt);
  }

  base::async_test::BackgroundLoop loop_;
  std::shared_ptr<realtime::RecordingBroadcaster> events_ =
      std::make_shared<realtime::RecordingBroadcaster>();
  std::shared_ptr<ai_agent::WorkerTaskManagerImpl> tasks_;
  base::http::Router router_;

 private:
  static base::Task<std::expected<AgentInstance, AgentError>> hand_out(LiveAgentRoutesTest* self,
                                                                       ai_agent::BuildTaskOptions) {
    if (!self->offered_) co_return std::unexpected(AgentError::internal("no agent offered"));
    AgentInstance agent = std::move(*self->offered_);
    self->offered_.reset();
    co_return agent;
  }
  static base::Task<bool> settle(base::Task<std::expected<AgentInstance, AgentError>> build) {
    auto built = co_await std::move(build);
    co_return built.has_value();
  }
  static base::Task<std::pair<HttpResponse, HttpResponse>> both(const base::http::Router* router,
                                                                base::http::Request a,
                                                                base::http::Request b) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [first, second] = co_await (router->handle(a) && router->handle(b));
    co_return std::pair<HttpResponse, HttpResponse>(std::move(first), std::move(second));
  }

  std::optional<AgentInstance> offered_;
};

// Polls `done` until it holds or ten seconds pass; whether it held.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// --- ownership and the missing agent ----------------------------------------------

TEST_F(LiveAgentRoutesTest, EveryRouteChecksOwnershipFirstAndNeverStartsAnAgent) {
  // The other user's conversation has a live agent with an open question;
  // it must stay invisible and untouched.
  auto foreign = live_engine("theirs", {question("q1", "call-1")});
  foreign->approves = "ls";
  struct Case {
    std::string method;
    std::string route;  // after /api/conversations/{id}
    std::optional<std::string> body;
    std::string without_agent;  // what the user's own idle conversation answers
  };
  const std::vector<Case> cases = {
      {"GET", "/config-options", {}, "404 " + std::string(kNoAgentText)},
      {"PUT", "/config-options/model", R"({"value":"m2"})", "404 " + std::string(kNoAgentText)},
      {"GET", "/usage", {}, "404 " + std::string(kNoAgentText)},
      {"GET", "/slash-commands", {}, "404 " + std::string(kNoAgentText)},
      {"POST", "/side-question", R"({"question":"why?"})", "404 " + std::string(kNoAgentText)},
      {"POST", "/confirmations/call-1/confirm", R"({"msg_id":"m","data":"allow"})",
       "404 " + std::string(kNoAgentText)},
      {"GET", "/confirmations", {}, "200 []"},
      {"GET", "/approvals/check?action=ls", {}, R"(200 {"approved":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.route);
    for (const std::string id : {"theirs", "missing"}) {
      auto refused = send(c.method, "/api/conversations/" + id + c.route, c.body);
      EXPECT_EQ(failure_of(refused), "404 Conversation " + id + " not found");
      EXPECT_EQ(Json::parse(refused.body)["code"], "NOT_FOUND");
    }
    auto idle = send(c.method, "/api/conversations/idle" + c.route, c.body);
    const std::string answered =
        idle.status == 200 ? "200 " + data_of(idle).dump() : failure_of(idle);
    EXPECT_EQ(answered, c.without_agent);
  }
  EXPECT_FALSE(tasks_->get_task("idle").has_value());
  EXPECT_TRUE(foreign->answers().empty());
  EXPECT_TRUE(events_named(*events_, "confirmation.remove").empty());
}

TEST_F(LiveAgentRoutesTest, RefusedRequestsChangeNothing) {
  auto engine = live_engine("mine", {question("q1", "call-1")});
  auto no_type = request("PUT", "/api/conversations/mine/config-options/model");
  no_type.body = R"({"value":"m"})";
  auto too_large = request("POST", "/api/conversations/mine/side-question", R"({"question":"q"})");
  too_large.body_over_limit = true;
  auto not_json_confirm = request("POST", "/api/conversations/mine/confirmations/call-1/confirm");
  not_json_confirm.headers.add("content-type", "text/plain");
  not_json_confirm.body = "msg_id=m";

  struct Case {
    std::string name;
    base::http::Request req;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no content type", std::move(no_type), "415 Unsupported media type."});
  cases.push_back({"over the limit", std::move(too_large), "413 Request body is too large."});
  cases.push_back({"text body", std::move(not_json_confirm), "415 Unsupported media type."});
  cases.push_back(
      {"confirm without data",
       request("POST", "/api/conversations/mine/confirmations/call-1/confirm", R"({"msg_id":"m"})"),
       "400 Invalid JSON request body."});
  cases.push_back({"value not text",
                   request("PUT", "/api/conversations/mine/config-options/model", R"({"value":1})"),
                   "400 Invalid JSON request body."});
  cases.push_back({"question missing",
                   request("POST", "/api/conversations/mine/side-question", R"({"q":"x"})"),
                   "422 Failed to deserialize the JSON body into the target type: missing field "
                   "`question`"});
  cases.push_back(
      {"blank question",
       request("POST", "/api/conversations/mine/side-question", R"({"question":" \u00a0 "})"),
       "400 question must not be empty"});
  cases.push_back(
      {"blank value",
       request("PUT", "/api/conversations/mine/config-options/model", R"({"value":"  "})"),
       "400 value must not be empty"});
  // Blank texts are refused before the agent is looked up.
  cases.push_back(
      {"blank option id without agent",
       request("PUT", "/api/conversations/idle/config-options/%20", R"({"value":"m2"})"),
       "400 option_id must not be empty"});
  cases.push_back({"blank action of a missing conversation",
                   request("GET", "/api/conversations/missing/approvals/check?action=%20%20"),
                   "400 action must not be empty"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = send(std::move(c.req));
    EXPECT_EQ(failure_of(refused), c.expected);
  }
  auto no_action = send("GET", "/api/conversations/mine/approvals/check");
  EXPECT_EQ(no_action.status, 400u);
  auto not_json = send("POST", "/api/conversations/mine/side-question", R"({"question":)");
  EXPECT_EQ(not_json.status, 400u);
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON: "))
      << not_json.body;

  EXPECT_TRUE(engine->answers().empty());
  EXPECT_TRUE(events_named(*events_, "confirmation.remove").empty());
  EXPECT_EQ(data_of(send("GET", "/api/conversations/mine/confirmations")).size(), 1u);
}

// --- the engine agent -------------------------------------------------------------

TEST_F(LiveAgentRoutesTest, TheEngineHasNoOptionsOrUsageAndAnswersForItself) {
  auto engine = live_engine("mine");
  engine->approves = " git status ";
  engine->commands = {
      api_types::SlashCommandItem{"/compact", "Compact the context", std::nullopt, std::nullopt,
                                  std::nullopt},
      api_types::SlashCommandItem{"/clear", "Clear", std::nullopt, "tip-clear", Json{{"n", 1}}}};

  EXPECT_EQ(data_of(send("GET", "/api/conversations/mine/config-options")),
            Json::parse(R"({"config_options":[]})"));
  EXPECT_EQ(send("GET", "/api/conversations/mine/usage").body, R"({"success":true,"data":null})");
  EXPECT_EQ(
      failure_of(send("PUT", "/api/conversations/mine/config-options/model", R"({"value":"m2"})")),
      "400 Config option switching is not supported for this agent type");
  EXPECT_EQ(data_of(send("GET", "/api/conversations/mine/slash-commands")),
            Json::parse(R"([{"command":"/compact","description":"Compact the context"},
                            {"command":"/clear","description":"Clear",
                             "empty_turn_tip_code":"tip-clear","empty_turn_tip_params":{"n":1}}])"));
  EXPECT_EQ(send("POST", "/api/conversations/mine/side-question", R"({"question":"why?"})").body,
            R"({"success":true,"data":{"status":"unsupported"}})");

  // The action reaches the agent exactly as sent, spaces included.
  const std::vector<std::pair<std::string, bool>> checks = {
      {"%20git%20status%20", true}, {"git%20status", false}, {"rm", false}};
  for (const auto& [action, approved] : checks) {
    SCOPED_TRACE(action);
    EXPECT_EQ(data_of(send("GET", "/api/conversations/mine/approvals/check?action=" + action +
                                      "&command_type=exec")),
              Json({{"approved", approved}}));
  }
}

TEST_F(LiveAgentRoutesTest, AnAcceptedAnswerRemovesTheListedQuestion) {
  auto engine = live_engine("mine", {question("q1", "call-1"), question("q2", "call-2")});
  auto listed = data_of(send("GET", "/api/conversations/mine/confirmations"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], "q1");
  EXPECT_EQ(listed[1]["call_id"], "call-2");

  struct Case {
    std::string call_id;
    std::string body;
    std::optional<AgentError> refusal;
    std::string expected;                // "200" or "<status> <error>"
    std::optional<std::string> removed;  // the question id the event names
    bool always_allow = false;
  };
  const std::vector<Case> cases = {
      {"call-2", R"({"msg_id":"m1","data":{"option_id":"allow"}})", {}, "200", "q2", false},
      {"call-1", R"({"msg_id":"m2","data":null,"always_allow":true})", {}, "200", "q1", true},
      // Not listed: still handed to the agent, but nothing to remove.
      {"call-9", R"({"msg_id":"m3","data":"allow"})", {}, "200", std::nullopt, false},
      {"call-1", R"({"msg_id":"m4","data":"allow"})", AgentError::conflict("already answered"),
       "409 already answered", std::nullopt, false},
      {"call-1", R"({"msg_id":"m5","data":"allow"})",
       AgentError::acp(ai_agent::AcpError::disconnected(1, std::nullopt, "")),
       "502 Upstream service unavailable.", std::nullopt, false},
  };
  std::size_t answers = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    engine->refusal = c.refusal;
    const auto before = events_named(*events_, "confirmation.remove").size();
    auto answered =
        send("POST", "/api/conversations/mine/confirmations/" + c.call_id + "/confirm", c.body);
    if (c.expected == "200") {
      EXPECT_EQ(answered.status, 200u);
      EXPECT_EQ(answered.body, R"({"success":true})");
    } else {
      EXPECT_EQ(failure_of(answered), c.expected);
    }
    auto seen = engine->answers();
    ASSERT_EQ(seen.size(), ++answers);
    EXPECT_EQ(seen.back().call_id, c.call_id);
    EXPECT_EQ(seen.back().data, Json::parse(c.body)["data"]);
    EXPECT_EQ(seen.back().always_allow, c.always_allow);
    auto removed = events_named(*events_, "confirmation.remove");
    if (c.removed) {
      ASSERT_EQ(removed.size(), before + 1);
      EXPECT_EQ(removed.back().dump(),
                Json({{"conversation_id", "mine"}, {"id", *c.removed}}).dump());
    } else {
      EXPECT_EQ(removed.size(), before);
    }
  }
}

// --- ACP agents -------------------------------------------------------------------

TEST_F(LiveAgentRoutesTest, AnAcpSwitchIsConfirmedOnceAndObservedChoicesArePersisted) {
  if (auto reason = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  exec(
      "INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, name, "
      "agent_backend, rule_resource_type, default_model_mode, default_permission_mode, "
      "default_skills_mode, default_mcps_mode, created_at, updated_at) VALUES ('def-1', 'helper', "
      "'user', 'user', 'Helper', 'scripted', 'none', 'auto', 'auto', 'auto', 'auto', 1, 1)");
  exec(
      "INSERT INTO conversation_assistant_snapshots (conversation_id, assistant_definition_id, "
      "assistant_key, assistant_source, assistant_name, agent_backend, default_model_mode, "
      "resolved_model_id, default_permission_mode, resolved_permission_value, "
      "default_skills_mode, default_mcps_mode, created_at, updated_at) VALUES ('mine', 'def-1', "
      "'helper', 'user', 'Helper', 'scripted', 'auto', 'm1', 'auto', 'default', 'auto', 'auto', "
      "1, 1)");
  exec(
      "INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id) VALUES "
      "('mine', 'scripted', 'custom', 'a1')");
  // Each set request is answered with the catalogue it leads to; the first
  // one takes its time, so that a second switch meets it in flight.
  Json set_calls = Json::array(
      {Json::array({sleep_step(800),
                    respond_step({{"configOptions", advertised_options("m2", "default")}})}),
       Json::array({respond_step({{"configOptions", advertised_options("m2", "plan")}})}),
       Json::array({respond_step({{"configOptions", advertised_options("m1", "plan")}})}),
       Json::array({{{"step", "error"}, {"code", -32603}, {"message", "agent broke"}}})});
  ScriptedAcp acp(
      loop_, "mine",
      {{"methods",
        {{"session/new",
          Json::array({respond_step(
              {{"sessionId", "sess-1"}, {"configOptions", advertised_options("m1", "default")}})})},
         {"session/set_config_option", {{"calls", set_calls}}}}}});
  ASSERT_TRUE(acp.agent());
  go_live("mine", AgentInstance(acp.agent()));

  auto listed = data_of(send("GET", "/api/conversations/mine/config-options"));
  EXPECT_EQ(listed["config_options"][0],
            Json::parse(R"({"id":"model","name":"Opt-model","category":"model","type":"select",
                            "current_value":"m1","options":[{"value":"m1","name":"N-m1"},
                                                            {"value":"m2","name":"N-m2"}]})"));
  EXPECT_EQ(listed["config_options"][1]["current_value"], "default");

  // Two switches at once: exactly one reaches the agent.
  auto [first, second] = send_together(
      request("PUT", "/api/conversations/mine/config-options/model", R"({"value":"m2"})"),
      request("PUT", "/api/conversations/mine/config-options/model", R"({"value":"m2"})"));
  const HttpResponse& won = first.status == 200 ? first : second;
  const HttpResponse& lost = first.status == 200 ? second : first;
  EXPECT_EQ(failure_of(lost), "409 ACP config update is already in progress");
  auto switched = data_of(won);
  EXPECT_EQ(switched["confirmation"], "observed");
  EXPECT_EQ(switched["config_options"][0]["current_value"], "m2");
  EXPECT_EQ(snapshot_column("resolved_model_id"), "m2");
  EXPECT_EQ(snapshot_column("resolved_permission_value"), "default");
  // Stored as the session's current model before the answer: the next
  // agent of the conversation starts from it, even one built at once.
  EXPECT_EQ(one<std::optional<std::string>>(
                "SELECT json_extract(session_config, '$.runtime.current_model_id') FROM "
                "acp_session WHERE conversation_id = 'mine'")
                .value_or(std::nullopt),
            "m2");

  struct Step {
    std::string option_path;
    std::string body;
    std::string expected;  // "200" or "<status> <error>"
    std::string model;     // the snapshot afterwards
    std::string permission;
  };
  const std::vector<Step> steps = {
      {"mode", R"({"value":"plan"})", "200", "m2", "plan"},
      // The agent trims the id and switches, but only "model" and "mode"
      // exactly as sent are persisted.
      {"%20model", R"({"value":"m1"})", "200", "m2", "plan"},
      {"effort", R"({"value":"high"})", "400 Config option 'effort' is not available", "m2",
       "plan"},
      {"model", R"({"value":"m3"})", "400 Value 'm3' is not selectable for config option 'model'",
       "m2", "plan"},
      {"model", R"({"value":"m2"})", "502 Upstream service unavailable.", "m2", "plan"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.option_path + " " + s.body);
    auto answered = send("PUT", "/api/conversations/mine/config-options/" + s.option_path, s.body);
    if (s.expected == "200") {
      EXPECT_EQ(data_of(answered)["confirmation"], "observed");
    } else {
      EXPECT_EQ(failure_of(answered), s.expected);
    }
    EXPECT_EQ(snapshot_column("resolved_model_id"), s.model);
    EXPECT_EQ(snapshot_column("resolved_permission_value"), s.permission);
  }
  // Four requests reached the agent: the refused options never left.
  auto sent = acp.program().received("session/set_config_option");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2]["params"]["configId"], "model");
  EXPECT_EQ(sent[2]["params"]["value"], "m1");
  EXPECT_EQ(
      data_of(send("GET",
                   "/api/conversations/mine/config-options"))["config_options"][0]["current_value"],
      "m1");
}

TEST_F(LiveAgentRoutesTest, AnAcpAgentsQuestionsCommandsAndUsageAreItsOwn) {
  if (auto reason = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *reason;
  const Json permission = {
      {"toolCall",
       {{"toolCallId", "call-7"},
        {"title", "Run tests"},
        {"kind", "execute"},
        {"status", "pending"}}},
      {"options",
       Json::array({{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}},
                    {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}})}};
  const Json commands = {
      {"sessionUpdate", "available_commands_update"},
      {"availableCommands",
       Json::array({{{"name", "review"}, {"description", "Review the change"}},
                    {{"name", "test"},
                     {"description", "Run tests"},
                     {"_meta", {{"completion_behavior", "neutral_tip_on_empty"}}}}})}};
  const Json usage = {{"sessionUpdate", "usage_update"},
                      {"used", 1200},
                      {"size", 200000},
                      {"_meta", {{"cacheRead", 3}}}};
  ScriptedAcp acp(
      loop_, "mine",
      {{"methods",
        {{"session/new", Json::array({respond_step({{"sessionId", "sess-1"}}),
                                      sleep_step(100),
                                      {{"step", "request_permission"}, {"params", permission}}})},
         {"session/prompt", Json::array({updates_step(Json::array({commands, usage})),
                                         respond_step({{"stopReason", "end_turn"}})})}}}});
  ASSERT_TRUE(acp.agent());
  go_live("mine", AgentInstance(acp.agent()));

  // Nothing reported yet.
  EXPECT_EQ(send("GET", "/api/conversations/mine/usage").body, R"({"success":true,"data":null})");
  EXPECT_EQ(data_of(send("GET", "/api/conversations/mine/slash-commands")), Json::array());
  EXPECT_EQ(data_of(send("GET", "/api/conversations/mine/approvals/check?action=ls")),
            Json({{"approved", false}}));
  EXPECT_EQ(send("POST", "/api/conversations/mine/side-question", R"({"question":"why?"})").body,
            R"({"success":true,"data":{"status":"unsupported"}})");

  // The agent's question, answered with one of its options.
  Json listed;
  ASSERT_TRUE(eventually([&] {
    listed = data_of(send("GET", "/api/conversations/mine/confirmations"));
    return listed.size() == 1;
  }));
  EXPECT_EQ(listed[0]["call_id"], "call-7");
  auto answered = send("POST", "/api/conversations/mine/confirmations/call-7/confirm",
                       R"({"msg_id":"m1","data":{"option_id":"allow"}})");
  EXPECT_EQ(answered.body, R"({"success":true})");
  EXPECT_EQ(events_named(*events_, "confirmation.remove"),
            std::vector<Json>{Json({{"conversation_id", "mine"}, {"id", "call-7"}})});
  std::vector<Json> results;
  ASSERT_TRUE(eventually([&] {
    results = acp.program().events("client_result");
    return !results.empty();
  }));
  EXPECT_EQ(results[0]["result"]["outcome"],
            Json({{"outcome", "selected"}, {"optionId", "allow"}}));
  EXPECT_EQ(data_of(send("GET", "/api/conversations/mine/confirmations")), Json::array());

  // A turn in which the agent advertises its commands and reports usage.
  auto turn = loop_.run(acp.agent()->send_message({.content = "hello", .msg_id = "m2"}));
  ASSERT_TRUE(turn);
  Json reported;
  ASSERT_TRUE(eventually([&] {
    reported = data_of(send("GET", "/api/conversations/mine/usage"));
    return !reported.is_null();
  }));
  // Keys in snake_case, _meta untouched, no cost when none was reported.
  EXPECT_EQ(reported, Json::parse(R"({"used":1200,"size":200000,"_meta":{"cacheRead":3}})"));
  EXPECT_EQ(data_of(send("GET", "/api/conversations/mine/slash-commands")),
            Json::parse(R"([{"command":"review","description":"Review the change"},
                            {"command":"test","description":"Run tests",
                             "completion_behavior":"neutral_tip_on_empty"}])"));
}

}  // namespace routes_live_agent_test
}  // namespace
}  // namespace quroui::conversation
