#include "quroui_runtime/shell_env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/testing.h"
#include "quroui_runtime/resolver.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::runtime {
namespace {

namespace fs = std::filesystem;
using base::testing::LogCapture;
using testing::expect_only_event;
using testing::hanging_script_pid;
using testing::ScopedEnv;
using testing::write_hanging_script;
using testing::write_sh_script;
using testkit::TempDir;

constexpr std::string_view kTarget = "quroui_runtime::shell_env";

TEST(ShellEnvMerge, OrdersSourcesAndKeepsEachFolderOnce) {
  struct Case {
    const char* name;
    std::optional<fs::path> bun;
    std::vector<fs::path> extras;
    std::string inherited;
    std::optional<std::string> login;
    std::string expected;
  };
  const Case cases[] = {
      {"login adds only what the inherited PATH lacks",
       {},
       {},
       "/usr/bin:/bin",
       "/opt/homebrew/bin:/usr/bin:/bin",
       "/usr/bin:/bin:/opt/homebrew/bin"},
      {"bun folder comes first",
       "/opt/bun/bin",
       {},
       "/usr/bin:/opt/bun/bin",
       {},
       "/opt/bun/bin:/usr/bin"},
      {"extra folders before everything inherited",
       {},
       {"/h/.cargo/bin", "/h/.local/bin"},
       "/usr/bin:/h/.local/bin",
       "/h/.cargo/bin/:/sbin",
       "/h/.cargo/bin:/h/.local/bin:/usr/bin:/sbin"},
      {"spellings of one folder keep the first",
       {},
       {},
       "/usr/bin/:/usr/bin:/usr//bin:/usr/./bin/.",
       {},
       "/usr/bin/"},
      {"empty entries disappear", {}, {}, ":/a::/b:", "::", "/a:/b"},
      {"a leading dot is a component of its own",
       {},
       {},
       "./bin:bin:.:./:a/./b:a/b",
       {},
       "./bin:bin:.:a/./b"},
      {"parent components are not folded", {}, {}, "/a/../b:/b", {}, "/a/../b:/b"},
      {"nothing at all", {}, {}, "", {}, ""},
      {"a folder holding the separator is left out",
       "/opt/we:ird/bin",
       {"/h/a:b/bin"},
       "/usr/bin",
       {},
       "/usr/bin"},
      {"bytes that are not UTF-8 become U+FFFD",
       {},
       {"/h/\xff/bin"},
       "",
       {},
       "/h/\xEF\xBF\xBD/bin"},
  };
  for (const auto& c : cases) {
    PathSources sources{c.bun, c.extras, c.inherited, c.login};
    EXPECT_EQ(merge_path_sources(sources), c.expected) << c.name;
  }
}

TEST(ShellEnvExtraDirs, FixedFoldersInOrderThenNvmDescending) {
  TempDir tmp("shell_env_test");
  fs::path home = tmp / "home";
  fs::create_directories(tmp / "elsewhere/bun-bin");
  fs::create_directories(home / ".bun");
  fs::create_symlink(tmp / "elsewhere/bun-bin", home / ".bun/bin");  // links are followed
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".cargo/bin");
  fs::create_directories(home / "go");  // no bin inside
  fs::create_directories(home / ".deno");
  std::ofstream(home / ".deno/bin") << "a file, not a folder";
  fs::path nvm = home / ".nvm/versions/node";
  for (const char* v : {"v18.20.4", "v22.3.0", "v9.0.0", "v20.11.1"}) {
    fs::create_directories(nvm / v / "bin");
  }
  fs::create_directories(nvm / "v21.0.0");  // no bin inside
  std::ofstream(nvm / "README") << "x";

  std::vector<fs::path> expected = {
      home / ".bun/bin",   home / ".cargo/bin",  home / ".local/bin",  nvm / "v9.0.0/bin",
      nvm / "v22.3.0/bin", nvm / "v20.11.1/bin", nvm / "v18.20.4/bin",
  };
  EXPECT_EQ(extra_bin_dirs(home), expected);
  EXPECT_TRUE(extra_bin_dirs(tmp / "no-such-home").empty());
}

