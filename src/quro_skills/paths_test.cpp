#include "quro_skills/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::skills {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::ScopedEnv;
using quroui::testkit::TempDir;
using Paths = std::vector<fs::path>;

fs::path make_dir(const fs::path& dir) {
  fs::create_directories(dir);
  return dir;
}

fs::path skills_at(const fs::path& dir) { return make_dir(dir / ".qurors" / "skills"); }

TEST(SkillPathsTest, WalkStopsAtTheGitRootNearestFirst) {
  TempDir tmp("skills-paths");
  const fs::path r = tmp / "r";
  make_dir(r / ".git");
  const fs::path cwd = make_dir(r / "a" / "b");
  // Above the repository: never examined.
  skills_at(tmp.path());
  const Paths expected = {skills_at(r / "a" / "b"), skills_at(r)};
  // r/a has none: not returned.
  EXPECT_EQ(project_skills_dirs(cwd), expected);
  EXPECT_EQ(stop_boundary(cwd), r);

  // A ".git" file marks the root as well.
  fs::remove_all(r / ".git");
  std::ofstream(r / ".git") << "gitdir: elsewhere\n";
  EXPECT_EQ(find_git_root(cwd), r);
  EXPECT_EQ(project_skills_dirs(cwd), expected);
}

TEST(SkillPathsTest, NestedRepositoryStopsAtItsOwnRoot) {
  TempDir tmp("skills-paths");
  const fs::path r = tmp / "r";
  make_dir(r / ".git");
  make_dir(r / "sub" / ".git");
  skills_at(r);
  const fs::path commands = make_dir(r / "sub" / ".qurors" / "commands");
  const fs::path cwd = make_dir(r / "sub" / "x");
  EXPECT_EQ(find_git_root(cwd), r / "sub");
  EXPECT_TRUE(project_skills_dirs(cwd).empty());
  EXPECT_EQ(project_commands_dirs(cwd), Paths{commands});
}

TEST(SkillPathsTest, WithoutRepositoryTheHomeDirectoryBounds) {
  TempDir tmp("skills-paths");
  const fs::path home = make_dir(tmp / "home" / "u");
  const fs::path cwd = make_dir(home / "p");
  ScopedEnv env("HOME", home.string());
  skills_at(tmp / "home");  // above home: not examined
  const Paths expected = {skills_at(cwd), skills_at(home)};
  EXPECT_EQ(find_git_root(cwd), std::nullopt);
  EXPECT_EQ(stop_boundary(cwd), home);
  EXPECT_EQ(project_skills_dirs(cwd), expected);

  // Outside home the walk goes on to the root, past the scratch directory.
  const fs::path outside = make_dir(tmp / "x");
  const fs::path scratch_skills = skills_at(tmp.path());
  const Paths found = project_skills_dirs(outside);
  ASSERT_GE(found.size(), 1u);
  EXPECT_EQ(found.front(), scratch_skills);
}

TEST(SkillPathsTest, OnlyDirectoriesCountLinksFollowed) {
  TempDir tmp("skills-paths");
  make_dir(tmp / ".git");
  const fs::path file_case = make_dir(tmp / "f" / ".qurors");
  std::ofstream(file_case / "skills") << "not a directory";
  const fs::path target = make_dir(tmp / "target");
  make_dir(tmp / "l" / ".qurors");
  fs::create_directory_symlink(target, tmp / "l" / ".qurors" / "skills");
  EXPECT_TRUE(walk_up_dirs(tmp / "f", "skills").empty());
  EXPECT_EQ(walk_up_dirs(tmp / "l", "skills"), Paths{tmp / "l" / ".qurors" / "skills"});

  // Additional directories keep their order and repeats.
  const fs::path a = make_dir(tmp / "a");
  skills_at(a);
  const fs::path b = make_dir(tmp / "b");
  EXPECT_EQ(additional_skills_dirs({a, b, a}),
            (Paths{a / ".qurors" / "skills", a / ".qurors" / "skills"}));
}

TEST(SkillPathsTest, UserDirectoriesUnderTheConfigDirectory) {
  TempDir tmp("skills-paths");
  ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "xdg").string());
  EXPECT_EQ(user_skills_dir(), tmp / "xdg" / "qurors" / "skills");
  EXPECT_EQ(user_commands_dir(), tmp / "xdg" / "qurors" / "commands");
}

}  // namespace
}  // namespace quro::skills
