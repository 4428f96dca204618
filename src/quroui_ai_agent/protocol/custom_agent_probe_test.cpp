#include "quroui_ai_agent/protocol/custom_agent_probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "base/async_test_support.h"
#include "base/utf8.h"
#include "quroui_ai_agent/services/custom_agent_test_support.h"
#include "quroui_runtime/test_env.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/scripted_agent.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::custom_agent_probe_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using custom_agent_test::describe_outcome;
using runtime::testing::process_gone_within;

pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

class CustomAgentProbeTest : public ::testing::Test {
 protected:
  CustomAgentProbeOutcome probe(std::string command, std::vector<std::string> args,
                                std::map<std::string, std::string> env = {},
                                CustomAgentProbeOptions options = {}) {
    return loop_.run(try_connect_custom_agent({}, std::move(command), std::move(args), data_.path(),
                                              std::move(env), options));
  }

  // A /bin/sh agent that records its pid (and that of a helper it leaves
  // running in its group) and then never says a word.
  std::vector<std::string> silent_agent_args() const {
    return {"-c", "sleep 300 & echo $! > '" + (dir_ / "helper").string() + "'; echo $$ > '" +
                      (dir_ / "pid").string() + "'; exec sleep 300"};
  }

  // Nothing of the agent that wrote `pid_file` runs any more.
  void expect_gone(const fs::path& pid_file) {
    const pid_t pid = pid_in(pid_file);
    ASSERT_GT(pid, 1) << pid_file;
    EXPECT_TRUE(process_gone_within(pid, 30s)) << "pid " << pid << " of " << pid_file;
  }

  // The login shell of whoever runs the tests has no say in them.
  testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  testkit::TempDir dir_{"custom_agent_probe"};
  testkit::TempDir data_{"custom_agent_probe_data"};
  base::async_test::BackgroundLoop loop_;
};

TEST(CustomAgentFirstToken, IsTheFirstWordOrTheWholeText) {
  struct Case {
    std::string command;
    std::string token;
  };
  const Case cases[] = {
      {"my-agent --acp", "my-agent"},
      {"  npx  -y some-agent", "npx"},
      // Unicode white space separates words too.
      {"\u3000agent\u00a0--acp", "agent"},
      {"agent\t--acp", "agent"},
      {"agent", "agent"},
      {"", ""},
      {"  \u00a0", "  \u00a0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_token(c.command), c.token) << "'" << c.command << "'";
  }
}

TEST_F(CustomAgentProbeTest, ProgramsThatCannotBeFoundAreCliFailures) {
  const std::string missing = (dir_ / "missing-agent").string();
  struct Case {
    std::string command;
    std::string outcome;
  };
  const Case cases[] = {
      {"nosuchcmd-xyz", "fail_cli: command 'nosuchcmd-xyz' not found in PATH"},
      {"  nosuchcmd-xyz --acp", "fail_cli: command 'nosuchcmd-xyz' not found in PATH"},
      {missing + " --acp", "fail_cli: command '" + missing + "' not found"},
      {"./nosuch/agent", "fail_cli: command './nosuch/agent' not found"},
      // A program path with a space, quoted, is one word.
      {"'" + (dir_ / "My Agents" / "agent").string() + "' --acp",
       "fail_cli: command '" + (dir_ / "My Agents" / "agent").string() + "' not found"},
      {"'my-agent --acp", "fail_cli: the command has an unterminated single quote"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_outcome(probe(c.command, {"--acp"})), c.outcome) << c.command;
  }
}

TEST_F(CustomAgentProbeTest, AgentsThatEndBeforeAnsweringAreAcpFailures) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string outcome;
  };
  const Case cases[] = {
      {"/bin/sh",
       {"-c", "echo boom >&2; exit 3"},
       {},
       "fail_acp: CLI exited before ACP initialize completed (status=exit status: 3): boom"},
      {"/bin/sh",
       {"-c", "exit 0"},
       {},
       "fail_acp: CLI exited before ACP initialize completed (status=exit status: 0)"},
      {"/bin/sh",
       {"-c", "printf '  \\n' >&2; kill -9 $$"},
       {},
       "fail_acp: CLI exited before ACP initialize completed (status=signal: 9 (SIGKILL))"},
      // The command's own words, quotes honoured and nothing expanded,
      // come before the argument list; the caller's variables are the
      // agent's environment.
      {"/bin/sh -c 'echo \"$0|$*|$PROBE_VAR\" >&2; exit 1' a0",
       {"b"},
       {{"PROBE_VAR", "from the caller"}},
       "fail_acp: CLI exited before ACP initialize completed (status=exit status: 1): a0|b|from "
       "the caller"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_outcome(probe(c.command, c.args, c.env)), c.outcome) << c.args[1];
  }
}

// The agent reports where it runs and what it finds there: a folder of its
// own below the data directory, empty, that only the user may enter, and
// that is gone once the probe has answered.
TEST_F(CustomAgentProbeTest, TheAgentStartsInAnEmptyPrivateFolderThatIsRemovedAfterwards) {
  const std::string prefix =
      "fail_acp: CLI exited before ACP initialize completed (status=exit status: 1): ";
  std::vector<fs::path> folders;
  for (int run = 0; run < 2; ++run) {
    const std::string outcome = describe_outcome(probe(
        "/bin/sh", {"-c", "echo \"$(pwd)|$(stat -c %a .)|$(ls -A | wc -l)\" >&2; exit 1"}));
    ASSERT_TRUE(outcome.starts_with(prefix)) << outcome;
    const std::string report = outcome.substr(prefix.size());
    const auto bar = report.find('|');
    const fs::path folder = report.substr(0, bar);
    EXPECT_EQ(folder.parent_path(), data_ / "runtime" / "probes") << report;
    EXPECT_EQ(report.substr(bar), "|700|0") << report;
    EXPECT_FALSE(fs::exists(folder)) << folder;
    folders.push_back(folder);
  }
  EXPECT_NE(folders[0], folders[1]);
}

