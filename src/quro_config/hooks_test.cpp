#include "quro_config/hooks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/record.h"
#include "base/testing.h"

namespace quro::config {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::testing::run_task;

HookDef hooks_test_def(std::string name, std::string command,
                       std::vector<std::string> tool_match = {},
                       std::vector<std::string> file_match = {},
                       std::uint64_t timeout_ms = kDefaultHookTimeoutMs) {
  HookDef d;
  d.name = std::move(name);
  d.command = std::move(command);
  d.tool_match = std::move(tool_match);
  d.file_match = std::move(file_match);
  d.timeout_ms = timeout_ms;
  return d;
}

// Hooks run in the machine's real default shell, inside a private
// directory that each test starts empty.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hooks-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::expected<HookOutput, HookError> run(const std::string& command,
                                           std::uint64_t timeout_ms = 10000, HookEnv env = {}) {
    return run_task(run_hook_command(command, std::move(env), dir_, timeout_ms));
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST(HookMatchTest, ToolAndFilePatterns) {
  struct Case {
    std::vector<std::string> tool_match;
    std::vector<std::string> file_match;
    std::string tool;
    Json input;
    bool expected;
  };
  const Json no_file = Json::object();
  const Json rs_file = {{"file_path", "src/deep/lib.rs"}};
  const std::vector<Case> cases = {
      {{}, {}, "Read", no_file, true},
      {{}, {}, "Anything", Json::array(), true},
      {{"Write", "E*"}, {}, "Write", no_file, true},
      {{"Write", "E*"}, {}, "Edit", no_file, true},
      {{"Write", "E*"}, {}, "ExecCommand", no_file, true},
      {{"Write", "E*"}, {}, "write", no_file, false},
      {{"Write", "E*"}, {}, "Read", no_file, false},
      {{"Re?d"}, {}, "Read", no_file, true},
      {{"Re?d"}, {}, "Reed!", no_file, false},
      {{"[!R]ead"}, {}, "Bead", no_file, true},
      {{"[!R]ead"}, {}, "Read", no_file, false},
      {{"[]x]"}, {}, "]", no_file, true},
      // An unclosed class matches nothing, not even its own text.
      {{"[abc"}, {}, "[abc", no_file, false},
      {{"x[]"}, {}, "x[]", no_file, false},
      {{"[abc", "Read"}, {}, "Read", no_file, true},
      {{}, {"*.rs"}, "Read", no_file, false},
      {{}, {"*.rs"}, "Read", Json{{"file_path", 12}}, false},
      {{}, {"*.rs"}, "Read", Json{{"path", "a.rs"}}, false},
      {{}, {"*.rs"}, "Read", rs_file, true},  // '*' crosses '/'
      {{}, {"*.RS"}, "Read", rs_file, false},
      {{}, {"*.rs"}, "Read", Json{{"file_path", ".hidden.rs"}}, true},
      {{}, {"src/[!x]*"}, "Read", rs_file, true},
      {{}, {"[src"}, "Read", Json{{"file_path", "[src"}}, false},
      {{"Edit"}, {"*.rs"}, "Read", rs_file, false},
      {{"Edit"}, {"*.rs"}, "Edit", rs_file, true},
  };
  for (const auto& c : cases) {
    const HookDef def = hooks_test_def("h", "true", c.tool_match, c.file_match);
    EXPECT_EQ(matches_tool(def, c.tool, c.input), c.expected)
        << c.tool << " " << c.input.dump() << " tool_match=" << Json(c.tool_match).dump()
        << " file_match=" << Json(c.file_match).dump();
  }
}

TEST(HookEnvTest, StringFieldsOnly) {
  const Json input = {
      {"file_path", "/a b/c.rs"}, {"command", "ls -l"}, {"pattern", "fn \\w+"}, {"other", 1}};
  EXPECT_EQ(build_env_vars("Grep", input), (HookEnv{{"TOOL_NAME", "Grep"},
                                                    {"TOOL_INPUT", input.dump()},
                                                    {"TOOL_INPUT_FILE_PATH", "/a b/c.rs"},
                                                    {"TOOL_INPUT_COMMAND", "ls -l"},
                                                    {"TOOL_INPUT_PATTERN", "fn \\w+"}}));

  const Json odd = {{"file_path", 3}, {"command", nullptr}, {"pattern", {"x"}}};
  EXPECT_EQ(build_env_vars("X", odd),
            (HookEnv{{"TOOL_NAME", "X"},
                     {"TOOL_INPUT", R"({"command":null,"file_path":3,"pattern":["x"]})"}}));
}

TEST(HookInterpolateTest, PlaceholdersPerShell) {
  const HookEnv env = {{"TOOL_NAME", "Read"}, {"TOOL_INPUT", "{}"}};
  const std::string command =
      R"(echo "${TOOL_NAME}" ${HOME} ${TOOL_OUTPUT} '${TOOL_INPUT}' ${TOOL_NAME)";
  struct Case {
    ShellKind kind;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {ShellKind::Bash, command},
      {ShellKind::Zsh, command},
      {ShellKind::Sh, command},
      {ShellKind::Cmd, command},
      // Only variables of the hook environment become environment references.
      {ShellKind::PowerShell,
       R"(echo "${env:TOOL_NAME}" ${HOME} ${TOOL_OUTPUT} '${env:TOOL_INPUT}' ${TOOL_NAME)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interpolate_command(command, env, c.kind), c.expected) << shell_kind_name(c.kind);
  }
  EXPECT_EQ(interpolate_command("${${TOOL_NAME}}", env, ShellKind::PowerShell),
            "${${env:TOOL_NAME}}");
}

TEST(HookRecordTest, ReadsWithDefaultsAndRequiredKeys) {
  auto hooks = base::read_json<HooksConfig>(
      R"({"pre_tool_use":[{"name":"g","command":"c","extra":1}],"stop":[]})");
  ASSERT_TRUE(hooks.has_value()) << hooks.error().message;
  ASSERT_EQ(hooks->pre_tool_use.size(), 1u);
  EXPECT_EQ(hooks->pre_tool_use[0], hooks_test_def("g", "c"));
  EXPECT_TRUE(hooks->post_tool_use.empty());

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"g"})", "missing field `command`"},
      {R"({"command":"c"})", "missing field `name`"},
      {R"({"name":"g","command":"c","timeout_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"name":"g","command":"c","timeout_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"name":"g","command":"c","tool_match":"Read"})",
       "invalid type: string \"Read\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto def = base::read_json<HookDef>(c.text);
    ASSERT_FALSE(def.has_value()) << c.text;
    EXPECT_EQ(def.error().message, c.error) << c.text;
  }

  auto shell = base::read_json<ShellConfig>("{}");
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->default_shell, "auto");
}

