// Building AcpAgentManagers over the scripted test agent
// (tests/acp_agent/scripted_agent.mjs). Test code only.
//
//   testkit::TempDir dir("agent_test");
//   testkit::ScriptedAgent agent(dir.path() / "agent", script);
//   auto params = agent_testing::scripted_params(agent, dir.path());
//   params.extra.session_mode = "plan";
//   auto started = co_await AcpAgentManager::create(agent_testing::share(std::move(params)),
//                                                   agent_testing::no_skills(), {});
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/async_test_support.h"
#include "quroui_ai_agent/capability/skill_manager/fake_skill_lister.h"
#include "quroui_ai_agent/capability/skill_manager/skill_manager.h"
#include "quroui_ai_agent/factory/acp_session_params.h"
#include "quroui_ai_agent/manager/process_registry.h"
#include "support/scripted_agent.h"

namespace quroui::ai_agent::agent_testing {

// Parameters for conversation "conv-1" with `root`/workspace as workspace
// (and the command's working directory) and `root`/data as data directory,
// both created; no catalogue row and no program yet.
inline AcpSessionParams params_in(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "workspace");
  std::filesystem::create_directories(root / "data");
  AcpSessionParams params;
  params.conversation_id = "conv-1";
  params.workspace = (root / "workspace").string();
  params.command.cwd = params.workspace;
  params.data_dir = root / "data";
  return params;
}

// params_in(`root`) running `agent`, with a catalogue row with id
// "scripted" and backend "scripted".
inline AcpSessionParams scripted_params(const testkit::ScriptedAgent& agent,
                                        const std::filesystem::path& root) {
  AcpSessionParams params = params_in(root);
  params.agent.id = "scripted";
  params.agent.name = "Scripted";
  params.agent.backend = "scripted";
  const auto argv = agent.argv();
  params.command.program = argv.at(0);
  params.command.args.assign(argv.begin() + 1, argv.end());
  for (const auto& entry : agent.env()) {
    const auto eq = entry.find('=');
    params.command.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return params;
}

inline std::shared_ptr<const AcpSessionParams> share(AcpSessionParams params) {
  return std::make_shared<const AcpSessionParams>(std::move(params));
}

// A skill manager over an empty skill listing.
inline std::shared_ptr<AcpSkillManager> no_skills() {
  return AcpSkillManager::make(
      std::make_shared<ai_agent::testing::FakeSkillLister>(std::vector<SkillDefinition>{}));
}

// Whether the process registry under `data_dir` lists `pid`; an unreadable
// registry fails the test and counts as not listing it.
inline bool registry_lists(const std::filesystem::path& data_dir, std::uint32_t pid) {
  auto registry = process_registry::read_registry_file(process_registry::registry_path(data_dir));
  EXPECT_TRUE(registry) << registry.error().message;
  return registry && std::any_of(registry->processes.begin(), registry->processes.end(),
                                 [pid](const auto& entry) { return entry.pid == pid; });
}

// After an agent process with `pid` has gone: waits (at most `limit`) until
// the process registry under `data_dir` no longer lists it, then takes one
// turn of the registry lock. The registry watcher unregisters the process
// with a file job on the blocking pool that reports back to `loop`; the turn
// waits for that report, so the loop never goes away under the job. Whether
// the entry went within the limit.
inline bool settle_registry_watcher(base::async_test::BackgroundLoop& loop,
                                    const std::filesystem::path& data_dir, std::uint32_t pid,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool listed = registry_lists(data_dir, pid);
  while (listed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    listed = registry_lists(data_dir, pid);
  }
  (void)loop.run(process_registry::unregister_agent_process(data_dir, 0));
  return !listed;
}

}  // namespace quroui::ai_agent::agent_testing
