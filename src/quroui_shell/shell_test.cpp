#include "quroui_shell/shell.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing.h"
#include "quroui_shell/opener.h"
#include "quroui_shell/url.h"
#include "support/temp_dir.h"

namespace quroui::shell {
namespace {

namespace fs = std::filesystem;

TEST(ShellUrl, OnlyAbsoluteWebAndMailUrlsPassAndRefusalsNameTheCause) {
  struct Case {
    std::string url;
    std::optional<std::string> error;  // the ApiError message, none for success
  };
  const Case cases[] = {
      {"https://x.test/a", std::nullopt},
      {"HTTPS://x.test/a", std::nullopt},
      {"  http://x.test/a b  ", std::nullopt},
      {"ht\ttp://x.test", std::nullopt},
      {"mailto:someone@x.test", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"file:///etc/passwd", "invalid URL: scheme 'file' is not allowed"},
      {"JavaScript:alert(1)", "invalid URL: scheme 'javascript' is not allowed"},
      {"data:text/html,hi", "invalid URL: scheme 'data' is not allowed"},
      {"ws://x.test/", "invalid URL: scheme 'ws' is not allowed"},
      {"nope", "invalid URL: nope"},
      {"/etc/passwd", "invalid URL: /etc/passwd"},
      {"1http://x.test", "invalid URL: 1http://x.test"},
      {"http://", "invalid URL: http://"},
      {"https://x.test:99999/", "invalid URL: https://x.test:99999/"},
      {"http://a b/", "invalid URL: http://a b/"},
      {"http://[::1/", "invalid URL: http://[::1/"},
      {"", "invalid URL: "},
      // Valid by the URL rules up to and past the NUL; the opener would
      // see only the text before it.
      {std::string("https://x.test/a\0;touch x", 25), "invalid URL: https://x.test/a\\0;touch x"},
  };
  for (const auto& c : cases) {
    auto checked = validate_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << c.url << ": " << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.url;
    const auto api = checked.error().to_api_error();
    EXPECT_EQ(api.status(), 400) << c.url;
    EXPECT_EQ(api.public_message(), *c.error) << c.url;
  }
}

TEST(ShellUrl, SchemeAndHostComeOutLowerCased) {
  auto url = parse_absolute_url("\x01 HtTp://User@Host.TEST:81/x");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "host.test");
  EXPECT_EQ(url->port, 81);
}

TEST(ShellValidation, EntriesAreCanonicalAndRefusalsRepeatThePathAsSent) {
  testkit::TempDir dir("shell-validate");
  const fs::path file = dir.path() / "a.txt";
  std::ofstream(file) << "x";
  const fs::path sub = dir.path() / "sub";
  fs::create_directory(sub);
  fs::create_symlink(file, dir.path() / "link");
  const fs::path real_file = fs::canonical(file);

  EXPECT_EQ(validate_file_exists((dir.path() / "link").string()).value(), real_file);
  EXPECT_EQ(validate_file_exists((sub / ".." / "a.txt").string()).value(), real_file);
  auto on_dir = validate_file_exists(sub.string());
  ASSERT_FALSE(on_dir.has_value());
  EXPECT_EQ(on_dir.error().to_string(), "file not found: " + sub.string());
  auto missing = validate_file_exists("no/such/file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "file not found: no/such/file");

  EXPECT_EQ(validate_path_exists(sub.string()).value(), fs::canonical(sub));
  EXPECT_EQ(validate_path_exists(file.string()).value(), real_file);
  EXPECT_EQ(validate_directory_exists(sub.string()).value(), fs::canonical(sub));
  auto file_as_dir = validate_directory_exists(file.string());
  ASSERT_FALSE(file_as_dir.has_value());
  EXPECT_EQ(file_as_dir.error().to_string(), "directory not found: " + file.string());

  // What comes before the NUL exists each time: the check must not stop
  // reading there.
  const std::vector<
      std::pair<std::string, std::function<ShellResult<fs::path>(const std::string&)>>>
      checks = {{file.string(), validate_file_exists},
                {file.string(), validate_path_exists},
                {sub.string(), validate_directory_exists}};
  for (const auto& [existing, check] : checks) {
    const std::string sent = existing + std::string("\0/../x", 6);
    auto refused = check(sent);
    ASSERT_FALSE(refused.has_value()) << existing;
    const auto api = refused.error().to_api_error();
    EXPECT_EQ(api.status(), 400);
    EXPECT_EQ(api.public_message(),
              "cannot resolve path '" + existing + "\\0/../x': Invalid argument (os error 22)");
  }
}

TEST(ShellValidation, FileUriEncodesEverythingButUnreservedAndSlashes) {
  EXPECT_EQ(file_uri("/home/u/My Docs/ä#1.txt"), "file:///home/u/My%20Docs/%C3%A4%231.txt");
}

// Records what the service asks of the desktop; nothing is started.
class RecordingOpener final : public ISystemOpener {
 public:
  std::set<std::string> available;
  std::vector<std::string> calls;

  ShellResult<void> open_detached(const std::string& target) override {
    calls.push_back("open " + target);
    return {};
  }
  ShellResult<void> start_detached(const std::string& program,
                                   std::vector<std::string> args) override {
    calls.push_back("detached " + join(program, args));
    return {};
  }
  base::Task<ShellResult<void>> run_command(std::string program,
                                            std::vector<std::string> args) override {
    calls.push_back("run " + join(program, args));
    co_return ShellResult<void>{};
  }
  bool is_tool_available(const std::string& name) override { return available.contains(name); }

 private:
  static std::string join(const std::string& program, const std::vector<std::string>& args) {
    std::string out = program;
    for (const auto& a : args) out += " " + a;
    return out;
  }
};

TEST(ShellService, TheFirstInstalledTerminalOpensInTheFolderWithItsOwnFlag) {
  testkit::TempDir dir("shell-terminal");
  const std::string folder = fs::canonical(dir.path()).string();
  struct Case {
    std::set<std::string> installed;
    std::string expected;  // the call, or the error message
  };
  const Case cases[] = {
      {{"konsole", "xfce4-terminal"}, "detached konsole --workdir " + folder},
      {{"gnome-terminal", "konsole"}, "detached gnome-terminal --working-directory " + folder},
      {{"terminator", "x-terminal-emulator"},
       "detached x-terminal-emulator --working-directory " + folder},
      {{}, "tool not installed: terminal emulator"},
  };
  for (const auto& c : cases) {
    auto opener = std::make_shared<RecordingOpener>();
    opener->available = c.installed;
    ShellService service(opener);
    auto done = base::testing::run_task(service.open_folder_with(folder, ShellTool::Terminal));
    if (done) {
      ASSERT_EQ(opener->calls.size(), 1u);
      EXPECT_EQ(opener->calls[0], c.expected);
    } else {
      EXPECT_EQ(done.error().to_string(), c.expected);
      EXPECT_TRUE(opener->calls.empty());
    }
  }
}

TEST(ShellService, ShowItemAsksTheFileManagerOverDbusElseOpensTheParent) {
  testkit::TempDir dir("shell-show");
  const fs::path sub = dir.path() / "a dir";
  fs::create_directory(sub);
  const fs::path canonical = fs::canonical(sub);

  auto with_dbus = std::make_shared<RecordingOpener>();
  with_dbus->available = {"dbus-send"};
  ASSERT_TRUE(base::testing::run_task(ShellService(with_dbus).show_item_in_folder(sub.string())));
  ASSERT_EQ(with_dbus->calls.size(), 1u);
  EXPECT_EQ(with_dbus->calls[0],
            "run dbus-send --session --print-reply --dest=org.freedesktop.FileManager1 "
            "--type=method_call /org/freedesktop/FileManager1 "
            "org.freedesktop.FileManager1.ShowItems array:string:" +
                file_uri(canonical) + " string:");

  auto without = std::make_shared<RecordingOpener>();
  ASSERT_TRUE(base::testing::run_task(ShellService(without).show_item_in_folder(sub.string())));
  EXPECT_EQ(without->calls, std::vector<std::string>{"open " + canonical.parent_path().string()});

  auto missing = base::testing::run_task(ShellService(without).show_item_in_folder("/no/such"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "file not found: /no/such");
}

TEST(ShellService, EditorAndFileManagerBranches) {
  testkit::TempDir dir("shell-editor");
  const std::string folder = fs::canonical(dir.path()).string();
  auto opener = std::make_shared<RecordingOpener>();
  ShellService service(opener);
  // Terminal and file manager always count as installed.
  EXPECT_TRUE(service.check_tool_installed(ShellTool::Terminal));
  EXPECT_TRUE(service.check_tool_installed(ShellTool::Explorer));
  const bool bundle = fs::exists(kVscodeBundleLauncher);
  EXPECT_EQ(service.check_tool_installed(ShellTool::Vscode), bundle);
  opener->available = {"code"};
  EXPECT_TRUE(service.check_tool_installed(ShellTool::Vscode));

  ASSERT_TRUE(base::testing::run_task(service.open_folder_with(folder, ShellTool::Vscode)));
  ASSERT_TRUE(base::testing::run_task(service.open_folder_with(folder, ShellTool::Explorer)));
  EXPECT_EQ(opener->calls, (std::vector<std::string>{"run code " + folder, "open " + folder}));

  opener->available.clear();
  if (!bundle) {
    auto none = base::testing::run_task(service.open_folder_with(folder, ShellTool::Vscode));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().to_string(), "tool not installed: vscode");
  }
  auto not_dir = base::testing::run_task(service.open_folder_with("/no/dir", ShellTool::Explorer));
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().to_api_error().public_message(), "directory not found: /no/dir");
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(DefaultSystemOpener, NonZeroExitSucceedsWithAWarningCarryingStderr) {
  testkit::TempDir dir("shell-run");
  const auto script = write_script(dir.path(), "fails", "echo 'it broke' >&2\nexit 1\n");
  base::testing::LogCapture logs;
  DefaultSystemOpener opener;
  auto run = base::testing::run_task(opener.run_command(script.string(), {"a b"}));
  EXPECT_TRUE(run.has_value());
  auto warned = logs.with_message("command exited with non-zero status");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "warning");
  EXPECT_EQ(warned[0].fields["stderr"], "it broke\n");
  EXPECT_EQ(warned[0].fields["program"], script.string());
}

TEST(DefaultSystemOpener, ACommandPastItsWaitIsLeftRunningNotKilled) {
  testkit::TempDir dir("shell-slow");
  const fs::path pid_file = dir.path() / "pid";
  const auto script =
      write_script(dir.path(), "slow", "echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  base::testing::LogCapture logs;
  DefaultSystemOpener opener(std::chrono::milliseconds(300));
  auto run = base::testing::run_task(opener.run_command(script.string(), {}));
  EXPECT_TRUE(run.has_value());
  EXPECT_EQ(logs.with_message("command still running after the wait limit; left running").size(),
            1u);
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  // Dropped by the opener, still alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST(DefaultSystemOpener, AProgramThatCannotStartIsCommandFailed) {
  DefaultSystemOpener opener;
  auto started = opener.start_detached("no-such-program-xyz", {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), ShellError::Kind::CommandFailed);
  EXPECT_EQ(started.error().to_string(),
            "command failed: no-such-program-xyz: No such file or directory");
  // Internal: the client sees the fixed text only.
  EXPECT_EQ(started.error().to_api_error().status(), 500);
  EXPECT_EQ(started.error().to_api_error().public_message(), "Internal server error.");
}

}  // namespace
}  // namespace quroui::shell
