// The settings defaults and environment of the server's Gemini processes.
#include "quroui_ai_agent/factory/gemini_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/json.h"
#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> value_of(const std::vector<std::pair<std::string, std::string>>& env,
                                    std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : env) {
    if (key == name) found = value;
  }
  return found;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GeminiEnv, DefaultsFileTurnsSessionCleanupOffAndIsTheUsersAlone) {
  testkit::TempDir dir("gemini_env");
  const fs::path data = dir.path() / "data";
  ASSERT_FALSE(write_gemini_settings_defaults(data));
  const fs::path file = gemini_settings_defaults_path(data);
  ASSERT_TRUE(fs::is_regular_file(file));
  // What Gemini CLI reads: general.sessionRetention.enabled, false.
  auto parsed = base::parse_json(read_all(file));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->value["general"]["sessionRetention"]["enabled"], base::Json(false));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A file someone changed is put right; no staged copy stays behind.
  { std::ofstream(file, std::ios::trunc) << "{\"general\":"; }
  ASSERT_FALSE(write_gemini_settings_defaults(data));
  EXPECT_EQ(read_all(file), gemini_settings_defaults_text());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(GeminiEnv, OnlyAFolderTheServerChoseIsTrusted) {
  const fs::path data = "/home/u/.quroui";
  struct Case {
    const char* workspace;
    bool trusted;
  };
  const Case cases[] = {
      {"/home/u/.quroui/workspaces/conv-1", true},
      {"/home/u/.quroui/workspaces/conv-1/", true},
      {"/home/u/.quroui/a/../workspaces/x", true},
      {"/home/u/project", false},
      // A neighbour whose name starts the same is not inside.
      {"/home/u/.quroui-other/x", false},
      {"/home/u/.quroui/../project", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    const auto env = gemini_process_env(data, c.workspace);
    EXPECT_EQ(value_of(env, "GEMINI_CLI_SYSTEM_DEFAULTS_PATH"),
              gemini_settings_defaults_path(data).string());
    EXPECT_EQ(value_of(env, "GEMINI_CLI_TRUST_WORKSPACE"),
              c.trusted ? std::optional<std::string>("true") : std::nullopt);
  }
}

}  // namespace
}  // namespace quroui::ai_agent
