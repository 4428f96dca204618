#include "quroui_ai_agent/manager/qurors/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/blocking.h"
#include "base/testing.h"
#include "providers/scripted_llm_server.h"
#include "quro_agent/agent_error.h"
#include "quro_agent/fakes/scripted_provider.h"
#include "quro_agent/session.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "support/engine_home_env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {

// Reaches the test seam of the manager.
struct QurorsAgentTestAccess {
  static void set_kill_wait_limit(QurorsAgentManager& agent, std::chrono::milliseconds limit) {
    agent.set_kill_wait_limit(limit);
  }
};

namespace {

namespace asio = boost::asio;
using quro::agent::fakes::ScriptedProvider;
using quro::agent::fakes::ScriptedReply;
using Status = common::ConversationStatus;
using QurorsStreamEvent = events::AgentStreamEvent;
using events::EventType;

constexpr auto kQurorsTestPatience = std::chrono::seconds(30);

// A provider whose first answer waits, without honouring cancellation,
// until the test opens the gate; every answer is the text "answer <n>".
class GatedProvider final : public quro::providers::LlmProvider {
 public:
  GatedProvider() : opened_(gate_.get_future().share()) {}

  void open() { gate_.set_value(); }
  bool entered() const { return entered_.load(); }
  std::vector<quro::types::LlmRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  base::Task<std::expected<quro::providers::EventReceiver, quro::providers::ProviderError>> stream(
      const quro::types::LlmRequest& request) const override {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      n = requests_.size();
    }
    if (n == 1) {
      entered_ = true;
      std::shared_future<void> opened = opened_;
      std::function<void()> wait = [opened]() { opened.wait(); };
      co_await base::run_blocking(std::move(wait));
    }
    ScriptedReply reply = ScriptedReply::text("answer " + std::to_string(n));
    auto [tx, rx] = base::bounded_queue<quro::types::LlmEvent>(reply.events.size() + 1);
    for (auto& event : reply.events) (void)tx.try_send(std::move(event));
    co_return std::move(rx);
  }

 private:
  std::promise<void> gate_;
  std::shared_future<void> opened_;
  mutable std::atomic<bool> entered_{false};
  mutable std::mutex mutex_;
  mutable std::vector<quro::types::LlmRequest> requests_;
};

// Every text of the request's messages, joined.
std::string qurors_test_request_text(const quro::types::LlmRequest& request) {
  std::string out;
  for (const auto& message : request.messages) {
    for (const auto& block : message.content) {
      if (const auto* text = std::get_if<quro::types::TextBlock>(&block)) out += text->text + "|";
    }
  }
  return out;
}

// The result the request hands back for the call `id`; empty when none.
std::string qurors_test_tool_result(const quro::types::LlmRequest& request, std::string_view id) {
  for (const auto& message : request.messages) {
    for (const auto& block : message.content) {
      const auto* result = std::get_if<quro::types::ToolResultBlock>(&block);
      if (result && result->tool_use_id == id) return result->content;
    }
  }
  return {};
}

class QurorsAgentTest : public ::testing::Test {
 protected:
  QurorsAgentTest() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~QurorsAgentTest() override {
    work_.reset();
    base::async_test::wait_for_blocking_jobs();
    io_.stop();
    for (auto& t : threads_) t.join();
    base::async_test::wait_for_blocking_jobs();
  }

  QurorsAgentManager::Params params() const {
    QurorsAgentManager::Params p;
    p.conversation_id = "conv-1";
    p.workspace = workspace_.path().string();
    p.cli.provider = "openai";
    p.cli.api_key = "test-key";
    p.cli.model = "m";
    p.cli.project_dir = workspace_.path();
    p.cli.max_tokens = 1024;
    p.session_dir = sessions_.path();
    return p;
  }