TEST_F(HooksTest, OutputStatusAndDirectory) {
  struct Case {
    std::string command;
    HookOutput expected;
  };
  const std::vector<Case> cases = {
      {"printf 'out\\n'", {"out\n", true}},
      {"printf 'err\\n' >&2", {"err\n", true}},
      {"printf out; printf err >&2; exit 3", {"out\nerr", false}},
      {"printf 'a\\377b'",
       {"a\xEF\xBF\xBD"
        "b",
        true}},
      {"cat", {"", true}},  // standard input is empty, not inherited
      {"pwd", {dir_.string() + "\n", true}},
      {"kill -9 $$", {"", false}},
  };
  for (const auto& c : cases) {
    auto got = run(c.command);
    ASSERT_TRUE(got.has_value()) << c.command << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.command;
  }
}

TEST_F(HooksTest, StartFailureAndHugeLimit) {
  auto failed = run_task(run_hook_command("true", {}, dir_ / "missing", 5000));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), HookError::Kind::ExecutionFailed);
  EXPECT_EQ(failed.error().message(), "Hook execution failed: No such file or directory");

  // A limit beyond the clock's range means no limit.
  auto unlimited = run("echo ok", std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(unlimited.has_value()) << unlimited.error().message();
  EXPECT_EQ(unlimited->output, "ok\n");

  auto zero = run("echo never", 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "Hook timed out after 0ms");
}

// Live (non-zombie) processes of a process group, read from /proc.
std::vector<int> hooks_test_live_members(int pgid) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(HooksTest, TimeoutKillsTheWholeProcessGroup) {
  HookEngine engine(
      HooksConfig{{hooks_test_def("slow", "echo $$ > pgid; sleep 30 & sleep 30; echo late > late",
                                  {}, {}, 500)},
                  {},
                  {}},
      dir_);
  auto result = run_task(engine.run_pre_tool_use("Read", Json::object()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), HookError::Kind::Timeout);
  EXPECT_EQ(result.error().message(), "Hook timed out after 500ms");

  const int pgid = std::stoi(read("pgid"));
  ASSERT_GT(pgid, 1);
  // The kill is sent before the result comes back; give the kernel a moment
  // to tear the processes down.
  std::vector<int> left = hooks_test_live_members(pgid);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = hooks_test_live_members(pgid);
  }
  EXPECT_TRUE(left.empty()) << "members of group " << pgid << " still run";
  EXPECT_FALSE(fs::exists(dir_ / "late"));
}

