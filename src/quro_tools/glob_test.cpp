#include "quro_tools/glob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing.h"
#include "support/temp_dir.h"

namespace quro::tools {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A file with `mtime_offset` seconds added to a fixed base time.
void glob_touch(const fs::path& path, int mtime_offset) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
  const auto base_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(path, base_time + std::chrono::seconds(mtime_offset));
}

std::vector<std::string> glob_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(GlobTool, Identity) {
  GlobTool tool("/work");
  EXPECT_EQ(tool.name(), "Glob");
  EXPECT_EQ(tool.category(), types::ToolCategory::Info);
  EXPECT_TRUE(tool.is_concurrency_safe(Json::object()));
  EXPECT_EQ(tool.max_result_size(), 50000u);
  EXPECT_FALSE(tool.is_deferred());
  const auto description = tool.description();
  EXPECT_EQ(description.size(), 406u);
  EXPECT_EQ(glob_lines(description).size(), 7u);
  EXPECT_EQ(tool.input_schema().dump(),
            R"j({"properties":{"path":{"description":"Root directory (default: cwd)","type":"string"},)j"
            R"j("pattern":{"description":"Glob pattern, e.g. \"**/*.rs\"","type":"string"}},)j"
            R"j("required":["pattern"],"type":"object"})j");
  struct {
    Json input;
    std::string summary;
  } cases[] = {
      {{{"pattern", "**/*.rs"}}, "Search for **/*.rs"},
      {{{"pattern", 3}}, "Search for *"},
      {Json::object(), "Search for *"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.describe(c.input), c.summary) << c.input.dump();
}

TEST(GlobPattern, CompileErrors) {
  struct {
    std::string pattern;
    std::size_t position;
    std::string_view message;
  } cases[] = {
      {"a**", 1, kGlobErrorRecursive},       {"**a", 2, kGlobErrorRecursive},
      {"x/b**/c", 3, kGlobErrorRecursive},   {"***", 2, kGlobErrorWildcards},
      {"src/****/x", 6, kGlobErrorWildcards}, {"a/[bc", 2, kGlobErrorRange},
      {"[z-a]", 0, kGlobErrorRange},         {"[a/b]", 0, kGlobErrorRange},
      {"é[", 1, kGlobErrorRange},            {"[!", 0, kGlobErrorRange},
  };
  for (const auto& c : cases) {
    auto compiled = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(compiled.has_value()) << c.pattern;
    EXPECT_EQ(compiled.error(), (GlobPatternError{c.position, c.message})) << c.pattern;
  }
  EXPECT_EQ((GlobPatternError{1, kGlobErrorRange}.text()),
            "Pattern syntax error near position 1: invalid range pattern");
}

