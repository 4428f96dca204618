#include "quroui_skill/resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/testing.h"
#include "support/temp_dir.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using base::testing::run_task;

TEST(AssistantResources, DeleteRemovesEveryLocaleOfTheIdAndNothingElse) {
  testkit::TempDir dir;
  for (const char* name : {"a1.md", "a1.en-US.md", "a1.x.y.md", "a1x.md", "a1.md.bak", "a1.txt"}) {
    std::ofstream(dir.path() / name) << name;
  }
  EXPECT_EQ(run_task(delete_assistant_resource(dir.path(), "a1")).value(), true);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a1.md.bak", "a1.txt", "a1x.md"}));
  EXPECT_EQ(run_task(delete_assistant_resource(dir.path(), "a1")).value(), false);
  EXPECT_EQ(run_task(delete_assistant_resource(dir.path() / "missing", "a1")).value(), false);
  EXPECT_FALSE(run_task(delete_assistant_resource(dir.path(), "a/b")));
}

TEST(AssistantResources, BuiltinSkillPathsArePlainRelativeSegments) {
  struct Case {
    const char* path;
    bool accepted;
  };
  const Case cases[] = {
      {"pellix-config/SKILL.md", true},
      {"a/b/c.md", true},
      {"SKILL.md", true},
      {"", false},
      {"/etc/passwd", false},
      {"a//b", false},
      {"a/", false},
      {"a/../b", false},
      {"a\\b", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_builtin_skill_path(c.path).has_value(), c.accepted) << c.path;
  }
}

TEST(AssistantResources, WritesReplaceAndReadsFallBackToTheLocalelessText) {
  testkit::TempDir dir;
  const fs::path rules = dir.path() / "rules";
  EXPECT_EQ(run_task(read_assistant_resource(rules, "a", "de")).value(), "");
  ASSERT_TRUE(run_task(write_assistant_resource(rules, "a", std::nullopt, "first")));
  ASSERT_TRUE(run_task(write_assistant_resource(rules, "a", std::nullopt, "")));
  EXPECT_EQ(run_task(read_assistant_resource(rules, "a", "de")).value(), "");
  ASSERT_TRUE(run_task(write_assistant_resource(rules, "a", std::nullopt, "plain")));
  EXPECT_EQ(run_task(read_assistant_resource(rules, "a", "de")).value(), "plain");
  std::ofstream(rules / "a.de.md", std::ios::binary) << "\xff";  // not UTF-8: falls back
  EXPECT_EQ(run_task(read_assistant_resource(rules, "a", "de")).value(), "plain");
  EXPECT_EQ(run_task(read_assistant_resource(rules, "a", "")).error().message(),
            "Path traversal detected: ");
}

}  // namespace
}  // namespace quroui::skill
