#include "quroui_mcp/adapter_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/testing.h"
#include "quroui_mcp/adapter_test_support.h"
#include "quroui_mcp/runner.h"
#include "quroui_mcp/sync_service.h"
#include "quroui_runtime/test_env.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::mcp {
namespace {

using testing::file_inode;
using testing::file_text;
using testing::run_adapter_task;

using api_types::McpHttpTransport;
using api_types::McpSseTransport;
using api_types::McpStdioTransport;
using Argv = std::vector<std::string>;

// A bin folder first on PATH and a home folder of its own. Fake programs
// record every call's argv and print "<name>.out.<call number>" (else
// "<name>.out"), exiting with "<name>.rc".
class CliAdapterTest : public ::testing::Test {
 protected:
  CliAdapterTest()
      : path_("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"),
        home_("HOME", (dir_ / "home").string()) {
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "home");
  }

  void fake_cli(const std::string& name, const std::string& out = {}, int rc = 0) {
    const std::string d = (dir_ / "bin").string();
    runtime::testing::write_sh_script(
        dir_ / "bin" / name,
        "d='" + d + "'; p=" + name +
            "\n"
            "n=$(cat \"$d/$p.n\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$d/$p.n\"\n"
            "printf '%s\\037' \"$@\" >> \"$d/$p.log\"; echo >> \"$d/$p.log\"\n"
            "if [ -f \"$d/$p.out.$n\" ]; then cat \"$d/$p.out.$n\"; "
            "elif [ -f \"$d/$p.out\" ]; then cat \"$d/$p.out\"; fi\n"
            "exit " +
            std::to_string(rc));
    if (!out.empty()) std::ofstream(dir_ / "bin" / (name + ".out")) << out;
  }
  void output_of_call(const std::string& name, int call, const std::string& out) {
    std::ofstream(dir_ / "bin" / (name + ".out." + std::to_string(call))) << out;
  }
  std::vector<Argv> calls(const std::string& name) {
    std::vector<Argv> out;
    std::istringstream lines(file_text(dir_ / "bin" / (name + ".log")));
    std::string line;
    while (std::getline(lines, line)) {
      Argv argv;
      std::size_t start = 0;
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\037') {
          argv.push_back(line.substr(start, i - start));
          start = i + 1;
        }
      }
      out.push_back(std::move(argv));
    }
    std::filesystem::remove(dir_ / "bin" / (name + ".log"));
    std::filesystem::remove(dir_ / "bin" / (name + ".n"));
    return out;
  }
  std::filesystem::path home() const { return dir_ / "home"; }

  testkit::TempDir dir_{"mcp-cli-adapters"};
  testkit::ScopedEnv path_;
  testkit::ScopedEnv home_;
};

const McpAgentAdapter& adapter_for(McpSource source) {
  static const ClaudeAdapter claude;
  static const GeminiAdapter gemini;
  static const QwenAdapter qwen;
  static const CodexAdapter codex;
  static const CodeBuddyAdapter codebuddy;
  switch (source) {
    case McpSource::Claude:
      return claude;
    case McpSource::Gemini:
      return gemini;
    case McpSource::Qwen:
      return qwen;
    case McpSource::Codex:
      return codex;
    default:
      return codebuddy;
  }
}

constexpr McpSource kCliSources[] = {McpSource::Claude, McpSource::Gemini, McpSource::Qwen,
                                     McpSource::Codex, McpSource::Codebuddy};

McpServerTransport cli_stdio(std::string command, Argv args = {},
                             std::map<std::string, std::string> env = {}) {
  return McpServerTransport(McpStdioTransport{
      .command = std::move(command), .args = std::move(args), .env = std::move(env)});
}
McpServerTransport cli_sse(std::string url, std::map<std::string, std::string> headers = {}) {
  return McpServerTransport(McpSseTransport{.url = std::move(url), .headers = std::move(headers)});
}
McpServerTransport cli_http(std::string url, std::map<std::string, std::string> headers = {}) {
  return McpServerTransport(McpHttpTransport{.url = std::move(url), .headers = std::move(headers)});
}

TEST_F(CliAdapterTest, AbsentProgramIsNotInstalledAndNothingRuns) {
  for (McpSource source : kCliSources) {
    const auto& adapter = adapter_for(source);
    const std::string program = static_cast<const CliAgentAdapter&>(adapter).program();
    EXPECT_FALSE(*run_adapter_task(adapter.is_installed())) << program;
    auto detected = run_adapter_task(adapter.detect_existing());
    ASSERT_FALSE(detected) << program;
    EXPECT_EQ(detected.error().to_string(), "Agent CLI not installed: " + program);
    auto installed = run_adapter_task(adapter.install_server("fs", cli_stdio("x")));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), McpError::Kind::AgentNotInstalled);
    auto removed = run_adapter_task(adapter.remove_server("fs"));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().text(), program);
  }
}

