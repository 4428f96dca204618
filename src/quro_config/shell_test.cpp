#include "quro_config/shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"

namespace quro::config {
namespace {

namespace fs = std::filesystem;

// Saves an environment variable and puts it back afterwards.
class ShellTestEnvVar {
 public:
  explicit ShellTestEnvVar(const char* name) : name_(name) {
    if (const char* v = ::getenv(name)) saved_ = v;
  }
  ~ShellTestEnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// A private directory with fake shells; PATH and SHELL are restored after
// each test. The machine has /bin/bash, /usr/bin/bash and /bin/sh but no
// zsh, pwsh or cmd; the fakes stand in for those.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "shell-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_FALSE(fs::exists("/bin/zsh")) << "these cases assume a machine without zsh";
  }
  void TearDown() override { fs::remove_all(root_); }

  // An executable script that prints each of its arguments as "[arg]".
  std::string fake(const std::string& relative, bool executable = true) {
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p.string();
  }
  std::string dir(const std::string& relative) {
    fs::create_directories(root_ / relative);
    return (root_ / relative).string();
  }
  void use_path(const std::string& value) { path_.set(value); }

  fs::path root_;
  ShellTestEnvVar path_{"PATH"};
  ShellTestEnvVar shell_{"SHELL"};
};

TEST(ShellKindTest, AliasesAndPathSegments) {
  struct Case {
    std::string text;
    std::optional<ShellKind> alias;
    std::optional<ShellKind> detected;
  };
  const std::vector<Case> cases = {
      {"bash", ShellKind::Bash, ShellKind::Bash},
      {"BASH", ShellKind::Bash, ShellKind::Bash},
      {"Zsh", ShellKind::Zsh, ShellKind::Zsh},
      {"sh", ShellKind::Sh, ShellKind::Sh},
      {"pwsh", ShellKind::PowerShell, ShellKind::PowerShell},
      {"PowerShell", ShellKind::PowerShell, ShellKind::PowerShell},
      {"cmd", ShellKind::Cmd, ShellKind::Cmd},
      {"", std::nullopt, std::nullopt},
      {"fish", std::nullopt, std::nullopt},
      {"bash.exe", std::nullopt, ShellKind::Bash},
      {"/usr/local/bin/zsh", std::nullopt, ShellKind::Zsh},
      {"C:\\Windows\\System32\\CMD.EXE", std::nullopt, ShellKind::Cmd},
      {"C:/tools\\pwsh.exe", std::nullopt, ShellKind::PowerShell},
      {"/bin/bash/", std::nullopt, std::nullopt},
      {"/opt/.exe", std::nullopt, std::nullopt},
      {"/opt/bash.exe.exe", std::nullopt, std::nullopt},
      {"/opt/\xff"
       "bash",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_kind_from_alias(c.text), c.alias) << c.text;
    EXPECT_EQ(detect_shell_kind(c.text), c.detected) << c.text;
  }
  EXPECT_EQ(shell_kind_name(ShellKind::PowerShell), "powershell");
}

TEST(ShellArgsTest, OneArgumentPerCommandForEveryKind) {
  const std::string command = "echo 'a b'; ls \"$HOME\"";
  const std::string ps =
      "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}\n" + command;
  struct Case {
    ShellKind kind;
    bool login;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {ShellKind::Bash, false, {"-c", command}},
      {ShellKind::Zsh, true, {"-lc", command}},
      {ShellKind::Sh, false, {"-c", command}},
      {ShellKind::PowerShell, false, {"-NoProfile", "-Command", ps}},
      {ShellKind::PowerShell, true, {"-Command", ps}},
      {ShellKind::Cmd, false, {"/C", command}},
      {ShellKind::Cmd, true, {"/C", command}},
  };
  for (const auto& c : cases) {
    ResolvedShell shell{"/x", c.kind};
    EXPECT_EQ(shell.derive_exec_args(command, c.login), c.args)
        << shell_kind_name(c.kind) << " login=" << c.login;
  }
}

TEST(ShellPromptTest, ThreeLinesWithoutTrailingFeed) {
  EXPECT_EQ(render_shell_prompt(ResolvedShell{"/bin/zsh", ShellKind::Zsh}),
            "Default shell: zsh\nShell path: /bin/zsh\nShell syntax: zsh");
}

TEST_F(ShellTest, SearchPathTakesTheFirstExecutableFile) {
  dir("a/zsh");                         // a directory is no hit
  fake("b/zsh", /*executable=*/false);  // nor is a file without the x bit
  const std::string hit = fake("c/zsh");
  fake("d/zsh");
  use_path(dir("empty") + ":" + (root_ / "a").string() + ":" + (root_ / "b").string() + ":" +
           (root_ / "c").string() + ":" + (root_ / "d").string());
  EXPECT_EQ(find_in_search_path("zsh"), hit);
  EXPECT_EQ(find_in_search_path("nothing-like-this"), std::nullopt);

  const std::string_view fixed[] = {"/one", "/two"};
  EXPECT_EQ(candidate_paths("zsh", fixed), (std::vector<std::string>{hit, "/one", "/two"}));
  EXPECT_EQ(candidate_paths("nothing-like-this", fixed),
            (std::vector<std::string>{"/one", "/two"}));

  path_.unset();
  EXPECT_EQ(find_in_search_path("sh"), std::nullopt);
}

TEST_F(ShellTest, ResolveShellCases) {
  const std::string bin = dir("bin");
  const std::string bash = fake("bin/bash");
  const std::string powershell = fake("bin/powershell");
  const std::string cmd = fake("bin/cmd");
  const std::string fish = fake("bin/fish");
  const std::string upper = fake("other/BASH.EXE");
  dir("bin/zsh");
  use_path(bin);

  const std::string r = root_.string();
  struct Case {
    std::string text;
    std::optional<ResolvedShell> shell;
    std::string error;  // the message when it fails
  };
  const std::vector<Case> cases = {
      {"bash", ResolvedShell{bash, ShellKind::Bash}, ""},
      {" \t BaSh\u3000", ResolvedShell{bash, ShellKind::Bash}, ""},
      {"sh", ResolvedShell{"/bin/sh", ShellKind::Sh}, ""},
      {"PWSH", ResolvedShell{powershell, ShellKind::PowerShell}, ""},
      {"powershell", ResolvedShell{powershell, ShellKind::PowerShell}, ""},
      {"cmd", ResolvedShell{cmd, ShellKind::Cmd}, ""},
      {upper, ResolvedShell{upper, ShellKind::Bash}, ""},
      {"pwsh", std::nullopt,
       "configured shell 'pwsh' was recognized as powershell, but no executable was found"},
      {" zsh ", std::nullopt,
       "configured shell 'zsh' was recognized as zsh, but no executable was found"},
      {"fish", std::nullopt,
       "unsupported shell 'fish'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, "
       "sh, or a path to one of those executables"},
      {"bash.exe", std::nullopt,
       "unsupported shell 'bash.exe'; supported shells are auto, pwsh, powershell, cmd, bash, "
       "zsh, sh, or a path to one of those executables"},
      {"zsh/", std::nullopt,
       "unsupported shell 'zsh/'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, "
       "sh, or a path to one of those executables"},
      {fish, std::nullopt,
       "unsupported shell '" + fish +
           "'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, sh, or a path to one "
           "of those executables"},
      {r + "/missing/zsh", std::nullopt,
       "configured shell path '" + r + "/missing/zsh' does not exist or is not a file"},
      {r + "/bin/zsh", std::nullopt,
       "configured shell path '" + r + "/bin/zsh' does not exist or is not a file"},
      {"C:\\Shells\\cmd.exe", std::nullopt,
       "configured shell path 'C:\\Shells\\cmd.exe' does not exist or is not a file"},
  };
  for (const auto& c : cases) {
    auto got = resolve_shell(c.text);
    if (c.shell) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.shell) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->path;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(ShellTest, AliasesFallBackToFixedPathsOrFail) {
  use_path(dir("empty"));
  auto bash = resolve_shell("bash");
  ASSERT_TRUE(bash.has_value());
  EXPECT_EQ(*bash, (ResolvedShell{"/bin/bash", ShellKind::Bash}));

  auto cmd = resolve_shell("cmd");
  ASSERT_FALSE(cmd.has_value());
  EXPECT_EQ(cmd.error().kind(), ShellError::Kind::ShellUnavailable);
  EXPECT_EQ(cmd.error().message(),
            "configured shell 'cmd' was recognized as cmd, but no executable was found");

  // "pwsh" never looks for a "powershell" program; "PWSH" does.
  fake("ps/powershell");
  use_path((root_ / "ps").string());
  EXPECT_FALSE(resolve_shell("pwsh").has_value());
  EXPECT_TRUE(resolve_shell("PWSH").has_value());
}

TEST_F(ShellTest, RelativePathsCountFromTheCurrentDirectory) {
  const std::string zsh = fake("work/zsh");
  const fs::path before = fs::current_path();
  fs::current_path(root_ / "work");
  auto dotted = resolve_shell("./zsh");
  auto nested = resolve_shell("../work/zsh");
  fs::current_path(before);

  ASSERT_TRUE(dotted.has_value()) << dotted.error().message();
  EXPECT_EQ(*dotted, (ResolvedShell{"./zsh", ShellKind::Zsh}));
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_EQ(nested->path, "../work/zsh");
}

TEST_F(ShellTest, AutoAndBlankGiveTheDefaultShell) {
  const std::string bash = fake("bin/bash");
  use_path((root_ / "bin").string());
  // Only the kind comes from SHELL: the program is the kind's own candidate.
  shell_.set("/somewhere/else/bash");
  const ResolvedShell expected{bash, ShellKind::Bash};
  EXPECT_EQ(default_shell(), expected);
  for (std::optional<std::string_view> text :
       {std::optional<std::string_view>{}, std::optional<std::string_view>{""},
        std::optional<std::string_view>{"   "}, std::optional<std::string_view>{"AUTO"},
        std::optional<std::string_view>{" Auto\n"}}) {
    auto got = resolve_shell(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
}

TEST_F(ShellTest, DefaultShellOrderWhenShellSaysNothingUseful) {
  const std::string zsh = fake("z/zsh");
  use_path((root_ / "z").string());
  shell_.set("/usr/bin/fish");
  EXPECT_EQ(default_shell(), (ResolvedShell{zsh, ShellKind::Zsh}));

  // SHELL names zsh but none exists: the order zsh, bash, sh takes bash.
  use_path(dir("empty"));
  shell_.set("/bin/zsh");
  EXPECT_EQ(default_shell(), (ResolvedShell{"/bin/bash", ShellKind::Bash}));
  shell_.unset();
  EXPECT_EQ(default_shell(), (ResolvedShell{"/bin/bash", ShellKind::Bash}));
  shell_.set("/bin/sh");
  EXPECT_EQ(default_shell(), (ResolvedShell{"/bin/sh", ShellKind::Sh}));
}

TEST_F(ShellTest, ConfigResolutionLogsOnlySuccessAndMissingAliases) {
  const std::string bash = fake("bin/bash");
  use_path((root_ / "bin").string());
  base::testing::LogCapture logs;

  ShellConfig config;
  config.default_shell = "bash";
  auto ok = resolve_shell_config(config);
  ASSERT_TRUE(ok.has_value());
  auto resolved = logs.with_message("resolved configured shell");
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].level, "info");
  EXPECT_EQ(resolved[0].fields["shell_kind"], "bash");
  EXPECT_EQ(resolved[0].fields["shell_path"], bash);

  logs.clear();
  config.default_shell = "zsh";
  EXPECT_FALSE(resolve_shell_config(config).has_value());
  auto missing = logs.with_message("configured shell executable was not found");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].level, "warning");
  EXPECT_EQ(missing[0].fields["requested_shell"], "zsh");
  EXPECT_EQ(missing[0].fields["shell_kind"], "zsh");
  EXPECT_TRUE(logs.with_message("resolved configured shell").empty());

