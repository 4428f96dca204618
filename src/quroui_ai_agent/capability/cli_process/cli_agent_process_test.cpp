#include "quroui_ai_agent/capability/cli_process/cli_agent_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/testing.h"
#include "base/utf8.h"
#include "quroui_ai_agent/capability/cli_process/stderr_monitor.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using api_types::CommandSpec;
using base::testing::LogCapture;
using runtime::testing::process_gone_within;
using runtime::testing::ScopedEnv;
using runtime::testing::write_sh_script;
using testkit::TempDir;
using namespace std::chrono_literals;

// The login-shell environment is captured once per process. Before any
// test spawns an agent, the capture runs against a fake shell (never the
// user's interactive one) that reports a variable of its own and a
// NODE_DEBUG that must not reach agents.
void prime_login_shell_env() {
  static const bool primed = [] {
    static TempDir dir("cli_agent_process_shell");
    auto shell = write_sh_script(dir / "fake-shell",
                                 "printf 'NODE_DEBUG=from-login-shell\\n"
                                 "QUROUI_LOGIN_ONLY=from-login-shell\\n'");
    ScopedEnv env("SHELL", shell.string());
    base::testing::run_task(runtime::full_shell_env());
    return true;
  }();
  (void)primed;
}

// Agents live beside the test on a running io_context, as they do in the
// server: their reader and waiter tasks keep going between the test's
// calls. Stopping the context at the end destroys the waiters of agents
// still running, which kills them.
class CliAgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prime_login_shell_env();
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }

  template <class T>
  T run(base::Task<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  std::shared_ptr<CliAgentProcess> spawn(CommandSpec spec) {
    auto process = run(CliAgentProcess::spawn_for_sdk(std::move(spec), data_.path()));
    EXPECT_TRUE(process) << process.error().to_string();
    return process ? *process : nullptr;
  }

  // An agent running `script` under /bin/sh.
  std::shared_ptr<CliAgentProcess> spawn_sh(const std::string& script) {
    return spawn(CommandSpec{"/bin/sh", {"-c", script}, {}, std::nullopt});
  }

  // Everything the agent writes on stdout until it closes it.
  std::string read_stdout(CliAgentProcess& process) {
    auto stdio = process.take_stdio();
    EXPECT_TRUE(stdio);
    if (!stdio) return {};
    std::string out;
    auto read = [&]() -> base::Task<std::expected<void, std::error_code>> {
      co_return co_await stdio->stdout_pipe.read_to_end(out);
    };
    EXPECT_TRUE(run(read()));
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  TempDir data_{"cli_agent_process_data"};
};

// Waits (bounded) until `logs` holds an event with `message`.
bool logged_within(const LogCapture& logs, std::string_view message,
                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (logs.with_message(message).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> vars;
  for (const auto& [name, value] : runtime::parse_env_output(text)) vars[name] = value;
  return vars;
}

TEST(CliAgentProcessPreview, NamesEverythingButValues) {
  struct Case {
    const char* name;
    CommandSpec spec;
    std::string expected;
  };
  const Case cases[] = {
      {"inherited directory, no variables",
       {"npx", {"-y", "secret-arg"}, {}, std::nullopt},
       "program=npx args=2 explicit_env_keys=0 explicit_env_key_names=[] cwd=<inherit>"},
      {"two variables: count and quoted names, never values",
       {"/usr/bin/agent", {}, {{"API_KEY", "sk-123"}, {"MODE", "fast"}}, "/work/space"},
       "program=/usr/bin/agent args=0 explicit_env_keys=2 explicit_env_key_names=[\"API_KEY\", "
       "\"MODE\"] cwd=/work/space"},
      {"quotes and line ends in a name are escaped",
       {"a", {}, {{"X\"Y\n", "v"}}, "  "},
       "program=a args=0 explicit_env_keys=1 explicit_env_key_names=[\"X\\\"Y\\n\"] cwd=  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CliAgentProcess::sdk_spawn_preview(c.spec), c.expected);
  }
}

TEST(CliAgentProcessPrepareCwd, RefusesBlankAndNonDirectories) {
  TempDir dir("cli_agent_process_cwd");
  std::ofstream(dir / "file.txt") << "x";
  struct Case {
    const char* name;
    std::string cwd;
    std::optional<AgentError> expected;  // nothing: the path is accepted
  };
  const Case cases[] = {
      {"empty", "", AgentError::bad_request("Workspace directory is empty")},
      {"blanks, Unicode ones too", " \t\xc2\xa0\xe3\x80\x80",
       AgentError::bad_request("Workspace directory is empty")},
      {"a regular file", (dir / "file.txt").string(),
       AgentError::workspace_path_runtime_unavailable((dir / "file.txt").string())},
      {"a missing path", (dir / "missing").string(),
       AgentError::workspace_path_runtime_unavailable((dir / "missing").string())},
      {"the path is taken untrimmed", " " + dir.path().string(),
       AgentError::workspace_path_runtime_unavailable(" " + dir.path().string())},
      {"a directory", dir.path().string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = prepare_command_cwd(c.cwd);
    if (c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.expected);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(*r, fs::path(c.cwd));
    }
  }
}

TEST(CliAgentProcessSpawnEnv, PointsBunAtTheDataDirectory) {
  EXPECT_EQ(CliAgentProcess::agent_spawn_env("/data/dir"),
            (runtime::EnvList{{"BUN_INSTALL_CACHE_DIR", "/data/dir/bun-cache"},
                              {"BUN_TMPDIR", "/data/dir/bun-tmp"}}));
}

TEST_F(CliAgentProcessTest, ChildEnvironmentFollowsTheLayeringRules) {
  ScopedEnv npm("npm_config_cache", "/own/npm");
  ScopedEnv debug("NODE_DEBUG", "own");
  ScopedEnv options("NODE_OPTIONS", "--own");
  ScopedEnv jwt("JWT_SECRET", "server-secret");
  ScopedEnv own_only("QUROUI_OWN_ONLY", "own");
  ScopedEnv shared("QUROUI_LOGIN_ONLY", "own");  // the login shell's value wins

  CommandSpec spec{"/bin/sh",
                   {"-c", "env; printf 'CWD_IS=%s\\n' \"$(pwd -P)\""},
                   {{"NODE_OPTIONS", "--explicit"},
                    {"PATH", "/explicit/bin:/usr/bin:/bin"},
                    {"npm_config_explicit", "kept"},
                    {"BUN_TMPDIR", "explicit-wins"},
                    {"TWICE", "first"},
                    {"TWICE", "second"}},
                   fs::canonical(data_.path()).string()};
  auto process = spawn(std::move(spec));
  ASSERT_TRUE(process);
  auto vars = parse_env(read_stdout(*process));

  const std::optional<std::string> absent;
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"NODE_OPTIONS", "--explicit"},
      {"PATH", "/explicit/bin:/usr/bin:/bin"},
      {"npm_config_explicit", "kept"},
      {"BUN_TMPDIR", "explicit-wins"},
      {"BUN_INSTALL_CACHE_DIR", (data_.path() / "bun-cache").string()},
      {"TWICE", "second"},
      {"QUROUI_OWN_ONLY", "own"},
      {"npm_config_cache", absent},
      {"NODE_DEBUG", absent},
      {"JWT_SECRET", absent},
      {"CWD_IS", fs::canonical(data_.path()).string()},
  };
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    auto it = vars.find(name);
    if (value) {
      ASSERT_NE(it, vars.end());
      EXPECT_EQ(it->second, *value);
    } else {
      EXPECT_EQ(it, vars.end()) << it->second;
    }
  }
  // Whatever the login shell reported reaches the agent (its values winning
  // over the backend's), except the removed names and what the command set itself.
  auto shell = run(runtime::full_shell_env());
  for (const auto& [name, value] : shell) {
    if (name == "NODE_DEBUG" || name == "PATH" || name.starts_with("npm_")) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(vars[name], value);
  }
}

