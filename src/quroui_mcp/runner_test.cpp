#include "quroui_mcp/runner.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::mcp {
namespace {

using runtime::testing::write_sh_script;

template <class T>
T run_runner_task(base::Task<T> task) {
  return base::testing::run_task(std::move(task));
}

std::string error_text(const McpError& e) { return e.to_string(); }

DetectedServer runner_stdio_server(std::string name, std::string command, bool enabled,
                                   std::optional<std::string> status) {
  return DetectedServer{
      .name = std::move(name),
      .status = std::move(status),
      .transport = McpServerTransport(api_types::McpStdioTransport{.command = std::move(command)}),
      .enabled = enabled};
}

TEST(McpRunner, StrictRunnerReportsExitStatusAndTheRightStream) {
  testkit::TempDir dir("mcp-runner");
  struct Case {
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      // Only standard output: it follows the colon.
      {"echo 'only out'; exit 1", "`{p} a b` exited with exit status: 1: only out\n"},
      // Standard error wins over standard output when it is not empty.
      {"echo out; echo 'bad thing' >&2; exit 3",
       "`{p} a b` exited with exit status: 3: bad thing\n"},
      {"kill -9 $$", "`{p} a b` exited with signal: 9 (SIGKILL): "},
  };
  for (const auto& c : cases) {
    auto program = write_sh_script(dir / "tool", c.body).string();
    auto result = run_runner_task(run_cli_strict(program, {"a", "b"}, std::chrono::seconds(5)));
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().kind(), McpError::Kind::AgentOperationFailed);
    std::string expected = c.expected;
    expected.replace(expected.find("{p}"), 3, program);
    EXPECT_EQ(result.error().text(), expected) << c.body;
  }
  // A failing exit is no failure of the plain runner: it hands both texts
  // back, invalid UTF-8 replaced.
  auto program = write_sh_script(dir / "tool", "printf 'x\\377y'; printf err >&2; exit 1").string();
  auto plain = run_runner_task(run_cli(program, {}, std::chrono::seconds(5)));
  ASSERT_TRUE(plain) << error_text(plain.error());
  EXPECT_EQ(plain->stdout_text, "x\uFFFDy");
  EXPECT_EQ(plain->stderr_text, "err");
  // The child sees the clean CLI environment and an empty standard input.
  program = write_sh_script(dir / "tool", "echo \"$NO_COLOR $TERM\"; cat").string();
  auto env = run_runner_task(run_cli_strict(program, {}, std::chrono::seconds(5)));
  ASSERT_TRUE(env) << error_text(env.error());
  EXPECT_EQ(*env, "1 dumb\n");
}

TEST(McpRunner, MissingProgramFailsToStart) {
  auto result = run_runner_task(
      run_cli("/nonexistent/dir/agent-cli", {"mcp", "list"}, std::chrono::seconds(5)));
  ASSERT_FALSE(result);
  EXPECT_EQ(error_text(result.error()),
            "Agent operation failed: `/nonexistent/dir/agent-cli` failed to start: No such file "
            "or directory");
}

TEST(McpRunner, TimeLimitKillsTheWholeGroup) {
  testkit::TempDir dir("mcp-runner");
  // A helper in the background (same process group) and a two-minute sleep.
  auto program =
      write_sh_script(dir / "sleeper",
                      "sleep 300 &\necho $! > '" + (dir / "helper").string() + "'\nexec sleep 120")
          .string();
  auto started = std::chrono::steady_clock::now();
  auto result = run_runner_task(run_cli(program, {"mcp", "list"}, std::chrono::seconds(5)));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "`" + program + " mcp list` timed out after 5s");
  EXPECT_LT(took, std::chrono::seconds(60)) << "the sleep was not waited for";
  pid_t helper = 0;
  std::ifstream(dir / "helper") >> helper;
  ASSERT_GT(helper, 1);
  EXPECT_TRUE(runtime::testing::process_gone_within(helper, std::chrono::seconds(30)));
}

TEST(McpRunner, StripAnsi) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"\x1b[32m\u2713\x1b[0m ok", "\u2713 ok"},
      {"a\x1b[1;31;40mb\x1b[Kc", "abc"},
      {"x\x1b[12~y\x1b[5@z", "xyz"},
      // An unfinished sequence drops the rest.
      {"keep\x1b[123", "keep"},
      // A lone ESC goes alone; the next character is read as usual.
      {"a\x1b"
       "bc",
       "abc"},
      {"a\x1b\x1b[0mb", "ab"},
      {"end\x1b", "end"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.in;
}

TEST(McpRunner, BuildEnvArgsInMapOrder) {
  EXPECT_EQ(build_env_args({{"B", "2"}, {"A", "x=y"}}, "--env"),
            (std::vector<std::string>{"--env", "A=x=y", "--env", "B=2"}));
  EXPECT_TRUE(build_env_args({}, "-e").empty());
}

TEST(McpRunner, StandardListLines) {
  auto http = [](std::string name, std::string url) {
    return DetectedServer{
        .name = std::move(name),
        .status = std::nullopt,
        .transport = McpServerTransport(api_types::McpHttpTransport{.url = std::move(url)}),
        .enabled = true};
  };
  auto sse = [](std::string name, std::string url, std::string status) {
    return DetectedServer{
        .name = std::move(name),
        .status = std::move(status),
        .transport = McpServerTransport(api_types::McpSseTransport{.url = std::move(url)}),
        .enabled = false};
  };
  const std::string output =
      "Configured MCP servers:\n"
      "\n"
      "\x1b[32m\u2713\x1b[0m filesystem: npx -y @mcp/fs /tmp (stdio) - \x1b[32mConnected\x1b[0m\n"
      "\u2717 broken: node srv.js (stdio) - \u2717 Disconnected\n"
      "\u2713 remote: https://h:8443/mcp (streamable_http) - connected\n"
      "\u2713 events: http://h/sse (sse) - Connected with warnings\n"
      "\u2713 ws: ws://h (websocket) - Connected\n"
      "\u2022 bullet: x (stdio) - Connected\n"
      "\u2713 noparen: x stdio - Connected\n"
      "\u2713 : x (stdio) - Connected\n"
      "\u2713 nocolon (stdio) - Connected\n"
      "\u25CB off: /usr/bin/node s.js stdio (stdio) - Disabled\n"
      "\u2717 quiet: cmd (stdio) - !\r\n";
  std::vector<DetectedServer> expected = {
      runner_stdio_server("filesystem", "npx -y @mcp/fs /tmp", true, std::nullopt),
      runner_stdio_server("broken", "node srv.js", false, "Disconnected"),
      http("remote", "https://h:8443/mcp"),
      sse("events", "http://h/sse", "Connected with warnings"),
      // Gemini's CLI in a folder it does not trust: listed, not started.
      runner_stdio_server("off", "/usr/bin/node s.js stdio", false, "Disabled"),
  };
  auto parsed = parse_standard_list_output(output);
  ASSERT_EQ(parsed.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(parsed[i], expected[i]) << i;
  // A status that trims to nothing keeps the line, disabled.
  EXPECT_EQ(parsed.back(), runner_stdio_server("quiet", "cmd", false, ""));
}

}  // namespace
}  // namespace quroui::mcp