  template <class T>
  std::future<T> start(base::Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

  template <class T>
  T await(base::Task<T> task) {
    auto future = start(std::move(task));
    if (future.wait_for(kQurorsTestPatience) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  std::shared_ptr<QurorsAgentManager> make(
      QurorsAgentManager::Params p, std::shared_ptr<const quro::providers::LlmProvider> provider) {
    auto made = await(QurorsAgentManager::create(std::move(p), std::move(provider)));
    if (!made) {
      ADD_FAILURE() << made.error().text();
      return nullptr;
    }
    return *made;
  }

  std::expected<void, AgentSendError> send(QurorsAgentManager& agent, std::string text) {
    return await(
        agent.send_message(SendMessageData{.content = std::move(text), .msg_id = "msg-1"}));
  }

  // Polls until `done` holds; fails the test when it never does.
  template <class F>
  static void eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + kQurorsTestPatience;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  static std::vector<QurorsStreamEvent> drain(AgentRuntime::EventReceiver& events) {
    std::vector<QurorsStreamEvent> out;
    while (auto got = events.try_recv()) {
      if (!*got) break;
      out.push_back(std::move(**got));
    }
    return out;
  }

  static std::size_t count(const std::vector<QurorsStreamEvent>& events, EventType type) {
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [type](const QurorsStreamEvent& e) { return e.is(type); }));
  }

  quro::agent::Session saved_session() const {
    auto loaded = quro::agent::SessionManager(sessions_.path(), 100).load("conv-1");
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    return loaded ? *loaded : quro::agent::Session{};
  }

  testkit::TempDir home_{"qurors-agent-home"};
  testkit::TempDir workspace_{"qurors-agent-ws"};
  testkit::TempDir sessions_{"qurors-agent-sessions"};
  testkit::EngineHomeEnv env_{home_.path()};
  base::testing::LogCapture logs_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

// The tool call every approval test asks for: Write needs the user's
// approval in the default mode.
ScriptedReply qurors_test_write_call(const std::filesystem::path& file) {
  return ScriptedReply::tool_call("call-w", "Write",
                                  {{"file_path", file.string()}, {"content", "hello"}});
}

TEST_F(QurorsAgentTest, TurnStreamsTheReplyAndEndsWithOneFinish) {
  auto provider = std::make_shared<ScriptedProvider>();
  auto agent = make(params(), provider);
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->status(), Status::Pending);
  EXPECT_EQ(agent->agent_type(), common::AgentType::Qurors);
  EXPECT_EQ(agent->conversation_id(), "conv-1");
  EXPECT_EQ(agent->workspace(), workspace_.path().string());
  std::optional<Status> while_running;
  QurorsAgentManager* observed = agent.get();
  provider->set_fallback([&while_running, observed](const quro::types::LlmRequest&) {
    while_running = observed->status();
    return ScriptedReply::text("Hello there");
  });
  auto events = agent->subscribe(base::Delivery::Lossless);

  ASSERT_TRUE(send(*agent, "hi"));

  EXPECT_EQ(while_running, Status::Running);
  EXPECT_EQ(agent->status(), Status::Finished);
  auto got = drain(events);
  std::string streamed;
  for (const auto& e : got) {
    if (const auto* content = e.get_if<EventType::Content>()) streamed += content->content;
  }
  EXPECT_EQ(streamed, "Hello there");
  EXPECT_EQ(count(got, EventType::Finish), 1u);
  EXPECT_EQ(count(got, EventType::Error), 0u);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().is(EventType::Finish));
  EXPECT_EQ(logs_.with_message("Qurors engine.run() completed, emitting Finish").size(), 1u);
  // The turn went into the session the agent created for the conversation.
  auto session = saved_session();
  ASSERT_GE(session.messages.size(), 2u);
  EXPECT_NE(qurors_test_request_text(provider->requests().back()).find("hi"), std::string::npos);
}

TEST_F(QurorsAgentTest, FreshAgentSavesItsSessionUnderTheConversationId) {
  auto agent = make(params(), std::make_shared<ScriptedProvider>());
  ASSERT_TRUE(agent);
  auto session = saved_session();
  EXPECT_EQ(session.id, "conv-1");
  EXPECT_EQ(session.cwd, workspace_.path().string());
  EXPECT_TRUE(session.messages.empty());
}

