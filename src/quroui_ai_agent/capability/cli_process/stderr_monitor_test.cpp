#include "quroui_ai_agent/capability/cli_process/stderr_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "base/utf8.h"
#include "quroui_runtime/spawn.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent::stderr_monitor {
namespace {

using base::testing::LogCapture;
using base::testing::run_task;

std::unique_ptr<StderrBuffer> buffer_of(const std::vector<std::string>& lines) {
  auto b = std::make_unique<StderrBuffer>();
  for (const auto& l : lines) b->append_line(l);
  return b;
}

std::string repeat_unit(std::string_view unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(StderrBuffer, TailTakesTheLastLinesAndLeavesTheText) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::size_t n;
    std::string expected;
  };
  const Case cases[] = {
      {"zero lines", {"a", "b"}, 0, ""},
      {"empty buffer", {}, 3, ""},
      {"an extra newline at the end is ignored", {"a", "b", "c", "d", ""}, 3, "b\nc\nd"},
      {"blank lines count", {"a", "", "b", ""}, 2, "\nb"},
      {"more asked than held", {"a", "b"}, 10, "a\nb"},
      {"one line", {"a", "b"}, 1, "b"},
      {"a trailing carriage return stays", {"x", "y\r"}, 1, "y\r"},
      {"only blank lines", {"", "", ""}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = buffer_of(c.lines);
    const std::string before = b->contents();
    EXPECT_EQ(b->tail(c.n), c.expected);
    EXPECT_EQ(b->contents(), before);
  }
}

TEST(StderrBuffer, KeepsTheLastBytesFromACharacterBoundary) {
  struct Case {
    const char* name;
    std::string line;
    std::size_t expected_size;
  };
  // 100 lines of 100 bytes each: 10,000 bytes written in all.
  const Case cases[] = {
      {"ASCII: exactly the last 8192 bytes", std::string(99, 'x'), 8192},
      // 33 three-byte characters (U+20AC) and "\n" make a 100-byte line; 10,000 -
      // 8192 = 1808 = 18 lines + 8 bytes, which is inside the third
      // character (bytes 6..8), so the cut moves one byte forward.
      {"a cut inside a character moves forward", repeat_unit("\xe2\x82\xac", 33), 8191},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& line = c.line;
    StderrBuffer b;
    std::string all;
    for (int i = 0; i < 100; ++i) {
      b.append_line(line);
      all += line + "\n";
    }
    const std::string kept = b.contents();
    EXPECT_EQ(kept.size(), c.expected_size);
    EXPECT_EQ(kept, all.substr(all.size() - kept.size()));
    EXPECT_TRUE(base::is_valid_utf8(kept));
    EXPECT_EQ(b.take(), kept);
    EXPECT_EQ(b.contents(), "");
  }
}

// Runs the stderr reader over the stderr of `/bin/sh -c script` until the
// script closes it.
bool read_stderr_of(const std::string& script, std::uint32_t pid,
                    std::shared_ptr<StderrBuffer> buffer) {
  auto writer = runtime::Builder::make("/bin/sh")
                    .args({"-c", script})
                    .stdin_mode(runtime::Stdio::Null)
                    .stdout_mode(runtime::Stdio::Null)
                    .stderr_mode(runtime::Stdio::Pipe)
                    .spawn();
  if (!writer) return false;
  run_task(read_stderr(std::move(*writer->take_stderr()), pid, std::move(buffer)));
  return bool(run_task(writer->wait()));
}

// The reader over a real child's stderr: what is logged, what is kept.
TEST(StderrReader, LogsRedactedTrimmedLinesAndKeepsEveryLineRaw) {
  LogCapture logs;
  // Lines: CRLF, blank, white space only, a secret, bytes that are not
  // UTF-8, and a last line without its newline.
  const std::string script =
      "printf 'first\\r\\n\\n   \\n  Authorization: Bearer sk-live-123  \\nbad \\377 byte\\nlast' "
      ">&2";
  auto buffer = std::make_shared<StderrBuffer>();
  ASSERT_TRUE(read_stderr_of(script, 4242, buffer));

  EXPECT_EQ(buffer->contents(),
            "first\n\n   \n  Authorization: Bearer sk-live-123  \nbad \xef\xbf\xbd byte\nlast\n");
  auto warned = logs.with_message("CLI process stderr");
  std::vector<std::string> logged;
  for (const auto& e : warned) {
    EXPECT_EQ(e.level, "warning");
    EXPECT_EQ(e.target, kCliProcessTarget);
    EXPECT_EQ(e.fields["pid"], 4242);
    logged.push_back(e.fields["stderr"].get<std::string>());
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"first", "<redacted header>", "bad \xef\xbf\xbd byte",
                                              "last"}));
  EXPECT_EQ(logs.all_text().find("sk-live-123"), std::string::npos);
  auto finished = logs.with_message("Stderr reader finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].level, "debug");
  EXPECT_EQ(finished[0].fields, (base::Json{{"pid", 4242}}));
}

