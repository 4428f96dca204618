// The folder settings and environment of the server's Gemini processes.
#include "quroui_ai_agent/factory/gemini_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t entries_of(const fs::path& dir) {
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++entries;
  return entries;
}

TEST(GeminiEnv, FolderSettingsTurnSessionCleanupOffAndNeverReplaceAFileFoundThere) {
  testkit::TempDir dir("gemini_env");
  const fs::path workspace = dir.path() / "data" / "conversations" / "c1";
  ASSERT_FALSE(write_gemini_workspace_settings(workspace));
  const fs::path file = gemini_workspace_settings_path(workspace);
  ASSERT_TRUE(fs::is_regular_file(file));
  // What Gemini CLI reads: general.sessionRetention.enabled, false.
  auto parsed = base::parse_json(read_all(file));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value["general"]["sessionRetention"]["enabled"], base::Json(false));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entries_of(file.parent_path()), 1u) << "a staged copy stayed behind";

  // A file that is there already, even a broken one, is not the server's
  // to replace; a link is not followed.
  { std::ofstream(file, std::ios::trunc) << "{\"general\":"; }
  ASSERT_FALSE(write_gemini_workspace_settings(workspace));
  EXPECT_EQ(read_all(file), "{\"general\":");
  const fs::path other = dir.path() / "other";
  fs::create_directories(other / ".gemini");
  const fs::path outside = dir.path() / "outside.json";
  fs::create_symlink(outside, gemini_workspace_settings_path(other));
  ASSERT_FALSE(write_gemini_workspace_settings(other));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(entries_of(other / ".gemini"), 1u);
}

TEST(GeminiEnv, OnlyAFolderInsideTheDataDirectoryCountsAsTheServers) {
  const fs::path data = "/home/u/.quroui";
  struct Case {
    const char* workspace;
    bool inside;
  };
  const Case cases[] = {
      {"/home/u/.quroui/conversations/acp-temp-1", true},
      {"/home/u/.quroui/conversations/acp-temp-1/", true},
      {"/home/u/.quroui/a/../conversations/x", true},
      {"/home/u/project", false},
      // A neighbour whose name starts the same is not inside.
      {"/home/u/.quroui-other/x", false},
      {"/home/u/.quroui/../project", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    EXPECT_EQ(path_is_within(c.workspace, data), c.inside);
  }
  EXPECT_FALSE(path_is_within("/home/u/.quroui/x", ""));
}

}  // namespace
}  // namespace quroui::ai_agent