TEST_F(QurorsAgentTest, ResumedSessionContinuesWithItsHistory) {
  quro::agent::Session saved;
  saved.id = "conv-1";
  saved.provider = "openai";
  saved.model = "m";
  saved.cwd = workspace_.path().string();
  saved.messages.push_back(quro::types::Message::now(
      quro::types::Role::User, {quro::types::TextBlock{"what is the earlier question"}}));
  saved.messages.push_back(quro::types::Message::now(
      quro::types::Role::Assistant, {quro::types::TextBlock{"the earlier answer"}}));
  auto p = params();
  p.resume = saved;
  auto provider = std::make_shared<ScriptedProvider>();
  auto agent = make(std::move(p), provider);
  ASSERT_TRUE(agent);
  auto resumed = logs_.with_message("Resuming qurors session");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].fields["session_id"], "conv-1");
  EXPECT_EQ(resumed[0].fields["message_count"], 2);

  provider->push(ScriptedReply::text("continued"));
  ASSERT_TRUE(send(*agent, "and now"));
  ASSERT_EQ(provider->request_count(), 1u);
  const std::string seen = qurors_test_request_text(provider->requests()[0]);
  EXPECT_NE(seen.find("what is the earlier question"), std::string::npos) << seen;
  EXPECT_NE(seen.find("the earlier answer"), std::string::npos) << seen;
  EXPECT_NE(seen.find("and now"), std::string::npos) << seen;
}

TEST_F(QurorsAgentTest, BuildFailuresAreInternal) {
  struct Row {
    const char* name;
    const char* provider;
    const char* project_file;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"unknown provider", "no-such-provider", "", "Config resolve failed: "},
      {"shell that does not resolve", "openai", "[shell]\ndefault = \"fish\"\n",
       "Agent bootstrap failed: unsupported shell 'fish'"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir workspace("qurors-failing-ws");
    std::ofstream(workspace / ".qurors.toml") << row.project_file;
    auto p = params();
    p.workspace = workspace.path().string();
    p.cli.project_dir = workspace.path();
    p.cli.provider = row.provider;
    auto made =
        await(QurorsAgentManager::create(std::move(p), std::make_shared<ScriptedProvider>()));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), AgentError::Kind::Internal);
    EXPECT_TRUE(made.error().text().starts_with(row.message)) << made.error().text();
  }
}

// Without a provider of the caller's the configured one is used, with the
// caller's quirk switches.
TEST_F(QurorsAgentTest, ConfiguredProviderGetsTheCompatOverrides) {
  testkit::ScriptedLlmServer server(testkit::ScriptedLlmServer::Format::OpenAi);
  server.push(testkit::ScriptedLlmServer::Reply::with_text("over the wire"));
  auto p = params();
  p.cli.base_url = server.base_url();
  p.compat.api_path = "/custom/chat";
  p.compat.max_tokens_field = "max_completion_tokens";
  auto agent = make(std::move(p), nullptr);
  ASSERT_TRUE(agent);
  auto events = agent->subscribe(base::Delivery::Lossless);

  ASSERT_TRUE(send(*agent, "hi"));

  EXPECT_EQ(server.targets(), std::vector<std::string>{"/custom/chat"});
  auto bodies = server.request_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].value("max_completion_tokens", 0), 1024);
  EXPECT_FALSE(bodies[0].contains("max_tokens"));
  std::string streamed;
  for (const auto& e : drain(events)) {
    if (const auto* content = e.get_if<EventType::Content>()) streamed += content->content;
  }
  EXPECT_EQ(streamed, "over the wire");
}

TEST_F(QurorsAgentTest, ProviderRefusalEndsTheTurnWithOneError) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedReply::failure(quro::providers::ProviderError::api(400, "bad model")));
  auto agent = make(params(), provider);
  ASSERT_TRUE(agent);
  auto events = agent->subscribe(base::Delivery::Lossless);

  auto sent = send(*agent, "hi");

  ASSERT_FALSE(sent);
  auto got = drain(events);
  ASSERT_EQ(count(got, EventType::Error), 1u);
  EXPECT_EQ(count(got, EventType::Finish), 0u);
  const auto* shown = got.back().get_if<EventType::Error>();
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(*shown, sent.error().stream_error);
  // A provider's refusal is the upstream's fault.
  const auto engine_error =
      quro::agent::AgentError::provider(quro::providers::ProviderError::api(400, "bad model"));
  EXPECT_EQ(sent.error().stream_error,
            AgentSendError::from_agent_error_ref(
                AgentError::bad_gateway("Qurors agent error: " + engine_error.message()))
                .stream_error);
  auto failed = logs_.with_message("Qurors engine.run() failed, emitting Error");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["error"], engine_error.debug());
  EXPECT_EQ(agent->status(), Status::Finished);

  // The agent stays usable.
  provider->push(ScriptedReply::text("fine now"));
  EXPECT_TRUE(send(*agent, "again"));
}

