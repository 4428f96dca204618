// An ACP agent from its creation to its end, over real processes: the
// scripted agent (and the real Codex agent when it is installed) started
// through AcpAgentManager::create on a loop of its own, so that the agent's
// background tasks (process reader and waiter, registry watcher, router,
// tracker) keep running between the test's steps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"
#include "quroui_ai_agent/manager/acp/agent_test_support.h"
#include "quroui_ai_agent/manager/process_registry.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "quroui_common/timestamp.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace agent_lifecycle_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using base::Json;
using events::AgentStreamEvent;
using events::EventType;
using namespace std::chrono_literals;

// ------------------------------------------------------------- processes

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The pid a process wrote into `file` (its pid_file), once it is there.
pid_t pid_from_file(const fs::path& file) {
  pid_t pid = 0;
  eventually(
      [&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
      },
      10s);
  return pid;
}

// No such process (not even a zombie). The agent itself is reaped by its
// own exit waiter; never waitpid() it here.
bool no_such_process(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// For a grandchild: orphans come back to this process (a child subreaper,
// see the fixture), which must reap them before they are gone.
bool orphan_gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        ::waitpid(pid, nullptr, WNOHANG);
        return no_such_process(pid);
      },
      limit);
}

bool listed(const fs::path& data_dir, pid_t pid) {
  return agent_testing::registry_lists(data_dir, static_cast<std::uint32_t>(pid));
}

// Every process a registry watcher follows has gone: each watcher notices
// within one poll and then unregisters its process with a file job on the
// blocking pool, which reports back to `loop`. A turn of the registry lock
// after that waits for those jobs. The pool thread lets go of its handle on
// the loop just after handing the result over, so the loop is given a
// moment more before it may go away.
void settle_registry_watchers(base::async_test::BackgroundLoop& loop, const fs::path& data_dir) {
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * process_registry::kGroupPollMs + 100));
  (void)loop.run(process_registry::unregister_agent_process(data_dir, 0));
  std::this_thread::sleep_for(50ms);
}

// ---------------------------------------------------------------- events

// The agent's events as the test thread sees them, read without waiting
// from a subscription taken before the step that produces them.
class EventWatch {
 public:
  explicit EventWatch(AgentRuntime::EventReceiver rx) : rx_(std::move(rx)) {}

  // Every event received so far, in order.
  const std::vector<AgentStreamEvent>& seen() {
    while (auto got = rx_.try_recv()) {
      if (*got) seen_.push_back(std::move(**got));
    }
    return seen_;
  }
  bool wait_for(EventType type, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return !of(type).empty(); }, limit);
  }
  std::vector<AgentStreamEvent> of(EventType type) {
    std::vector<AgentStreamEvent> found;
    for (const auto& e : seen()) {
      if (e.is(type)) found.push_back(e);
    }
    return found;
  }
  // The {"type", "data"} values of the turn ends (finish, error) seen from
  // index `from` on.
  std::vector<Json> turn_ends(std::size_t from = 0) {
    std::vector<Json> ends;
    const auto& all = seen();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].is(EventType::Finish) || all[i].is(EventType::Error))
        ends.push_back(all[i].to_value());
    }
    return ends;
  }

 private:
  AgentRuntime::EventReceiver rx_;
  std::vector<AgentStreamEvent> seen_;
};

// ----------------------------------------------------------------- fixture

// What the agent factory starts beside a created agent, on `loop`: the
// session tracker over its notifications and its permission router.
std::shared_ptr<AcpAgentManager> start_consumers(base::async_test::BackgroundLoop& loop,
                                                 AcpAgentStart& started) {
  auto agent = started.manager;
  loop.run([&]() -> base::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor,
                   start_session_event_tracker(agent->core(), std::move(started.notifications)),
                   asio::detached);
    agent->start_permission_handler();
  }());
  return agent;
}

class AgentLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testkit::scripted_agent_unavailable()) GTEST_SKIP() << *reason;
    // The agents' grandchildren come back here when their parent dies, so
    // that the test can reap them (an init that never reaps would leave
    // zombies whose group still answers).
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    subreaper_ = true;
  }

  void TearDown() override {
    if (!subreaper_) return;  // skipped: nothing was started
    for (auto& agent : agents_) loop_.run(agent->kill_and_wait(std::nullopt));
    agents_.clear();
    settle_registry_watchers(loop_, data_dir());
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  fs::path data_dir() const { return dir_ / "data"; }
  fs::path agent_pid_file() const { return dir_ / "agent.pid"; }
  fs::path child_pid_file() const { return dir_ / "child.pid"; }

  // The scripted agent of this test, writing its pid to agent_pid_file().
  testkit::ScriptedAgent& script(Json script) {
    fs::create_directories(dir_ / "agent");
    script["pid_file"] = agent_pid_file().string();
    agent_.emplace(dir_ / "agent", std::move(script));
    return *agent_;
  }

  // AcpAgentManager::create over the scripted agent; a created agent is
  // stopped at the end of the test.
  std::expected<AcpAgentStart, AgentError> create(AcpAgentOptions options = {},
                                                  SessionEventAttach attach_sync = {}) {
    auto params = agent_testing::scripted_params(*agent_, dir_.path());
    auto created = loop_.run(AcpAgentManager::create(agent_testing::share(std::move(params)),
                                                     agent_testing::no_skills(),
                                                     std::move(attach_sync), options));
    if (created) agents_.push_back(created->manager);
    return created;
  }

  // A created agent with its session tracker and permission router
  // running, as the agent factory leaves it; null (and a failure) when it
  // could not be created.
  std::shared_ptr<AcpAgentManager> start(AcpAgentOptions options = {},
                                         SessionEventAttach attach_sync = {}) {
    auto created = create(options, std::move(attach_sync));
    if (!created) {
      ADD_FAILURE() << created.error().to_string();
      return nullptr;
    }
    return start_consumers(loop_, *created);
  }

  // Cancels, with the last activity set far back first, and checks what
  // holds with or without a session: success, the activity refreshed, no
  // question left pending.
  void cancel_and_check(const std::shared_ptr<AcpAgentManager>& agent) {
    agent->runtime().set_last_activity_at(1);
    const auto before = common::steady_ms();
    auto cancelled = loop_.run(agent->cancel());
    ASSERT_TRUE(cancelled) << cancelled.error().to_string();
    EXPECT_GE(agent->last_activity_at(), before);
    EXPECT_TRUE(agent->get_confirmations().empty());
  }

  std::expected<void, AgentError> kill(const std::shared_ptr<AcpAgentManager>& agent,
                                       std::optional<common::AgentKillReason> reason) {
    return loop_.run(
        [&]() -> base::Task<std::expected<void, AgentError>> { co_return agent->kill(reason); }());
  }

  testkit::TempDir dir_{"agent_lifecycle"};
  testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  base::async_test::BackgroundLoop loop_;
  std::optional<testkit::ScriptedAgent> agent_;
  std::vector<std::shared_ptr<AcpAgentManager>> agents_;
  bool subreaper_ = false;
};

// A turn running on the loop while the test goes on. If the test leaves
// with the turn still running, the agent is stopped first, so that nothing
// waits for a turn that never ends.
class RunningTurn {
 public:
  RunningTurn(base::async_test::BackgroundLoop& loop, std::shared_ptr<AcpAgentManager> agent,
              std::string content)
      : loop_(loop), agent_(std::move(agent)) {
    result_ = std::async(std::launch::async, [this, content = std::move(content)] {
      return loop_.run(agent_->send_message({.content = content, .msg_id = "m1"}));
    });
  }
  ~RunningTurn() {
    if (result_.valid() && result_.wait_for(0s) != std::future_status::ready)
      loop_.run(agent_->kill_and_wait(std::nullopt));
  }
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;

  bool ended_within(std::chrono::milliseconds limit) {
    return result_.wait_for(limit) == std::future_status::ready;
  }
  std::expected<void, AgentSendError> result() { return result_.get(); }