TEST(StderrReader, AnEndlessLineIsHandledInBoundedPieces) {
  LogCapture logs;
  // 200,000 bytes of two-byte characters and no newline.
  auto buffer = std::make_shared<StderrBuffer>();
  ASSERT_TRUE(
      read_stderr_of("s=$(printf 'é%.0s' $(seq 100)); i=0; "
                     "while [ $i -lt 1000 ]; do printf '%s' \"$s\" >&2; i=$((i+1)); done",
                     7, buffer));
  auto pieces = logs.with_message("CLI process stderr");
  ASSERT_EQ(pieces.size(), 4u);  // 3 x 64 KiB pieces and the rest
  for (const auto& p : pieces) {
    const auto text = p.fields["stderr"].get<std::string>();
    EXPECT_LE(text.size(), kStderrMaxLineBytes);
    EXPECT_TRUE(base::is_valid_utf8(text));
  }
  const std::string kept = buffer->contents();
  EXPECT_LE(kept.size(), kStderrTailBytes);
  EXPECT_TRUE(base::is_valid_utf8(kept));
  EXPECT_EQ(kept.find('\xef'), std::string::npos);  // no U+FFFD: no character was split
}

TEST(StderrLogBudget, ABurstThenTheRateThenNothingPastTheTotal) {
  StderrLogBudget budget(0);
  // The burst passes at once, the next line does not.
  EXPECT_TRUE(budget.admit(kStderrLogBurstBytes, 0));
  EXPECT_FALSE(budget.admit(1, 0));
  // A second later the rate's worth passes.
  EXPECT_FALSE(budget.admit(kStderrLogRateBytes + 1, 1000));
  EXPECT_TRUE(budget.admit(kStderrLogRateBytes, 1000));
  EXPECT_EQ(budget.take_left_out(), (std::pair<std::size_t, std::size_t>{2, kStderrLogRateBytes + 2}));
  EXPECT_EQ(budget.take_left_out(), (std::pair<std::size_t, std::size_t>{0, 0}));
  // However long it waits, the total is the bound.
  std::size_t logged = kStderrLogBurstBytes + kStderrLogRateBytes;
  for (std::int64_t ms = 1000; ms < 10'000'000; ms += 60'000) {
    while (budget.admit(1024, ms)) logged += 1024;
  }
  EXPECT_LE(logged, kStderrLogTotalBytes);
  EXPECT_GT(logged, kStderrLogTotalBytes - 2048);
}

