// Engine construction, sessions, context changes and the approval path.
#include "quro_agent/engine.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quro_agent/fakes/fake_tool.h"
#include "quro_agent/fakes/recording_sink.h"
#include "quro_agent/fakes/scripted_provider.h"
#include "quro_protocol/approval.h"
#include "quro_protocol/events.h"
#include "quro_tools/edit.h"
#include "quro_tools/write.h"
#include "support/temp_dir.h"

namespace quro::agent {
namespace {

using fakes::FakeTool;
using fakes::RecordingSink;
using fakes::ScriptedProvider;
using fakes::ScriptedReply;
using types::ToolCategory;

// Steps `loop` until `done` holds; tool calls do their file work on the
// blocking pool, so the loop is given real time between steps (30 s at most).
template <class Done>
bool poll_until(base::async_test::SteppedLoop& loop, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    loop.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

config::Config engine_config() {
  config::Config c;
  c.model = "m";
  c.session.enabled = false;
  return c;
}

AgentEngine plain_engine(config::Config config = engine_config()) {
  return AgentEngine::new_with_provider(std::make_shared<ScriptedProvider>(), std::move(config),
                                        tools::ToolRegistry(), std::make_shared<NullSink>(),
                                        "/tmp");
}

types::ContextModifier grant(std::vector<std::string> names) {
  types::ContextModifier m;
  m.allowed_tools = std::move(names);
  return m;
}

types::ContextModifier plan(types::PlanModeChange change) {
  types::ContextModifier m;
  m.plan_mode = change;
  return m;
}

TEST(EngineContextModifiers, ApplyInCallOrder) {
  AgentEngine engine = plain_engine();
  EXPECT_EQ(engine.allowed_tools, (std::vector<std::string>{"Read", "Grep", "Glob"}));

  types::ContextModifier a;
  a.model = "a";
  a.effort = types::Effort::Max;
  types::ContextModifier b;
  b.model = "b";
  engine.apply_context_modifiers({a, std::nullopt, b, grant({"Write", "Write"})});
  EXPECT_EQ(engine.model, "b");
  EXPECT_EQ(engine.reasoning_effort, "max");
  EXPECT_EQ(engine.allowed_tools, (std::vector<std::string>{"Read", "Grep", "Glob", "Write"}));
  EXPECT_TRUE(engine.confirmer->is_always_allowed("Write"));
}

TEST(EngineContextModifiers, PlanModeRestoresAllowedTools) {
  config::Config config = engine_config();
  config.tools.allow_list = {"Read"};
  AgentEngine engine = plain_engine(config);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  engine.set_plan_active_flag(flag);

  engine.apply_context_modifiers({plan(types::PlanModeChange::Enter)});
  EXPECT_TRUE(engine.plan_state.active);
  EXPECT_TRUE(flag->load());
  engine.apply_context_modifiers({grant({"Write"})});
  EXPECT_EQ(engine.allowed_tools, (std::vector<std::string>{"Read", "Write"}));
  engine.apply_context_modifiers({plan(types::PlanModeChange::Exit)});
  EXPECT_FALSE(engine.plan_state.active);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(engine.allowed_tools, (std::vector<std::string>{"Read"}));
  // The confirmer keeps what was granted.
  EXPECT_TRUE(engine.confirmer->is_always_allowed("Write"));
}

TEST(EngineSessions, DisabledSessionsTouchNoDisk) {
  quroui::testkit::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    auto provider = std::make_shared<ScriptedProvider>();
    config::Config config = engine_config();
    AgentEngine engine = AgentEngine::new_with_provider(provider, config, tools::ToolRegistry(),
                                                        std::make_shared<NullSink>(), dir.path());
    EXPECT_TRUE(base::testing::run_task(engine.init_session("p", dir.path().string())));
    EXPECT_FALSE(engine.session.has_value());
    EXPECT_TRUE(base::testing::run_task(engine.run("hi", "m1")));
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(EngineSessions, SavedTurnsResumeWithTotals) {
  quroui::testkit::TempDir dir;
  config::Config config = engine_config();
  config.session.enabled = true;
  config.session.directory = (dir / "sessions").string();
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedReply::text("first", {1000, 200, 0, 0}));
  std::string id;
  {
    AgentEngine engine = AgentEngine::new_with_provider(provider, config, tools::ToolRegistry(),
                                                        std::make_shared<NullSink>(), dir.path());
    ASSERT_TRUE(base::testing::run_task(engine.init_session("p", dir.path().string())));
    id = engine.session_id();
    ASSERT_TRUE(base::testing::run_task(engine.run("hello", "m1")));
  }
  SessionManager manager(dir / "sessions", 20);
  auto saved = manager.load(id);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->messages.size(), 2u);
  EXPECT_EQ(saved->total_usage, (types::TokenUsage{1000, 200, 0, 0}));

  provider->push(ScriptedReply::text("second", {10, 1, 0, 0}));
  AgentEngine resumed = AgentEngine::resume_with_provider(
      provider, config, tools::ToolRegistry(), std::make_shared<NullSink>(), *saved, dir.path());
  auto result = base::testing::run_task(resumed.run("again", "m2"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->usage, (types::TokenUsage{1010, 201, 0, 0}));
  // The earlier messages are sent again.
  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].messages.size(), 3u);
  EXPECT_EQ(requests[1].messages[0], saved->messages[0]);
}

// Engines of one process share a sessions directory; saving at once on a
// pool of threads must keep every engine's index entry.
TEST(EngineSessions, TwentyEnginesSavingAtOnceKeepTwentyEntries) {
  quroui::testkit::TempDir dir;
  config::Config config = engine_config();
  config.session.enabled = true;
  config.session.directory = (dir / "sessions").string();
  config.session.max_sessions = 100;
  auto provider = std::make_shared<ScriptedProvider>();
  provider->set_fallback([](const types::LlmRequest&) { return ScriptedReply::text("ok"); });

  std::vector<std::unique_ptr<AgentEngine>> engines;
  for (int i = 0; i < 20; ++i) {
    engines.push_back(std::make_unique<AgentEngine>(AgentEngine::new_with_provider(
        provider, config, tools::ToolRegistry(), std::make_shared<NullSink>(), dir.path())));
  }
  boost::asio::io_context io;
  std::atomic<int> finished{0};
  for (auto& engine : engines) {
    auto session_and_turn = [](AgentEngine* e, std::atomic<int>* done) -> base::Task<void> {
      auto started = co_await e->init_session("p", "/w", std::nullopt);
      if (started) {
        auto result = co_await e->run("hello", "m");
        if (result) ++*done;
      }
    };
    boost::asio::co_spawn(io, session_and_turn(engine.get(), &finished), boost::asio::detached);
  }
  base::async_test::run_on_threads(io, 4);
  ASSERT_EQ(finished.load(), 20);
  auto index = SessionManager::load_index(dir / "sessions");
  ASSERT_TRUE(index) << index.error().message;
  ASSERT_EQ(index->sessions.size(), 20u);
  for (const auto& meta : index->sessions) {
    EXPECT_EQ(meta.message_count, 2u) << meta.id;
    EXPECT_EQ(meta.summary, "hello");
  }
}

TEST(EngineSessions, SaveFailuresAreReportedAndTheTurnGoesOn) {
  quroui::testkit::TempDir dir;
  config::Config config = engine_config();
  config.session.enabled = true;
  config.session.directory = (dir / "sessions").string();
  auto sink = std::make_shared<RecordingSink>();
  AgentEngine engine = AgentEngine::new_with_provider(std::make_shared<ScriptedProvider>(), config,
                                                      tools::ToolRegistry(), sink, dir.path());
  ASSERT_TRUE(base::testing::run_task(engine.init_session("p", dir.path().string())));
  // The sessions directory becomes a file: both writes fail.
  std::filesystem::remove_all(dir / "sessions");
  std::ofstream(dir / "sessions") << "x";
  auto result = base::testing::run_task(engine.run("hi", "m1"));
  ASSERT_TRUE(result);
  auto errors = sink->with_prefix("error:");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Failed to save session: ")) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Failed to update session index: ")) << errors[1];
}

