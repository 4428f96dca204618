#include "quroui_extension/lifecycle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.h"
#include "support/process_memory.h"
#include "support/process_table.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace lifecycle_test {

namespace fs = std::filesystem;
using testkit::TempDir;

void write_script(const fs::path& path, const std::string& body, bool executable = true) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(
      path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

std::expected<void, ExtensionError> run_hook(const fs::path& dir, const std::string& script,
                                             LifecycleHook hook, HookLimits limits = {}) {
  return base::testing::run_task(execute_hook(dir, script, hook, "demo", limits));
}

HookLimits one_second() {
  return HookLimits{std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1),
                    std::chrono::seconds(1)};
}

TEST(LifecycleHooks, ResolveHookPathSkipsAbsentAndEmptyScripts) {
  LifecycleHooks hooks;
  hooks.on_install = "install.sh";
  hooks.on_activate = "";
  EXPECT_EQ(resolve_hook_path(hooks, LifecycleHook::Install), "install.sh");
  EXPECT_EQ(resolve_hook_path(hooks, LifecycleHook::Activate), std::nullopt);
  EXPECT_EQ(resolve_hook_path(hooks, LifecycleHook::Deactivate), std::nullopt);
  EXPECT_EQ(HookLimits{}.of(LifecycleHook::Install), std::chrono::seconds(120));
  EXPECT_EQ(HookLimits{}.of(LifecycleHook::Uninstall), std::chrono::seconds(60));
  EXPECT_EQ(HookLimits{}.of(LifecycleHook::Activate), std::chrono::seconds(30));
  EXPECT_EQ(HookLimits{}.of(LifecycleHook::Deactivate), std::chrono::seconds(30));
}

// The outcomes of one run, each a script of its own.
TEST(LifecycleHooks, OutcomesOfOneRun) {
  TempDir dir("hook-outcomes");
  write_script(dir / "ok.sh", "cat; echo out; echo done > ran.marker\n");
  write_script(dir / "bad.sh", "printf '  bad input  \\n' >&2\nexit 3\n");
  write_script(dir / "signal.sh", "kill -9 $$\n");
  write_script(dir / "plain.sh", "exit 0\n", false);
  struct Case {
    std::string script;
    std::optional<std::string> message;  // nothing: success
  };
  const Case cases[] = {
      {"ok.sh", std::nullopt},
      {"bad.sh", "Lifecycle hook 'onInstall' failed for extension 'demo': exit code 3: bad input"},
      {"signal.sh", "Lifecycle hook 'onInstall' failed for extension 'demo': exit code signal: "},
      {"missing.sh", "Lifecycle hook script not found: " + (dir / "missing.sh").string()},
  };
  for (const auto& c : cases) {
    auto r = run_hook(dir.path(), c.script, LifecycleHook::Install);
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << c.script << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.script;
      EXPECT_EQ(r.error().message(), *c.message) << c.script;
    }
  }
  // It ran in the extension's directory with its input closed.
  EXPECT_TRUE(fs::exists(dir / "ran.marker"));
  // Without the execute bit the start fails with the system's text.
  auto r = run_hook(dir.path(), "plain.sh", LifecycleHook::Install);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExtensionError::Kind::HookFailed);
  EXPECT_NE(r.error().message().find("Permission denied"), std::string::npos)
      << r.error().message();
}

TEST(LifecycleHooks, ScriptOutsideTheExtensionIsNotRun) {
  TempDir root("hook-escape");
  write_script(root / "outside.sh", "echo ran > " + (root / "escaped.marker").string() + "\n");
  fs::create_directories(root / "ext");
  fs::create_symlink(root / "outside.sh", root / "ext" / "link.sh");
  for (std::string script : {"../outside.sh", "link.sh"}) {
    auto r = run_hook(root / "ext", script, LifecycleHook::Activate);
    ASSERT_FALSE(r.has_value()) << script;
    EXPECT_NE(r.error().message().find("Path traversal detected: " + script), std::string::npos)
        << r.error().message();
  }
  EXPECT_FALSE(fs::exists(root / "escaped.marker"));
}

TEST(LifecycleHooks, TimeoutKillsTheWholeGroup) {
  TempDir dir("hook-timeout");
  // A helper of the script's own: it must die with the script.
  write_script(dir / "slow.sh", "sleep 30 &\necho $! > helper.pid\necho $$ > script.pid\nwait\n");
  const auto started = std::chrono::steady_clock::now();
  auto r = run_hook(dir.path(), "slow.sh", LifecycleHook::Activate, one_second());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25))
      << "the script's sleep was waited for";
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Lifecycle hook 'onActivate' timed out after 1s for extension 'demo'");
  for (const char* file : {"script.pid", "helper.pid"}) {
    pid_t pid = 0;
    std::ifstream(dir / file) >> pid;
    ASSERT_GT(pid, 0) << file;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !testkit::process_live(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << file << " " << pid;
  }
}

TEST(LifecycleHooks, EndlessOutputKeepsMemoryFlat) {
  TempDir dir("hook-flood");
  // Both streams flooded until the limit ends it.
  write_script(dir / "flood.sh", "yes 'stderr stderr stderr' >&2 &\nexec yes 'stdout stdout'\n");
  const auto before = testkit::process_memory_kib(::getpid(), "VmRSS");
  auto r = run_hook(dir.path(), "flood.sh", LifecycleHook::Activate, one_second());
  const auto after = testkit::process_memory_kib(::getpid(), "VmRSS");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ExtensionError::Kind::HookTimeout);
  EXPECT_LT(after - before, 64 * 1024) << "RSS grew from " << before << " to " << after << " KiB";
}

TEST(LifecycleHooks, FailureReportsOnlyTheTailOfALongStderr) {
  TempDir dir("hook-tail");
  write_script(dir / "loud.sh",
               "i=0\nwhile [ $i -lt 3000 ]; do echo 'line of forty bytes of error text....' >&2; "
               "i=$((i+1)); done\necho LAST >&2\nexit 1\n");
  auto r = run_hook(dir.path(), "loud.sh", LifecycleHook::Install);
  ASSERT_FALSE(r.has_value());
  const auto* info = r.error().info<ExtensionError::HookFailedInfo>();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->message.ends_with("LAST")) << info->message.substr(info->message.size() - 40);
  EXPECT_LE(info->message.size(), kHookStderrTail + 20);
}

}  // namespace lifecycle_test
}  // namespace quroui::extension