TEST(QurorsEngineErrorTest, ClassifiesByTheThreeMarkers) {
  struct Row {
    std::string engine_text;
    AgentError::Kind kind;
  };
  const std::vector<Row> rows = {
      {"Provider error: HTTP 500", AgentError::Kind::BadGateway},
      {"PROVIDER ERROR in any case", AgentError::Kind::BadGateway},
      {"API error: quota", AgentError::Kind::BadGateway},
      {"upstream provider: refused", AgentError::Kind::BadGateway},
      {"the provider refused", AgentError::Kind::Internal},
      {"provider said no error", AgentError::Kind::Internal},
      {"User aborted the session", AgentError::Kind::Internal},
      {"Context window nearly full (10 tokens used, limit 5)", AgentError::Kind::Internal},
  };
  for (const auto& row : rows) {
    const AgentError error = qurors_engine_error(row.engine_text);
    EXPECT_EQ(error.kind(), row.kind) << row.engine_text;
    EXPECT_EQ(error.text(), "Qurors agent error: " + row.engine_text);
  }
}

TEST_F(QurorsAgentTest, CancelWhileApprovalPendingClosesTheCall) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(qurors_test_write_call(workspace_ / "out.txt"));
  auto agent = make(params(), provider);
  ASSERT_TRUE(agent);
  auto events = agent->subscribe(base::Delivery::Lossless);
  auto turn = start(agent->send_message(SendMessageData{.content = "write it", .msg_id = "m1"}));
  eventually([&] { return agent->get_confirmations().size() == 1; });
  EXPECT_EQ(agent->get_confirmations()[0].call_id, "call-w");

  ASSERT_TRUE(await(agent->cancel()));
  ASSERT_EQ(turn.wait_for(kQurorsTestPatience), std::future_status::ready);
  EXPECT_TRUE(turn.get());

  EXPECT_TRUE(agent->get_confirmations().empty());
  EXPECT_EQ(agent->status(), Status::Finished);
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "out.txt"));
  auto got = drain(events);
  EXPECT_EQ(count(got, EventType::Finish), 1u);
  EXPECT_EQ(count(got, EventType::Error), 0u);
  EXPECT_EQ(logs_.with_message("Qurors engine.run() cancelled by stop signal").size(), 1u);
  auto stop = logs_.with_message("Qurors stop signal requested");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].fields["was_running"], true);
  EXPECT_EQ(stop[0].fields["operation"], "cancel");
  EXPECT_EQ(stop[0].fields["reason"], "None");
  // The saved session answers the call with the stop's text.
  auto session = saved_session();
  ASSERT_FALSE(session.messages.empty());
  const auto& last = session.messages.back();
  ASSERT_EQ(last.content.size(), 1u);
  const auto* result = std::get_if<quro::types::ToolResultBlock>(&last.content[0]);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_use_id, "call-w");
  EXPECT_EQ(result->content, "Tool execution canceled by user");
  EXPECT_TRUE(result->is_error);
}

TEST_F(QurorsAgentTest, CancelOnIdleAgentDoesNotStopTheNextTurn) {
  auto provider = std::make_shared<ScriptedProvider>();
  auto agent = make(params(), provider);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(await(agent->cancel()));
  EXPECT_EQ(agent->status(), Status::Pending);
  auto stop = logs_.with_message("Qurors stop signal requested");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].fields["was_running"], false);

  provider->push(ScriptedReply::text("still here"));
  auto events = agent->subscribe(base::Delivery::Lossless);
  ASSERT_TRUE(send(*agent, "hi"));
  EXPECT_EQ(logs_.with_message("Qurors engine.run() cancelled by stop signal").size(), 0u);
  EXPECT_EQ(logs_.with_message("Qurors engine.run() completed, emitting Finish").size(), 1u);
  auto got = drain(events);
  ASSERT_EQ(count(got, EventType::Content), 1u);
  EXPECT_EQ(count(got, EventType::Finish), 1u);
}

TEST_F(QurorsAgentTest, KillAndWaitOnIdleAgentReturnsAtOnce) {
  auto agent = make(params(), std::make_shared<ScriptedProvider>());
  ASSERT_TRUE(agent);
  await(agent->kill_and_wait(common::AgentKillReason::IdleTimeout));
  auto stop = logs_.with_message("Qurors stop signal requested");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].fields["reason"], "Some(IdleTimeout)");
  EXPECT_EQ(stop[0].fields["operation"], "kill");
  EXPECT_EQ(stop[0].fields["was_running"], false);
  EXPECT_TRUE(logs_.with_message("Timed out waiting for qurors turn to finish after kill").empty());
}