// An agent that floods its stderr: the log gets a bounded share and says
// how much it left out; the tail kept for error details still ends with the
// last line.
TEST(StderrReader, AFloodReachesTheLogBoundedAndSaysWhatWasLeftOut) {
  LogCapture logs;
  auto buffer = std::make_shared<StderrBuffer>();
  // 40,000 lines of 100 bytes: 4 MB, far past the burst, in well under the
  // seconds the rate would need.
  ASSERT_TRUE(read_stderr_of("yes 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                             "xxxxxxxxxxxxxxxxxxxxxxxxx' | head -n 40000 >&2; echo the-last-line >&2",
                             9, buffer));
  std::size_t logged_lines = 0;
  std::size_t logged_bytes = 0;
  for (const auto& e : logs.with_message("CLI process stderr")) {
    ++logged_lines;
    logged_bytes += e.fields["stderr"].get<std::string>().size();
  }
  auto left = logs.with_message("CLI process stderr left out of the log");
  ASSERT_FALSE(left.empty());
  std::size_t left_lines = 0;
  for (const auto& e : left) {
    EXPECT_EQ(e.fields["pid"], 9);
    left_lines += e.fields["lines"].get<std::size_t>();
  }
  EXPECT_EQ(logged_lines + left_lines, 40001u);
  EXPECT_LT(logged_bytes, kStderrLogBurstBytes + 64 * kStderrLogRateBytes);
  EXPECT_EQ(buffer->tail(1), "the-last-line");
}

TEST(ForceKill, GoneTargetsCountAsKilled) {
  // A child that has been reaped: its pid and group are gone.
  auto child = runtime::Builder::make("/bin/true").spawn();
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(*child->id());
  ASSERT_TRUE(run_task(child->wait()));

  struct Case {
    const char* name;
    std::optional<std::uint32_t> group;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"no group", std::nullopt, {"Process already exited before SIGKILL"}},
      {"group below 2", 1u, {"Process already exited before SIGKILL"}},
      {"gone group falls back to the pid",
       pid,
       {"Process group already exited before SIGKILL", "Process already exited before SIGKILL"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    EXPECT_TRUE(force_kill(pid, c.group));
    std::vector<std::string> messages;
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.level, "debug");
      EXPECT_EQ(e.fields["pid"], pid);
      messages.push_back(e.message);
    }
    EXPECT_EQ(messages, c.messages);
  }
  LogCapture logs;
  EXPECT_TRUE(kill_pid(pid));
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "Process already exited before SIGKILL");
}

TEST(ForceKill, KillsTheWholeGroup) {
  quroui::testkit::TempDir dir("stderr_monitor_kill");
  // The leader starts a helper in its group, then both ignore SIGTERM.
  auto child = runtime::Builder::make("/bin/sh")
                   .args({"-c", "trap '' TERM HUP; sleep 30 & echo $! > '" +
                                    (dir / "helper").string() + "'; wait"})
                   .stdin_mode(runtime::Stdio::Null)
                   .spawn();
  ASSERT_TRUE(child);
  const auto pid = static_cast<std::uint32_t>(*child->id());
  pid_t helper = 0;
  for (int i = 0; i < 250 && helper == 0; ++i) {
    std::ifstream(dir / "helper") >> helper;
    if (helper == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(helper, 0);

  LogCapture logs;
  ASSERT_TRUE(force_kill(pid, pid));
  auto sent = logs.with_message("SIGKILL sent successfully");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields, (base::Json{{"pid", pid}, {"process_group", pid}}));
  auto status = run_task(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(runtime::testing::process_gone_within(helper, std::chrono::seconds(30)));
}

TEST(ForceKill, RefusesIdsThatWouldSignalOtherProcesses) {
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::optional<std::uint32_t> group;
    std::string expected;
  };
  const Case cases[] = {
      {"pid 0 is this process's own group", 0, std::nullopt,
       "Failed to kill process 0: Invalid argument (os error 22)"},
      {"pid 1 is init", 1, 1u, "Failed to kill process 1: Invalid argument (os error 22)"},
      {"a pid that is negative as pid_t", 0x80000001u, std::nullopt,
       "Failed to kill process 2147483649: Invalid argument (os error 22)"},
      {"a group that is negative as pid_t", 77, 0x80000001u,
       "Failed to kill process group 2147483649: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    auto r = force_kill(c.pid, c.group);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AgentError::Kind::Internal);
    EXPECT_EQ(r.error().text(), c.expected);
    auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, "error");
    EXPECT_EQ(events[0].fields["error"], "Invalid argument (os error 22)");
  }
}

}  // namespace
}  // namespace quroui::ai_agent::stderr_monitor