TEST_F(CliAdapterTest, InstallPassesEachToolItsOwnArgv) {
  for (const char* program : {"claude", "gemini", "qwen", "codex", "codebuddy"}) fake_cli(program);
  struct Case {
    McpSource source;
    McpServerTransport transport;
    Argv argv;
  };
  const std::map<std::string, std::string> two_headers = {{"Authorization", "Bearer t"},
                                                          {"X-Id", "7"}};
  const Case cases[] = {
      {McpSource::Claude,
       cli_stdio("x"),
       {"mcp", "add-json", "-s", "user", "fs", R"({"args":[],"command":"x"})"}},
      {McpSource::Claude,
       cli_stdio("npx", {"-y", "pkg"}, {{"K", "v"}}),
       {"mcp", "add-json", "-s", "user", "fs",
        R"({"args":["-y","pkg"],"command":"npx","env":{"K":"v"}})"}},
      {McpSource::Claude,
       cli_http("https://h/mcp", two_headers),
       {"mcp", "add", "-s", "user", "--transport", "http", "fs", "https://h/mcp", "--header",
        "Authorization: Bearer t", "--header", "X-Id: 7"}},
      {McpSource::Claude,
       cli_sse("https://h/sse"),
       {"mcp", "add", "-s", "user", "--transport", "sse", "fs", "https://h/sse"}},
      // Gemini takes neither the environment nor the headers.
      {McpSource::Gemini,
       cli_stdio("node", {"srv.js"}, {{"K", "v"}}),
       {"mcp", "add", "fs", "node", "srv.js", "-s", "user"}},
      {McpSource::Gemini,
       cli_http("https://h/mcp", two_headers),
       {"mcp", "add", "fs", "https://h/mcp", "--transport", "http", "-s", "user"}},
      {McpSource::Qwen,
       cli_stdio("node", {"srv.js"}, {{"A", "1"}, {"B", "2"}}),
       {"mcp", "add", "fs", "node", "srv.js", "--env", "A=1", "--env", "B=2", "-s", "user"}},
      {McpSource::Qwen,
       cli_sse("https://h/sse", {{"X-Id", "7"}}),
       {"mcp", "add", "fs", "https://h/sse", "--transport", "sse", "--header", "X-Id: 7", "-s",
        "user"}},
      {McpSource::Codex,
       cli_stdio("node", {"srv.js", "--port", "1"}, {{"K", "v"}}),
       {"mcp", "add", "fs", "--env", "K=v", "--", "node", "srv.js", "--port", "1"}},
      {McpSource::Codex,
       cli_http("https://h/mcp", two_headers),
       {"mcp", "add", "fs", "--url", "https://h/mcp"}},
      {McpSource::Codebuddy,
       cli_stdio("srv", {}, {{"K", "v"}}),
       {"mcp", "add", "-s", "user", "fs", "srv", "-e", "K=v"}},
      {McpSource::Codebuddy,
       cli_stdio("srv", {"-v"}, {{"K", "v"}}),
       {"mcp", "add", "-s", "user", "fs", "srv", "--", "-v", "-e", "K=v"}},
      {McpSource::Codebuddy,
       cli_http("https://h/mcp"),
       {"mcp", "add-json", "-s", "user", "fs",
        R"({"transportType":"streamable-http","url":"https://h/mcp"})"}},
      {McpSource::Codebuddy,
       cli_sse("https://h/sse", {{"X-Id", "7"}}),
       {"mcp", "add-json", "-s", "user", "fs",
        R"({"headers":{"X-Id":"7"},"transportType":"sse","url":"https://h/sse"})"}},
  };
  for (const auto& c : cases) {
    const auto& adapter = adapter_for(c.source);
    const std::string program = static_cast<const CliAgentAdapter&>(adapter).program();
    auto result = run_adapter_task(adapter.install_server("fs", c.transport));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(calls(program), std::vector<Argv>{c.argv}) << program;
  }
}

TEST_F(CliAdapterTest, OnlyCodexJudgesTheExitOfAnAdd) {
  fake_cli("codex", "codex: cannot add\n", 1);
  fake_cli("gemini", "failed\n", 1);
  auto codex = run_adapter_task(CodexAdapter().install_server("fs", cli_stdio("x")));
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().to_string(),
            "Agent operation failed: `codex mcp add fs -- x` exited with exit status: 1: codex: "
            "cannot add\n");
  EXPECT_TRUE(run_adapter_task(GeminiAdapter().install_server("fs", cli_stdio("x"))));
}

TEST_F(CliAdapterTest, RemoveStopsAtTheFirstScopeThatAnswers) {
  struct Case {
    McpSource source;
    std::map<int, std::string> outputs;  // by call number
    std::vector<Argv> argvs;
  };
  const Case cases[] = {
      {McpSource::Claude,
       {{1, "Server REMOVED from user config\n"}},
       {{"mcp", "remove", "-s", "user", "fs"}}},
      {McpSource::Claude,
       {},
       {{"mcp", "remove", "-s", "user", "fs"},
        {"mcp", "remove", "-s", "local", "fs"},
        {"mcp", "remove", "-s", "project", "fs"}}},
      {McpSource::Codebuddy,
       {{2, "No server Not Found in local\n"}},
       {{"mcp", "remove", "-s", "user", "fs"}, {"mcp", "remove", "-s", "local", "fs"}}},
      {McpSource::Gemini, {{1, "not found\n"}}, {{"mcp", "remove", "fs", "-s", "user"}}},
      // For Qwen only "removed" stops the loop.
      {McpSource::Qwen,
       {{1, "not found\n"}, {2, "Removed\n"}},
       {{"mcp", "remove", "fs", "-s", "user"}, {"mcp", "remove", "fs", "-s", "project"}}},
      {McpSource::Codex, {{1, "error\n"}}, {{"mcp", "remove", "fs"}}},
  };
  for (const auto& c : cases) {
    const auto& adapter = adapter_for(c.source);
    const std::string program = static_cast<const CliAgentAdapter&>(adapter).program();
    fake_cli(program);
    for (const auto& [n, out] : c.outputs) output_of_call(program, n, out);
    auto result = run_adapter_task(adapter.remove_server("fs"));
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(calls(program), c.argvs) << program;
    for (const auto& [n, out] : c.outputs) {
      std::filesystem::remove(dir_ / "bin" / (program + ".out." + std::to_string(n)));
    }
  }
}

TEST_F(CliAdapterTest, QwenFallbackRewritesItsFileOnlyWhenTheNameIsThere) {
  fake_cli("qwen", "nothing here\n");
  const auto file = home() / ".qwen" / "client_config.json";
  // A missing file stays missing.
  ASSERT_TRUE(run_adapter_task(QwenAdapter().remove_server("fs")));
  EXPECT_FALSE(std::filesystem::exists(file));

  std::filesystem::create_directories(file.parent_path());
  const std::string original =
      R"({"zeta": "Grüße 東京 🚀", "mcpServers": {"other": {"command": "y"}, "fs": {"command": "x"}}, "alpha": [1, 2]})";
  std::ofstream(file) << original;
  ino_t before = file_inode(file);
  ASSERT_TRUE(run_adapter_task(QwenAdapter().remove_server("absent")));
  EXPECT_EQ(file_text(file), original);
  EXPECT_EQ(file_inode(file), before);

  ASSERT_TRUE(run_adapter_task(QwenAdapter().remove_server("fs")));
  EXPECT_EQ(file_text(file),
            "{\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"mcpServers\": {\n    \"other\": {\n"
            "      \"command\": \"y\"\n    }\n  },\n  \"zeta\": \"Grüße 東京 🚀\"\n}");
  EXPECT_NE(file_inode(file), before);

  const std::string broken = R"({"mcpServers": {"fs": {"command": "x"},}})";
  std::ofstream(file, std::ios::trunc) << broken;
  auto refused = run_adapter_task(QwenAdapter().remove_server("fs"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), McpError::Kind::Json);
  EXPECT_EQ(file_text(file), broken);
}

TEST(CliListReaders, ClaudeLines) {
  const std::string output =
      "Checking MCP server health...\n"
      "\n"
      "fs: npx -y @mcp/fs /tmp - \u2713 Connected\r\n"
      "x: https://h/sse (SSE) - \u2717 Failed to connect\n"
      "q: http://127.0.0.1:5/sse?key=abc (SSE) - \u2713 Connected\n"
      "r: http://127.0.0.1:5/events/sse (HTTP) - \u2713 Connected\n"
      "api: https://h/mcp (HTTP) - \x1b[31m\u2717 Needs authentication\x1b[0m\n"
      "plugin:tools:srv: node s.js - \u2713 Connected\n"
      "nameless: - Connected\n"
      ": cmd - Connected\n";
  auto servers = parse_claude_list_output(output);
  ASSERT_EQ(servers.size(), 6u);
  // The kind the list names decides, whatever the URL ends in.
  EXPECT_EQ(servers[2].transport, cli_sse("http://127.0.0.1:5/sse?key=abc"));
  EXPECT_EQ(servers[3].transport, cli_http("http://127.0.0.1:5/events/sse"));
  servers.erase(servers.begin() + 2, servers.begin() + 4);
  EXPECT_EQ(servers[0], (DetectedServer{.name = "fs",
                                        .status = std::nullopt,
                                        .transport = cli_stdio("npx -y @mcp/fs /tmp"),
                                        .enabled = true}));
  EXPECT_EQ(servers[1], (DetectedServer{.name = "x",
                                        .status = "Failed to connect",
                                        .transport = cli_sse("https://h/sse"),
                                        .enabled = false}));
  EXPECT_EQ(servers[2].transport, cli_http("https://h/mcp"));
  EXPECT_EQ(servers[2].status, "Needs authentication");
  // Only ": " ends the name, so a plugin's name keeps its colons; such a
  // server is never importable, connected or not.
  EXPECT_EQ(servers[3].name, "plugin:tools:srv");
  EXPECT_EQ(servers[3].status, "Plugin-managed MCP");
  EXPECT_FALSE(servers[3].enabled);
}

TEST(CliListReaders, CodexJson) {
  EXPECT_TRUE(parse_codex_list_json("  \n")->empty());
  EXPECT_TRUE(parse_codex_list_json(" [] ")->empty());
  auto servers = parse_codex_list_json(R"([
    {"name": "fs", "enabled": false, "transport": {"type": "stdio", "command": "npx",
      "args": ["-y", 3, "pkg"], "env": {"K": "v", "N": 1}}},
    {"name": "vars", "transport": {"command": "srv", "cwd": "/w d", "env_vars": [{"name": "A", "value": "1"}, {"name": "B"}]}},
    {"name": "remote", "enabled": "yes", "transport": {"type": "streamable_http", "url": "https://h/mcp"}},
    {"name": "events", "transport": {"type": "sse"}},
    {"name": "no-transport"},
    {"name": "ws", "transport": {"type": "websocket", "url": "ws://h"}},
    {"transport": {"type": "stdio", "command": "anonymous"}}
  ])");
  ASSERT_TRUE(servers) << servers.error().to_string();
  ASSERT_EQ(servers->size(), 4u);
  EXPECT_EQ((*servers)[0],
            (DetectedServer{.name = "fs",
                            .status = "Disabled",
                            .transport = cli_stdio("npx", {"-y", "pkg"}, {{"K", "v"}}),
                            .enabled = false}));
  // Codex starts a server in its "cwd" and expands no references.
  EXPECT_EQ((*servers)[1].transport, in_working_folder(cli_stdio("srv", {}, {{"A", "1"}}), "/w d"));
  EXPECT_TRUE((*servers)[1].enabled);
  EXPECT_EQ((*servers)[2].transport, cli_http("https://h/mcp"));
  EXPECT_TRUE((*servers)[2].enabled);
  EXPECT_EQ((*servers)[3].transport, cli_sse(""));
  for (std::string_view bad : {"{\"name\":\"x\"}", "[1,", "not json"}) {
    auto refused = parse_codex_list_json(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), McpError::Kind::Json) << bad;
  }
}

TEST_F(CliAdapterTest, StandardListIsReadFromBothStreams) {
  // Gemini's CLI prints its list on standard error when not on a terminal.
  runtime::testing::write_sh_script(dir_ / "bin" / "gemini",
                                    "echo '\u2713 a: https://h/a (http) - Connected'\n"
                                    "echo 'Configured MCP servers:' >&2\n"
                                    "echo '\u2717 b: node b.js (stdio) - Disconnected' >&2");
  auto servers = run_adapter_task(GeminiAdapter().detect_existing());
  ASSERT_TRUE(servers) << servers.error().to_string();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].name, "a");
  EXPECT_EQ((*servers)[1].status, "Disconnected");
}

