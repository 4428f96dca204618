#include "quro_agent/agents_md.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::agent {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::ScopedEnv;
using quroui::testkit::TempDir;

void agents_md_put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A scratch tree with its own home and configuration directories, so that
// no AGENTS.md of the machine running the tests is read.
class AgentsMdTest : public ::testing::Test {
 protected:
  AgentsMdTest()
      : home_env_("HOME", (dir_ / "home").string()),
        config_env_("XDG_CONFIG_HOME", (dir_ / "config").string()) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "config");
    // The repository used by most tests: /repo with a .git directory.
    fs::create_directories(repo() / ".git");
  }

  fs::path root() const { return dir_.path(); }
  fs::path repo() const { return dir_ / "repo"; }
  fs::path global_file() const { return dir_ / "config" / "qurors" / "AGENTS.md"; }

  std::string project_content(const fs::path& file) {
    auto read = read_agents_md(file, false);
    EXPECT_TRUE(read.has_value()) << file;
    return read ? read->content : std::string();
  }

  TempDir dir_{"quro_agents_md_test"};
  ScopedEnv home_env_;
  ScopedEnv config_env_;
};

TEST_F(AgentsMdTest, WhitespaceOnlyFilesContributeNothing) {
  agents_md_put(repo() / "AGENTS.md", " \n\t\r\n\xE3\x80\x80\n");
  EXPECT_EQ(read_agents_md(repo() / "AGENTS.md", false), std::nullopt);
  EXPECT_EQ(read_agents_md(repo() / "missing.md", false), std::nullopt);
  EXPECT_TRUE(collect_agents_md(repo()).empty());
  EXPECT_EQ(format_agents_md_section({}), "");
}

TEST_F(AgentsMdTest, IncludeLinesAreReplacedByTheNamedFiles) {
  agents_md_put(repo() / "docs" / "style.md", "Use tabs.\n");
  agents_md_put(repo() / "docs" / "ci.yaml", "ci: true");
  agents_md_put(repo() / "sub" / "notes.txt", "notes\r\nmore");
  agents_md_put(repo() / "AGENTS.md",
                "# Rules\r\n"
                "@docs/style.md # house style\r\n"
                "  @./docs/ci.yaml\n"
                "@" +
                    (repo() / "sub" / "notes.txt").string() +
                    "\n"
                    "end\n");
  EXPECT_EQ(project_content(repo() / "AGENTS.md"),
            "# Rules\nUse tabs.\nci: true\nnotes\nmore\nend");
}

TEST_F(AgentsMdTest, LinesThatCannotBeIncludedDisappearAndOthersStay) {
  agents_md_put(repo() / "LICENSE", "license");
  agents_md_put(repo() / "logo.png", "png");
  agents_md_put(repo() / "Style.MD", "upper");
  agents_md_put(repo() / "inner.md", "inner");
  struct Case {
    const char* name;
    std::string line;
    std::string expected;  // the file's content after expansion
  };
  const Case cases[] = {
      {"no extension", "@LICENSE", "before\nafter"},
      {"png", "@logo.png", "before\nafter"},
      {"extension case", "@Style.MD", "before\nafter"},
      {"missing file", "@nowhere.md", "before\nafter"},
      {"a directory", "@docs.md", "before\nafter"},
      {"backtick", "@`inner.md`", "before\n@`inner.md`\nafter"},
      {"mention after words", "see @inner.md", "before\nsee @inner.md\nafter"},
      {"only a comment", "@ # nothing", "before\n@ # nothing\nafter"},
      {"fenced", "```\n@inner.md\n```", "before\n```\n@inner.md\n```\nafter"},
      {"indented fence", "  ```sh\n@inner.md\n  ```\n@inner.md",
       "before\n  ```sh\n@inner.md\n  ```\ninner\nafter"},
  };
  fs::create_directories(repo() / "docs.md");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents_md_put(repo() / "AGENTS.md", "before\n" + c.line + "\nafter\n");
    EXPECT_EQ(project_content(repo() / "AGENTS.md"), c.expected);
  }
}

TEST_F(AgentsMdTest, EachFileIsIncludedOncePerTopLevelFile) {
  agents_md_put(repo() / "a.md", "A\n@b.md");
  agents_md_put(repo() / "b.md", "B\n@a.md\n@c.md");
  agents_md_put(repo() / "c.md", "C\n@b.md");
  agents_md_put(repo() / "AGENTS.md", "top\n@a.md\n@c.md\n@AGENTS.md");
  EXPECT_EQ(project_content(repo() / "AGENTS.md"), "top\nA\nB\nC");
}

TEST_F(AgentsMdTest, IncludesGoAtMostFiveFilesDeep) {
  for (int i = 1; i <= 7; ++i)
    agents_md_put(repo() / fmt::format("f{}.md", i), fmt::format("file {}\n@f{}.md", i, i + 1));
  agents_md_put(repo() / "AGENTS.md", "top\n@f1.md");
  EXPECT_EQ(project_content(repo() / "AGENTS.md"), "top\nfile 1\nfile 2\nfile 3\nfile 4\nfile 5");
}

