// The scratch tree of the benchmarks that run the scripted ACP agent: the
// agent's script and log, its launcher in bin/ (first on PATH), the
// server's data directory and a home of its own. The environment is set as
// the agents' tests set it: neither the login shell nor the real home of
// whoever runs the benchmark has a say.
//
//   bench::AgentScratch scratch("my_bench", script, "mock-acp");
//   ... start pellixcore on scratch.data; the agent runs as `mock-acp` ...
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace bench {

struct AgentScratchOptions {
  // Point the built-in skills at a missing tree, so that prompts carry
  // nothing but what the benchmark sends.
  bool no_builtin_skills = false;
};

struct AgentScratch {
  AgentScratch(const std::string& name, const nlohmann::json& script,
               const std::string& launcher_name, AgentScratchOptions options = {})
      : root(name), launcher(bin / launcher_name) {
    for (const auto& dir : {bin, data, home, agent_dir}) std::filesystem::create_directories(dir);
    const std::filesystem::path node =
        quroui::testkit::find_executable("node").value_or("/usr/bin/node");
    path.emplace("PATH", bin.string() + ":" + node.parent_path().string() + ":/usr/bin:/bin");
    home_env.emplace("HOME", home.string());
    if (options.no_builtin_skills) {
      no_builtin_skills.emplace("QUROUI_BUILTIN_SKILLS_PATH", (root / "no-skills").string());
    }
    agent.emplace(agent_dir, script);
    agent->install_as(launcher);
  }

  quroui::testkit::TempDir root;
  std::filesystem::path bin = root / "bin";
  std::filesystem::path launcher;
  std::filesystem::path data = root / "data";
  std::filesystem::path home = root / "home";
  std::filesystem::path agent_dir = root / "agent";
  std::optional<quroui::testkit::ScopedEnv> path;
  quroui::testkit::ScopedEnv no_login_shell{"SHELL", std::nullopt};
  quroui::testkit::ScopedEnv work_dir{"QUROUI_WORK_DIR", std::nullopt};
  std::optional<quroui::testkit::ScopedEnv> no_builtin_skills;
  std::optional<quroui::testkit::ScopedEnv> home_env;
  std::optional<quroui::testkit::ScriptedAgent> agent;
};

}  // namespace bench