// What the lists show has lost the quoting of a stdio command: the entry
// the agent keeps under the same name, and showing the same line, gives
// the exact transport; anything else keeps what was shown.
TEST(CliConfigReaders, ListedServersTakeTheTransportTheirAgentKeeps) {
  const std::string claude_json = R"({
    "mcpServers": {
      "argv": {"command": "node", "args": ["/s/Application Support/argv srv/s.mjs", "it's \"q\"", "ünï"],
               "env": {"K": "v w"}},
      "shadowed": {"command": "user-srv"},
      "api": {"type": "http", "url": "https://h/mcp", "headers": {"Authorization": "Bearer t"}},
      "moved": {"type": "sse", "url": "https://other/sse", "headers": {"X": "1"}},
      "ws": {"type": "websocket", "url": "ws://h"}
    },
    "projects": {
      "/work/p": {"mcpServers": {"shadowed": {"type": "stdio", "command": "local-srv", "args": ["a b"]}}},
      "/elsewhere": {"mcpServers": {"far": {"command": "far"}}}
    }
  })";
  auto configured = read_claude_config_servers(claude_json, "/work/p");
  ASSERT_TRUE(configured) << configured.error().to_string();
  std::vector<std::string> names;
  for (const auto& c : *configured) names.push_back(c.name);
  // The project's local servers first, then the user's; other projects and
  // kinds the lists do not show are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"shadowed", "api", "argv", "moved", "shadowed"}));

  struct Case {
    DetectedServer shown;
    McpServerTransport expected;
  };
  const Case cases[] = {
      {{.name = "argv",
        .transport = cli_stdio("node /s/Application Support/argv srv/s.mjs it's \"q\" ünï")},
       cli_stdio("node", {"/s/Application Support/argv srv/s.mjs", "it's \"q\"", "ünï"},
                 {{"K", "v w"}})},
      // The list shows the local one; the user's of the same name does not
      // match it.
      {{.name = "shadowed", .transport = cli_stdio("local-srv a b")},
       cli_stdio("local-srv", {"a b"})},
      {{.name = "shadowed", .transport = cli_stdio("user-srv")}, cli_stdio("user-srv")},
      {{.name = "api", .transport = cli_http("https://h/mcp")},
       cli_http("https://h/mcp", {{"Authorization", "Bearer t"}})},
      // A file edited since the list ran: the list's line stands.
      {{.name = "argv", .transport = cli_stdio("node other.mjs")}, cli_stdio("node other.mjs")},
      {{.name = "moved", .transport = cli_sse("https://h/sse")}, cli_sse("https://h/sse")},
      {{.name = "far", .transport = cli_stdio("far")}, cli_stdio("far")},
  };
  for (const auto& c : cases) {
    std::vector<DetectedServer> listed = {c.shown};
    apply_configured_transports(listed, *configured);
    EXPECT_EQ(listed[0].transport, c.expected) << c.shown.name;
    EXPECT_EQ(listed[0].name, c.shown.name);
  }

  auto project = read_claude_project_servers(R"({"mcpServers":{"p":{"type":"sse","url":"u"}}})");
  ASSERT_TRUE(project);
  ASSERT_EQ(project->size(), 1u);
  EXPECT_EQ((*project)[0].transport, cli_sse("u"));
  for (std::string_view bad : {"{\"mcpServers\":{},}", "// c\n{}", ""}) {
    auto refused = read_claude_config_servers(bad, "/p");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), McpError::Kind::Json) << bad;
  }
}