// The fake login shells below ignore their arguments unless they print them.
TEST(ShellEnvLoginProbe, ReadsTheShellsPathOrLogsWhyNot) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> expected;
    std::string message;  // the one event expected, at DEBUG; empty: none
    base::Json fields;
  };
  const Case cases[] = {
      {"white space around the PATH is trimmed",
       R"(printf '\n /opt/x:/usr/bin \302\240\n')",
       "/opt/x:/usr/bin",
       "",
       {}},
      {"profile chatter stays in the first entry",
       R"(printf 'hello\n/opt/x:/usr/bin')",
       "hello\n/opt/x:/usr/bin",
       "",
       {}},
      {"arguments, input and environment of the probe",
       R"(if read -r line; then input=data; else input=eof; fi
printf '%s|%s|%s|%s|%s' "$1" "$2" "$3" "$input" "${JWT_SECRET-unset}")",
       "-l|-c|printf %s \"$PATH\"|eof|unset",
       "",
       {}},
      {"non-zero exit",
       "printf /opt/x; exit 1",
       {},
       "login shell exited non-zero",
       {{"status", "exit status: 1"}}},
      {"ended by a signal",
       "printf /opt/x; kill -9 $$",
       {},
       "login shell exited non-zero",
       {{"status", "signal: 9 (SIGKILL)"}}},
      {"output that is not UTF-8", R"(printf '/opt/\377')", {}, "", {}},
      {"only white space", R"(printf ' \n\t ')", {}, "", {}},
  };
  TempDir tmp("shell_env_test");
  ScopedEnv secret("JWT_SECRET", "do-not-leak");
  int n = 0;
  for (const auto& c : cases) {
    auto script = write_sh_script(tmp / ("shell" + std::to_string(n++)), c.script);
    ScopedEnv shell("SHELL", script.string());
    LogCapture logs;
    EXPECT_EQ(login_shell_path(), c.expected) << c.name;
    expect_only_event(logs, "debug", c.message, c.fields, c.name);
    for (const auto& e : logs.events()) EXPECT_EQ(e.target, kTarget);
  }
}

TEST(ShellEnvLoginProbe, ShellThatCannotRunIsSkipped) {
  TempDir tmp("shell_env_test");
  std::ofstream(tmp / "not-executable") << "#!/bin/sh\nprintf /opt/x\n";
  struct Case {
    std::optional<std::string> shell;
    std::string message;
    base::Json fields;
  };
  const Case cases[] = {
      {std::nullopt, "", {}},
      {"zsh", "SHELL is not absolute, skipping login shell probe", {{"shell", "zsh"}}},
      {(tmp / "missing").string(),
       "login shell spawn failed",
       {{"shell", (tmp / "missing").string()},
        {"error", "No such file or directory (os error 2)"}}},
      {(tmp / "not-executable").string(),
       "login shell spawn failed",
       {{"shell", (tmp / "not-executable").string()},
        {"error", "Permission denied (os error 13)"}}},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    LogCapture logs;
    EXPECT_EQ(login_shell_path(), std::nullopt);
    expect_only_event(logs, "debug", c.message, c.fields, c.shell.value_or("(unset)"));
  }
}

