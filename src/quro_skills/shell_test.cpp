#include "quro_skills/shell.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quro::skills {

void PrintTo(const ShellMatch& m, std::ostream* os) {
  *os << "{pattern: \"" << m.pattern << "\", command: \"" << m.command << "\", " << m.start << ".."
      << m.end << "}";
}

namespace {

namespace fs = std::filesystem;
using base::testing::run_task;
using std::chrono::milliseconds;

SkillMetadata shell_test_skill(std::string content,
                               SkillLoadedFrom loaded_from = SkillLoadedFrom::Skills) {
  SkillMetadata skill;
  skill.name = "demo";
  skill.content = std::move(content);
  skill.loaded_from = loaded_from;
  skill.source = loaded_from == SkillLoadedFrom::Mcp ? SkillSource::Mcp : SkillSource::Project;
  return skill;
}

// Live processes anywhere on the machine whose command line holds `needle`;
// waits a little for killed ones to go.
std::vector<quroui::testkit::ProcessEntry> shell_test_survivors(const std::string& needle) {
  std::vector<quroui::testkit::ProcessEntry> found;
  for (int attempt = 0; attempt < 600; ++attempt) {
    found.clear();
    for (auto& p : quroui::testkit::list_processes()) {
      if (p.live && p.cmdline.find(needle) != std::string::npos) found.push_back(p);
    }
    if (found.empty()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return found;
}

TEST(ExtractShellMatches, FindsBlocksAndInlineFormsAsWritten) {
  struct Case {
    std::string text;
    std::vector<ShellMatch> expected;
  };
  const std::vector<Case> cases = {
      {"plain text, `code` and !not", {}},
      {"Run !`echo hi` now", {{"!`echo hi`", "echo hi", 4, 14}}},
      {"x!`echo hi`", {}},
      {"!`date`\nnext", {{"!`date`", "date", 0, 7}}},
      {"a\n!`date`\n", {{"!`date`", "date", 2, 9}}},
      {"\t!` spaced `", {{"!` spaced `", " spaced ", 1, 12}}},
      {"```!\necho a\necho b\n```", {{"```!\necho a\necho b\n```", "echo a\necho b", 0, 22}}},
      {"```!  \n  ls  \n```", {{"```!  \n  ls  \n```", "ls", 0, 17}}},
      {"```! ls\n```", {}},
      // An inline form inside a block belongs to the block.
      {"```!\necho !`x`\n```", {{"```!\necho !`x`\n```", "echo !`x`", 0, 18}}},
      // A block ends at the next three back-quotes of any kind.
      {"```!\nls\n```sh\n```", {{"```!\nls\n```", "ls", 0, 11}}},
      // An opening fence never closed is no block; inline forms still count.
      {"```!\nls\n !`pwd`", {{"!`pwd`", "pwd", 9, 15}}},
      {"!``x", {}},
      {"!`a` !`b`", {{"!`a`", "a", 0, 4}, {"!`b`", "b", 5, 9}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_shell_matches(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(QuoteShellValue, KeepsEveryValueOneLiteralWord) {
  using config::ShellKind;
  struct Case {
    ShellKind kind;
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ShellKind::Bash, "", "''"},
      {ShellKind::Sh, "a b;$(rm x)`y`", "'a b;$(rm x)`y`'"},
      {ShellKind::Zsh, "it's", "'it'\\''s'"},
      {ShellKind::Bash, std::string("a\0b", 3), "'ab'"},
      {ShellKind::PowerShell, "it's $env:X", "'it''s $env:X'"},
      {ShellKind::PowerShell, "a\u2019b\u2018c", "'a\u2019\u2019b\u2018\u2018c'"},
      {ShellKind::Cmd, "a \"b\" %PATH% & c\r\n", "\"a b PATH & c\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_shell_value(c.kind, c.value), c.expected) << "value: " << c.value;
  }
}

TEST(PlanInlineContent, FindsCommandsOnlyInTheSkillsOwnText) {
  struct Case {
    std::string body;
    std::string arguments;
    std::vector<std::string> commands;
    std::string text_without_output;
  };
  const std::vector<Case> cases = {
      // Argument text never becomes a command, neither where it is placed
      // nor in the ARGUMENTS line.
      {"Do $ARGUMENTS", "x !`touch pwned`", {}, "Do x !`touch pwned`"},
      {"Do it", "x !`touch pwned`", {}, "Do it\n\nARGUMENTS: x !`touch pwned`"},
      {"Say $0", "a\n```!\nid\n```", {}, "Say a\n```!\nid\n```"},
      // A placeholder inside a command is quoted, and a quoted value is not
      // read again by a later pass.
      {"!`echo $1` ok", "a \"b'c;$0\"", {"echo 'b'\\''c;$0'"}, " ok"},
      {"!`echo $topic`", "$1 two", {"echo '$1'"}, ""},
      {"```!\ncat $ARGUMENTS\n```", "x;y", {"cat 'x;y'"}, ""},
      // Filling only the command still counts as filling: no ARGUMENTS line.
      {"!`echo $0`", "v", {"echo 'v'"}, ""},
      {"!`ls` done", "extra", {"ls"}, " done\n\nARGUMENTS: extra"},
  };
  for (const auto& c : cases) {
    auto skill = shell_test_skill(c.body);
    skill.arguments = {"topic"};
    const auto plan =
        plan_inline_content(skill, c.arguments, std::nullopt, config::ShellKind::Bash);
    std::vector<std::string> commands;
    for (const auto& command : plan.commands) commands.push_back(command.command);
    EXPECT_EQ(commands, c.commands) << "body: " << c.body;
    EXPECT_EQ(plan.assemble(std::vector<std::string>(plan.commands.size())), c.text_without_output)
        << "body: " << c.body;
  }
}

TEST(PlanInlineContent, McpSkillsAreFilledAsTextWithoutCommands) {
  auto skill = shell_test_skill("Run !`rm x` for $1", SkillLoadedFrom::Mcp);
  const auto plan = plan_inline_content(skill, "a b", std::nullopt, config::ShellKind::Bash);
  EXPECT_TRUE(plan.commands.empty());
  EXPECT_EQ(plan.assemble({}), "Run !`rm x` for b");
}

TEST(FormatOutput, JoinsTheStreamsAsTheTableSays) {
  EXPECT_EQ(format_output("", ""), "");
  EXPECT_EQ(format_output("out", ""), "out");
  EXPECT_EQ(format_output("", "err"), "[stderr]\nerr");
  EXPECT_EQ(format_output("out", "err"), "out\n[stderr]\nerr");
}

class InlineShellTest : public ::testing::Test {
 protected:
  std::expected<std::string, ShellExecutionError> expand(
      SkillMetadata skill, std::optional<std::string> arguments = std::nullopt,
      InlineShellOptions options = {}) {
    return run_task(prepare_inline_content(std::move(skill), dir_.path(), std::move(arguments),
                                           std::nullopt, options));
  }

  quroui::testkit::TempDir dir_{"skills-shell-test"};
};

TEST_F(InlineShellTest, ReplacesEachCommandWithItsOutput) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Run !`echo hi` now", "Run hi now"},
      {"x!`echo hi`", "x!`echo hi`"},
      {"a\n!`echo d`\nb", "a\nd\nb"},
      {"```!\necho a\necho b\n```", "a\nb"},
      {"!`echo one` !`echo two`", "one two"},
      {"[!`echo oops >&2`]", "[!`echo oops >&2`]"},
      {"[ !`echo oops >&2`]", "[ [stderr]\noops]"},
      {"[ !`echo out; echo err >&2`]", "[ out\n[stderr]\nerr]"},
      {"[ !`true`]", "[ ]"},
      {"[ !`printf '  x\\n\\n'`]", "[   x]"},
      // A failing command that printed something is no failure.
      {"[ !`echo partial; exit 3`]", "[ partial]"},
      {"[ !`pwd`]", "[ " + dir_.path().string() + "]"},
  };
  for (const auto& c : cases) {
    auto expanded = expand(shell_test_skill(c.body));
    ASSERT_TRUE(expanded.has_value()) << c.body << ": " << expanded.error().message();
    EXPECT_EQ(*expanded, c.expected) << "body: " << c.body;
  }
}

TEST_F(InlineShellTest, PutsTheDirectoryHeaderInFront) {
  auto skill = shell_test_skill("In ${QURORS_SKILL_DIR}: !`echo $0`");
  skill.skill_dir = "/skills/demo";
  auto expanded = expand(skill, "arg");
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  EXPECT_EQ(*expanded, "Base directory for this skill: /skills/demo\n\nIn /skills/demo: arg");

  auto no_dir = expand(shell_test_skill("In ${QURORS_SKILL_DIR}"));
  ASSERT_TRUE(no_dir.has_value());
  EXPECT_EQ(*no_dir, "In ${QURORS_SKILL_DIR}");
}

TEST_F(InlineShellTest, ArgumentsNeverRunAsCommands) {
  for (const std::string body : {"Do $ARGUMENTS", "Do it", "Do !`printf %s $ARGUMENTS`"}) {
    auto expanded = expand(shell_test_skill(body), "x !`touch pwned`");
    ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
    EXPECT_FALSE(fs::exists(dir_ / "pwned")) << "body: " << body;
  }
  auto quoted = expand(shell_test_skill("got !`printf %s $1`"), "x \"a; touch pwned2 'q'\"");
  ASSERT_TRUE(quoted.has_value()) << quoted.error().message();
  EXPECT_EQ(*quoted, "got a; touch pwned2 'q'");
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
}

TEST_F(InlineShellTest, McpSkillsRunNothing) {
  auto expanded = expand(shell_test_skill("!`touch ran`", SkillLoadedFrom::Mcp));
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(*expanded, "!`touch ran`");
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(InlineShellTest, TheFirstFailedCommandFailsTheExpansion) {
  auto failed = expand(shell_test_skill("a !`false` b"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Shell command failed for pattern \"!`false`\": Shell command failed for pattern "
            "\"false\": exit code 1");

  // Both commands run; the error names the first in text order.
  auto first = expand(shell_test_skill("!`sleep 0.2; exit 4` then !`touch second`"));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().pattern(), "!`sleep 0.2; exit 4`");
  EXPECT_EQ(first.error().error(),
            "Shell command failed for pattern \"sleep 0.2; exit 4\": exit code 4");
  EXPECT_TRUE(fs::exists(dir_ / "second"));

  auto signalled = expand(shell_test_skill("!`kill -9 $$`"));
  ASSERT_FALSE(signalled.has_value());
  EXPECT_EQ(signalled.error().error(),
            "Shell command failed for pattern \"kill -9 $$\": exit code -1");
}

TEST_F(InlineShellTest, ATimedOutCommandFailsAndLeavesNoProcessOfItsGroup) {
  const std::string marker = "sleep 31.4159";
  auto expanded = expand(shell_test_skill("!`" + marker + " & " + marker + "`"), std::nullopt,
                         InlineShellOptions{milliseconds(300)});
  ASSERT_FALSE(expanded.has_value());
  EXPECT_EQ(expanded.error().error(), "Shell command failed for pattern \"" + marker + " & " +
                                          marker + "\": Command timed out after 300ms");
  EXPECT_TRUE(shell_test_survivors(marker).empty());
  EXPECT_EQ(kInlineCommandTimeLimit, milliseconds(120000));
}

base::Task<bool> shell_test_abandon(SkillMetadata skill, fs::path cwd) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, milliseconds(500));
  auto expansion =
      prepare_inline_content(std::move(skill), std::move(cwd), std::nullopt, std::nullopt);
  auto raced = co_await (std::move(expansion) || timer.async_wait(boost::asio::use_awaitable));
  co_return raced.index() == 1;
}

TEST_F(InlineShellTest, AbandoningTheExpansionKillsItsCommands) {
  const std::string marker = "sleep 32.7183";
  auto skill =
      shell_test_skill("!`touch started; " + marker + " & " + marker + "` and !`" + marker + "`");
  EXPECT_TRUE(run_task(shell_test_abandon(skill, dir_.path())));
  EXPECT_TRUE(fs::exists(dir_ / "started"));
  EXPECT_TRUE(shell_test_survivors(marker).empty());
}

}  // namespace
}  // namespace quro::skills