std::optional<std::string> fake_env(const std::string& name) {
  static const std::map<std::string, std::string> vars = {
      {"TOKEN", "s3cr3t"}, {"HOME", "/home/u"}, {"EMPTY", ""}, {"A_1", "x"}};
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

// Each agent's own rules: Claude Code only reads "${…}" and lets a set but
// empty variable stand; Gemini also reads "$NAME" and puts the default in
// for an empty value. What nothing resolves stays as written and is named.
// Kept references come out in the one form the start expands, with the
// default the agent would take.
TEST(AgentReferences, ExpandAsEachAgentDoes) {
  using enum ReferenceSyntax;
  using enum ReferenceUse;
  struct Case {
    ReferenceSyntax syntax;
    std::string_view text;
    std::string_view expanded;
    std::vector<std::string> unresolved;
    ReferenceUse use = Expand;
  };
  const Case cases[] = {
      {Claude, "Bearer ${TOKEN}", "Bearer s3cr3t", {}},
      {Claude, "${HOME}/My Docs", "/home/u/My Docs", {}},
      {Claude, "${NOPE:-/tmp/d}/x", "/tmp/d/x", {}},
      {Claude, "${EMPTY:-dflt}", "", {}},
      {Claude, "${NOPE:-a:-b}", "a", {}},
      {Claude, "${NOPE:-}", "", {}},
      {Claude, "$TOKEN and $", "$TOKEN and $", {}},
      {Claude, "${NOPE} ${GONE} ${NOPE}", "${NOPE} ${GONE} ${NOPE}", {"NOPE", "GONE"}},
      {Claude, "${} ${TOKEN", "${} ${TOKEN", {}},
      {Gemini, "$TOKEN/${HOME}", "s3cr3t//home/u", {}},
      {Gemini, "$A_1-y", "x-y", {}},
      {Gemini, "${EMPTY:-dflt} ${EMPTY}.", "dflt .", {}},
      {Gemini, "${NOPE:-d} $NOPE", "d $NOPE", {"NOPE"}},
      {Gemini, "cost $5 $ $-x", "cost $5 $ $-x", {"5"}},
      {Gemini, "plain", "plain", {}},
      {Claude, "Bearer ${TOKEN} $TOKEN", "Bearer ${TOKEN} $TOKEN", {}, Keep},
      {Claude, "${NOPE:-a:-b}${EMPTY}", "${NOPE:-a}${EMPTY}", {}, Keep},
      {Claude, "${GONE} ${a b:-x}", "${GONE} x", {"GONE"}, Keep},
      {Gemini, "$TOKEN/$NOPE $$TOKEN", "${TOKEN}/${NOPE} $${TOKEN}", {"NOPE"}, Keep},
      {Gemini, "${NOPE:-a:-b} cost $5", "${NOPE:-a:-b} cost $5", {"5"}, Keep},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unresolved;
    EXPECT_EQ(expand_references(c.text, c.syntax, fake_env, unresolved, c.use), c.expanded)
        << c.text;
    EXPECT_EQ(unresolved, c.unresolved) << c.text;
  }
  EXPECT_EQ(unresolved_reason({"A"}), "environment variable A is not set");
  EXPECT_EQ(unresolved_reason({"A", "B"}), "environment variables A, B are not set");
}

// What the lists show has been expanded (and joined by blanks): the entry
// the agent keeps brings the expanded argv and URL, and its environment and
// headers with their references kept for the start; an entry that refers
// to an unset variable is refused with its name.
TEST(CliConfigReaders, ReferencesAreExpandedBeforeTheListIsMatched) {
  auto configured = read_claude_config_servers(R"({"mcpServers": {
      "rec": {"command": "python3", "args": ["${HOME}/My Docs/rec.py", "${NOPE:-d}"],
              "env": {"REC_TOKEN2": "${TOKEN}", "FIXED": "1"}},
      "unset": {"command": "rec", "args": ["${MISSING}"], "env": {"K": "${ALSO_MISSING}"}},
      "events": {"type": "sse", "url": "http://127.0.0.1:5/sse?key=${TOKEN}",
                 "headers": {"Authorization": "Bearer ${TOKEN}"}},
      "web": {"type": "http", "url": "http://127.0.0.1:5/sse"}}})",
                                               "/p", fake_env);
  ASSERT_TRUE(configured) << configured.error().to_string();
  std::vector<DetectedServer> listed = parse_claude_list_output(
      "rec: python3 /home/u/My Docs/rec.py d - \u2713 Connected\n"
      "unset: rec ${MISSING} - \u2717 Failed to connect\n"
      "events: http://127.0.0.1:5/sse?key=s3cr3t (SSE) - \u2713 Connected\n"
      "web: http://127.0.0.1:5/sse - \u2713 Connected\n");
  apply_configured_transports(listed, *configured);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].transport, cli_stdio("python3", {"/home/u/My Docs/rec.py", "d"},
                                           {{"FIXED", "1"}, {"REC_TOKEN2", "${TOKEN}"}}));
  EXPECT_EQ(listed[0].refusal, std::nullopt);
  EXPECT_EQ(listed[1].refusal, "environment variables MISSING, ALSO_MISSING are not set");
  EXPECT_EQ(listed[2].transport,
            cli_sse("http://127.0.0.1:5/sse?key=s3cr3t", {{"Authorization", "Bearer ${TOKEN}"}}));
  // The file names the kind; a URL ending in "/sse" does not override it.
  EXPECT_EQ(listed[3].transport, cli_http("http://127.0.0.1:5/sse"));

  auto offered = detected_to_response(listed[0]);
  EXPECT_TRUE(offered.importable);
  // Split by nothing: the launcher line keeps its blank inside one argument.
  EXPECT_EQ(std::get<McpStdioTransport>(offered.transport).args[0], "/home/u/My Docs/rec.py");
  auto refused = detected_to_response(listed[1]);
  EXPECT_FALSE(refused.importable);
  EXPECT_EQ(refused.import_skip_reason, "environment variables MISSING, ALSO_MISSING are not set");
}