  logs.clear();
  config.default_shell = "/no/such/bash";
  EXPECT_FALSE(resolve_shell_config(config).has_value());
  EXPECT_TRUE(logs.events().empty()) << logs.all_text();
}

TEST_F(ShellTest, BuilderRunsTheShellWithTheCommandAsOneArgument) {
  const std::string fake_pwsh = fake("bin/pwsh");
  auto out =
      base::testing::run_task(shell_command_builder(ResolvedShell{fake_pwsh, ShellKind::PowerShell},
                                                    "Get-Item 'a b'; x", false)
                                  .output());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_bytes,
            "[-NoProfile]\n[-Command]\n[try { [Console]::OutputEncoding=[System.Text.Encoding]::"
            "UTF8 } catch {}\nGet-Item 'a b'; x]\n");

  // A relative shell path stays valid when the child gets another directory.
  fake("rel/cmd");
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  auto builder = shell_command_builder(ResolvedShell{"rel/cmd", ShellKind::Cmd}, "dir", false);
  fs::current_path(before);
  builder.current_dir(dir("elsewhere"));
  auto rel = base::testing::run_task(builder.output());
  ASSERT_TRUE(rel.has_value()) << rel.error().message();
  EXPECT_EQ(rel->stdout_bytes, "[/C]\n[dir]\n");
}

}  // namespace
}  // namespace quro::config
