#include "quro_skills/loader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quro_mcp/manager.h"
#include "quro_skills/mcp.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::skills {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::ScopedEnv;
using quroui::testkit::TempDir;

void write_skill(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string skill_text(std::string_view description) {
  return "---\ndescription: " + std::string(description) + "\n---\nBody\n";
}

// The loaded skills that are not compiled in (other tests of this binary may
// add compiled-in definitions to the process-wide registry).
std::vector<SkillMetadata> loaded_from_files(std::vector<SkillMetadata> all) {
  std::erase_if(all, [](const SkillMetadata& s) { return s.source == SkillSource::Bundled; });
  return all;
}

const SkillMetadata* loader_find(const std::vector<SkillMetadata>& skills, std::string_view name) {
  for (const auto& skill : skills) {
    if (skill.name == name) return &skill;
  }
  return nullptr;
}

// A user configuration directory, a home directory, and a repository with
// the working directory below its root.
class SkillLoaderTest : public ::testing::Test {
 protected:
  TempDir tmp_{"skills-loader"};
  fs::path xdg_ = tmp_ / "xdg";
  fs::path home_ = tmp_ / "home";
  fs::path repo_ = tmp_ / "repo";
  fs::path cwd_ = repo_ / "sub";
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", xdg_.string()};
  ScopedEnv home_env_{"HOME", home_.string()};
  base::async_test::BackgroundLoop loop_;

  void SetUp() override {
    fs::create_directories(repo_ / ".git");
    fs::create_directories(cwd_);
    fs::create_directories(home_);
  }

  std::vector<SkillMetadata> load(std::vector<fs::path> additional = {},
                                  std::shared_ptr<const mcp::McpManager> manager = nullptr) {
    return loaded_from_files(loop_.run(load_all_skills(cwd_, std::move(additional), manager)));
  }
};

TEST_F(SkillLoaderTest, SourcesNamesAndPrecedence) {
  const fs::path user_skills = xdg_ / "qurors" / "skills";
  const fs::path user_commands = xdg_ / "qurors" / "commands";
  const fs::path project = repo_ / ".qurors" / "skills";
  const fs::path near = cwd_ / ".qurors" / "skills";

  write_skill(user_skills / "review" / "SKILL.md", skill_text("user review"));
  write_skill(project / "review" / "SKILL.md", skill_text("project review"));
  write_skill(project / "frontend" / "review" / "SKILL.md", skill_text("frontend"));
  write_skill(project / "a" / "SKILL.md", skill_text("outer a"));
  write_skill(project / "a" / "b" / "SKILL.md", skill_text("inner b"));
  write_skill(project / "SKILL.md", skill_text("root file"));
  write_skill(project / "lower" / "skill.md", skill_text("lower case"));
  write_skill(near / "shared" / "SKILL.md", skill_text("near shared"));
  write_skill(project / "shared" / "SKILL.md", skill_text("far shared"));
  write_skill(project / "bad" / "SKILL.md", "---\ndescription: \xff\xfe\n---\n");
  // Above the repository root: never read.
  write_skill(tmp_ / ".qurors" / "skills" / "above" / "SKILL.md", skill_text("above"));

  write_skill(user_commands / "x" / "SKILL.md", skill_text("x directory"));
  write_skill(user_commands / "x.md", skill_text("x file"));
  write_skill(user_commands / "git" / "commit.md", skill_text("commit"));
  write_skill(user_commands / "a.b.md", skill_text("dotted"));
  write_skill(user_commands / "notes.MD", skill_text("upper"));
  write_skill(user_commands / ".md", skill_text("hidden"));
  write_skill(user_commands / "README", skill_text("readme"));
  write_skill(user_commands / "y" / "SKILL.md", "\xff not utf-8");
  write_skill(user_commands / "y.md", skill_text("y file"));
  // A link to a file is not a skill file.
  fs::create_directories(project / "linked");
  fs::create_symlink(project / "review" / "SKILL.md", project / "linked" / "SKILL.md");

  const auto skills = load();
  std::vector<std::string> names;
  for (const auto& s : skills) names.push_back(s.name);

  ASSERT_NE(loader_find(skills, "review"), nullptr);
  EXPECT_EQ(loader_find(skills, "review")->description, "user review");
  EXPECT_EQ(loader_find(skills, "review")->source, SkillSource::User);
  ASSERT_NE(loader_find(skills, "frontend:review"), nullptr);
  EXPECT_EQ(loader_find(skills, "frontend:review")->skill_dir,
            (project / "frontend" / "review").string());
  EXPECT_EQ(loader_find(skills, "frontend:review")->source, SkillSource::Project);
  EXPECT_EQ(loader_find(skills, "a")->description, "outer a");
  EXPECT_EQ(loader_find(skills, "a:b"), nullptr);
  EXPECT_EQ(loader_find(skills, "shared")->description, "near shared");
  for (const char* absent : {"", "lower", "above", "bad", "notes", ".md", "README", "linked"}) {
    EXPECT_EQ(loader_find(skills, absent), nullptr) << absent;
  }

  const SkillMetadata* x = loader_find(skills, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->description, "x directory");
  EXPECT_EQ(x->loaded_from, SkillLoadedFrom::Commands);
  EXPECT_EQ(loader_find(skills, "git:commit")->skill_dir,
            (user_commands / "git" / "commit").string());
  EXPECT_NE(loader_find(skills, "a.b"), nullptr);
  // y/SKILL.md is not UTF-8: y.md takes its name.
  EXPECT_EQ(loader_find(skills, "y")->description, "y file");

  // Order: user skills, project skills (nearest first), user commands.
  auto index = [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_LT(index("review"), index("shared"));
  EXPECT_LT(index("shared"), index("frontend:review"));
  EXPECT_LT(index("frontend:review"), index("git:commit"));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

TEST_F(SkillLoaderTest, LinkCycleEnds) {
  const fs::path project = repo_ / ".qurors" / "skills";
  write_skill(project / "deep" / "inner" / "SKILL.md", skill_text("deep"));
  fs::create_directories(project / "loop");
  fs::create_directory_symlink(project, project / "loop" / "back");
  fs::create_directory_symlink("..", project / "deep" / "up");
  const fs::path commands = repo_ / ".qurors" / "commands";
  write_skill(commands / "c.md", skill_text("command"));
  fs::create_directory_symlink(commands, commands / "again");

  const auto skills = load();
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(loader_find(skills, "deep:inner")->description, "deep");
  EXPECT_EQ(loader_find(skills, "c")->description, "command");
}

TEST_F(SkillLoaderTest, SameFileFromTwoSourcesLoadsOnce) {
  write_skill(repo_ / ".qurors" / "skills" / "one" / "SKILL.md", skill_text("one"));
  // The repository as an additional directory: the same files again.
  const auto skills = load({repo_, repo_});
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "one");
}

TEST(SkillLoaderNamesTest, NamespacesAndDedup) {
  EXPECT_EQ(build_namespace("/s", "/s/frontend/review"), "frontend:review");
  EXPECT_EQ(build_namespace("/s", "/elsewhere/x"), "x");
  EXPECT_EQ(build_namespace("/s", "/s"), "");
  EXPECT_EQ(uri_to_skill_name("docs", "skill://team/review"), "docs:team:review");
  EXPECT_EQ(uri_to_skill_name("docs", "other/x"), "docs:other:x");

  auto named = [](std::string name, std::string description) {
    SkillMetadata m;
    m.name = std::move(name);
    m.description = std::move(description);
    return m;
  };
  std::vector<LoadedSkill> loaded = {{named("a", "1"), "/p/a/SKILL.md"},
                                     {named("b", "2"), "/p//a/SKILL.md"},
                                     {named("a", "3"), "/q/a/SKILL.md"},
                                     {named("c", "4"), "<mcp:c>"}};
  const auto kept = deduplicate_by_name(deduplicate(std::move(loaded)));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].description, "1");
  EXPECT_EQ(kept[1].description, "4");
}