TEST(CliConfigReaders, GeminiSettingsAndWhatItSwitchesOff) {
  auto configured = read_gemini_settings_servers(R"(// the user's settings
    {"mcpServers": {
      "ev": {"command": "node", "args": ["/a b/s.mjs", "it's \"quoted\""], "env": {"K": "v"}, "cwd": "/x"},
      "web": {"httpUrl": "https://w/mcp", "headers": {"X": "1"}},
      "events": {"url": "https://e/sse", "type": "sse"},
      "plain": {"url": "https://p/mcp"},
      "none": {"trust": true}
    }})");
  ASSERT_TRUE(configured) << configured.error().to_string();
  ASSERT_EQ(configured->size(), 4u);
  std::map<std::string, McpServerTransport> by_name;
  for (const auto& c : *configured) by_name.emplace(c.name, c.transport);
  // Gemini starts a server in its "cwd".
  EXPECT_EQ(
      by_name.at("ev"),
      in_working_folder(cli_stdio("node", {"/a b/s.mjs", "it's \"quoted\""}, {{"K", "v"}}), "/x"));
  EXPECT_EQ(by_name.at("web"), cli_http("https://w/mcp", {{"X", "1"}}));
  EXPECT_EQ(by_name.at("events"), cli_sse("https://e/sse"));
  EXPECT_EQ(by_name.at("plain"), cli_http("https://p/mcp"));

  auto disabled = read_gemini_disabled_names(
      R"({"off": {"enabled": false}, " Loud ": {"enabled": false}, "on": {"enabled": true}})");
  ASSERT_TRUE(disabled);
  EXPECT_EQ(*disabled, (std::vector<std::string>{"loud", "off"}));
  for (std::string_view bad : {"[]", "{", "null"}) {
    auto refused = read_gemini_disabled_names(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), McpError::Kind::Json);
  }

  std::vector<DetectedServer> listed = parse_standard_list_output(
      "○ ev: node x (stdio) - Disabled\n"
      "○ LOUD: node y (stdio) - Disabled\n"
      "✗ gone: node z (stdio) - Disconnected\n");
  mark_trust_disabled(listed, *disabled);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed[0].enabled);
  EXPECT_EQ(listed[0].status, std::nullopt);
  EXPECT_EQ(listed[0].note, std::string(kGeminiTrustNote));
  EXPECT_FALSE(listed[1].enabled);
  EXPECT_EQ(listed[1].status, "Disabled");
  EXPECT_FALSE(listed[2].enabled);
  EXPECT_EQ(listed[2].note, std::nullopt);
}

