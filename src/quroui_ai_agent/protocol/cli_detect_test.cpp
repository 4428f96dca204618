#include "quroui_ai_agent/protocol/cli_detect.h"

#include <gtest/gtest.h>

#include <fstream>

#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace {

using runtime::testing::ScopedEnv;
using runtime::testing::write_sh_script;

TEST(ProbeCommand, FindsTheCommandWithoutRunningIt) {
  quroui::testkit::TempDir dir("cli_detect");
  const auto bin = dir / "bin";
  std::filesystem::create_directory(bin);
  // Running the agent would leave a marker; a probe never runs it.
  const auto marker = dir / "ran";
  const auto agent = write_sh_script(bin / "my-agent", "touch '" + marker.string() + "'");
  std::ofstream(bin / "not-executable") << "#!/bin/sh\n";
  ScopedEnv path("PATH", bin.string());

  struct Case {
    const char* name;
    std::optional<std::string> command;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"no command", std::nullopt, std::nullopt},
      {"a name on PATH", "my-agent", agent.string()},
      {"a name not on PATH", "quroui-missing-agent", std::nullopt},
      {"a path to an executable", agent.string(), agent.string()},
      {"a file that may not be executed", (bin / "not-executable").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_types::AgentMetadata meta;
    meta.id = "custom";
    meta.command = c.command;
    EXPECT_EQ(probe_command(meta), c.expected);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace quroui::ai_agent