fs::path loader_peer(std::string_view package) {
  return fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / "@modelcontextprotocol" /
         package;
}

// Real servers over stdio: a fixture on the official SDK serving skills as
// "docs", and the reference server, whose resources are not skills.
TEST_F(SkillLoaderTest, McpResourceSkills) {
  const fs::path everything = loader_peer("server-everything") / "dist" / "index.js";
  if (!fs::exists(loader_peer("sdk")) || !fs::exists(everything)) {
    GTEST_SKIP() << "the MCP node packages are not installed";
  }
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not on PATH";
  const fs::path fixture =
      fs::path(QUROUI_SOURCE_DIR) / "tests" / "mcp_skills" / "skill_server.mjs";
  mcp::McpServerConfigs configs{
      {"docs",
       {.transport = config::TransportType::Stdio,
        .command = "node",
        .args = std::vector<std::string>{fixture.string(),
                                         (fs::path(QUROUI_SOURCE_DIR) / ".node-peers").string()},
        .startup_timeout_ms = 60000}},
      {"everything",
       {.transport = config::TransportType::Stdio,
        .command = "node",
        .args = std::vector<std::string>{everything.string(), "stdio"},
        .startup_timeout_ms = 60000}}};
  base::testing::LogCapture logs;
  std::shared_ptr<const mcp::McpManager> manager = loop_.run(mcp::McpManager::connect_all(configs));
  ASSERT_EQ(manager->server_names(), (std::vector<std::string>{"docs", "everything"}))
      << logs.all_text();
  ASSERT_TRUE(manager->server_supports_resources("everything"));

  // A local skill of the same last name does not clash.
  write_skill(repo_ / ".qurors" / "skills" / "review" / "SKILL.md", skill_text("local"));
  const auto skills = load({}, manager);
  ASSERT_EQ(skills.size(), 2u) << logs.all_text();
  const SkillMetadata& served = skills[0];
  EXPECT_EQ(served.name, "docs:team:review");
  EXPECT_EQ(served.description, "Review a change");
  EXPECT_EQ(served.allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ(served.content, "Review $ARGUMENTS carefully.\n");
  EXPECT_EQ(served.source, SkillSource::Mcp);
  EXPECT_EQ(served.loaded_from, SkillLoadedFrom::Mcp);
  EXPECT_EQ(served.skill_dir, std::nullopt);
  EXPECT_EQ(skills[1].name, "review");

  const auto failed = logs.with_message("failed to read mcp resource");
  ASSERT_EQ(failed.size(), 1u) << logs.all_text();
  EXPECT_EQ(failed[0].target, "quro_skills");
  EXPECT_EQ(failed[0].fields["server"], "docs");
  EXPECT_EQ(failed[0].fields["uri"], "skill://team/broken");
  EXPECT_NE(failed[0].fields["error"].get<std::string>().find("this skill cannot be read"),
            std::string::npos);
  EXPECT_TRUE(logs.with_message("failed to list mcp resources").empty());
}

}  // namespace
}  // namespace quro::skills
