#include "quroui_extension/startup_materialize.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

TEST(StartupMaterialize, WritesTheTreeWithAnExactMarker) {
  TempDir dir;
  ASSERT_TRUE(materialize_embedded_builtin_skills_unlocked(dir.path(), "pellix-skills-0.1.31"));
  EXPECT_TRUE(version_file_matches(dir.path() / "builtin-skills", "pellix-skills-0.1.31"));
  EXPECT_FALSE(version_file_matches(dir.path() / "builtin-skills", "pellix-skills-0.1.30"));
  // A marker with a trailing line end does not match.
  std::ofstream(dir.path() / "builtin-skills" / ".version") << "pellix-skills-0.1.31\n";
  EXPECT_FALSE(version_file_matches(dir.path() / "builtin-skills", "pellix-skills-0.1.31"));
  // A rewrite replaces the old tree and leaves no staging directory behind.
  std::ofstream(dir.path() / "builtin-skills" / "stale.txt") << "x";
  ASSERT_TRUE(materialize_embedded_builtin_skills_unlocked(dir.path(), "pellix-skills-0.1.31"));
  EXPECT_FALSE(fs::exists(dir.path() / "builtin-skills" / "stale.txt"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(StartupMaterialize, LockIsExclusiveAcrossHolders) {
  TempDir dir;
  auto first = MaterializeLockGuard::acquire(dir.path() / "nested");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(fs::exists(dir.path() / "nested" / ".builtin-skills.lock"));
  std::atomic<bool> second_acquired{false};
  std::thread t([&] {
    auto second = MaterializeLockGuard::acquire(dir.path() / "nested");
    second_acquired = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_acquired);  // still waiting
  { auto released = std::move(*first); }
  first = std::unexpected(std::string("released"));
  t.join();
  EXPECT_TRUE(second_acquired);
}

}  // namespace
}  // namespace quroui::extension
