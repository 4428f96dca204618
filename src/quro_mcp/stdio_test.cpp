#include "quro_mcp/stdio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "base/within.h"
#include "quro_mcp/line_framer.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quro::mcp {
namespace {

namespace fs = std::filesystem;
using config::McpServerConfig;
using config::TransportType;
using Answer = std::expected<JsonRpcResponse, McpError>;

fs::path stdio_mock_script() {
  return fs::path(QUROUI_SOURCE_DIR) / "tests" / "stdio" / "mock_mcp_server.mjs";
}

McpServerConfig stdio_mock(std::string mode, std::string record = {}) {
  McpServerConfig c;
  c.transport = TransportType::Stdio;
  c.command = "node";
  c.args = std::vector<std::string>{stdio_mock_script().string(), std::move(mode)};
  if (!record.empty()) c.args->push_back(std::move(record));
  return c;
}

std::unique_ptr<StdioTransport> start_or_die(const McpServerConfig& c,
                                             std::chrono::milliseconds limit = kRequestTimeout) {
  auto t = StdioTransport::start(c, limit);
  if (!t) ADD_FAILURE() << t.error().message();
  return t ? std::move(*t) : nullptr;
}

std::string answer_text(const Answer& a) {
  if (!a) return "error: " + a.error().message();
  return a->result ? a->result->dump() : "no result";
}

// Runs `body`, then closes the transport, so that its reader task ends and
// the test's io_context runs out of work.
template <class T>
T stdio_run(StdioTransport& transport, base::Task<T> body) {
  return base::testing::run_task([](StdioTransport* t, base::Task<T> body) -> base::Task<T> {
    T out = co_await std::move(body);
    (void)co_await t->close();
    co_return out;
  }(&transport, std::move(body)));
}

// One request's outcome as text.
base::Task<std::string> stdio_ask(StdioTransport* t, std::uint64_t id, const char* method) {
  auto request = JsonRpcRequest::make(id, method);
  auto answer = co_await t->request(std::move(request));
  co_return answer_text(answer);
}

std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether a live process is left in the process group `group`, waiting a
// little for a kill to land.
bool group_alive(pid_t group) {
  for (int i = 0; i < 1500; ++i) {
    bool alive = false;
    for (const auto& p : quroui::testkit::list_processes()) alive |= p.live && p.pgrp == group;
    if (!alive) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(StdioTransportWire, FirstLineIsInitializeAndEveryMessageIsOneLine) {
  quroui::testkit::TempDir dir("stdio-wire");
  auto record = dir / "lines.txt";
  auto t = start_or_die(stdio_mock("echo", record.string()));
  ASSERT_TRUE(t);
  auto outcome = stdio_run(*t, [](StdioTransport* t) -> base::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto initialize =
        JsonRpcRequest::make(1, "initialize", base::to_value(client_initialize_params()));
    auto init = co_await t->request(std::move(initialize));
    seen.push_back(answer_text(init));
    auto initialized = JsonRpcRequest::notification("notifications/initialized");
    auto sent = co_await t->notify(std::move(initialized));
    seen.push_back(sent ? "sent" : sent.error().message());
    seen.push_back(co_await stdio_ask(t, 2, "tools/list"));
    co_return seen;
  }(t.get()));
  EXPECT_EQ(outcome[1], "sent");
  EXPECT_EQ(outcome[2], R"({"method":"tools/list","params":null})");
  EXPECT_EQ(
      file_lines(record),
      (std::vector<std::string>{
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"tools":{}},"clientInfo":{"name":"qurors","version":"0.3.0"},"protocolVersion":"2025-03-26"}})",
          R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
          R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}));
}