TEST_F(AgentsMdTest, ProjectIncludesStayInsideTheGitRoot) {
  agents_md_put(root() / "outside.md", "SECRET");
  agents_md_put(dir_ / "home" / "private.md", "PRIVATE");
  agents_md_put(repo() / "docs" / "inside.md", "inside");
  agents_md_put(repo() / "docs" / "nested" / "deep.md", "deep");
  fs::create_symlink(root() / "outside.md", repo() / "docs" / "link.md");
  agents_md_put(repo() / "sub" / "AGENTS.md",
                "@../docs/inside.md\n"
                "@../docs/nested/deep.md\n"
                "@../../outside.md\n"
                "@" +
                    (root() / "outside.md").string() +
                    "\n"
                    "@~/private.md\n"
                    "@../docs/link.md\n"
                    "@../docs/../../outside.md\n"
                    "end");
  EXPECT_EQ(project_content(repo() / "sub" / "AGENTS.md"), "inside\ndeep\nend");

  // An included file is held to the same root.
  agents_md_put(repo() / "docs" / "hop.md", "hop\n@../../outside.md");
  agents_md_put(repo() / "AGENTS.md", "@docs/hop.md");
  EXPECT_EQ(project_content(repo() / "AGENTS.md"), "hop");
}

TEST_F(AgentsMdTest, WithoutAGitRootIncludesStayBelowTheFilesDirectory) {
  const fs::path project = dir_ / "home" / "plain";
  agents_md_put(project / "docs" / "ok.md", "ok");
  agents_md_put(dir_ / "home" / "sibling.md", "SIBLING");
  agents_md_put(project / "AGENTS.md", "@docs/ok.md\n@../sibling.md\n@~/sibling.md");
  EXPECT_EQ(project_content(project / "AGENTS.md"), "ok");
}

TEST_F(AgentsMdTest, TheGlobalFileIncludesAnyFile) {
  agents_md_put(root() / "outside.md", "shared");
  agents_md_put(dir_ / "home" / "mine.md", "mine");
  agents_md_put(global_file(),
                "@" + (root() / "outside.md").string() + "\n@~/mine.md\n@../../outside.md");
  auto global = read_agents_md(global_file(), true);
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(global->content, "shared\nmine");
  EXPECT_TRUE(global->is_global);
}

TEST_F(AgentsMdTest, CollectsTheGlobalFileThenProjectFilesFromTheRootDown) {
  agents_md_put(global_file(), "global rules");
  agents_md_put(root() / "AGENTS.md", "above the repository");
  agents_md_put(repo() / "AGENTS.md", "repo rules");
  agents_md_put(repo() / "sub" / "AGENTS.md", "sub rules");
  fs::create_directories(repo() / "sub" / "deeper");

  const std::vector<AgentsMdFile> expected = {
      {global_file(), "global rules", true},
      {repo() / "AGENTS.md", "repo rules", false},
      {repo() / "sub" / "AGENTS.md", "sub rules", false},
  };
  EXPECT_EQ(collect_agents_md(repo() / "sub" / "deeper"), expected);
  EXPECT_EQ(collect_agents_md((repo() / "sub" / "deeper").string() + "/"), expected);
}

TEST_F(AgentsMdTest, WithoutAGitRootTheWalkStopsAtHome) {
  agents_md_put(root() / "AGENTS.md", "above home");
  agents_md_put(dir_ / "home" / "AGENTS.md", "home rules");
  agents_md_put(dir_ / "home" / "work" / "AGENTS.md", "work rules");
  std::vector<AgentsMdFile> expected = {
      {dir_ / "home" / "AGENTS.md", "home rules", false},
      {dir_ / "home" / "work" / "AGENTS.md", "work rules", false},
  };
  EXPECT_EQ(collect_agents_md(dir_ / "home" / "work"), expected);

  // Outside the home directory the walk goes on up to the root.
  fs::create_directories(root() / "elsewhere" / "x");
  auto found = collect_agents_md(root() / "elsewhere" / "x");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back(), (AgentsMdFile{root() / "AGENTS.md", "above home", false}));
}

TEST_F(AgentsMdTest, FormatsOneSectionWithAHeaderPerFile) {
  const std::vector<AgentsMdFile> files = {
      {"/c/AGENTS.md", "\n  global text \n", true},
      {"/repo/AGENTS.md", "project text", false},
  };
  EXPECT_EQ(format_agents_md_section(files),
            "Codebase and user instructions are shown below. Be sure to adhere to these "
            "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you "
            "MUST follow them exactly as written.\n\n"
            "Contents of /c/AGENTS.md (user's global instructions for all projects):\n\n"
            "global text\n\n"
            "Contents of /repo/AGENTS.md (project instructions):\n\n"
            "project text");
}

}  // namespace
}  // namespace quro::agent