 private:
  base::async_test::BackgroundLoop& loop_;
  std::shared_ptr<AcpAgentManager> agent_;
  std::future<std::expected<void, AgentSendError>> result_;
};

// A prompt that streams one chunk and then waits for the client's cancel.
Json prompt_waiting_for_cancel() {
  return Json::array({{{"step", "chunks"}, {"count", 1}, {"text", "working"}},
                      {{"step", "wait_for"}, {"method", "session/cancel"}},
                      {{"step", "respond"}, {"result", {{"stopReason", "cancelled"}}}}});
}

// ---------------------------------------------------------------- creation

TEST_F(AgentLifecycleTest, AnAgentThatDiesBeforeTheHandshakeFailsCreationAsACrash) {
  struct Case {
    const char* name;
    Json on_start;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> signal;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"exits 1 after one stderr line",
       Json::array({{{"step", "stderr"}, {"text", "fatal: config unreadable\n"}},
                    {{"step", "exit"}, {"code", 1}}}),
       1, std::nullopt, "fatal: config unreadable"},
      {"killed by SIGKILL", Json::array({{{"step", "kill"}}}), std::nullopt, "signal:9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(agent_pid_file());
    fs::remove(child_pid_file());
    // The grandchild outlives the agent, so that its registry watcher keeps
    // the entry: only the failed creation itself can remove it, and only
    // the creation's sweep of the group can end the grandchild.
    Json on_start =
        Json::array({{{"step", "spawn_child"}, {"pid_file", child_pid_file().string()}}});
    for (const auto& step : c.on_start) on_start.push_back(step);
    script({{"on_start", on_start}, {"methods", {{"initialize", {{{"step", "silent"}}}}}}});

    auto created = create();
    ASSERT_FALSE(created);
    ASSERT_EQ(created.error().kind(), AgentError::Kind::Acp) << created.error().to_string();
    const auto& acp = *created.error().acp_error();
    EXPECT_EQ(acp.kind(), AcpError::Kind::StartupCrash) << acp.to_string();
    EXPECT_EQ(acp.exit_code(), c.exit_code);
    EXPECT_EQ(acp.signal(), c.signal);
    EXPECT_EQ(acp.text(), c.stderr_text);

    const pid_t pid = pid_from_file(agent_pid_file());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(no_such_process(pid));
    EXPECT_FALSE(listed(data_dir(), pid));

    const pid_t child = pid_from_file(child_pid_file());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(orphan_gone_within(child, 30s)) << "the helpers the agent left are killed";
  }
}

TEST_F(AgentLifecycleTest, AnAgentThatNeverAnswersInitializeTimesOutAndIsStopped) {
  EXPECT_EQ(AcpAgentOptions{}.protocol.initialize_timeout, 30s);
  EXPECT_EQ(AcpAgentOptions{}.startup_exit_grace, 1s);

  // It stays alive after its input closes: only the kill of its group ends it.
  auto& agent =
      script({{"ignore_stdin_close", true},
              {"on_start",
               Json::array({{{"step", "spawn_child"}, {"pid_file", child_pid_file().string()}}})},
              {"methods", {{"initialize", {{{"step", "silent"}}}}}}});
  // Long enough for the agent to have started its helper on a busy machine.
  AcpAgentOptions options;
  options.protocol.initialize_timeout = 3s;
  auto created = create(options);

  ASSERT_FALSE(created);
  ASSERT_EQ(created.error().kind(), AgentError::Kind::Acp) << created.error().to_string();
  EXPECT_EQ(created.error().acp_error()->kind(), AcpError::Kind::InitTimeout)
      << created.error().to_string();
  EXPECT_EQ(created.error().acp_error()->timeout_secs(), 3u);

  const pid_t pid = pid_from_file(agent_pid_file());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(no_such_process(pid)) << "stopped before the error is returned";
  EXPECT_FALSE(listed(data_dir(), pid));
  EXPECT_EQ(agent.events("stdin_closed").size(), 1u) << "its input is closed before the kill";
  const pid_t child = pid_from_file(child_pid_file());
  ASSERT_GT(child, 0);
  EXPECT_TRUE(orphan_gone_within(child, 30s)) << "its whole group is killed";
}

