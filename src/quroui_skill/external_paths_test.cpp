#include "quroui_skill/external_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "base/testing.h"
#include "support/temp_dir.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using base::testing::run_task;

std::string external_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExternalPaths, LoadingKeepsGoodFilesAndMarksDamagedOnes) {
  struct Case {
    const char* label;
    std::string text;
    std::size_t count;
    bool damaged;
  };
  const Case cases[] = {
      {"two entries with an extra key",
       R"([{"name":"A","path":"/a","x":1},{"name":"B","path":"/a"}])", 2, false},
      {"empty array", "[]", 0, false},
      {"object", R"({"name":"A","path":"/a"})", 0, true},
      {"missing path", R"([{"name":"A"}])", 0, true},
      {"duplicate key", R"([{"name":"A","name":"B","path":"/a"}])", 0, true},
      {"empty file", "", 0, true},
      {"white space", "  \n", 0, true},
      {"not UTF-8", "[\xff]", 0, true},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    std::ofstream(dir.path() / "f.json", std::ios::binary) << c.text;
    auto loaded = load_external_paths_file(dir.path() / "f.json");
    EXPECT_EQ(loaded.paths.size(), c.count) << c.label;
    EXPECT_EQ(loaded.damaged, c.damaged) << c.label;
  }
  testkit::TempDir dir;
  auto missing = load_external_paths_file(dir.path() / "none.json");
  EXPECT_TRUE(missing.paths.empty());
  EXPECT_FALSE(missing.damaged);
}

TEST(ExternalPaths, AddRenamesByPathRemoveSavesOnlyOnChange) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "nested" / "custom-skill-paths.json";
  auto manager = run_task(ExternalPathsManager::create(file));
  ASSERT_TRUE(run_task(manager->add_custom_external_path("A", "/a")));
  ASSERT_TRUE(run_task(manager->add_custom_external_path("X", "/a/")));
  ASSERT_TRUE(run_task(manager->add_custom_external_path("B", "/a")));
  EXPECT_EQ(run_task(manager->get_custom_external_paths()),
            (std::vector<NamedPath>{{"B", "/a"}, {"X", "/a/"}}));
  EXPECT_EQ(external_file_bytes(file),
            "[\n  {\n    \"name\": \"B\",\n    \"path\": \"/a\"\n  },\n  {\n    \"name\": \"X\",\n"
            "    \"path\": \"/a/\"\n  }\n]");

  const auto before = fs::last_write_time(file);
  ASSERT_TRUE(run_task(manager->remove_custom_external_path("/nope")));
  EXPECT_EQ(fs::last_write_time(file), before);
  ASSERT_TRUE(run_task(manager->remove_custom_external_path("/a")));
  ASSERT_TRUE(run_task(manager->remove_custom_external_path("/a/")));
  EXPECT_EQ(external_file_bytes(file), "[]");
  // A second manager reads what the first saved.
  auto reread = run_task(ExternalPathsManager::create(file));
  EXPECT_TRUE(run_task(reread->get_custom_external_paths()).empty());
}

TEST(ExternalPaths, DamagedFileIsKeptAsideBeforeTheFirstSave) {
  testkit::TempDir dir;
  const fs::path file = dir.path() / "custom-skill-paths.json";
  std::ofstream(file) << "{garbage";
  auto manager = run_task(ExternalPathsManager::create(file));
  EXPECT_EQ(external_file_bytes(file), "{garbage");  // untouched until a change
  ASSERT_TRUE(run_task(manager->add_custom_external_path("A", "/a")));
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("custom-skill-paths.json.corrupt-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(external_file_bytes(dir.path() / aside[0]), "{garbage");
  ASSERT_TRUE(run_task(manager->add_custom_external_path("B", "/b")));
  int corrupt = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    corrupt += e.path().filename().string().starts_with("custom-skill-paths.json.corrupt-");
  }
  EXPECT_EQ(corrupt, 1);  // kept aside once
}

}  // namespace
}  // namespace quroui::skill
