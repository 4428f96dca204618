#include "quroui_extension/startup_materialize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;

constexpr std::string_view kVersion = "pellix-skills-0.1.31";

std::string read_materialized(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

StartupSleep no_sleep() {
  return [](std::chrono::milliseconds) {};
}

TEST(StartupMaterialize, EmbeddedTreeCarriesBothSkills) {
  std::vector<std::string_view> paths;
  for (const auto& file : embedded_builtin_skills()) paths.push_back(file.path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"auto-inject/pellix-skills/SKILL.md",
                                                  "pellix-config/SKILL.md"}));
  for (const auto& file : embedded_builtin_skills()) {
    EXPECT_TRUE(file.contents.starts_with("---\nname: ")) << file.path;
  }
}

TEST(StartupMaterialize, VersionMarkerMatchesOnlyTheExactBytes) {
  struct Case {
    const char* label;
    std::string contents;
    bool directory;
    bool matches;
  };
  const Case cases[] = {
      {"exact", std::string(kVersion), false, true},
      {"trailing line end", std::string(kVersion) + "\n", false, false},
      {"other release", "pellix-skills-0.1.30", false, false},
      {"not UTF-8", std::string(kVersion) + "\xff", false, false},
      {"a directory", "", true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "builtin-skills";
    fs::create_directories(target);
    if (c.directory) {
      fs::create_directories(target / ".version");
    } else {
      std::ofstream(target / ".version", std::ios::binary) << c.contents;
    }
    EXPECT_EQ(version_file_matches(target, kVersion), c.matches) << c.label;
  }
  TempDir empty;
  EXPECT_FALSE(version_file_matches(empty.path() / "builtin-skills", kVersion));
}

TEST(StartupMaterialize, RefreshReplacesTheTreeAndClearsLeftovers) {
  TempDir dir;
  const fs::path target = dir.path() / "builtin-skills";
  // Leftovers of a crashed run and a user's addition to an old tree.
  fs::create_directories(dir.path() / ".builtin-skills.tmp" / "junk");
  fs::create_directories(dir.path() / ".builtin-skills.old" / "junk");
  fs::create_directories(target / "user-added");
  std::ofstream(target / ".version") << "pellix-skills-0.1.0";

  ASSERT_TRUE(materialize_embedded_builtin_skills_unlocked(dir.path(), embedded_builtin_skills(),
                                                           kVersion, no_sleep()));
  EXPECT_EQ(read_materialized(target / ".version"), kVersion);
  EXPECT_TRUE(fs::is_regular_file(target / "pellix-config" / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(target / "auto-inject" / "pellix-skills" / "SKILL.md"));
  EXPECT_FALSE(fs::exists(target / "user-added"));
  EXPECT_FALSE(fs::exists(dir.path() / ".builtin-skills.tmp"));
  EXPECT_FALSE(fs::exists(dir.path() / ".builtin-skills.old"));
}

TEST(StartupMaterialize, EntryTakesTheLockOnlyWhenTheMarkerIsStale) {
  TempDir dir;
  ASSERT_TRUE(base::testing::run_task(
      materialize_if_needed(dir.path(), embedded_builtin_skills(), std::string(kVersion))));
  EXPECT_TRUE(fs::exists(dir.path() / ".builtin-skills.lock"));
  // Up to date: an edit inside the tree survives the next start.
  const fs::path edited = dir.path() / "builtin-skills" / "pellix-config" / "SKILL.md";
  std::ofstream(edited) << "edited";
  ASSERT_TRUE(base::testing::run_task(
      materialize_if_needed(dir.path(), embedded_builtin_skills(), std::string(kVersion))));
  EXPECT_EQ(read_materialized(edited), "edited");
  // The next release replaces it.
  ASSERT_TRUE(base::testing::run_task(
      materialize_if_needed(dir.path(), embedded_builtin_skills(), "pellix-skills-0.1.32")));
  EXPECT_NE(read_materialized(edited), "edited");
}

TEST(StartupMaterialize, RetriesTransientErrorsOnTheFixedSchedule) {
  struct Case {
    const char* label;
    int error;
    int expected_calls;
  };
  const Case cases[] = {
      {"raw code 5", 5, 6},
      {"raw code 32", 32, 6},
      {"permission denied", EACCES, 6},
      {"interrupted", EINTR, 6},
      {"directory not empty", ENOTEMPTY, 1},
      {"not found", ENOENT, 1},
      {"busy", EBUSY, 1},
  };
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<std::chrono::milliseconds> delays;
    auto result = retry_startup_file_op(
        "remove builtin skills staging dir", "/x",
        [&] {
          ++calls;
          return std::error_code(c.error, std::system_category());
        },
        [&](std::chrono::milliseconds d) { delays.push_back(d); });
    EXPECT_EQ(calls, c.expected_calls) << c.label;
    EXPECT_EQ(result.value(), c.error) << c.label;
    if (c.expected_calls == 6) {
      using std::chrono::milliseconds;
      EXPECT_EQ(delays,
                (std::vector<milliseconds>{milliseconds(50), milliseconds(100), milliseconds(200),
                                           milliseconds(400), milliseconds(800)}))
          << c.label;
    } else {
      EXPECT_TRUE(delays.empty()) << c.label;
    }
  }
  // A success after two transient failures ends the schedule there.
  int calls = 0;
  auto ok = retry_startup_file_op(
      "rename builtin skills staging to target", "/x",
      [&] {
        return ++calls < 3 ? std::error_code(EIO, std::system_category()) : std::error_code();
      },
      no_sleep());
  EXPECT_FALSE(ok);
  EXPECT_EQ(calls, 3);
}

TEST(StartupMaterialize, LockIsExclusiveAcrossHolders) {
  TempDir dir;
  std::optional<MaterializeLockGuard> first;
  {
    auto acquired = MaterializeLockGuard::acquire(dir.path() / "nested");
    ASSERT_TRUE(acquired) << acquired.error().message();
    first.emplace(std::move(*acquired));
  }
  EXPECT_TRUE(fs::exists(dir.path() / "nested" / ".builtin-skills.lock"));
  std::atomic<bool> second_acquired{false};
  std::thread t([&] {
    auto second = MaterializeLockGuard::acquire(dir.path() / "nested");
    second_acquired = second.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_acquired);  // still waiting
  first.reset();
  t.join();
  EXPECT_TRUE(second_acquired);
}

}  // namespace
}  // namespace quroui::extension