TEST_F(AgentLifecycleTest, ACreatedAgentIsListedUntilItExitsAndItsGroupEndsWithIt) {
  // The agent leaves (its grandchild still running) once it sees a
  // session/cancel, which the test sends itself.
  auto& agent = script(
      {{"on_start", Json::array({{{"step", "spawn_child"}, {"pid_file", child_pid_file().string()}},
                                 {{"step", "wait_for"}, {"method", "session/cancel"}},
                                 {{"step", "exit"}, {"code", 0}}})}});
  const auto before = static_cast<std::uint64_t>(common::now_ms());
  auto started = start();
  ASSERT_TRUE(started);
  const auto after = static_cast<std::uint64_t>(common::now_ms());
  const auto pid = started->process()->pid();
  ASSERT_EQ(pid_from_file(agent_pid_file()), static_cast<pid_t>(pid));

  auto registry = process_registry::read_registry_file(process_registry::registry_path(data_dir()));
  ASSERT_TRUE(registry) << registry.error().message;
  ASSERT_EQ(registry->processes.size(), 1u);
  const auto& entry = registry->processes[0];
  const auto argv = agent.argv();
  EXPECT_EQ(entry, (process_registry::RegisteredAgentProcess{
                       pid, pid, "conv-1", "acp", "scripted",
                       argv[0] + " " + argv[1] + " " + argv[2], entry.registered_at_ms,
                       entry.marks}));
  // What tells this server's leftovers apart after a crash: this server,
  // and the mark the agent's own children inherit.
  EXPECT_EQ(entry.marks.count(std::string(process_registry::kMarkServerPid)), 1u);
  EXPECT_EQ(entry.marks.count(std::string(process_registry::kMarkRun)), 1u);
  EXPECT_GE(entry.registered_at_ms, before);
  EXPECT_LE(entry.registered_at_ms, after);

  // Nothing but the handshake so far: no session, no turn.
  EXPECT_EQ(started->status(), std::nullopt);
  {
    auto session = started->core()->session.try_read();
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->session_id, std::nullopt);
    EXPECT_FALSE((*session)->opened);
  }
  std::vector<std::string> methods;
  for (const auto& line : agent.received_lines()) {
    const auto message = Json::parse(line, nullptr, false);
    if (message.is_object() && message.contains("method"))
      methods.push_back(message["method"].get<std::string>());
  }
  EXPECT_EQ(methods, std::vector<std::string>{"initialize"});

  loop_.run([&]() -> base::Task<void> {
    started->protocol()->cancel({.session_id = "leave", .meta = {}});
    co_return;
  }());
  ASSERT_TRUE(eventually([&] { return no_such_process(static_cast<pid_t>(pid)); }, 10s));
  const pid_t child = pid_from_file(child_pid_file());
  ASSERT_GT(child, 0);
  // The exit ends the agent's group, so the helper goes with it, and with
  // the group gone the watcher drops the entry.
  EXPECT_TRUE(orphan_gone_within(child, 30s)) << "the helper outlived the agent";
  EXPECT_TRUE(eventually([&] { return !listed(data_dir(), static_cast<pid_t>(pid)); }, 30s));
}

// ------------------------------------------------------------------ cancel

