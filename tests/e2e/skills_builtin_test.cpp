// The built-in skills that a local-mode server lays out in its data
// directory at start-up: the exact tree and marker, one writer among
// servers started together, and nothing at all when an outside tree is
// named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "server_process.h"
#include "support/scoped_env.h"

namespace e2e {
namespace skills_builtin_e2e {

namespace fs = std::filesystem;

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> started_arguments(const fs::path& data) {
  return quroui::testkit::ServerProcess::local_arguments(data,
                                                         {"--managed-resources-mode", "bundled"});
}

TEST(SkillsBuiltinE2e, FreshDataDirGetsTheMarkedTree) {
  TempDir dir("e2e-skills-builtin");
  const fs::path data = dir / "data";
  quroui::testkit::ScopedEnv unset("QUROUI_BUILTIN_SKILLS_PATH", std::nullopt);
  auto server = ServerProcess::local(data);
  ASSERT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(whole_file(data / "builtin-skills" / ".version"), "pellix-skills-0.1.31");
  EXPECT_TRUE(whole_file(data / "builtin-skills" / "pellix-config" / "SKILL.md")
                  .starts_with("---\nname: pellix-config\n"));
  EXPECT_TRUE(whole_file(data / "builtin-skills" / "auto-inject" / "pellix-skills" / "SKILL.md")
                  .starts_with("---\nname: pellix-skills\n"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.tmp"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.old"));
}

TEST(SkillsBuiltinE2e, OfTwoServersStartedTogetherOnlyOneWritesTheTree) {
  TempDir dir("e2e-skills-builtin-two");
  const fs::path data = dir / "data";
  quroui::testkit::ScopedEnv unset("QUROUI_BUILTIN_SKILLS_PATH", std::nullopt);
  fs::create_directories(data);
  // Holding the lock from outside makes both servers find the tree missing
  // and queue behind it, as two starts racing each other do.
  int lock_fd = ::open((data / ".builtin-skills.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  ServerProcess first(started_arguments(data));
  ServerProcess second(started_arguments(data));
  auto waiting = [](const std::string& out) {
    return out.find("materializing embedded builtin skills") != std::string::npos;
  };
  ASSERT_TRUE(first.wait_for_output(waiting, std::chrono::seconds(30))) << first.err();
  ASSERT_TRUE(second.wait_for_output(waiting, std::chrono::seconds(30))) << second.err();
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  auto settled = [](const std::string& out) {
    return out.find("startup: builtin skills materialized") != std::string::npos;
  };
  ASSERT_TRUE(first.wait_for_output(settled, std::chrono::seconds(30))) << first.err();
  ASSERT_TRUE(second.wait_for_output(settled, std::chrono::seconds(30))) << second.err();
  const std::string skipped = "builtin skills up to date after materialize lock; skipping rewrite";
  const int skips = (first.out().find(skipped) != std::string::npos ? 1 : 0) +
                    (second.out().find(skipped) != std::string::npos ? 1 : 0);
  EXPECT_EQ(skips, 1) << first.out() << "\n----\n" << second.out();
  EXPECT_EQ(whole_file(data / "builtin-skills" / ".version"), "pellix-skills-0.1.31");
}

TEST(SkillsBuiltinE2e, AnOutsideTreeLeavesTheDataDirWithoutTreeOrLock) {
  TempDir dir("e2e-skills-builtin-outside");
  const fs::path data = dir / "data";
  fs::create_directories(dir / "shipped");
  quroui::testkit::ScopedEnv env("QUROUI_BUILTIN_SKILLS_PATH", (dir / "shipped").string());
  auto server = ServerProcess::local(data);
  HttpResult paths;
  for (int tries = 0; tries < 300 && paths.status != 200; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    paths = server.call("GET", "/api/skills/paths");
  }
  ASSERT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(success_data(paths)["builtin_skills_dir"], (dir / "shipped").string());
  EXPECT_FALSE(fs::exists(data / "builtin-skills"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.lock"));
  EXPECT_FALSE(fs::exists(data / ".builtin-skills.tmp"));
}

}  // namespace skills_builtin_e2e
}  // namespace e2e
