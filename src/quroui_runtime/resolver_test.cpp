#include "quroui_runtime/resolver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::runtime {
namespace {

namespace fs = std::filesystem;
using runtime::testing::ScopedEnv;

// Writes a file (making its directories) with the given mode.
fs::path make_file(const fs::path& path, mode_t mode) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
  return path;
}

// A scratch HOME and PATH for one test.
class ResolverTest : public ::testing::Test {
 protected:
  quroui::testkit::TempDir dir_{"quroui_resolver_test"};
  fs::path bin_a_ = dir_ / "a";
  fs::path bin_b_ = dir_ / "b";
  fs::path home_ = dir_ / "home";
  fs::path apps_ = dir_ / "Applications";
  ScopedEnv path_{"PATH", bin_a_.string() + ":" + bin_b_.string()};
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv bun_env_{"QUROUI_BUN_PATH", std::nullopt};
  BunCells bun_;

  void SetUp() override {
    fs::create_directories(bin_a_);
    fs::create_directories(bin_b_);
    fs::create_directories(home_);
  }
  std::vector<fs::path> roots() const { return {apps_, home_ / "Applications"}; }
  std::optional<fs::path> resolve(std::string_view name) {
    const auto r = roots();
    return resolve_command_path(name, bun_, r);
  }
};

TEST_F(ResolverTest, PathSearchTakesTheFirstExecutableRegularFile) {
  make_file(bin_a_ / "plain", 0644);  // not executable: skipped
  const auto want_plain = make_file(bin_b_ / "plain", 0755);
  fs::create_directories(bin_a_ / "dir");  // a directory: skipped
  const auto want_dir = make_file(bin_b_ / "dir", 0755);
  const auto first = make_file(bin_a_ / "both", 0755);
  make_file(bin_b_ / "both", 0755);
  fs::create_symlink(want_plain, bin_a_ / "link");

  struct Case {
    std::string name;
    std::optional<fs::path> want;
  } cases[] = {
      {"plain", want_plain},
      {"dir", want_dir},
      {"both", first},
      {"link", bin_a_ / "link"},  // links are followed but not resolved
      {"missing", std::nullopt},
      {want_plain.string(), want_plain},            // a path is only tested
      {(bin_a_ / "plain").string(), std::nullopt},  // ... and refused
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_on_path(c.name), c.want) << c.name;
  }
}