TEST_F(HooksTest, PreHooksStopAtTheFirstRefusal) {
  HooksConfig config;
  config.pre_tool_use = {
      hooks_test_def("noisy", "echo warn >&2; echo ran >> trace"),
      hooks_test_def("other-tool", "echo other >> trace; exit 1", {"Write"}),
      hooks_test_def("guard", "echo denied; exit 1", {"Bash", "Exec*"}),
      hooks_test_def("after", "echo after >> trace"),
  };
  HookEngine engine(config, dir_);

  auto blocked = run_task(engine.run_pre_tool_use("ExecCommand", Json{{"command", "rm -rf /"}}));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), HookError::Kind::Blocked);
  EXPECT_EQ(blocked.error().message(), "Hook 'guard' blocked execution: denied\n");
  EXPECT_EQ(read("trace"), "ran\n");

  // No refusing hook matches Read: the chain passes, "after" runs too.
  auto passed = run_task(engine.run_pre_tool_use("Read", Json::object()));
  EXPECT_TRUE(passed.has_value()) << passed.error().message();
  EXPECT_EQ(read("trace"), "ran\nran\nafter\n");

  HookEngine missing(HooksConfig{{hooks_test_def("typo", "no-such-program-q7")}, {}, {}}, dir_);
  auto typo = run_task(missing.run_pre_tool_use("Read", Json::object()));
  ASSERT_FALSE(typo.has_value());
  EXPECT_EQ(typo.error().kind(), HookError::Kind::Blocked);
  const std::string message = typo.error().message();
  EXPECT_TRUE(message.starts_with("Hook 'typo' blocked execution: ")) << message;
  EXPECT_NE(message.find("no-such-program-q7"), std::string::npos) << message;
  EXPECT_NE(message.find("not found"), std::string::npos) << message;

  HookEngine none(HooksConfig{}, dir_);
  EXPECT_TRUE(run_task(none.run_pre_tool_use("Read", Json::object())).has_value());
}

TEST_F(HooksTest, PostHookMessages) {
  HooksConfig config;
  config.post_tool_use = {
      hooks_test_def("said", "printf '  %s  \\n' \"$TOOL_OUTPUT\""),
      hooks_test_def("silent", "exit 0"),
      hooks_test_def("blank", "printf '  \\n'"),
      hooks_test_def("failed", "echo broken; exit 2"),
      hooks_test_def("slow", "sleep 30", {}, {}, 100),
      hooks_test_def("elsewhere", "echo no", {"Write"}),
  };
  HookEngine engine(config, dir_);
  auto messages = run_task(engine.run_post_tool_use("Read", Json::object(), "file body"));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "[hook:said] file body",
                          "[hook:blank] ",
                          "[hook:failed] broken",
                          "[hook:slow] error: Hook timed out after 100ms",
                      }));
}

TEST_F(HooksTest, ToolVariablesReachTheCommandAsData) {
  const std::string hostile = "it's; touch pwned-a; $(touch pwned-b) `touch pwned-c` \"x";
  const std::string show =
      R"(printf '%s|%s|%s|%s|%s|%s' "${TOOL_NAME}" "${TOOL_INPUT}" "${TOOL_INPUT_FILE_PATH}" )"
      R"("${TOOL_INPUT_COMMAND-unset}" "${TOOL_INPUT_PATTERN-unset}" "${TOOL_OUTPUT}")";
  HooksConfig config;
  config.post_tool_use = {hooks_test_def("show", show)};
  HookEngine engine(config, dir_);

  const Json input = {{"file_path", hostile}, {"command", 7}};
  auto messages = run_task(engine.run_post_tool_use("Edit", input, "done; $(touch pwned-d)"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "[hook:show] Edit|" + input.dump() + "|" + hostile +
                             "|unset|unset|done; $(touch pwned-d)");
  for (const char* name : {"pwned-a", "pwned-b", "pwned-c", "pwned-d"}) {
    EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  }

  // A pre-tool hook sees the same variables but no TOOL_OUTPUT.
  HookEngine pre(
      HooksConfig{
          {hooks_test_def("echo",
                          R"(printf '%s' "${TOOL_OUTPUT-none}:$TOOL_INPUT_FILE_PATH"; exit 1)")},
          {},
          {}},
      dir_);
  auto blocked = run_task(pre.run_pre_tool_use("Edit", input));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "Hook 'echo' blocked execution: none:" + hostile);
}

TEST(HookMergeTest, ExistingNamesWin) {
  HooksConfig base_hooks;
  base_hooks.pre_tool_use = {hooks_test_def("lint", "old")};
  HookEngine engine(base_hooks, "/tmp");

  HooksConfig skill;
  skill.pre_tool_use = {hooks_test_def("lint", "new"), hooks_test_def("fmt", "first"),
                        hooks_test_def("fmt", "second")};
  skill.post_tool_use = {hooks_test_def("log", "a")};
  skill.stop = {hooks_test_def("bye", "b")};
  engine.merge_hooks(skill);
  engine.merge_hooks(skill);  // a second merge of the same skill adds nothing

  EXPECT_EQ(engine.hooks().pre_tool_use,
            (std::vector<HookDef>{hooks_test_def("lint", "old"), hooks_test_def("fmt", "first")}));
  EXPECT_EQ(engine.hooks().post_tool_use, (std::vector<HookDef>{hooks_test_def("log", "a")}));
  EXPECT_EQ(engine.hooks().stop, (std::vector<HookDef>{hooks_test_def("bye", "b")}));
}

}  // namespace
}  // namespace quro::config