TEST_F(QurorsAgentTest, KillAndWaitReturnsOnceAStoppedTurnHasEnded) {
  auto provider = std::make_shared<ScriptedProvider>();
  ScriptedReply stalled;
  stalled.hang = true;
  provider->push(std::move(stalled));
  auto agent = make(params(), provider);
  ASSERT_TRUE(agent);
  auto events = agent->subscribe(base::Delivery::Lossless);
  auto turn = start(agent->send_message(SendMessageData{.content = "hi", .msg_id = "m1"}));
  eventually([&] { return provider->request_count() == 1; });

  await(agent->kill_and_wait(std::nullopt));

  // The turn has ended by the time kill_and_wait returns.
  EXPECT_EQ(agent->status(), Status::Finished);
  EXPECT_TRUE(logs_.with_message("Timed out waiting for qurors turn to finish after kill").empty());
  ASSERT_EQ(turn.wait_for(kQurorsTestPatience), std::future_status::ready);
  EXPECT_TRUE(turn.get());
  EXPECT_EQ(count(drain(events), EventType::Finish), 1u);
}

TEST_F(QurorsAgentTest, KillAndWaitGivesUpOnATurnThatIgnoresTheStop) {
  auto provider = std::make_shared<GatedProvider>();
  auto agent = make(params(), provider);
  ASSERT_TRUE(agent);
  QurorsAgentTestAccess::set_kill_wait_limit(*agent, std::chrono::milliseconds(100));
  auto events = agent->subscribe(base::Delivery::Lossless);
  auto turn = start(agent->send_message(SendMessageData{.content = "hi", .msg_id = "m1"}));
  eventually([&] { return provider->entered(); });

  await(agent->kill_and_wait(common::AgentKillReason::UserCancelTimeout));

  auto warned = logs_.with_message("Timed out waiting for qurors turn to finish after kill");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].fields["conversation_id"], "conv-1");
  EXPECT_EQ(agent->status(), Status::Running);

  // Once the provider lets go, the stopped turn ends as a cancelled one.
  provider->open();
  ASSERT_EQ(turn.wait_for(kQurorsTestPatience), std::future_status::ready);
  EXPECT_TRUE(turn.get());
  EXPECT_EQ(agent->status(), Status::Finished);
  auto got = drain(events);
  EXPECT_EQ(count(got, EventType::Finish), 1u);
  EXPECT_EQ(logs_.with_message("Qurors engine.run() cancelled by stop signal").size(), 1u);
}

TEST_F(QurorsAgentTest, ConcurrentTurnsRunOneAfterTheOther) {
  auto provider = std::make_shared<GatedProvider>();
  auto agent = make(params(), provider);
  ASSERT_TRUE(agent);
  auto events = agent->subscribe(base::Delivery::Lossless);
  auto first = start(agent->send_message(SendMessageData{.content = "first", .msg_id = "m1"}));
  eventually([&] { return provider->entered(); });
  auto second = start(agent->send_message(SendMessageData{.content = "second", .msg_id = "m2"}));
  eventually([&] { return logs_.with_message("Qurors send_message started").size() == 2; });
  EXPECT_EQ(provider->requests().size(), 1u);

  provider->open();
  ASSERT_EQ(first.wait_for(kQurorsTestPatience), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kQurorsTestPatience), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());

  // The second turn saw the whole first exchange: it started after it.
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string later = qurors_test_request_text(requests[1]);
  const auto asked = later.find("first");
  const auto answered = later.find("answer 1");
  const auto next = later.find("second");
  ASSERT_NE(next, std::string::npos) << later;
  EXPECT_LT(asked, answered) << later;
  EXPECT_LT(answered, next) << later;
  EXPECT_EQ(count(drain(events), EventType::Finish), 2u);
  EXPECT_EQ(agent->status(), Status::Finished);
}