TEST_F(ResolverTest, PathSearchExpandsTildeAndStopsWithoutPath) {
  const auto tool = make_file(home_ / "bin" / "tool", 0755);
  {
    ScopedEnv path("PATH", "~/bin");
    EXPECT_EQ(find_on_path("tool"), tool);
  }
  ScopedEnv no_path("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("tool"), std::nullopt);
}

TEST(ResolverNames, BundleNamesAndCapitalisation) {
  struct Case {
    std::string name;
    std::vector<std::string> apps;
  } cases[] = {
      {"codex", {"Codex", "codex"}},
      {"opencode", {"OpenCode", "Opencode", "opencode"}},  // 'C' sorts before 'c'
      {"Codex", {"Codex"}},                                // the table is case-sensitive
      {"claude", {"Claude", "claude"}},
      {"qwen_code", {"QwenCode", "qwen_code"}},
      {"open-code", {"OpenCode", "open-code"}},
  };
  for (const auto& c : cases) EXPECT_EQ(app_bundle_names(c.name), c.apps) << c.name;

  EXPECT_EQ(capitalize_command_name("a  b-_c"), "ABC");
  EXPECT_EQ(capitalize_command_name("-x"), "X");
  EXPECT_EQ(capitalize_command_name("\xC3\xA9lan"), "\xC3\x89lan");  // élan -> Élan
  EXPECT_EQ(capitalize_command_name("\xC3\x9Fx"), "SSx");            // ß -> SS (full mapping)
  EXPECT_EQ(capitalize_command_name("\xFFz"), "\xFFz");              // a stray byte stays
}

TEST_F(ResolverTest, BundleFallbackOrder) {
  const auto macos = make_file(apps_ / "Codex.app/Contents/MacOS/codex", 0755);
  EXPECT_EQ(resolve("codex"), macos);
  const auto app_bin = make_file(apps_ / "Codex.app/Contents/Resources/app/bin/codex", 0755);
  EXPECT_EQ(resolve("codex"), app_bin);
  // A lower-case bundle name sorts after the capitalised one.
  make_file(apps_ / "codex.app/Contents/Resources/codex", 0755);
  EXPECT_EQ(resolve("codex"), app_bin);
  const auto resources = make_file(apps_ / "Codex.app/Contents/Resources/codex", 0755);
  EXPECT_EQ(resolve("codex"), resources);
  // PATH comes before any bundle.
  const auto on_path = make_file(bin_b_ / "codex", 0755);
  EXPECT_EQ(resolve("codex"), on_path);
}

TEST_F(ResolverTest, BundleCandidatesNeedAnExecuteBitAndABareName) {
  make_file(apps_ / "Gemini.app/Contents/MacOS/gemini", 0644);
  const auto home_copy = make_file(home_ / "Applications/Gemini.app/Contents/MacOS/gemini", 0701);
  make_file(apps_ / "Tool.app/Contents/MacOS/tool", 0755);
  make_file(apps_ / "Bun.app/Contents/MacOS/bun", 0755);
  make_file(apps_ / "Bunx.app/Contents/MacOS/bunx", 0755);

  base::testing::LogCapture logs;
  struct Case {
    std::string name;
    std::optional<fs::path> want;
  } cases[] = {
      {"gemini", home_copy},  // the first root's copy has no execute bit
      {"tool", apps_ / "Tool.app/Contents/MacOS/tool"},
      {"./tool", std::nullopt},
      {"bin/tool", std::nullopt},
      {(apps_ / "tool").string(), std::nullopt},
      {"", std::nullopt},
      {" \xC2\xA0", std::nullopt},  // blank, also in Unicode terms
      {"bun", std::nullopt},        // never looked for in bundles
      {"bunx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.name), c.want) << c.name;

  auto events = logs.with_message("resolved CLI from macOS app bundle fallback");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, "debug");
  EXPECT_EQ(events[0].fields["command"], "gemini");
  EXPECT_EQ(events[0].fields["path"], home_copy.string());
}

TEST_F(ResolverTest, DefaultRootsFollowHome) {
  EXPECT_EQ(default_app_roots(), (std::vector<fs::path>{"/Applications", home_ / "Applications"}));
  const auto kiro =
      make_file(home_ / "Applications/Kiro.app/Contents/Resources/app/bin/kiro", 0755);
  EXPECT_EQ(resolve_command_path("kiro"), kiro);

  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(default_app_roots(), (std::vector<fs::path>{"/Applications"}));
  EXPECT_EQ(resolve_command_path("kiro"), std::nullopt);
}

TEST_F(ResolverTest, BunOverrideWinsAndPlacesBunx) {
  // The override need not be executable; bunx beside it beats PATH.
  const auto bun = make_file(dir_ / "opt/bun/bin/bun", 0644);
  const auto bunx = make_file(dir_ / "opt/bun/bin/bunx", 0644);
  make_file(bin_a_ / "bun", 0755);
  make_file(bin_a_ / "bunx", 0755);
  ScopedEnv override_env("QUROUI_BUN_PATH", " " + bun.string() + "\t");

  EXPECT_EQ(env_override(), bun);
  EXPECT_EQ(resolve("bun"), bun);
  EXPECT_EQ(bun_.bun_dir(), bun.parent_path());
  EXPECT_EQ(resolve("bunx"), bunx);
}

TEST_F(ResolverTest, BunOverrideThatIsNoFileIsIgnoredWithAWarning) {
  ScopedEnv override_env("QUROUI_BUN_PATH", "  " + bin_b_.string());
  const auto on_path = make_file(bin_a_ / "bun", 0755);
  base::testing::LogCapture logs;

  EXPECT_EQ(resolve("bun"), on_path);
  EXPECT_EQ(bun_.bun_dir(), std::nullopt);
  auto warnings = logs.with_message("QUROUI_BUN_PATH does not point to a file; ignoring");
  ASSERT_EQ(warnings.size(), 2u);  // once per consultation
  EXPECT_EQ(warnings[0].level, "warning");
  EXPECT_EQ(warnings[0].fields["path"], bin_b_.string());
  // A later bunx lookup goes to PATH.
  EXPECT_EQ(resolve("bunx"), std::nullopt);
}

TEST_F(ResolverTest, BunIsCachedOnlyOnceFound) {
  EXPECT_EQ(resolve("bun"), std::nullopt);
  const auto bun = make_file(bin_b_ / "bun", 0755);
  EXPECT_EQ(resolve("bun"), bun);  // a miss was not remembered
  fs::remove(bun);
  EXPECT_EQ(resolve("bun"), bun);  // a find is
  EXPECT_EQ(find_on_path("bun"), std::nullopt);
}

}  // namespace
}  // namespace quroui::runtime