// Records every protocol event; each approval question is answered by the
// test's policy as it is asked.
class RecordingEmitter final : public protocol::ProtocolEmitter {
 public:
  base::Task<std::expected<void, std::string>> emit(protocol::ProtocolEvent event) override {
    events.push_back(std::move(event));
    co_return std::expected<void, std::string>();
  }
  std::vector<protocol::ProtocolEvent> events;
};

// The approval path of a conversation engine: a Write asks, "always"
// remembers its category, so a later Edit does not; a cancel reaches the
// model as a denial.
TEST(EngineApprovals, AskAlwaysAndDeny) {
  quroui::testkit::TempDir dir;
  auto provider = std::make_shared<ScriptedProvider>();
  provider->push(ScriptedReply::tool_call(
      "w1", "Write", {{"file_path", (dir / "a.txt").string()}, {"content", "one\n"}}));
  provider->push(ScriptedReply::tool_call(
      "e1", "Edit",
      {{"file_path", (dir / "a.txt").string()}, {"old_string", "one"}, {"new_string", "two"}}));
  provider->push(ScriptedReply::text("done"));
  tools::ToolRegistry registry;
  registry.register_tool(std::make_shared<tools::WriteTool>(dir.path(), nullptr));
  registry.register_tool(std::make_shared<tools::EditTool>(dir.path(), nullptr));
  registry.register_tool(std::make_shared<FakeTool>("Shell", ToolCategory::Exec));
  AgentEngine engine = AgentEngine::new_with_provider(
      provider, engine_config(), std::move(registry), std::make_shared<NullSink>(), dir.path());
  auto manager = std::make_shared<protocol::ToolApprovalManager>();
  auto emitter = std::make_shared<RecordingEmitter>();
  engine.set_approval_manager(manager);
  engine.set_protocol_writer(emitter);

  base::async_test::SteppedLoop loop;
  {
    base::async_test::Spawned<std::expected<AgentResult, AgentError>> turn(
        loop, engine.run("write it", "msg-1"));
    ASSERT_TRUE(poll_until(loop, [&] { return manager->pending_count() == 1; }));
    ASSERT_EQ(emitter->events.size(), 1u);
    const auto& asked = std::get<protocol::ToolApprovalRequested>(emitter->events[0]);
    EXPECT_EQ(asked.msg_id, "msg-1");
    EXPECT_EQ(asked.call_id, "w1");
    EXPECT_EQ(asked.tool_name, "Write");
    EXPECT_EQ(asked.category, ToolCategory::Edit);
    manager->approve("w1", true);
    ASSERT_TRUE(poll_until(loop, [&] { return turn.done(); }));
    ASSERT_TRUE(turn.result && *turn.result);
    EXPECT_EQ((*turn.result)->text, "done");
  }
  std::ifstream file(dir / "a.txt");
  std::string content((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(content, "two\n");
  // Write: requested, running, completed; Edit: running, completed.
  ASSERT_EQ(emitter->events.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<protocol::ToolRunning>(emitter->events[3]));
  EXPECT_EQ(std::get<protocol::ToolRunning>(emitter->events[3]).tool_name, "Edit");

  provider->push(ScriptedReply::tool_call("s1", "Shell", base::Json::object()));
  provider->push(ScriptedReply::text("ok"));
  emitter->events.clear();
  {
    base::async_test::Spawned<std::expected<AgentResult, AgentError>> turn(
        loop, engine.run("run it", "msg-2"));
    ASSERT_TRUE(poll_until(loop, [&] { return manager->pending_count() == 1; }));
    manager->resolve("s1", protocol::ToolApprovalResult::denied("User denied the tool request"));
    ASSERT_TRUE(poll_until(loop, [&] { return turn.done(); }));
    ASSERT_TRUE(turn.result && *turn.result);
  }
  auto last = provider->requests().back();
  const auto& denial =
      std::get<types::ToolResultBlock>(last.messages[last.messages.size() - 1].content[0]);
  EXPECT_EQ(denial,
            (types::ToolResultBlock{"s1", "Tool denied: User denied the tool request", true}));
  ASSERT_EQ(emitter->events.size(), 2u);
  EXPECT_EQ(std::get<protocol::ToolCancelled>(emitter->events[1]).reason,
            "User denied the tool request");
}

TEST(AgentErrorText, DisplayAndDebugForms) {
  EXPECT_EQ(AgentError::api_error("x").message(), "API error: x");
  EXPECT_EQ(AgentError::user_aborted().debug(), "UserAborted");
  EXPECT_EQ(AgentError::context_too_long(5, 7).debug(),
            "ContextTooLong { input_tokens: 5, limit: 7 }");
  EXPECT_EQ(AgentError::provider(providers::ProviderError::prompt_too_long("p")).message(),
            "Provider error: Prompt too long: p");
}

}  // namespace
}  // namespace quro::agent