TEST_F(QurorsAgentTest, ConfirmAnswersThePendingApproval) {
  struct Row {
    const char* name;
    base::Json data;
    bool always_allow;
    bool approved;
    bool edits_always_allowed_after;
  };
  const std::vector<Row> rows = {
      {"once", {{"value", "proceed_once"}}, false, true, false},
      {"always flag false", {{"value", "proceed_always"}}, false, true, false},
      {"always flag true", {{"value", "proceed_always"}}, true, true, true},
      {"flag wins over value", {{"value", "proceed_once"}}, true, true, true},
      {"cancel", {{"value", "cancel"}}, false, false, false},
      {"no value", base::Json::object(), false, false, false},
      {"other value", {{"value", "reject"}}, true, false, false},
      {"value not text", {{"value", 1}}, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir sessions("qurors-confirm-sessions");
    const auto file = workspace_ / (std::string(row.name) + ".txt");
    auto provider = std::make_shared<ScriptedProvider>();
    provider->push(qurors_test_write_call(file));
    provider->push(ScriptedReply::text("done"));
    auto p = params();
    p.session_dir = sessions.path();
    auto agent = make(std::move(p), provider);
    ASSERT_TRUE(agent);
    auto turn = start(agent->send_message(SendMessageData{.content = "write", .msg_id = "m1"}));
    eventually([&] { return agent->get_confirmations().size() == 1; });

    EXPECT_TRUE(agent->confirm("call-w", row.data, row.always_allow));

    ASSERT_EQ(turn.wait_for(kQurorsTestPatience), std::future_status::ready);
    EXPECT_TRUE(turn.get());
    EXPECT_TRUE(agent->get_confirmations().empty());
    EXPECT_EQ(std::filesystem::exists(file), row.approved);
    EXPECT_EQ(agent->check_approval("edit"), row.edits_always_allowed_after);
    // What the model was told about the call.
    auto requests = provider->requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string told = qurors_test_tool_result(requests[1], "call-w");
    if (row.approved) {
      EXPECT_EQ(told.find("denied"), std::string::npos) << told;
    } else {
      EXPECT_EQ(told, "Tool denied: User denied the tool request");
    }
  }
}

TEST_F(QurorsAgentTest, ConfirmWithUnknownCallIdChangesNothing) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(qurors_test_write_call(workspace_ / "out.txt"));
  auto agent = make(params(), provider);
  ASSERT_TRUE(agent);
  auto turn = start(agent->send_message(SendMessageData{.content = "write", .msg_id = "m1"}));
  eventually([&] { return agent->get_confirmations().size() == 1; });

  EXPECT_TRUE(agent->confirm("call-unknown", {{"value", "proceed_always"}}, true));

  EXPECT_EQ(agent->get_confirmations().size(), 1u);
  EXPECT_FALSE(agent->check_approval("edit"));
  EXPECT_EQ(agent->status(), Status::Running);
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "out.txt"));
  agent->kill(std::nullopt);
  ASSERT_EQ(turn.wait_for(kQurorsTestPatience), std::future_status::ready);
  EXPECT_TRUE(turn.get());
}

TEST_F(QurorsAgentTest, InitialSessionModeSetsTheApprovalMode) {
  struct Row {
    std::optional<std::string> mode;
    bool edit;
    bool exec;
    bool logged;
  };
  const std::vector<Row> rows = {
      {std::nullopt, false, false, false},
      {"yolo", true, true, true},
      {"auto_edit", true, false, true},
      {"plan", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode.value_or("(none)"));
    logs_.clear();
    testkit::TempDir sessions("qurors-mode-sessions");
    auto p = params();
    p.session_dir = sessions.path();
    p.session_mode = row.mode;
    auto agent = make(std::move(p), std::make_shared<ScriptedProvider>());
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->check_approval("edit"), row.edit);
    EXPECT_EQ(agent->check_approval("exec"), row.exec);
    auto applied = logs_.with_message("Qurors initial session mode applied");
    ASSERT_EQ(applied.size(), row.logged ? 1u : 0u);
    if (row.logged) {
      EXPECT_EQ(applied[0].fields["session_mode"], *row.mode);
    }
  }
}

TEST_F(QurorsAgentTest, SlashCommandsComeFromTheEngine) {
  auto agent = make(params(), std::make_shared<ScriptedProvider>());
  ASSERT_TRUE(agent);
  auto commands = await(agent->get_slash_commands());
  ASSERT_GE(commands.size(), 4u);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 4; ++i) names.push_back(commands[i].command);
  EXPECT_EQ(names, (std::vector<std::string>{"compact", "clear", "help", "quit"}));
  EXPECT_EQ(commands[0].description, "Compress conversation context");
  EXPECT_FALSE(commands[0].completion_behavior.has_value());
}

}  // namespace
}  // namespace quroui::ai_agent
