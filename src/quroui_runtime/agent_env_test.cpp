#include "quroui_runtime/agent_env.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::runtime {
namespace {

namespace fs = std::filesystem;
using base::testing::LogCapture;
using base::testing::run_task;
using testing::expect_only_event;
using testing::hanging_script_pid;
using testing::process_gone_within;
using testing::ScopedEnv;
using testing::write_hanging_script;
using testing::write_sh_script;
using testkit::TempDir;

TEST(AgentEnvParse, CutsEnvOutputIntoVariables) {
  struct Case {
    const char* name;
    std::string text;
    EnvList expected;
  };
  const Case cases[] = {
      {"values with '=' and on several lines",
       "A=1\nB=x=y\nC=line1\nline2\n",
       {{"A", "1"}, {"B", "x=y"}, {"C", "line1\nline2"}}},
      {"banner before the first variable is dropped",
       "Welcome!\n\nlast login: today\nA=1\n",
       {{"A", "1"}}},
      {"a line whose name is not a name continues the value",
       "A=1\n1X=2\n=3\nA-B=4\n\nB=5",
       {{"A", "1\n1X=2\n=3\nA-B=4\n"}, {"B", "5"}}},
      {"names of letters, digits and '_'",
       "_=x\n_a9Z=y\nz=\n",
       {{"_", "x"}, {"_a9Z", "y"}, {"z", ""}}},
      {"carriage returns stay in the line", "A=1\r\nB=2\r\n", {{"A", "1\r"}, {"B", "2\r"}}},
      {"a repeated name gives two entries", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"only the final newline ends without a line", "A=1\n\n", {{"A", "1\n"}}},
      {"nothing", "", {}},
      {"no variable at all", "no equals here\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_output(c.text), c.expected) << c.name;
}

TEST(AgentEnvMerge, ShellWinsPathsMergeAndPollutionIsDropped) {
  struct Case {
    const char* name;
    EnvList own;
    EnvList shell;
    EnvList expected;
  };
  const Case cases[] = {
      {"PATH entries: own first, no empties, no repeats",
       {{"PATH", "/a:/b::/a"}},
       {{"PATH", "/b:/c"}},
       {{"PATH", "/a:/b:/c"}}},
      {"no PATH anywhere", {{"HOME", "/h"}}, {{"LANG", "C"}}, {{"HOME", "/h"}, {"LANG", "C"}}},
      {"PATH of empty entries only is dropped", {{"PATH", "::"}}, {{"PATH", ""}}, {}},
      {"shell PATH alone", {}, {{"PATH", "/c:/c"}}, {{"PATH", "/c"}}},
      {"first PATH of a list counts",
       {{"PATH", "/a"}, {"PATH", "/z"}},
       {{"PATH", "/b"}},
       {{"PATH", "/a:/b"}}},
      {"shell value wins; later duplicate in a list wins",
       {{"FOO", "1"}, {"BAR", "own"}, {"BAR", "own-later"}},
       {{"FOO", "2"}},
       {{"BAR", "own-later"}, {"FOO", "2"}}},
      {"pollution and npm_ variables are left out",
       {{"NODE_OPTIONS", "--inspect"},
        {"npm_config_cache", "/c"},
        {"CLAUDECODE", "1"},
        {"JWT_SECRET", "s"},
        {"NPM_CONFIG_PREFIX", "/p"}},
       {{"NODE_DEBUG", "x"},
        {"NODE_INSPECT", "1"},
        {"npm_lifecycle_event", "start"},
        {"NODE_OPTIONS", "--max-old-space-size=1"}},
       {{"NPM_CONFIG_PREFIX", "/p"}}},
      {"ordered by name bytewise",
       {{"b", "1"}, {"_", "2"}, {"B", "3"}},
       {{"a", "4"}},
       {{"B", "3"}, {"_", "2"}, {"a", "4"}, {"b", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_agent_process_env(c.own, c.shell), c.expected) << c.name;
  }
}

TEST(AgentEnvMerge, CurrentProcessEnvSeesLiveChanges) {
  ScopedEnv var("QUROUI_AGENT_ENV_TEST", "a=b");
  EnvList env = current_process_env();
  EXPECT_NE(std::find(env.begin(), env.end(),
                      std::pair<std::string, std::string>("QUROUI_AGENT_ENV_TEST", "a=b")),
            env.end());
}

TEST(AgentEnvProbe, RunsAnInteractiveLoginShellAsACleanChild) {
  TempDir tmp("agent_env_test");
  auto script = write_sh_script(tmp / "shell", R"(echo "Welcome to the fake shell"
if read -r line; then input=data; else input=eof; fi
printf 'ARGS=%s %s %s %s\n' "$1" "$2" "$3" "$4"
printf 'NO_COLOR=%s\nTERM=%s\n' "$NO_COLOR" "$TERM"
printf 'NODE_OPTIONS=%s\nJWT_SECRET=%s\n' "${NODE_OPTIONS-unset}" "${JWT_SECRET-unset}"
printf 'INPUT=%s\nMULTI=one\ntwo\n' "$input"
printf 'BYTES=\377\n'
echo "noise on stderr" >&2)");
  ScopedEnv shell("SHELL", script.string());
  ScopedEnv node_options("NODE_OPTIONS", "--inspect");
  ScopedEnv secret("JWT_SECRET", "do-not-leak");
  LogCapture logs;

  EnvList env = run_task(load_full_shell_env());

  EnvList expected = {{"ARGS", "-i -l -c env"},  {"NO_COLOR", "1"},        {"TERM", "dumb"},
                      {"NODE_OPTIONS", "unset"}, {"JWT_SECRET", "unset"},  {"INPUT", "eof"},
                      {"MULTI", "one\ntwo"},     {"BYTES", "\xEF\xBF\xBD"}};
  EXPECT_EQ(env, expected);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u) << logs.all_text();
  EXPECT_EQ(events[0].target, "quroui_runtime::agent_env");
  EXPECT_EQ(events[0].level, "info");
  EXPECT_EQ(events[0].message, "full shell env loaded for agent subprocesses");
  EXPECT_EQ(events[0].fields, (base::Json{{"var_count", 8}}));
}

TEST(AgentEnvProbe, EveryFailureGivesTheEmptyList) {
  TempDir tmp("agent_env_test");
  auto failing = write_sh_script(tmp / "failing", "echo A=1; exit 3");
  auto killed = write_sh_script(tmp / "killed", "echo A=1; kill -9 $$");
  struct Case {
    std::optional<std::string> shell;
    std::string message;  // the one DEBUG event expected; empty: none
    base::Json fields;
  };
  const Case cases[] = {
      {std::nullopt, "", {}},
      {"zsh", "SHELL is not absolute, skipping full shell env probe", {{"shell", "zsh"}}},
      {(tmp / "missing").string(),
       "full shell env probe failed to spawn",
       {{"error", "No such file or directory (os error 2)"}}},
      {failing.string(), "full shell env probe exited non-zero", {{"status", "exit status: 3"}}},
      {killed.string(),
       "full shell env probe exited non-zero",
       {{"status", "signal: 9 (SIGKILL)"}}},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    LogCapture logs;
    EXPECT_EQ(run_task(load_full_shell_env()), EnvList{});
    expect_only_event(logs, "debug", c.message, c.fields, c.shell.value_or("(unset)"));
  }
}

TEST(AgentEnvProbe, HangingShellTimesOutAfterFiveSeconds) {
  TempDir tmp("agent_env_test");
  ScopedEnv shell("SHELL", write_hanging_script(tmp.path()).string());
  LogCapture logs;

  EXPECT_EQ(run_task(load_full_shell_env()), EnvList{});

  expect_only_event(logs, "warning", "full shell env probe timed out after 5s",
                    base::Json::object(), "hanging shell");
  pid_t pid = hanging_script_pid(tmp.path());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(process_gone_within(pid, std::chrono::seconds(30))) << "the shell still runs";
}

// The process-wide list: the one test in this binary that fills it.
TEST(AgentEnvProbe, ProcessWideListIsProbedOnceForAllCallers) {
  TempDir tmp("agent_env_test");
  fs::path count_file = tmp / "count";
  auto script = write_sh_script(
      tmp / "shell", "echo run >> '" + count_file.string() + "'\nsleep 0.3\necho SHARED=yes");
  ScopedEnv shell("SHELL", script.string());

  // Three callers on two threads ask while the one probe runs.
  boost::asio::io_context io;
  std::vector<std::future<EnvList>> results;
  for (int i = 0; i < 3; ++i) {
    results.push_back(boost::asio::co_spawn(io, full_shell_env(), boost::asio::use_future));
  }
  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  EnvList expected = {{"SHARED", "yes"}};
  for (auto& r : results) EXPECT_EQ(r.get(), expected);
  // A later caller reads the stored list, even with another shell now.
  ScopedEnv other("SHELL", "/nonexistent/shell");
  EXPECT_EQ(run_task(full_shell_env()), expected);

  std::ifstream in(count_file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "run\n");
}

}  // namespace
}  // namespace quroui::runtime