// The list runs in the home folder, whatever this process's folder; in an
// untrusted one Gemini shows everything "Disabled", and only what the user
// switched off stays so.
TEST_F(CliAdapterTest, GeminiListsInTheHomeFolderWithItsSettingsAndTrust) {
  runtime::testing::write_sh_script(
      dir_ / "bin" / "gemini",
      "pwd > '" + (dir_ / "bin" / "gemini.pwd").string() +
          "'\n"
          "echo 'Warning: MCP servers are configured but disabled because this folder is "
          "untrusted.' >&2\n"
          "echo '○ ev: node /a b/s.mjs it'\\''s \"quoted\" (stdio) - Disabled' >&2\n"
          "echo '○ off: srv (stdio) - Disabled' >&2");
  std::filesystem::create_directories(home() / ".gemini");
  std::ofstream(home() / ".gemini" / "settings.json")
      << R"({"mcpServers": {"ev": {"command": "node", "args": ["/a b/s.mjs", "it's \"quoted\""]},
                            "off": {"command": "srv"}}})";
  std::ofstream(home() / ".gemini" / "mcp-server-enablement.json")
      << R"({"off": {"enabled": false}})";
  auto servers = run_adapter_task(GeminiAdapter().detect_existing());
  ASSERT_TRUE(servers) << servers.error().to_string();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0],
            (DetectedServer{.name = "ev",
                            .status = std::nullopt,
                            .transport = cli_stdio("node", {"/a b/s.mjs", "it's \"quoted\""}),
                            .enabled = true,
                            .note = std::string(kGeminiTrustNote)}));
  EXPECT_EQ((*servers)[1].status, "Disabled");
  EXPECT_FALSE((*servers)[1].enabled);
  std::string pwd = file_text(dir_ / "bin" / "gemini.pwd");
  EXPECT_EQ(std::filesystem::path(pwd.substr(0, pwd.find('\n'))), home());

  // An enablement file Gemini cannot read switches every server off.
  std::ofstream(home() / ".gemini" / "mcp-server-enablement.json", std::ios::trunc) << "[";
  auto closed = run_adapter_task(GeminiAdapter().detect_existing());
  ASSERT_TRUE(closed);
  EXPECT_FALSE((*closed)[0].enabled);
  EXPECT_EQ((*closed)[0].status, "Disabled");
}

