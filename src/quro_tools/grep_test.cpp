#include "quro_tools/grep.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::tools {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

void grep_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t grep_line_count(const std::string& text) {
  return text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + 1;
}

TEST(GrepTool, Identity) {
  GrepTool tool("/work");
  EXPECT_EQ(tool.name(), "Grep");
  EXPECT_EQ(tool.category(), types::ToolCategory::Info);
  EXPECT_TRUE(tool.is_concurrency_safe(Json::object()));
  EXPECT_EQ(tool.max_result_size(), 20000u);
  EXPECT_FALSE(tool.is_deferred());
  const auto description = tool.description();
  EXPECT_EQ(description.size(), 399u);
  EXPECT_EQ(grep_line_count(description), 8u);
  EXPECT_NE(description.find(R"("fn\\s+\\w+")"), std::string::npos);
  const auto schema = tool.input_schema();
  EXPECT_EQ(schema["required"], Json::array({"pattern"}));
  EXPECT_EQ(schema["properties"]["case_insensitive"]["type"], "boolean");
  EXPECT_EQ(schema["properties"]["glob"]["description"], "File filter pattern, e.g. \"*.rs\"");
  struct {
    Json input;
    std::string summary;
  } cases[] = {
      {{{"pattern", "fn main"}, {"path", "src"}}, "Grep 'fn main' in src"},
      {{{"pattern", "x"}}, "Grep 'x' in ."},
      {{{"pattern", 1}, {"path", 2}}, "Grep '' in ."},
  };
  for (const auto& c : cases) EXPECT_EQ(tool.describe(c.input), c.summary) << c.input.dump();
}

class GrepToolTree : public ::testing::Test {
 protected:
  quroui::testkit::TempDir dir{"quro_grep_test"};
  fs::path wd = dir / "wd";

  void SetUp() override {
    grep_write(wd / "a.txt", "alpha needle\nnothing\n");
    grep_write(wd / "b.rs", "-dash here\nNEEDLE upper\r\n");
    std::string many;
    for (int i = 1; i <= 300; ++i) many += "hit " + std::to_string(i) + "\n";
    grep_write(wd / "many/lines.txt", many);
  }

  types::ToolResult run(Json input, std::chrono::milliseconds limit = kGrepTimeLimit) {
    GrepTool tool(wd, limit);
    return base::testing::run_task(tool.execute(std::move(input)));
  }

  // A PATH directory holding only the named programs (as links), so that
  // a search finds exactly those.
  fs::path bin_with(std::initializer_list<std::string> programs) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    for (const auto& p : programs) fs::create_symlink("/usr/bin/" + p, bin / p);
    return bin;
  }
};

TEST_F(GrepToolTree, RipgrepSearches) {
  const std::string root = (wd / ".").string();
  struct {
    Json input;
    types::ToolResult result;
  } cases[] = {
      {{{"pattern", "needle"}}, types::ToolResult::ok(root + "/a.txt:1:alpha needle")},
      {{{"pattern", "needle"}, {"case_insensitive", true}, {"glob", "*.rs"}},
       types::ToolResult::ok(root + "/b.rs:2:NEEDLE upper")},
      // A string is not the JSON value true.
      {{{"pattern", "NEEDLE"}, {"case_insensitive", "true"}},
       types::ToolResult::ok(root + "/b.rs:2:NEEDLE upper")},
      // One file as the path: rg leaves the file name out.
      {{{"pattern", "needle"}, {"path", "a.txt"}}, types::ToolResult::ok("1:alpha needle")},
      // A leading dash is a pattern, never an option.
      {{{"pattern", "-dash"}, {"path", "b.rs"}}, types::ToolResult::ok("1:-dash here")},
      {{{"pattern", "absent-word"}}, types::ToolResult::ok("No matches found")},
      {{{"path", "a.txt"}}, types::ToolResult::error("Missing required parameter: pattern")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.input), c.result) << c.input.dump();
}

TEST_F(GrepToolTree, RipgrepErrorsAndLineLimit) {
  const auto bad = run({{"pattern", "("}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.content.starts_with("rg error: ")) << bad.content;
  EXPECT_NE(bad.content.find("regex parse error"), std::string::npos) << bad.content;

  const auto many = run({{"pattern", "^hit"}, {"path", "many"}});
  ASSERT_FALSE(many.is_error);
  ASSERT_EQ(grep_line_count(many.content), 250u);
  EXPECT_TRUE(many.content.starts_with((wd / "many/lines.txt").string() + ":1:hit 1\n"))
      << many.content.substr(0, 200);
  EXPECT_TRUE(many.content.ends_with(":250:hit 250"));
}

TEST_F(GrepToolTree, WithoutRipgrepTheSearchRunsThroughGrep) {
  quroui::testkit::ScopedEnv path("PATH", bin_with({"grep"}).string());
  const std::string root = (wd / ".").string();
  // The glob filter has no counterpart in grep and is not used.
  EXPECT_EQ(run({{"pattern", "needle"}, {"glob", "*.rs"}}),
            types::ToolResult::ok(root + "/a.txt:1:alpha needle"));
  EXPECT_EQ(run({{"pattern", "-dash"}, {"path", "b.rs"}}), types::ToolResult::ok("1:-dash here"));
  EXPECT_EQ(run({{"pattern", "absent-word"}}), types::ToolResult::ok("No matches found"));
  const auto many = run({{"pattern", "^hit"}, {"path", "many"}});
  EXPECT_EQ(grep_line_count(many.content), 250u);

  const auto bad = run({{"pattern", "\\("}});
  EXPECT_TRUE(bad.is_error);
  EXPECT_TRUE(bad.content.starts_with("grep error: ")) << bad.content;
  EXPECT_NE(bad.content.find("Unmatched"), std::string::npos) << bad.content;
  const auto missing = run({{"pattern", "x"}, {"path", "no-such-dir"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_TRUE(missing.content.starts_with("grep error: ")) << missing.content;
}

TEST_F(GrepToolTree, NeitherProgramOnThePath) {
  quroui::testkit::ScopedEnv path("PATH", bin_with({}).string());
  EXPECT_EQ(run({{"pattern", "needle"}}),
            types::ToolResult::error("grep failed: No such file or directory"));
}

TEST_F(GrepToolTree, EndlessOutputStopsAtTheLineLimit) {
  // A search program that never ends on its own: the call still answers,
  // because reading stops (and the child is killed) at 250 lines.
  const fs::path bin = bin_with({});
  grep_write(bin / "rg", "#!/bin/sh\nexec /usr/bin/yes hit\n");
  fs::permissions(bin / "rg", fs::perms::owner_all);
  quroui::testkit::ScopedEnv path("PATH", bin.string());
  std::string expected = "hit";
  for (int i = 1; i < 250; ++i) expected += "\nhit";
  EXPECT_EQ(run({{"pattern", "hit"}}, 20s), types::ToolResult::ok(expected));
}

TEST_F(GrepToolTree, ASearchThatOutlivesItsLimitIsKilled) {
  const fs::path bin = bin_with({});
  grep_write(bin / "rg", "#!/bin/sh\nexec /bin/sleep 30\n");
  fs::permissions(bin / "rg", fs::perms::owner_all);
  quroui::testkit::ScopedEnv path("PATH", bin.string());
  EXPECT_EQ(run({{"pattern", "needle"}}, 300ms),
            types::ToolResult::error("rg error: timed out after 300ms"));
}

}  // namespace
}  // namespace quro::tools