// One request against each scripted server behaviour: what reaches the
// caller, and what a second request then gets.
TEST(StdioTransportReplies, EachServerBehaviourGivesItsOutcome) {
  struct Case {
    const char* mode;
    std::string first;   // the first request's outcome
    std::string second;  // the next request's outcome
  };
  const std::string parse_prefix = "error: Transport error: Failed to parse JSON-RPC response: ";
  const Case cases[] = {
      {"chatty", R"({"method":"a"})", R"({"method":"b"})"},
      {"error", "error: JSON-RPC error -32601: Method not found",
       "error: JSON-RPC error -32601: Method not found"},
      {"null", "no result", "no result"},
      {"garbage", "", R"({"method":"b"})"},
      {"anon-error", "error: JSON-RPC error -32700: Parse error",
       "error: JSON-RPC error -32700: Parse error"},
      {"exit", "error: Transport error: Child process stdout closed", ""},
      {"partial", R"({"last":true})", ""},
  };
  for (const auto& c : cases) {
    auto t = start_or_die(stdio_mock(c.mode));
    ASSERT_TRUE(t) << c.mode;
    auto got = stdio_run(*t, [](StdioTransport* t) -> base::Task<std::vector<std::string>> {
      std::string a = co_await stdio_ask(t, 1, "a");
      std::string b = co_await stdio_ask(t, 2, "b");
      co_return std::vector<std::string>{a, b};
    }(t.get()));
    if (std::string(c.mode) == "garbage") {
      EXPECT_TRUE(got[0].starts_with(parse_prefix)) << got[0];
      EXPECT_TRUE(got[0].ends_with(" \u2014 raw: Server starting... not json")) << got[0];
    } else {
      EXPECT_EQ(got[0], c.first) << c.mode;
    }
    if (c.second.empty()) {
      // The server is gone: the write fails, or the reader already saw the end.
      EXPECT_TRUE(got[1] == "error: Transport error: Child process stdout closed" ||
                  got[1].starts_with("error: Transport error: Flush stdin failed: "))
          << c.mode << ": " << got[1];
    } else {
      EXPECT_EQ(got[1], c.second) << c.mode;
    }
    t.reset();
  }
}

TEST(StdioTransportReplies, ConcurrentRequestsEachGetTheAnswerOfTheirId) {
  auto t = start_or_die(stdio_mock("reverse"));
  ASSERT_TRUE(t);
  auto got = stdio_run(*t, [](StdioTransport* t) -> base::Task<std::vector<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = stdio_ask(t, 10, "first") && stdio_ask(t, 11, "second");
    auto answers = co_await std::move(both);
    co_return std::vector<std::string>{std::get<0>(answers), std::get<1>(answers)};
  }(t.get()));
  EXPECT_EQ(got, (std::vector<std::string>{R"({"method":"first"})", R"({"method":"second"})"}));
}

TEST(StdioTransportStart, FailuresNameTheCommandButNoEnvValue) {
  base::testing::LogCapture logs;
  McpServerConfig no_command;
  no_command.env = std::map<std::string, std::string>{{"TOKEN", "s3cr3t-env-value"}};
  McpServerConfig missing = no_command;
  missing.command = "/nonexistent/mcp-server";
  struct Case {
    const McpServerConfig* config;
    const char* message;
  };
  const Case cases[] = {
      {&no_command, "Initialization failed: stdio transport requires 'command'"},
      {&missing,
       "Transport error: Failed to spawn '/nonexistent/mcp-server': No such file or "
       "directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto t = StdioTransport::start(*c.config);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.message);
  }
  EXPECT_EQ(logs.all_text().find("s3cr3t-env-value"), std::string::npos);
}

TEST(StdioTransportStart, EnvIsAddedAndTheBackendDirectoryKeptWithoutLoggingValues) {
  base::testing::LogCapture logs;
  auto c = stdio_mock("env");
  c.env = std::map<std::string, std::string>{{"MOCK_SECRET", "s3cr3t-env-value"}};
  auto t = start_or_die(c);
  ASSERT_TRUE(t);
  auto got = stdio_run(*t, [](StdioTransport* t) -> base::Task<Answer> {
    auto request = JsonRpcRequest::make(1, "x");
    co_return co_await t->request(std::move(request));
  }(t.get()));
  ASSERT_TRUE(got && got->result) << answer_text(got);
  EXPECT_EQ((*got->result)["secret"], "s3cr3t-env-value");
  EXPECT_EQ((*got->result)["cwd"], fs::current_path().string());
  EXPECT_FALSE(logs.all_text().empty());
  EXPECT_EQ(logs.all_text().find("s3cr3t-env-value"), std::string::npos);
}

// Output cut anywhere gives the same lines; a line over the limit, finished
// or not, stops the framer there.
TEST(StdioLineFramer, CutsLinesAndRefusesOneOverTheLimit) {
  struct Case {
    std::string output;
    std::vector<std::string> lines;
    bool refused;
    std::optional<std::string> last;
  };
  const Case cases[] = {
      {"a\n \t\n  b  \r\nc", {"a", "b"}, false, "c"},
      {"12345678\n123456789\nafter\n", {"12345678"}, true, std::nullopt},
      {"ok\n123456789", {"ok"}, true, std::nullopt},
      {"ok\n12345678", {"ok"}, false, "12345678"},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.output.size()}) {
      SCOPED_TRACE(c.output + " in pieces of " + std::to_string(step));
      LineFramer framer(8);
      std::vector<std::string> lines;
      bool refused = false;
      for (std::size_t at = 0; at < c.output.size() && !refused; at += step) {
        refused = !framer.feed(std::string_view(c.output).substr(at, step),
                               [&](std::string_view line) { lines.emplace_back(line); });
      }
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(refused, c.refused);
      EXPECT_EQ(framer.finish(), c.last);
    }
  }
}