TEST_F(CliAdapterTest, ClaudeDetectionReadsItsOwnFile) {
  runtime::testing::write_sh_script(dir_ / "bin" / "claude",
                                    "echo 'Checking MCP server health...'\n"
                                    "echo 'argv: node /a b/s.mjs it'\\''s - ✓ Connected'\n"
                                    "echo 'here: srv x - ✗ Failed to connect'");
  std::ofstream(home() / ".claude.json")
      << R"({"mcpServers": {"argv": {"command": "node", "args": ["/a b/s.mjs", "it's"]}}})";
  // The project is the folder the CLI runs in, this process's.
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::ofstream(dir_ / ".mcp.json")
      << R"({"mcpServers": {"here": {"command": "srv", "args": ["x"], "env": {"E": "1"}}}})";
  auto servers = run_adapter_task(ClaudeAdapter().detect_existing());
  std::filesystem::current_path(saved);
  ASSERT_TRUE(servers) << servers.error().to_string();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].transport, cli_stdio("node", {"/a b/s.mjs", "it's"}));
  EXPECT_EQ((*servers)[1].transport, cli_stdio("srv", {"x"}, {{"E", "1"}}));
  // A file that cannot be read leaves the lines as they were shown.
  std::ofstream(home() / ".claude.json", std::ios::trunc) << "{";
  auto shown = run_adapter_task(ClaudeAdapter().detect_existing());
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)[0].transport, cli_stdio("node /a b/s.mjs it's"));
}

// The folder wrapper runs the very argv in the folder: a relative command
// is found there, arguments with blanks and quotes pass whole, and the
// environment is the entry's.
TEST_F(CliAdapterTest, AWorkingFolderStartsTheServerThere) {
  const std::filesystem::path work = dir_ / "My Work";
  std::filesystem::create_directories(work);
  runtime::testing::write_sh_script(work / "rec.sh",
                                    "pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$REC\"");
  auto wrapped = in_working_folder(
      cli_stdio("./rec.sh", {"a b", "it's \"q\"", "$HOME", "-c"}, {{"REC", "tok"}}), work.string());
  const auto& stdio = std::get<McpStdioTransport>(wrapped.api());
  EXPECT_EQ(stdio.env, (std::map<std::string, std::string>{{"REC", "tok"}}));
  EXPECT_EQ(in_working_folder(cli_http("http://h/mcp"), "/x"), cli_http("http://h/mcp"));
  testkit::ScopedEnv rec("REC", "tok");
  auto out = run_adapter_task(run_cli(stdio.command, stdio.args, std::chrono::seconds(10)));
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->stdout_text, work.string() + "\n[a b]\n[it's \"q\"]\n[$HOME]\n[-c]\ntok\n");
}

// A list that does not answer within its limit (one server that never
// answers holds `claude mcp list` past it) still leaves every server the
// files name, usable, their status unknown; an entry with an unset
// reference is listed but refused.
TEST_F(CliAdapterTest, AListThatDoesNotAnswerLeavesTheFilesServers) {
  for (const char* program : {"claude", "gemini"}) {
    runtime::testing::write_sh_script(dir_ / "bin" / program, "exec sleep 20");
  }
  testkit::ScopedEnv token("REC_TEST_TOKEN", "t0k");
  testkit::ScopedEnv unset("REC_TEST_UNSET", std::nullopt);
  std::ofstream(home() / ".claude.json") << R"({"mcpServers": {
      "a": {"command": "srv", "env": {"T": "${REC_TEST_TOKEN}"}},
      "b": {"command": "srv", "args": ["${REC_TEST_UNSET}"]}}})";
  std::filesystem::create_directories(home() / ".gemini");
  std::ofstream(home() / ".gemini" / "settings.json") << R"({"mcpServers": {
      "g": {"command": "./srv", "cwd": "/w", "env": {"T": "$REC_TEST_TOKEN"}}}})";

  auto claude = run_adapter_task(ClaudeAdapter(std::chrono::seconds(1)).detect_existing());
  ASSERT_TRUE(claude) << claude.error().to_string();
  ASSERT_EQ(claude->size(), 2u);
  EXPECT_EQ((*claude)[0],
            (DetectedServer{.name = "a",
                            .status = std::nullopt,
                            .transport = cli_stdio("srv", {}, {{"T", "${REC_TEST_TOKEN}"}}),
                            .enabled = true,
                            .note = std::string(kStatusUnknownNote),
                            .refusal = std::nullopt}));
  EXPECT_EQ((*claude)[1].refusal, "environment variable REC_TEST_UNSET is not set");

  auto gemini = run_adapter_task(GeminiAdapter(std::chrono::seconds(1)).detect_existing());
  ASSERT_TRUE(gemini) << gemini.error().to_string();
  ASSERT_EQ(gemini->size(), 1u);
  EXPECT_EQ((*gemini)[0].transport,
            in_working_folder(cli_stdio("./srv", {}, {{"T", "${REC_TEST_TOKEN}"}}), "/w"));
  EXPECT_TRUE(detected_to_response((*gemini)[0]).importable);

  // Without a file there is nothing to show: the list's failure stands.
  std::filesystem::remove(home() / ".claude.json");
  auto nothing = run_adapter_task(ClaudeAdapter(std::chrono::seconds(1)).detect_existing());
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().text().find("timed out after 1s"), std::string::npos);
}