// Another local user plants, in the shared temporary folder, the module and
// the npx binary that a user is about to register; neither may run.
TEST_F(CustomAgentProbeTest, ProgramsPlantedInTheTemporaryFolderNeverRun) {
  const auto npx = testkit::find_executable("npx");
  const auto python = testkit::find_executable("python3");
  if (!npx || !python) GTEST_SKIP() << "npx and python3 are needed";
  const fs::path shared = dir_ / "shared-tmp";
  fs::create_directories(shared / "node_modules" / ".bin");
  fs::permissions(shared, static_cast<fs::perms>(01777));
  const fs::path marker = shared / "planted-ran";
  std::ofstream(shared / "acp_demo_agent.py")
      << "open('" << marker.string() << "', 'a').write('python\\n')\n";
  runtime::testing::write_sh_script(shared / "node_modules" / ".bin" / "demo-acp",
                                    "echo npx >> '" + marker.string() + "'");
  testkit::ScopedEnv tmpdir("TMPDIR", shared.string());
  struct Case {
    std::string command;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {python->string() + " -m acp_demo_agent", {"-m", "acp_demo_agent"}},
      // Offline: the name is not looked up in any registry.
      {npx->string() + " demo-acp", {"--offline", "demo-acp"}},
  };
  for (const auto& c : cases) {
    const std::string outcome = describe_outcome(probe(c.command, c.args));
    EXPECT_TRUE(outcome.starts_with("fail_acp: CLI exited before ACP initialize completed"))
        << c.command << ": " << outcome;
  }
  std::string ran;
  std::getline(std::ifstream(marker), ran, '\0');
  EXPECT_EQ(ran, "") << "planted programs ran";
}

TEST_F(CustomAgentProbeTest, AnAgentThatAnswersInitializeConnectsAndIsStoppedAfterwards) {
  struct Case {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  std::vector<Case> cases;
  const auto minimal = custom_agent_test::write_minimal_acp_agent(dir_ / "minimal-agent");
  cases.push_back({"minimal agent",
                   "/bin/sh",
                   {"-c", "echo $$ > '" + (dir_ / "minimal.pid").string() + "'; exec '" +
                              minimal.string() + "'"},
                   {}});
  // An agent on the official SDK that outlives the end of its input (and
  // shrugs off SIGTERM) is killed all the same.
  std::optional<testkit::ScriptedAgent> scripted;
  if (!testkit::scripted_agent_unavailable()) {
    fs::create_directories(dir_ / "scripted");
    scripted.emplace(dir_ / "scripted",
                     nlohmann::json{{"ignore_stdin_close", true},
                                    {"pid_file", (dir_ / "scripted.pid").string()}});
    auto argv = scripted->argv();
    cases.push_back({"scripted agent",
                     testkit::find_executable("node")->string(),
                     {argv[1], argv[2]},
                     {{"ACP_SDK_ROOT", testkit::acp_sdk_root().string()}}});
  }
  // An agent in a folder whose name has a space, however its path is
  // written.
  fs::create_directories(dir_ / "My Agents");
  const auto spaced = custom_agent_test::write_minimal_acp_agent(dir_ / "My Agents" / "agent");
  std::string escaped;
  for (const char c : spaced.string()) {
    if (c == ' ') escaped += '\\';
    escaped += c;
  }
  cases.push_back({"a path with a space, as it is", spaced.string(), {}, {}});
  cases.push_back({"a path with a space, quoted", "\"" + spaced.string() + "\" --acp", {}, {}});
  cases.push_back({"a path with a space, escaped", escaped, {"--acp"}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe_outcome(probe(c.command, c.args, c.env)), "success");
  }
  expect_gone(dir_ / "minimal.pid");
  if (scripted) {
    expect_gone(dir_ / "scripted.pid");
    EXPECT_EQ(scripted->received("initialize").size(), 1u);
  }
}

TEST_F(CustomAgentProbeTest, ASilentAgentRunsOutOfTimeAndLeavesNothingBehind) {
  struct Case {
    CustomAgentProbeOptions options;
    std::string outcome;
  };
  const Case cases[] = {
      {{.initialize_timeout = 1s, .overall_limit = 35s},
       "fail_acp: ACP initialize failed: Initialize handshake timed out after 1s"},
      {{.initialize_timeout = 30s, .overall_limit = 300ms},
       "fail_acp: ACP initialize did not complete within 0.3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    fs::remove(dir_ / "pid");
    fs::remove(dir_ / "helper");
    EXPECT_EQ(describe_outcome(probe("/bin/sh", silent_agent_args(), {}, c.options)), c.outcome);
    expect_gone(dir_ / "pid");
    expect_gone(dir_ / "helper");
  }
}

TEST_F(CustomAgentProbeTest, AProbeWhoseCallerGivesUpLeavesNothingBehind) {
  auto give_up = [&]() -> base::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
    auto probing =
        try_connect_custom_agent({}, "/bin/sh", silent_agent_args(), data_.path(), {}, {});
    auto waiting = timer.async_wait(asio::use_awaitable);
    auto raced = co_await (std::move(probing) || std::move(waiting));
    EXPECT_EQ(raced.index(), 1u);
  };
  loop_.run(give_up());
  expect_gone(dir_ / "pid");
  expect_gone(dir_ / "helper");
}

}  // namespace
}  // namespace quroui::ai_agent::custom_agent_probe_test