TEST_F(AgentLifecycleTest, CancelStopsTheTurnThroughTheAgentAndWithdrawsItsQuestions) {
  auto prompt = prompt_waiting_for_cancel();
  prompt.insert(prompt.begin() + 1, Json{{"step", "request_permission"}, {"wait", false}});
  auto& agent = script({{"methods", {{"session/prompt", prompt}}}});
  auto started = start();
  ASSERT_TRUE(started);
  EventWatch events(started->subscribe());
  RunningTurn turn(loop_, started, "work");
  ASSERT_TRUE(events.wait_for(EventType::AcpPermission));
  ASSERT_EQ(started->get_confirmations().size(), 1u);

  ASSERT_NO_FATAL_FAILURE(cancel_and_check(started));

  ASSERT_TRUE(turn.ended_within(15s));
  auto sent = turn.result();
  EXPECT_TRUE(sent) << sent.error().to_string();
  const Json finished = {{"type", "finish"}, {"data", {{"session_id", "sess-1"}}}};
  EXPECT_EQ(events.turn_ends(), std::vector<Json>{finished});
  EXPECT_EQ(started->status(), common::ConversationStatus::Finished);

  // The question's answer goes out after "session/cancel", so the agent
  // may end the turn before it has read the answer: wait for its record
  // of it before stopping it.
  EXPECT_TRUE(eventually([&] { return !agent.events("client_result").empty(); }, 10s));
  loop_.run(started->kill_and_wait(std::nullopt));
  const auto cancels = agent.received("session/cancel");
  ASSERT_GE(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["params"], Json({{"sessionId", "sess-1"}}));
  const auto answers = agent.events("client_result");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["method"], "session/request_permission");
  EXPECT_EQ(answers[0]["result"], Json({{"outcome", {{"outcome", "cancelled"}}}}));
}

TEST_F(AgentLifecycleTest, CancelWithoutASessionSendsNothingButWithdrawsQuestions) {
  // A question that comes before any session (the router takes it all
  // the same).
  auto& agent =
      script({{"on_start",
               Json::array(
                   {{{"step", "wait_for"}, {"method", "initialize"}},
                    {{"step", "sleep"}, {"ms", 1000}},
                    {{"step", "request_permission"}, {"session_id", "early"}, {"wait", false}}})}});
  auto started = start();
  ASSERT_TRUE(started);
  EventWatch events(started->subscribe());
  ASSERT_TRUE(events.wait_for(EventType::AcpPermission));

  ASSERT_NO_FATAL_FAILURE(cancel_and_check(started));
  EXPECT_TRUE(events.turn_ends().empty()) << "cancel ends no turn itself";
  EXPECT_EQ(started->status(), std::nullopt);

  EXPECT_TRUE(eventually([&] { return !agent.events("client_result").empty(); }, 10s));
  loop_.run(started->kill_and_wait(std::nullopt));
  EXPECT_TRUE(agent.received("session/cancel").empty());
  const auto answers = agent.events("client_result");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], Json({{"outcome", {{"outcome", "cancelled"}}}}));
}

// -------------------------------------------------------------------- kill

TEST_F(AgentLifecycleTest, KillEndsTheCurrentTurnOnceAndStopsTheProcess) {
  enum class Turn { None, Running, Finished };
  struct Case {
    const char* name;
    Turn turn;
    common::AgentKillReason reason;
    std::vector<Json> ends_after_kill;
    std::size_t cancels_sent;
  };
  // The kill sentence alone: no code, ownership, hints or detail.
  const Json killed_idle = {{"type", "error"},
                            {"data", {{"message", "Agent killed: idle timeout"}}}};
  const Json finished_unassigned = {{"type", "finish"}, {"data", {{"session_id", nullptr}}}};
  const Case cases[] = {
      {"idle timeout mid-turn",
       Turn::Running,
       common::AgentKillReason::IdleTimeout,
       {killed_idle},
       1},
      {"user cancel timeout mid-turn",
       Turn::Running,
       common::AgentKillReason::UserCancelTimeout,
       {finished_unassigned},
       1},
      {"after the turn finished", Turn::Finished, common::AgentKillReason::IdleTimeout, {}, 1},
      {"before any turn", Turn::None, common::AgentKillReason::IdleTimeout, {killed_idle}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "agent");
    auto& agent =
        script({{"methods",
                 {{"session/prompt", c.turn == Turn::Running
                                         ? prompt_waiting_for_cancel()
                                         : Json::array({{{"step", "chunks"}, {"count", 1}}})}}}});
    auto started = start();
    ASSERT_TRUE(started);
    EventWatch events(started->subscribe());
    std::optional<RunningTurn> turn;
    if (c.turn != Turn::None) {
      turn.emplace(loop_, started, "work");
      ASSERT_TRUE(events.wait_for(EventType::Content));
    }
    if (c.turn == Turn::Finished) {
      ASSERT_TRUE(turn->ended_within(15s));
      ASSERT_EQ(events.turn_ends().size(), 1u);
    } else {
      EXPECT_NE(started->status(), common::ConversationStatus::Finished);
    }
    const auto seen_before_kill = events.seen().size();
    const auto pid = static_cast<pid_t>(started->process()->pid());

    EXPECT_TRUE(kill(started, c.reason));
    EXPECT_EQ(started->status(), common::ConversationStatus::Finished);
    EXPECT_TRUE(eventually([&] { return no_such_process(pid); }, 10s));
    if (turn) {
      ASSERT_TRUE(turn->ended_within(15s));
    }
    EXPECT_EQ(events.turn_ends(seen_before_kill), c.ends_after_kill);
    EXPECT_EQ(started->status(), common::ConversationStatus::Finished);
    const auto cancels = agent.received("session/cancel");
    ASSERT_EQ(cancels.size(), c.cancels_sent);
    if (!cancels.empty()) {
      EXPECT_EQ(cancels[0]["params"], Json({{"sessionId", "sess-1"}}));
    }
  }
}