TEST(GlobPattern, Matching) {
  struct {
    std::string pattern;
    std::string path;
    bool matches;
  } cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", ".hidden.rs", true},  // no literal dot needed
      {"?x", ".x", true},
      {"*.RS", "main.rs", false},  // case-sensitive
      {"*", "a/b", false},         // '*' stays inside one component
      {"**/*.rs", "main.rs", true},  // zero levels
      {"**/*.rs", "src/a/b.rs", true},
      {"src/**", "src/x/y", true},
      {"src/**", "lib/x", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"a/**/**/b", "a/b", true},
      {"?", "é", true},  // one character, not one byte
      {"??", "é", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[]]", "]", true},
      {"[a-]", "-", true},
      {"[é]", "é", true},
      {"a\\*", "a\\xyz", true},  // no escape character
      {"/abs/*", "/abs/f", true},
      {"/abs/*", "abs/f", false},
      {"a//b", "a/b", true},
      {"*a*a*a*a*a*b", std::string(200, 'a'), false},
      {"*a*a*a*a*a*b", std::string(200, 'a') + "b", true},
  };
  for (const auto& c : cases) {
    auto compiled = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(compiled.has_value()) << c.pattern;
    EXPECT_EQ(compiled->matches(c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

class GlobToolTree : public ::testing::Test {
 protected:
  quroui::testkit::TempDir dir{"quro_glob_test"};
  fs::path wd = dir / "wd";

  types::ToolResult run(Json input, fs::path cwd = {}) {
    GlobTool tool(cwd.empty() ? wd : cwd);
    return base::testing::run_task(tool.execute(std::move(input)));
  }
};

TEST_F(GlobToolTree, RecursivePatternListsFilesNewestFirst) {
  glob_touch(wd / "src/main.rs", 10);
  glob_touch(wd / "src/deep/lib.rs", 30);
  glob_touch(wd / ".hidden.rs", 20);
  glob_touch(wd / "notes.txt", 40);
  fs::create_directories(wd / "dir.rs");  // a directory is never listed
  EXPECT_EQ(run({{"pattern", "**/*.rs"}}),
            types::ToolResult::ok("src/deep/lib.rs\n.hidden.rs\nsrc/main.rs"));
}

TEST_F(GlobToolTree, RootsAndAbsolutePatterns) {
  glob_touch(wd / "sub/a.txt", 1);
  glob_touch(dir / "outside/b.txt", 1);
  // A relative path is taken below the working directory, an absolute one
  // as it is.
  EXPECT_EQ(run({{"pattern", "*.txt"}, {"path", "sub"}}), types::ToolResult::ok("a.txt"));
  EXPECT_EQ(run({{"pattern", "*.txt"}, {"path", (dir / "outside").string()}}),
            types::ToolResult::ok("b.txt"));
  // A pattern that begins with '/' ignores "path"; matches outside the
  // root are shown in full, matches below it relative to it.
  const std::string outside = (dir / "outside").string() + "/*.txt";
  EXPECT_EQ(run({{"pattern", outside}, {"path", "sub"}}),
            types::ToolResult::ok((dir / "outside/b.txt").string()));
  EXPECT_EQ(run({{"pattern", (wd / "sub").string() + "/*.txt"}}),
            types::ToolResult::ok("sub/a.txt"));
}

TEST_F(GlobToolTree, KeepsTheFirstHundredOfTheWalkSortedByTime) {
  // Names in walk order f000..f149; older names get newer times so that
  // the time sort visibly reverses the walk order.
  for (int i = 0; i < 150; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.log", i);
    glob_touch(wd / name, 1000 - i);
  }
  const auto result = run({{"pattern", "*.log"}});
  ASSERT_FALSE(result.is_error);
  const auto lines = glob_lines(result.content);
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "f000.log");
  EXPECT_EQ(lines.back(), "f099.log");
}

TEST_F(GlobToolTree, LinkCycleEndsAndEachFileIsListedOnce) {
  glob_touch(wd / "a/x.md", 1);
  fs::create_directory_symlink(wd, wd / "a/loop");
  glob_touch(wd / "a/b/y.md", 2);
  EXPECT_EQ(run({{"pattern", "**/**/x.md"}}), types::ToolResult::ok("a/x.md"));
  // A trailing ** takes files at every depth; the link is not descended.
  EXPECT_EQ(run({{"pattern", "a/**"}}), types::ToolResult::ok("a/b/y.md\na/x.md"));
  // A link to a file is followed and listed.
  fs::create_symlink(wd / "a/x.md", wd / "link.md");
  EXPECT_EQ(run({{"pattern", "*.md"}}), types::ToolResult::ok("link.md"));
}

TEST_F(GlobToolTree, ErrorsAndEmptyAnswers) {
  glob_touch(wd / "a.txt", 1);
  struct {
    Json input;
    types::ToolResult result;
  } cases[] = {
      {Json::object(), types::ToolResult::error("Missing required parameter: pattern")},
      {{{"pattern", 7}}, types::ToolResult::error("Missing required parameter: pattern")},
      {{{"pattern", "a**"}},
       types::ToolResult::error("Invalid glob pattern: Pattern syntax error near position 1: "
                                "recursive wildcards must form a single path component")},
      {{{"pattern", "*.none"}}, types::ToolResult::ok("No files matched the pattern")},
      {{{"pattern", "*"}, {"path", "missing"}}, types::ToolResult::ok("No files matched the pattern")},
      {{{"pattern", "*/"}}, types::ToolResult::ok("No files matched the pattern")},
      // A mistyped optional path counts as absent.
      {{{"pattern", "*.txt"}, {"path", 5}}, types::ToolResult::ok("a.txt")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.input), c.result) << c.input.dump();
}

TEST_F(GlobToolTree, WorkingDirectoryWithWildcardCharactersIsLiteral) {
  const fs::path odd = dir / "we[ir]d*";
  glob_touch(odd / "k.txt", 1);
  EXPECT_EQ(run({{"pattern", "*.txt"}}, odd), types::ToolResult::ok("k.txt"));
}

}  // namespace
}  // namespace quro::tools