TEST_F(CliAgentProcessTest, RefusedDirectoriesStartNothing) {
  std::ofstream(data_ / "file") << "x";
  struct Case {
    const char* name;
    std::string cwd;
    AgentError expected;
  };
  const Case cases[] = {
      {"blank", "   ", AgentError::bad_request("Workspace directory is empty")},
      {"a regular file", (data_ / "file").string(),
       AgentError::workspace_path_runtime_unavailable((data_ / "file").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const auto marker = data_ / "started";
    CommandSpec spec{"/bin/sh", {"-c", "touch '" + marker.string() + "'"}, {}, c.cwd};
    auto r = run(CliAgentProcess::spawn_for_sdk(std::move(spec), data_.path()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_TRUE(logs.with_message("Spawning CLI process (SDK mode)").empty()) << logs.all_text();
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(CliAgentProcessTest, AProgramNotOnPathFailsWithThePreview) {
  LogCapture logs;
  CommandSpec spec{"quroui-no-such-agent", {"--acp"}, {{"KEY", "v"}}, std::nullopt};
  const std::string preview = CliAgentProcess::sdk_spawn_preview(spec);
  auto r = run(CliAgentProcess::spawn_for_sdk(std::move(spec), data_.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AgentError::Kind::Internal);
  EXPECT_EQ(r.error().text(), "Failed to spawn CLI process '" + preview +
                                  "': No such file or directory (os error 2)");
  EXPECT_NE(preview.find("program=quroui-no-such-agent "), std::string::npos);
  auto failed = logs.with_message("Failed to spawn CLI process");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, "error");
  EXPECT_EQ(failed[0].fields, (base::Json{{"command", preview},
                                          {"error", "No such file or directory (os error 2)"}}));
}

TEST_F(CliAgentProcessTest, KeepsTheLast8KiBOfStderrFromACharacterBoundary) {
  LogCapture logs;
  // 100 lines of 33 three-byte characters: 10,000 bytes, and the 8192-byte
  // cut falls inside a character.
  auto process = spawn_sh(
      "l=$(printf '\\342\\202\\254%.0s' $(seq 33)); i=0; "
      "while [ $i -lt 100 ]; do printf '%s\\n' \"$l\" >&2; i=$((i+1)); done");
  ASSERT_TRUE(process);
  ASSERT_TRUE(logged_within(logs, "Stderr reader finished", 10s));
  std::string line;
  for (int i = 0; i < 33; ++i) line += "\xe2\x82\xac";
  std::string all;
  for (int i = 0; i < 100; ++i) all += line + "\n";

  EXPECT_EQ(process->peek_stderr_tail(1), line);
  const std::string kept = process->take_stderr();
  EXPECT_EQ(kept.size(), 8191u);
  EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
  EXPECT_TRUE(base::is_valid_utf8(kept));
  EXPECT_EQ(process->take_stderr(), "");
}

TEST_F(CliAgentProcessTest, StderrTailCountsBlankLinesAndCanBeCleared) {
  LogCapture logs;
  auto process = spawn_sh("printf 'a\\nb\\n\\nc\\nd\\n\\n' >&2");
  ASSERT_TRUE(process);
  ASSERT_TRUE(logged_within(logs, "Stderr reader finished", 10s));
  struct Case {
    std::size_t lines;
    const char* expected;
  };
  const Case cases[] = {{0, ""}, {1, "d"}, {3, "\nc\nd"}, {4, "b\n\nc\nd"}, {9, "a\nb\n\nc\nd"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_EQ(process->peek_stderr_tail(c.lines), c.expected);
  }
  // Blank lines are kept but never logged.
  EXPECT_EQ(logs.with_message("CLI process stderr").size(), 4u);
  process->clear_stderr();
  EXPECT_EQ(process->peek_stderr_tail(5), "");
  EXPECT_EQ(process->take_stderr(), "");
}

TEST_F(CliAgentProcessTest, SecretsOnStderrStayOutOfTheLogFile) {
  TempDir logs_dir("cli_agent_process_logs");
  auto sink = base::log::daily_json_file_sink(logs_dir.path().string(), "agent.log");
  ASSERT_TRUE(sink) << sink.error();
  base::log::install({base::log::Output{*sink, *base::log::Filter::parse("trace", true)}});
  const std::string secret_line = "Authorization: Bearer sk-ant-api03-SECRETVALUE";
  auto process =
      spawn_sh("printf '%s\\nrequest failed token=tok-SECRET2 retry\\n' '" + secret_line + "' >&2");
  ASSERT_TRUE(process);
  EXPECT_TRUE(run(process->wait_for_exit()));
  // A line enters the buffer right after it was logged.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process->peek_stderr_tail(1) != "request failed token=tok-SECRET2 retry" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The in-memory text keeps the raw lines for the error classification.
  EXPECT_EQ(process->take_stderr(), secret_line + "\nrequest failed token=tok-SECRET2 retry\n");
  base::log::uninstall();
  sink->reset();  // the writer drains and closes the file

  std::string text;
  for (const auto& entry : fs::directory_iterator(logs_dir.path())) {
    std::ifstream in(entry.path());
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(text.find("CLI process stderr"), std::string::npos) << text;
  EXPECT_NE(text.find("<redacted header>"), std::string::npos) << text;
  EXPECT_NE(text.find("request failed <redacted> retry"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRETVALUE"), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET2"), std::string::npos) << text;
}

TEST_F(CliAgentProcessTest, ExitStatusIsPublishedOnceForEveryWaiter) {
  LogCapture logs;
  auto process = spawn_sh("read x; exit 3");
  ASSERT_TRUE(process);
  EXPECT_EQ(process->exit_status(), std::nullopt);
  // Two waiters at once, then the input closes and the agent exits.
  auto first = asio::co_spawn(io_, process->wait_for_exit(), asio::use_future);
  auto second = asio::co_spawn(io_, process->wait_for_exit(), asio::use_future);
  process->close_stdin();
  const runtime::ExitStatus three{.code = 3, .signal = std::nullopt};
  EXPECT_EQ(first.get(), three);
  EXPECT_EQ(second.get(), three);
  EXPECT_EQ(process->exit_status(), three);
  EXPECT_EQ(run(process->wait_for_exit()), three);  // at once, after the end

  auto exited = logs.with_message("CLI process exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].fields, (base::Json{{"pid", process->pid()}, {"status", "exit status: 3"}}));
  EXPECT_EQ(logs.with_message("Stdin closed").size(), 1u);
  process->close_stdin();  // a second close does nothing
  EXPECT_EQ(logs.with_message("Stdin closed").size(), 1u);
  EXPECT_EQ(process->process_group(), process->pid());
}

TEST_F(CliAgentProcessTest, StdioIsTakenOnce) {
  struct Case {
    const char* name;
    bool close_stdin_first;
  };
  const Case cases[] = {{"take twice", false}, {"close, then take", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto process = spawn_sh("read line; printf 'got %s\\n' \"$line\"");
    ASSERT_TRUE(process);
    if (c.close_stdin_first) {
      process->close_stdin();
      EXPECT_FALSE(process->take_stdio());
      // Both pipes are gone: the agent read end of file and its output is
      // closed on our side.
      EXPECT_TRUE(run(process->wait_for_exit()));
      continue;
    }
    auto stdio = process->take_stdio();
    ASSERT_TRUE(stdio);
    EXPECT_FALSE(process->take_stdio());
    std::string out;
    auto talk = [&]() -> base::Task<bool> {
      if (!co_await stdio->stdin_pipe.write_all("ping\n")) co_return false;
      co_return bool(co_await stdio->stdout_pipe.read_to_end(out));
    };
    EXPECT_TRUE(run(talk()));
    EXPECT_EQ(out, "got ping\n");
  }
}

TEST_F(CliAgentProcessTest, KillOfAnAgentThatLeavesOnClosedInputSendsNoSignal) {
  LogCapture logs;
  auto process = spawn_sh("cat > /dev/null");
  ASSERT_TRUE(process);
  auto killed = run(process->kill(CliAgentProcess::kKillGrace));
  ASSERT_TRUE(killed) << killed.error().to_string();
  EXPECT_EQ(process->exit_status(), (runtime::ExitStatus{.code = 0, .signal = std::nullopt}));
  EXPECT_EQ(logs.with_message("CLI process exited gracefully").size(), 1u);
  EXPECT_TRUE(logs.with_message("Grace period expired, sending SIGKILL").empty());
  EXPECT_TRUE(logs.with_message("SIGKILL sent successfully").empty());
}

TEST_F(CliAgentProcessTest, KillEndsAStubbornAgentAndTheHelperItStarted) {
  LogCapture logs;
  const auto helper_file = data_ / "helper.pid";
  // Ignores its closed input, SIGTERM and SIGHUP, and keeps a helper of its
  // own running in its process group.
  auto process = spawn_sh("trap '' TERM HUP; sleep 60 & echo $! > '" + helper_file.string() +
                          "'; while :; do wait; done");
  ASSERT_TRUE(process);
  pid_t helper = 0;
  for (int i = 0; i < 500 && helper == 0; ++i) {
    std::ifstream(helper_file) >> helper;
    if (helper == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(helper, 0);

  auto killed = run(process->kill(CliAgentProcess::kKillGrace));
  ASSERT_TRUE(killed) << killed.error().to_string();
  EXPECT_EQ(process->exit_status(), (runtime::ExitStatus{.code = std::nullopt, .signal = SIGKILL}));
  EXPECT_TRUE(process_gone_within(static_cast<pid_t>(process->pid()), 0ms));
  // The helper was killed by the same group signal; at most reaping remains.
  EXPECT_TRUE(process_gone_within(helper, 30s));

  const base::Json pid = process->pid();
  auto expired = logs.with_message("Grace period expired, sending SIGKILL");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].level, "warning");
  EXPECT_EQ(expired[0].fields, (base::Json{{"pid", pid}}));
  auto sent = logs.with_message("SIGKILL sent successfully");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields, (base::Json{{"pid", pid}, {"process_group", pid}}));
}

TEST_F(CliAgentProcessTest, DroppingTheLastHolderClosesInputWithoutASignal) {
  LogCapture logs;
  auto process = spawn_sh("cat > /dev/null; echo finished >&2");
  ASSERT_TRUE(process);
  const auto pid = static_cast<pid_t>(process->pid());
  process.reset();
  // The agent saw end of file on its input and ended by itself; the exit
  // waiter, which outlives the handle, reaped it.
  ASSERT_TRUE(logged_within(logs, "CLI process exited", 10s));
  auto exited = logs.with_message("CLI process exited");
  EXPECT_EQ(exited[0].fields["status"], "exit status: 0");
  EXPECT_TRUE(process_gone_within(pid, 30s));
  EXPECT_TRUE(logged_within(logs, "Stderr reader finished", 10s));
  EXPECT_EQ(logs.with_message("CLI process stderr").size(), 1u);
}

}  // namespace
}  // namespace quroui::ai_agent