TEST(ShellEnvLoginProbe, HangingShellIsKilledAfterThreeSeconds) {
  TempDir tmp("shell_env_test");
  ScopedEnv shell("SHELL", write_hanging_script(tmp.path()).string());
  LogCapture logs;

  EXPECT_EQ(login_shell_path(), std::nullopt);

  expect_only_event(logs, "warning", "login shell PATH probe timed out after 3s",
                    base::Json::object(), "hanging shell");
  // Killed and reaped: the pid no longer names any process.
  pid_t pid = hanging_script_pid(tmp.path());
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// The process's way out ends a probe that hangs at once, without the time
// limit's warning and without a report of a repair that no longer matters.
TEST(ShellEnvLoginProbe, ACancelledProbeEndsAtOnceAndReportsNothing) {
  TempDir tmp("shell_env_test");
  PathRepairInputs inputs;
  inputs.shell = write_hanging_script(tmp.path()).string();
  inputs.inherited_path = "/usr/bin:/bin";
  inputs.home = tmp / "no-such-home";
  const int cancel = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(cancel, 0);
  std::thread quit([&] {
    while (hanging_script_pid(tmp.path()) <= 0) std::this_thread::yield();
    const std::uint64_t one = 1;
    EXPECT_EQ(::write(cancel, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  LogCapture logs;

  EXPECT_EQ(repaired_path(inputs, cancel), "/usr/bin:/bin");
  quit.join();

  EXPECT_TRUE(logs.events().empty()) << logs.all_text();
  const pid_t pid = hanging_script_pid(tmp.path());
  EXPECT_EQ(::kill(pid, 0), -1) << "the shell was left running or unreaped";
  EXPECT_EQ(errno, ESRCH);
  ::close(cancel);
}

// Every variable the repair reads, set for one test.
struct RepairEnv {
  RepairEnv(const std::string& path, const std::optional<std::string>& shell, const fs::path& home,
            const std::optional<std::string>& bun_override)
      : path_("PATH", path),
        shell_("SHELL", shell),
        home_("HOME", home.string()),
        bun_("QUROUI_BUN_PATH", bun_override) {}
  ScopedEnv path_, shell_, home_, bun_;
};

TEST(ShellEnvEnhance, MergesLoginPathAndReportsIt) {
  TempDir tmp("shell_env_test");
  fs::create_directories(tmp / "home");
  auto script = write_sh_script(tmp / "login-shell", "printf /opt/homebrew/bin:/usr/bin:/bin");
  RepairEnv env("/usr/bin:/bin", script.string(), tmp / "home", std::nullopt);
  BunCells bun;
  LogCapture logs;

  EXPECT_EQ(enhance_process_path(bun), "/usr/bin:/bin:/opt/homebrew/bin");

  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin:/opt/homebrew/bin");
  auto info = logs.with_message("PATH enhanced at startup");
  ASSERT_EQ(info.size(), 1u) << logs.all_text();
  EXPECT_EQ(info[0].target, kTarget);
  EXPECT_EQ(info[0].level, "info");
  EXPECT_EQ(info[0].fields, (base::Json{{"login", true},
                                        {"extra_bin_count", 0},
                                        {"bun_injected", false},
                                        {"original_len", 13},
                                        {"merged_len", 31}}));
}

TEST(ShellEnvEnhance, BunFolderAndExtraFoldersLeadWithoutALoginShell) {
  TempDir tmp("shell_env_test");
  fs::path home = tmp / "home";
  fs::create_directories(home / ".cargo/bin");
  fs::create_directories(home / ".local/bin");
  fs::create_directories(tmp / "bun/bin");
  std::ofstream(tmp / "bun/bin/bun") << "";
  std::string inherited = "/usr/bin:" + (home / ".local/bin").string();
  RepairEnv env(inherited, std::nullopt, home, "  " + (tmp / "bun/bin/bun").string() + " ");
  BunCells bun;
  LogCapture logs;

  std::string expected = (tmp / "bun/bin").string() + ":" + (home / ".cargo/bin").string() + ":" +
                         (home / ".local/bin").string() + ":/usr/bin";
  EXPECT_EQ(enhance_process_path(bun), expected);

  EXPECT_EQ(std::getenv("PATH"), expected);
  auto info = logs.with_message("PATH enhanced at startup");
  ASSERT_EQ(info.size(), 1u) << logs.all_text();
  EXPECT_EQ(info[0].fields, (base::Json{{"login", false},
                                        {"extra_bin_count", 2},
                                        {"bun_injected", true},
                                        {"original_len", inherited.size()},
                                        {"merged_len", expected.size()}}));
}

TEST(ShellEnvEnhance, NothingNewKeepsThePathAndWarns) {
  TempDir tmp("shell_env_test");
  fs::create_directories(tmp / "home");
  auto script = write_sh_script(tmp / "login-shell", "printf /bin:/usr/bin/");
  RepairEnv env("/usr/bin:/bin", script.string(), tmp / "home", std::nullopt);
  BunCells bun;
  LogCapture logs;

  EXPECT_EQ(enhance_process_path(bun), "/usr/bin:/bin");

  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u) << logs.all_text();
  EXPECT_EQ(events[0].level, "warning");
  EXPECT_EQ(events[0].message,
            "PATH enhancement produced no changes; continuing with inherited PATH");
}

}  // namespace
}  // namespace quroui::runtime
