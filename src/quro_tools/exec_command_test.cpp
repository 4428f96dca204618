#include "quro_tools/exec_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.h"
#include "quro_config/shell.h"
#include "quro_tools/child_capture.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quro::tools {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using base::Json;
using namespace std::chrono_literals;

// Polls `done` for up to thirty seconds: a killed process takes a moment
// to leave /proc.
template <class F>
bool exec_eventually(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool exec_group_gone(pid_t group) {
  for (const auto& p : quroui::testkit::list_processes()) {
    if (p.live && p.pgrp == group) return false;
  }
  return true;
}

// The pid a command wrote to `file` with `echo $$` (the shell leads its own
// group, so the pid is the group id); 0 when it wrote none.
pid_t exec_pid_from(const std::filesystem::path& file) {
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

class ExecCommandRun : public ::testing::Test {
 protected:
  quroui::testkit::TempDir dir{"quro_exec_test"};

  types::ToolResult run(Json input) {
    ExecCommandTool tool(dir.path());
    return base::testing::run_task(tool.execute(std::move(input)));
  }
  types::ToolResult bash(std::string cmd) { return run({{"cmd", cmd}, {"shell", "bash"}}); }
};

TEST(ExecCommandTool, Identity) {
  ExecCommandTool tool("/work");
  EXPECT_EQ(tool.name(), "ExecCommand");
  EXPECT_EQ(tool.category(), types::ToolCategory::Exec);
  EXPECT_FALSE(tool.is_concurrency_safe(Json::object()));
  EXPECT_EQ(tool.max_result_size(), 50000u);
  const auto description = tool.description();
  EXPECT_EQ(description.size(), 805u);
  EXPECT_EQ(std::count(description.begin(), description.end(), '\n'), 16);
  const auto schema = tool.input_schema();
  EXPECT_EQ(schema["required"], Json::array({"cmd"}));
  EXPECT_EQ(schema["properties"]["timeout"]["type"], "integer");
  struct {
    Json input;
    std::string summary;
  } cases[] = {
      {{{"cmd", std::string(100, 'a')}}, "Execute: " + std::string(80, 'a')},
      // Cut before a character that would straddle byte 80.
      {{{"cmd", std::string(79, 'a') + "é"}}, "Execute: " + std::string(79, 'a')},
      {{{"cmd", "ls -l"}}, "Execute: ls -l"},
      {Json::object(), "Execute: "},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.describe(c.input), c.summary) << c.input.dump();
}

TEST(ExecCommandTool, TimeLimitFromInput) {
  struct {
    Json input;
    std::uint64_t ms;
  } cases[] = {
      {Json::object(), 120000},        {{{"timeout", 900000}}, 600000},
      {{{"timeout", "5000"}}, 120000}, {{{"timeout", -1}}, 120000},
      {{{"timeout", 2.5}}, 120000},    {{{"timeout", 0}}, 0},
      {{{"timeout", 30000}}, 30000},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_time_limit_ms(c.input), c.ms) << c.input.dump();
}

TEST(ExecCommandTool, ShellArgumentForms) {
  using config::ResolvedShell;
  using config::ShellKind;
  const std::string utf8_line =
      "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}";
  struct {
    ResolvedShell shell;
    std::vector<std::string> args;
  } cases[] = {
      {{"/bin/bash", ShellKind::Bash}, {"-c", "dir a"}},
      {{"/bin/zsh", ShellKind::Zsh}, {"-c", "dir a"}},
      {{"/bin/sh", ShellKind::Sh}, {"-c", "dir a"}},
      {{"C:\\pwsh.exe", ShellKind::PowerShell}, {"-NoProfile", "-Command", utf8_line + "\ndir a"}},
      {{"C:\\Windows\\cmd.exe", ShellKind::Cmd}, {"/C", "dir a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shell.derive_exec_args("dir a", false), c.args) << c.shell.path;
  }
}

TEST_F(ExecCommandRun, Completions) {
  std::ofstream(dir / "rel.txt") << "from the working directory";
  struct {
    std::string cmd;
    types::ToolResult result;
  } cases[] = {
      {"echo ok", types::ToolResult::ok("Exit code: 0\nSTDOUT:\nok\n\nSTDERR:\n")},
      {"printf out; printf err >&2; exit 3",
       types::ToolResult::error("Exit code: 3\nSTDOUT:\nout\nSTDERR:\nerr")},
      {"kill -9 $$", types::ToolResult::error("Exit code: -1\nSTDOUT:\n\nSTDERR:\n")},
      // Standard input is closed: cat sees its end at once.
      {"cat; echo done", types::ToolResult::ok("Exit code: 0\nSTDOUT:\ndone\n\nSTDERR:\n")},
      {"cat rel.txt",
       types::ToolResult::ok("Exit code: 0\nSTDOUT:\nfrom the working directory\nSTDERR:\n")},
      // Invalid UTF-8 is replaced, nothing is trimmed.
      {"printf '\\377  '",
       types::ToolResult::ok("Exit code: 0\nSTDOUT:\n\xEF\xBF\xBD  \nSTDERR:\n")},
  };
  for (const auto& c : cases) EXPECT_EQ(bash(c.cmd), c.result) << c.cmd;
}

TEST_F(ExecCommandRun, InputErrors) {
  EXPECT_EQ(run({{"cmd", 5}}), types::ToolResult::error("Missing required parameter: cmd"));
  const auto invalid = run({{"cmd", "true"}, {"shell", "fish"}});
  EXPECT_EQ(invalid,
            types::ToolResult::error("Invalid shell: " +
                                     config::ShellError::unsupported_shell("fish").message()));
  EXPECT_TRUE(invalid.content.starts_with("Invalid shell: unsupported shell 'fish'"));
  const auto gone = run({{"cmd", "true"}, {"shell", (dir / "bash").string()}});
  EXPECT_TRUE(gone.is_error);
  EXPECT_TRUE(gone.content.starts_with("Invalid shell: configured shell path")) << gone.content;
}

TEST_F(ExecCommandRun, TimeoutKillsTheWholeGroup) {
  const auto pid_file = dir / "shell.pid";
  const std::string cmd = "echo $$ > '" + pid_file.string() + "'; sleep 30 & sleep 30";
  EXPECT_EQ(run({{"cmd", cmd}, {"shell", "bash"}, {"timeout", 3000}}),
            types::ToolResult::error("Command timed out after 3000ms"));
  const pid_t group = exec_pid_from(pid_file);
  ASSERT_GT(group, 1) << "the shell did not start within the time-out";
  EXPECT_TRUE(exec_eventually([group] { return exec_group_gone(group); }));
}

TEST_F(ExecCommandRun, ZeroTimeoutAnswersAtOnce) {
  EXPECT_EQ(run({{"cmd", "sleep 5"}, {"shell", "bash"}, {"timeout", 0}}),
            types::ToolResult::error("Command timed out after 0ms"));
}

TEST_F(ExecCommandRun, DroppedCallKillsTheGroup) {
  using namespace asio::experimental::awaitable_operators;
  const auto pid_file = dir / "shell.pid";
  const std::string cmd = "echo $$ > '" + pid_file.string() + "'; sleep 31 & sleep 31";
  ExecCommandTool tool(dir.path());
  const bool dropped =
      base::testing::run_task([&cmd](const ExecCommandTool* t) -> base::Task<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 3s);
        auto call = t->execute({{"cmd", cmd}, {"shell", "bash"}});
        auto raced =
            co_await (std::move(call) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_return raced.index() == 1;
      }(&tool));
  EXPECT_TRUE(dropped);
  const pid_t group = exec_pid_from(pid_file);
  ASSERT_GT(group, 1) << "the shell did not start before the call was dropped";
  EXPECT_TRUE(exec_eventually([group] { return exec_group_gone(group); }));
}

TEST_F(ExecCommandRun, CapturedOutputIsBounded) {
  // 3 000 003 bytes: the first and last 512 KiB stay.
  const auto result = bash("head -c 3000000 /dev/zero | tr '\\0' a; printf END");
  ASSERT_FALSE(result.is_error);
  const std::string marker = "\n... [1951427 bytes of output dropped] ...\n";
  const std::string expected = "Exit code: 0\nSTDOUT:\n" + std::string(kExecKeptBytes, 'a') +
                               marker + std::string(kExecKeptBytes - 3, 'a') + "END\nSTDERR:\n";
  EXPECT_EQ(result.content.size(), expected.size());
  const auto diff = std::mismatch(result.content.begin(), result.content.end(), expected.begin());
  EXPECT_TRUE(result.content == expected)
      << "first difference at byte " << (diff.first - result.content.begin()) << ": "
      << result.content.substr(diff.first - result.content.begin(), 80);
}

TEST(BoundedCapture, KeepsHeadAndTail) {
  struct {
    std::size_t head, tail;
    std::vector<std::string> pieces;
    std::string text;
  } cases[] = {
      {4, 4, {"abc", "def"}, "abcdef"},
      {2, 3, {"abcd", "efgh", "ij"}, "ab\n... [5 bytes of output dropped] ...\nhij"},
      {3, 0, {"abcdef"}, "abc\n... [3 bytes of output dropped] ...\n"},
      {0, 2, {"a", "b", "c", "d", "e"}, "\n... [3 bytes of output dropped] ...\nde"},
  };
  for (const auto& c : cases) {
    BoundedCapture capture(c.head, c.tail);
    for (const auto& p : c.pieces) capture.append(p);
    EXPECT_EQ(capture.text(), c.text);
  }
}

}  // namespace
}  // namespace quro::tools