McpServerConfig stdio_shell(std::string script) {
  McpServerConfig c;
  c.transport = TransportType::Stdio;
  c.command = "/bin/sh";
  c.args = std::vector<std::string>{"-c", std::move(script)};
  return c;
}

// How each way of failing reads without its text: the cause a caller
// classifies by. The limit on each request is far above what any case
// takes, so a case that hangs or grows without bound shows as Timeout.
TEST(StdioTransportCauses, EachFailureNamesItsCause) {
  using Kind = McpErrorCause::Kind;
  quroui::testkit::TempDir dir("stdio-causes");
  const auto not_executable = dir / "server.sh";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
  McpServerConfig missing = stdio_shell("");
  missing.command = "/nonexistent/mcp-server";
  missing.args.reset();
  McpServerConfig denied = missing;
  denied.command = not_executable.string();
  struct Case {
    const char* name;
    McpServerConfig config;
    Kind kind;
    int os_error;  // checked when not 0
  };
  const Case cases[] = {
      {"missing program", missing, Kind::Spawn, ENOENT},
      {"program not executable", denied, Kind::Spawn, EACCES},
      {"exits without answering", stdio_mock("exit"), Kind::EndOfOutput, 0},
      {"answers with a line that is not JSON", stdio_mock("garbage"), Kind::Unreadable, 0},
      // Keeps stdout open but no longer reads: the request cannot be written.
      {"closed its input", stdio_shell("exec 0<&-; sleep 30"), Kind::Write, EPIPE},
      // An endless line: the transport gives up at the cap instead of
      // gathering it for the whole time limit.
      {"endless line", stdio_shell("exec cat /dev/zero"), Kind::TooLarge, 0},
      {"never answers", stdio_mock("silent"), Kind::Timeout, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto limit =
        c.kind == Kind::Timeout ? std::chrono::milliseconds(300) : std::chrono::milliseconds(20000);
    auto started = StdioTransport::start(c.config, limit);
    std::optional<McpError> error;
    if (!started) {
      error = started.error();
    } else {
      if (c.kind == Kind::Write) {
        // The shell must be past `exec 0<&-` before the write.
        const auto input = fs::path("/proc") / std::to_string(*(*started)->pid()) / "fd" / "0";
        for (int i = 0; i < 250 && fs::exists(input); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      auto got = stdio_run(**started, [](StdioTransport* t) -> base::Task<Answer> {
        auto request = JsonRpcRequest::make(1, "initialize");
        co_return co_await t->request(std::move(request));
      }(started->get()));
      if (!got) error = got.error();
    }
    ASSERT_TRUE(error) << "no failure";
    EXPECT_EQ(error->kind(), McpError::Kind::Transport) << error->message();
    EXPECT_EQ(error->cause().kind, c.kind) << error->message();
    if (c.os_error != 0) {
      EXPECT_EQ(error->cause().os_error, c.os_error) << error->message();
    }
    EXPECT_FALSE(error->cause().kind != Kind::Timeout && error->cause().kind != Kind::EndOfOutput &&
                 error->cause().detail.empty())
        << error->message();
  }
}

// The caller's own choices: a program it resolved (the configured command
// is then never looked up), the child's stderr on the null device, and
// log lines on stdout passed over.
TEST(StdioTransportStart, OptionsRunTheCallersProgramQuietlyAndSkipLogLines) {
  std::optional<fs::path> node;
  std::stringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string entry; !node && std::getline(path, entry, ':');) {
    if (!entry.empty() && ::access((fs::path(entry) / "node").c_str(), X_OK) == 0)
      node = fs::path(entry) / "node";
  }
  ASSERT_TRUE(node) << "node is not on PATH";
  const std::string report_stderr =
      R"sh(read line; printf '{"jsonrpc":"2.0","id":1,"result":{"stderr":"%s"}}\n' "$(readlink /proc/$$/fd/2)")sh";
  McpServerConfig not_on_path = stdio_mock("garbage");
  not_on_path.command = "quro-mcp-server-not-on-path";
  not_on_path.args = std::vector<std::string>{"garbage"};
  struct Case {
    const char* name;
    McpServerConfig config;
    StdioOptions options;
    std::string outcome;  // of one request; "*" only: must not be this text
  };
  const Case cases[] = {
      {"resolved program, its own args first", not_on_path,
       StdioOptions{.program =
                        quroui::runtime::node_runtime::ResolvedCommand{
                            *node, {stdio_mock_script().string()}, {}},
                    .skip_unreadable_lines = true},
       R"({"method":"a"})"},
      {"log line skipped", stdio_mock("garbage"), StdioOptions{.skip_unreadable_lines = true},
       R"({"method":"a"})"},
      {"stderr discarded", stdio_shell(report_stderr), StdioOptions{.discard_stderr = true},
       R"({"stderr":"/dev/null"})"},
      {"stderr kept by default", stdio_shell(report_stderr), StdioOptions{},
       "*"
       R"({"stderr":"/dev/null"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = StdioTransport::start(c.config, c.options);
    ASSERT_TRUE(t) << t.error().message();
    auto got = stdio_run(**t, stdio_ask(t->get(), 1, "a"));
    if (c.outcome.starts_with("*")) {
      EXPECT_NE(got, c.outcome.substr(1));
      EXPECT_FALSE(got.starts_with("error:")) << got;
    } else {
      EXPECT_EQ(got, c.outcome);
    }
  }
  McpServerConfig nothing;
  EXPECT_FALSE(StdioTransport::start(nothing, StdioOptions{.discard_stderr = true}));
}

// A server that never answers: the caller's own limit, or the transport's,
// ends the wait; closing or dropping the transport then leaves no process of
// the server's group, its grandchild included.
TEST(StdioTransportLifetime, SilentServerTimesOutAndLeavesNoProcess) {
  enum End { CallerLimitThenDrop, TransportLimitThenClose };
  for (End end : {CallerLimitThenDrop, TransportLimitThenClose}) {
    auto t = start_or_die(stdio_mock("silent"), end == TransportLimitThenClose
                                                    ? std::chrono::milliseconds(300)
                                                    : kRequestTimeout);
    ASSERT_TRUE(t);
    const pid_t pid = *t->pid();
    // The server starts its grandchild first thing.
    for (int i = 0; i < 250 && quroui::testkit::live_processes_below(pid, "sleep", false).empty();
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(quroui::testkit::live_processes_below(pid, "sleep", false).empty());
    auto got = base::testing::run_task([](std::unique_ptr<StdioTransport>* owner,
                                          End end) -> base::Task<std::string> {
      StdioTransport* t = owner->get();
      auto request = stdio_ask(t, 1, "tools/list");
      std::string outcome;
      if (end == CallerLimitThenDrop) {
        auto limited = co_await base::within(std::move(request), std::chrono::milliseconds(300));
        outcome = limited ? *limited : "caller limit";
      } else {
        outcome = co_await std::move(request);
      }
      if (end == TransportLimitThenClose) {
        auto closed = co_await t->close();
        if (!closed) outcome += " close failed";
      } else {
        owner->reset();
      }
      co_return outcome;
    }(&t, end));
    if (end == CallerLimitThenDrop) {
      EXPECT_EQ(got, "caller limit");
      EXPECT_FALSE(t);
    } else {
      EXPECT_EQ(got, "error: Transport error: Request timed out after 300 ms");
      EXPECT_FALSE(t->pid());
    }
    EXPECT_FALSE(group_alive(pid)) << "end " << end;
  }
}

TEST(StdioTransportLifetime, CloseAfterExitSucceedsAndLaterRequestsFail) {
  auto t = start_or_die(stdio_mock("exit"));
  ASSERT_TRUE(t);
  auto got = stdio_run(*t, [](StdioTransport* t) -> base::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    seen.push_back(co_await stdio_ask(t, 1, "a"));
    // Let the exit be noticed before closing.
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                   std::chrono::milliseconds(100));
    co_await wait.async_wait(boost::asio::use_awaitable);
    auto closed = co_await t->close();
    seen.push_back(closed ? "closed" : closed.error().message());
    auto closed_again = co_await t->close();
    seen.push_back(closed_again ? "closed" : closed_again.error().message());
    seen.push_back(co_await stdio_ask(t, 2, "b"));
    auto notification = JsonRpcRequest::notification("n");
    auto note = co_await t->notify(std::move(notification));
    seen.push_back(note ? "sent" : note.error().message());
    co_return seen;
  }(t.get()));
  EXPECT_EQ(got[0], "error: Transport error: Child process stdout closed");
  EXPECT_EQ(got[1], "closed");
  EXPECT_EQ(got[2], "closed");
  EXPECT_EQ(got[3], "error: Transport error: Child process stdout closed");
  EXPECT_TRUE(got[4].starts_with("Transport error: Flush stdin failed: Broken pipe")) << got[4];
}

// ---------------------------------------------------------------------------
// Real MCP servers.

fs::path stdio_peer(const char* package) {
  return fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / "@modelcontextprotocol" /
         package / "dist" / "index.js";
}

base::Task<Answer> stdio_call(StdioTransport* t, std::uint64_t id, const char* method,
                              base::Json params) {
  auto request = JsonRpcRequest::make(id, method, std::move(params));
  co_return co_await t->request(std::move(request));
}

// The handshake a client performs: initialize, then the initialized
// notification. The server's protocol version, or the failure.
base::Task<std::string> stdio_handshake(StdioTransport* t) {
  base::Json params = base::to_value(client_initialize_params());
  auto init = co_await stdio_call(t, 1, "initialize", std::move(params));
  if (!init || !init->result) co_return "initialize: " + answer_text(init);
  auto result = base::read_value<InitializeResult>(*init->result);
  if (!result) co_return "initialize result: " + result.error().message;
  auto initialized = JsonRpcRequest::notification("notifications/initialized");
  auto sent = co_await t->notify(std::move(initialized));
  if (!sent) co_return "initialized: " + sent.error().message();
  co_return result->protocol_version;
}

template <class T>
std::expected<T, std::string> stdio_result(const Answer& a) {
  if (!a) return std::unexpected(a.error().message());
  if (!a->result) return std::unexpected("no result");
  auto r = base::read_value<T>(*a->result);
  if (!r) return std::unexpected(r.error().message);
  return *r;
}

std::string stdio_first_text(const McpToolResult& r) {
  if (r.content.empty() || !std::holds_alternative<McpTextContent>(r.content[0])) return "";
  return std::get<McpTextContent>(r.content[0]).text;
}

TEST(StdioTransportRealServers, EverythingServerListsEchoesAndReadsAResource) {
  const auto script = stdio_peer("server-everything");
  if (!fs::exists(script)) GTEST_SKIP() << "server-everything is not installed at " << script;
  McpServerConfig c;
  c.command = "node";
  c.args = std::vector<std::string>{script.string(), "stdio"};
  auto t = start_or_die(c);
  ASSERT_TRUE(t);
  auto got = stdio_run(*t, [](StdioTransport* t) -> base::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    seen.push_back(co_await stdio_handshake(t));

    auto tools_answer = co_await stdio_call(t, 2, "tools/list", base::Json::object());
    auto tools = stdio_result<ToolsListResult>(tools_answer);
    bool has_echo = false;
    if (tools) {
      for (const auto& tool : tools->tools) has_echo |= tool.name == "echo";
    }
    seen.push_back(tools ? (has_echo ? "echo listed" : "no echo") : tools.error());

    base::Json echo_params = {{"name", "echo"}, {"arguments", {{"message", "hello over stdio"}}}};
    auto echo_answer = co_await stdio_call(t, 3, "tools/call", std::move(echo_params));
    auto echo = stdio_result<McpToolResult>(echo_answer);
    seen.push_back(echo ? stdio_first_text(*echo) : echo.error());

    auto resources_answer = co_await stdio_call(t, 4, "resources/list", base::Json::object());
    auto resources = stdio_result<ResourcesListResult>(resources_answer);
    std::string uri;
    if (resources) {
      for (const auto& r : resources->resources) {
        if (r.mime_type && r.mime_type->starts_with("text/")) {
          uri = r.uri;
          break;
        }
      }
    }
    base::Json read_params = {{"uri", uri}};
    auto read_answer = co_await stdio_call(t, 5, "resources/read", std::move(read_params));
    auto read = stdio_result<ResourcesReadResult>(read_answer);
    if (!read) {
      seen.push_back(read.error());
    } else if (read->contents.empty() || !read->contents[0].text) {
      seen.push_back("no text read back");
    } else {
      seen.push_back(read->contents[0].uri == uri && !read->contents[0].text->empty()
                         ? "text read back"
                         : "wrong content for " + uri);
    }
    co_return seen;
  }(t.get()));
  EXPECT_EQ(got, (std::vector<std::string>{"2025-03-26", "echo listed", "Echo: hello over stdio",
                                           "text read back"}));
}

TEST(StdioTransportRealServers, FilesystemServerReadsInsideItsRootAndRefusesOutside) {
  const auto script = stdio_peer("server-filesystem");
  if (!fs::exists(script)) GTEST_SKIP() << "server-filesystem is not installed at " << script;
  quroui::testkit::TempDir root("stdio-fs-root");
  quroui::testkit::TempDir outside("stdio-fs-outside");
  const auto inside_file = fs::canonical(root.path()) / "note.txt";
  const auto outside_file = fs::canonical(outside.path()) / "secret.txt";
  std::ofstream(inside_file) << "inside the root\n";
  std::ofstream(outside_file) << "outside the root\n";
  McpServerConfig c;
  c.command = "node";
  c.args = std::vector<std::string>{script.string(), fs::canonical(root.path()).string()};
  auto t = start_or_die(c);
  ASSERT_TRUE(t);
  auto got = stdio_run(
      *t,
      [](StdioTransport* t, std::string in,
         std::string out) -> base::Task<std::vector<std::string>> {
        std::vector<std::string> seen;
        seen.push_back(co_await stdio_handshake(t));
        base::Json in_params = {{"name", "read_text_file"}, {"arguments", {{"path", in}}}};
        auto read_in = co_await stdio_call(t, 2, "tools/call", std::move(in_params));
        auto in_result = stdio_result<McpToolResult>(read_in);
        seen.push_back(in_result ? stdio_first_text(*in_result) : in_result.error());
        base::Json out_params = {{"name", "read_text_file"}, {"arguments", {{"path", out}}}};
        auto read_out = co_await stdio_call(t, 3, "tools/call", std::move(out_params));
        if (!read_out) {
          seen.push_back("refused: " + read_out.error().message());
        } else {
          bool is_error = read_out->result && read_out->result->value("isError", false);
          std::string text = read_out->result ? read_out->result->dump() : "";
          seen.push_back(is_error && text.find("outside the root") == std::string::npos
                             ? "refused"
                             : "not refused: " + text);
        }
        co_return seen;
      }(t.get(), inside_file.string(), outside_file.string()));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "2025-03-26");
  EXPECT_EQ(got[1], "inside the root\n");
  EXPECT_EQ(got[2], "refused");
}

}  // namespace
}  // namespace quro::mcp
