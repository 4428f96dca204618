// Live ACP agents for the task manager and idle scanner tests: the scripted
// test agent (tests/acp_agent) started through AcpAgentManager::create on a
// loop the test owns, one agent per conversation, all stopped at the end.
// Test code only.
#pragma once

#include <signal.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async_test_support.h"
#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"
#include "quroui_ai_agent/manager/acp/agent.h"
#include "quroui_ai_agent/manager/acp/agent_test_support.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::task_manager_testing {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// No process of the group led by `pid` is left (not even a zombie).
inline bool process_group_gone(std::uint32_t pid) {
  return ::kill(-static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// A build's outcome in a form Asio can hand over (its task results must
// be default-constructible, which an agent handle is not).
using BuildOutcome = std::optional<std::expected<AgentInstance, AgentError>>;
inline base::Task<BuildOutcome> outcome_of(
    base::Task<std::expected<AgentInstance, AgentError>> build) {
  auto built = co_await std::move(build);
  co_return BuildOutcome(std::move(built));
}

inline boost::asio::any_io_executor executor_of(base::async_test::BackgroundLoop& loop) {
  return loop.run([]() -> base::Task<boost::asio::any_io_executor> {
    co_return co_await boost::asio::this_coro::executor;
  }());
}

class ScriptedAcpAgents {
 public:
  explicit ScriptedAcpAgents(base::async_test::BackgroundLoop& loop) : loop_(loop) {}
  ~ScriptedAcpAgents() {
    for (auto& agent : agents_) {
      const auto pid = agent->process()->pid();
      loop_.run(agent->kill_and_wait(std::nullopt));
      agent_testing::settle_registry_watcher(loop_, dir_.path() / "data", pid);
    }
  }
  ScriptedAcpAgents(const ScriptedAcpAgents&) = delete;
  ScriptedAcpAgents& operator=(const ScriptedAcpAgents&) = delete;

  // A running agent of `conversation_id` that has had no turn yet, its
  // parameters changed by `adjust` first; null (and a test failure) when
  // it could not be created.
  std::shared_ptr<AcpAgentManager> start(
      const std::string& conversation_id,
      const std::function<void(AcpSessionParams&)>& adjust = nullptr) {
    if (!program_) {
      std::filesystem::create_directories(dir_.path() / "agent");
      program_.emplace(dir_.path() / "agent", base::Json::object());
    }
    auto params = agent_testing::scripted_params(*program_, dir_.path());
    params.conversation_id = conversation_id;
    if (adjust) adjust(params);
    auto created = loop_.run(AcpAgentManager::create(agent_testing::share(std::move(params)),
                                                     agent_testing::no_skills(), {}));
    if (!created) {
      ADD_FAILURE() << created.error().to_string();
      return nullptr;
    }
    agents_.push_back(created->manager);
    return created->manager;
  }

 private:
  base::async_test::BackgroundLoop& loop_;
  testkit::TempDir dir_{"task_manager_agents"};
  testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  std::optional<testkit::ScriptedAgent> program_;
  std::vector<std::shared_ptr<AcpAgentManager>> agents_;
};

}  // namespace quroui::ai_agent::task_manager_testing