TEST_F(AgentLifecycleTest, KillAndWaitClosesTheInputFirstThenKillsTheGroup) {
  struct Case {
    const char* name;
    bool ignores_input_close;
    runtime::ExitStatus exit;
  };
  const Case cases[] = {
      {"ends at its input's close", false, {.code = 0, .signal = std::nullopt}},
      {"ignores its input's close", true, {.code = std::nullopt, .signal = SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "agent");
    fs::remove(child_pid_file());
    auto& agent = script({{"ignore_stdin_close", c.ignores_input_close},
                          {"on_start", Json::array({{{"step", "spawn_child"},
                                                     {"pid_file", child_pid_file().string()}}})}});
    auto started = start();
    ASSERT_TRUE(started);
    const auto pid = static_cast<pid_t>(started->process()->pid());
    const pid_t child = pid_from_file(child_pid_file());
    ASSERT_GT(child, 0);

    const auto begin = std::chrono::steady_clock::now();
    loop_.run(started->kill_and_wait(common::AgentKillReason::ConversationDeleted));
    // A guard against a wait without end, not a measurement: the grace, the
    // kill of the group and the wait for the exit stay well under this.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);

    EXPECT_TRUE(no_such_process(pid));
    const auto exit = started->process()->exit_status();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, c.exit.code);
    EXPECT_EQ(exit->signal, c.exit.signal);
    EXPECT_EQ(agent.events("stdin_closed").size(), 1u);
    // Also when the agent ended by itself: its exit ends its group.
    EXPECT_TRUE(orphan_gone_within(child, 30s)) << "killed with its group";
  }
}

// A session sync that answers store requests, as the real one does once it
// has written what it held; it records what it was sent.
struct StoreAnsweringSync {
  struct Seen {
    std::mutex mutex;
    std::vector<AcpSessionEvent::Kind> kinds;
  };
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  static base::Task<void> read(SessionEventReceiver events, std::shared_ptr<Seen> seen) {
    for (;;) {
      auto receiving = events.recv();
      auto event = co_await std::move(receiving);
      if (!event) co_return;
      std::lock_guard lock(seen->mutex);
      seen->kinds.push_back(event->kind);
      if (event->stored) (void)event->stored->send(std::monostate{});
    }
  }
  // Starts reading on the executor of the agent's construction, as the
  // real sync does.
  SessionEventAttach attacher(boost::asio::any_io_executor executor) {
    return [executor, seen = seen](SessionEventReceiver events) {
      asio::co_spawn(executor, read(std::move(events), seen), asio::detached);
    };
  }
  std::size_t stores() const {
    std::lock_guard lock(seen->mutex);
    return static_cast<std::size_t>(
        std::count(seen->kinds.begin(), seen->kinds.end(), AcpSessionEvent::Kind::StoreRequested));
  }
};