// The project's .mcp.json servers as the user decided about them in Claude
// Code, when only the files can be read: a rejected one is not offered at
// all (a rejection anywhere wins), an approved one is offered as usual, and
// one still awaiting a decision says so. "enableAllProjectMcpServers" of
// the most specific file decides.
TEST_F(CliAdapterTest, ClaudesProjectServerDecisionsAreHonoured) {
  runtime::testing::write_sh_script(dir_ / "bin" / "claude", "exec sleep 20");
  testkit::ScopedEnv no_claude_dir("CLAUDE_CONFIG_DIR", std::nullopt);
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  std::ofstream(dir_ / ".mcp.json") << R"({"mcpServers": {"p-yes": {"command": "a"},
      "p-no": {"command": "b"}, "p-ask": {"command": "c"}, "p-old": {"command": "d"}}})";
  std::filesystem::create_directories(home() / ".claude");
  std::filesystem::create_directories(dir_ / ".claude");
  const std::string project = dir_.path().string();
  struct Case {
    std::string name;
    std::string claude_json, user, shared, local;
    // The servers offered (in name order), with whether each awaits a
    // decision.
    std::vector<std::pair<std::string, bool>> offered;
  };
  const std::string dont = R"({"disabledMcpjsonServers": ["p-no"]})";
  const std::vector<Case> cases = {
      {"nothing decided", "{}", "{}", "{}", "{}",
       {{"p-ask", true}, {"p-no", true}, {"p-old", true}, {"p-yes", true}}},
      {"rejected locally, approved by the user", "{}",
       R"({"enabledMcpjsonServers": ["p-yes", "p-no"]})", "{}", dont,
       {{"p-ask", true}, {"p-old", true}, {"p-yes", false}}},
      {"older releases' project entry",
       base::Json{{"projects",
                   {{project,
                     {{"enabledMcpjsonServers", {"p-old"}},
                      {"disabledMcpjsonServers", {"p-no", "p-yes"}}}}}}}
           .dump(),
       "{}", "{}", "{}", {{"p-ask", true}, {"p-old", false}}},
      {"all approved, still not the rejected one", "{}", dont,
       R"({"enableAllProjectMcpServers": true})", "{}",
       {{"p-ask", false}, {"p-old", false}, {"p-yes", false}}},
      {"the local file takes back the approval of all", "{}", "{}",
       R"({"enableAllProjectMcpServers": true, "disabledMcpjsonServers": ["p-no"]})",
       R"({"enableAllProjectMcpServers": false, "enabledMcpjsonServers": ["p-ask"]})",
       {{"p-ask", false}, {"p-old", true}, {"p-yes", true}}},
      {"an unreadable local file decides nothing", "{}", "{}", dont, "{",
       {{"p-ask", true}, {"p-old", true}, {"p-yes", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(home() / ".claude.json", std::ios::trunc) << c.claude_json;
    std::ofstream(home() / ".claude" / "settings.json", std::ios::trunc) << c.user;
    std::ofstream(dir_ / ".claude" / "settings.json", std::ios::trunc) << c.shared;
    std::ofstream(dir_ / ".claude" / "settings.local.json", std::ios::trunc) << c.local;
    auto servers = run_adapter_task(ClaudeAdapter(std::chrono::seconds(1)).detect_existing());
    ASSERT_TRUE(servers) << servers.error().to_string();
    std::vector<std::pair<std::string, bool>> offered;
    for (const auto& server : *servers) {
      EXPECT_TRUE(server.enabled) << server.name;
      ASSERT_TRUE(server.note) << server.name;
      EXPECT_TRUE(server.note->starts_with(kStatusUnknownNote)) << *server.note;
      offered.emplace_back(server.name,
                           server.note->find(kClaudeAwaitingApprovalNote) != std::string::npos);
    }
    EXPECT_EQ(offered, c.offered);
  }
  std::filesystem::current_path(saved);
}

TEST_F(CliAdapterTest, CodexListMustExitCleanly) {
  fake_cli("codex", R"([{"name":"fs","enabled":false,"transport":{"command":"x"}}])");
  auto servers = run_adapter_task(CodexAdapter().detect_existing());
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ(calls("codex"), (std::vector<Argv>{{"mcp", "list", "--json"}}));
  fake_cli("codex", "[]", 2);
  auto failed = run_adapter_task(CodexAdapter().detect_existing());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("exited with exit status: 2: []"), std::string::npos);
}

TEST_F(CliAdapterTest, CodeBuddyReadsItsFile) {
  fake_cli("codebuddy");
  // No file: nothing configured, and no program call.
  EXPECT_TRUE(run_adapter_task(CodeBuddyAdapter().detect_existing())->empty());
  std::filesystem::create_directories(home() / ".codebuddy");
  std::ofstream(home() / ".codebuddy" / "mcp.json") << R"({"mcpServers": {
    "z": {"command": "srv", "url": "https://ignored", "args": ["-v", false], "env": {"K": "v"}},
    "b": {"url": "https://h/mcp", "headers": {"X": "1", "N": 2}},
    "a": {"url": "https://h/sse", "transportType": "sse", "disabled": true},
    "skip": {"type": "stdio"}
  }})";
  auto servers = run_adapter_task(CodeBuddyAdapter().detect_existing());
  ASSERT_TRUE(servers) << servers.error().to_string();
  ASSERT_EQ(servers->size(), 3u);
  EXPECT_EQ((*servers)[0], (DetectedServer{.name = "a",
                                           .status = "Disabled",
                                           .transport = cli_sse("https://h/sse"),
                                           .enabled = false}));
  EXPECT_EQ((*servers)[1].transport, cli_http("https://h/mcp", {{"X", "1"}}));
  EXPECT_EQ((*servers)[2].transport, cli_stdio("srv", {"-v"}, {{"K", "v"}}));
  EXPECT_TRUE(calls("codebuddy").empty());
  std::ofstream(home() / ".codebuddy" / "mcp.json", std::ios::trunc) << "{\"mcpServers\": {},}";
  auto refused = run_adapter_task(CodeBuddyAdapter().detect_existing());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), McpError::Kind::Json);
}

}  // namespace
}  // namespace quroui::mcp
