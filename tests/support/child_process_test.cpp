#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace quroui::testkit {
namespace {

using namespace std::chrono_literals;

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');  // the command name may hold anything
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(RunProcess, ReportsOutputAndStatusAsAShellWould) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err_part;
    std::chrono::milliseconds limit = 30s;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf out; printf err >&2; exit 3"}, 3, "out", "err"},
      // Arguments reach the program untouched: no shell, no quoting.
      {{"printf", "%s|", "a b", "it's", "$HOME", "`x`"}, 0, "a b|it's|$HOME|`x`|", ""},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
      {{"/nonexistent/program"}, 127, "", "cannot start /nonexistent/program"},
      {{"sleep", "30"}, 128 + SIGKILL, "", "", 300ms},  // outlives the limit
  };
  for (const auto& c : cases) {
    auto r = run_process(c.argv, c.limit);
    EXPECT_EQ(r.status, c.status) << c.argv[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.argv[0];
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.argv[0] << ": " << r.err;
  }
}

TEST(RunProcess, LaysTheGivenEnvironmentOverOurs) {
  ::setenv("QUROUI_TESTKIT_KEPT", "kept", 1);
  ::setenv("QUROUI_TESTKIT_REPLACED", "old", 1);
  auto r = run_process({"sh", "-c", "env | grep ^QUROUI_TESTKIT_ | sort"}, 10s,
                       {.env = {"QUROUI_TESTKIT_REPLACED=new", "QUROUI_TESTKIT_ADDED=a=b"}});
  ::unsetenv("QUROUI_TESTKIT_KEPT");
  ::unsetenv("QUROUI_TESTKIT_REPLACED");
  EXPECT_EQ(r.out,
            "QUROUI_TESTKIT_ADDED=a=b\nQUROUI_TESTKIT_KEPT=kept\nQUROUI_TESTKIT_REPLACED=new\n");
}

// A test binary started from a shell that exports the server's own
// variables sees none of them: the copy started here lists what it got.
TEST(CallerEnvironment, TestsStartWithoutTheCallersQurouiVariables) {
  auto r = run_process(
      {"/proc/self/exe", "--gtest_filter=CallerEnvironmentChild.*", "--gtest_brief=1"}, 60s,
      {.env = {"TESTKIT_ENV_CHILD=1", "QUROUI_NODE_DOWNLOAD_URL=http://127.0.0.1:9/node.tgz",
               "QUROUI_NODE_DOWNLOAD_SHA256=00", "QUROUI_DATA_DIR=/tmp/elsewhere"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(CallerEnvironmentChild, SeesNoQurouiVariable) {
  if (std::getenv("TESTKIT_ENV_CHILD") == nullptr) GTEST_SKIP() << "runs only as a child";
  std::string seen;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::string_view(*entry).starts_with("QUROUI_")) seen += std::string(*entry) + "\n";
  }
  EXPECT_EQ(seen, "");
}

TEST(ChildProcess, ReadsWhileWaitingSoAChattyChildCannotStall) {
  // Four times what a pipe holds, on both streams.
  ChildProcess child({"sh", "-c", "head -c 262144 /dev/zero; head -c 262144 /dev/zero >&2"});
  ASSERT_EQ(child.wait(30s), 0);
  EXPECT_EQ(child.out().size(), 262144u);
  EXPECT_EQ(child.err().size(), 262144u);
}

TEST(ChildProcess, WaitsForOutputAndStopsWithTheSignalGiven) {
  ChildProcess child({"sh", "-c", "echo ready; exec sleep 30"});
  ASSERT_TRUE(child.wait_for_output([](const std::string& out) { return out == "ready\n"; }, 10s));
  EXPECT_EQ(child.wait(50ms), std::nullopt);  // still running
  EXPECT_EQ(child.stop(SIGUSR1), 128 + SIGUSR1);
  EXPECT_EQ(child.exit_status(), 128 + SIGUSR1);
  // The output ended with the child: nothing more to wait for.
  EXPECT_FALSE(child.wait_for_output([](const std::string&) { return false; }, 10s));
}

TEST(ChildProcess, AGroupLeaderTakesItsChildrenAlong) {
  ChildProcess child({"sh", "-c", "sleep 30 & echo $!; wait"}, {.new_process_group = true});
  ASSERT_TRUE(
      child.wait_for_output([](const std::string& out) { return out.ends_with("\n"); }, 10s));
  const pid_t grandchild = std::stoi(child.out());
  EXPECT_EQ(child.stop(SIGTERM), 128 + SIGTERM);
  // The orphan goes to init, which may be slow to reap it: a zombie counts
  // as ended.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !running(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "pid " << grandchild << " survived its group";
}

TEST(ChildProcess, SendsStandardErrorToAFileWhenAsked) {
  TempDir dir("quroui_testkit");
  const auto log = dir / "err.log";
  { std::ofstream(log) << "stale text longer than the new one"; }
  auto r = run_process({"sh", "-c", "echo to-out; echo to-err >&2"}, 10s, {.stderr_path = log});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "to-out\n");
  EXPECT_EQ(r.err, "");
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "to-err\n");
}

TEST(FindExecutable, SearchesPathForExecutableFilesOnly) {
  TempDir dir("quroui_testkit");
  std::filesystem::create_directory(dir / "tool-dir");
  std::ofstream(dir / "plain") << "not executable";
  std::ofstream(dir / "tool") << "#!/bin/sh\n";
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "/usr/bin:/bin";
  ::setenv("PATH", ("/nonexistent::" + dir.path().string()).c_str(), 1);
  const auto tool = find_executable("tool");
  const auto plain = find_executable("plain");
  const auto directory = find_executable("tool-dir");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(tool, dir / "tool");
  EXPECT_EQ(directory, std::nullopt);
  if (::geteuid() != 0) {
    EXPECT_EQ(plain, std::nullopt);  // root may execute anything
  }
}

}  // namespace
}  // namespace quroui::testkit