// Whoever stops an agent and then writes its conversation's stored session
// state (the clearing of a refused model) must write last: kill_and_wait
// returns only after the sync has stored what the agent had changed.
TEST_F(AgentLifecycleTest, KillAndWaitReturnsOnceTheSessionSyncStoredTheChanges) {
  script({});
  StoreAnsweringSync sync;
  const auto executor = loop_.run([]() -> base::Task<boost::asio::any_io_executor> {
    co_return co_await asio::this_coro::executor;
  }());
  auto started = start({}, sync.attacher(executor));
  ASSERT_TRUE(started);
  EXPECT_EQ(sync.stores(), 0u);
  loop_.run(started->kill_and_wait(common::AgentKillReason::AgentErrorRecovery));
  EXPECT_EQ(sync.stores(), 1u);
}

// ------------------------------------------------------- the real Codex agent

TEST(RealCodexAgentLifecycle, StartsWithItsSandboxSyncedAndAsksForALoginOffline) {
  const fs::path bin =
      fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin" / "codex-acp";
  if (!fs::exists(bin)) GTEST_SKIP() << bin << " is not installed";
  testkit::TempDir root("codex_lifecycle");
  const fs::path home = root / "home";
  const fs::path codex_home = home / ".codex";
  fs::create_directories(codex_home);
  testkit::ScopedEnv no_login_shell("SHELL", std::nullopt);
  // The sandbox sync reads the backend's own environment, the agent its.
  testkit::ScopedEnv codex_home_env("CODEX_HOME", codex_home.string());

  AcpSessionParams params = agent_testing::params_in(root.path());
  params.agent.id = "codex";
  params.agent.name = "Codex";
  params.agent.backend = "codex";
  params.command.program = bin.string();
  params.command.env = {{"HOME", home.string()},
                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                        {"CODEX_HOME", codex_home.string()}};
  params.extra.session_mode = "full-access";
  const fs::path data_dir = params.data_dir;

  base::testing::LogCapture logs;
  base::async_test::BackgroundLoop loop;
  auto created = loop.run(AcpAgentManager::create(agent_testing::share(std::move(params)),
                                                  agent_testing::no_skills(), {}));
  ASSERT_TRUE(created) << created.error().to_string();
  auto agent = start_consumers(loop, *created);

  std::ifstream config(codex_home / "config.toml");
  const std::string text{std::istreambuf_iterator<char>(config), {}};
  EXPECT_NE(text.find("sandbox_mode = \"danger-full-access\"\n"), std::string::npos) << text;
  // Synced before the agent was started, so that it read the new line.
  std::vector<std::string> order;
  for (const auto& e : logs.events()) {
    if (e.message == "Codex sandbox config synced" ||
        e.message == "Spawning CLI process (SDK mode)")
      order.push_back(e.message);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Codex sandbox config synced",
                                             "Spawning CLI process (SDK mode)"}));

  // Offline and never logged in, the agent refuses the session.
  auto warm = loop.run(agent->warmup_session());
  ASSERT_FALSE(warm);
  ASSERT_EQ(warm.error().kind(), AgentError::Kind::Acp) << warm.error().to_string();
  EXPECT_EQ(*warm.error().acp_error(), AcpError::auth_required());
  const auto shown = AgentSendError::from_agent_error_ref(warm.error()).stream_error;
  EXPECT_EQ(shown.code, api_types::AgentErrorCode::UserAgentAuthRequired);
  ASSERT_TRUE(shown.resolution.has_value());
  EXPECT_EQ(shown.resolution->kind, api_types::AgentErrorResolutionKind::CheckAgentLogin);

  loop.run(agent->kill_and_wait(std::nullopt));
  EXPECT_TRUE(no_such_process(static_cast<pid_t>(agent->process()->pid())));
  settle_registry_watchers(loop, data_dir);
}

}  // namespace agent_lifecycle_test
}  // namespace quroui::ai_agent
