#include "quro_agent/context.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "quro_agent/agents_md.h"
#include "quro_agent/engine.h"
#include "quro_memory/prompt.h"
#include "quro_skills/prompt.h"
#include "quroui_runtime/file_io.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quro::agent {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::ScopedEnv;
using quroui::testkit::TempDir;

std::string context_today() {
  const std::time_t now = std::time(nullptr);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", std::localtime(&now));
  return buffer;
}

skills::SkillMetadata context_skill(std::string name, std::string description,
                                    bool hidden = false) {
  skills::SkillMetadata s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.hide_from_slash_command_tool = hidden;
  return s;
}

// A working directory with no instruction files anywhere up to its
// boundary, and no global file.
class SystemPromptTest : public ::testing::Test {
 protected:
  SystemPromptTest()
      : home_env_("HOME", (dir_ / "home").string()),
        config_env_("XDG_CONFIG_HOME", (dir_ / "config").string()) {
    for (const fs::path& made : {cwd(), memory(), dir_ / "config", dir_ / "other"})
      fs::create_directories(made);
  }

  static void write(const fs::path& path, std::string_view text) {
    ASSERT_TRUE(quroui::runtime::write_text_file(path, text).has_value()) << path;
  }

  fs::path cwd() const { return dir_ / "home" / "proj"; }
  fs::path memory() const { return dir_ / "memory"; }

  std::string build(SystemPromptCache& cache, const std::optional<std::string>& custom,
                    const std::vector<skills::SkillMetadata>& skills, bool plan_mode, bool toon,
                    const config::ResolvedShell& shell = {"/bin/bash", config::ShellKind::Bash},
                    std::string_view model = "model-a",
                    const std::optional<fs::path>& memory_dir = std::nullopt,
                    std::optional<fs::path> cwd_override = std::nullopt) {
    const std::string dir = cwd_override.value_or(cwd()).string();
    return build_system_prompt_with_shell(cache, custom, dir, model, shell, skills, std::nullopt,
                                          memory_dir, plan_mode, toon);
  }

  std::string intro(std::string_view model,
                    const config::ResolvedShell& shell = {"/bin/bash", config::ShellKind::Bash}) {
    return fmt::format(
        "You are an AI assistant that can use tools to help with tasks.\nYou are powered by the "
        "model {}.\nWorking directory: {}\nCurrent date: {}\nOperating system: linux\n{}",
        model, cwd().string(), context_today(), config::render_shell_prompt(shell));
  }

  TempDir dir_{"quro_context_test"};
  ScopedEnv home_env_;
  ScopedEnv config_env_;
};

TEST_F(SystemPromptTest, WithNothingElseThePromptIsTheIntroAndTheToolGuidance) {
  SystemPromptCache cache;
  EXPECT_EQ(build(cache, std::nullopt, {}, false, false),
            intro("model-a") + "\n\n" + std::string(kToolGuidance));
  EXPECT_EQ(config::render_shell_prompt({"/bin/bash", config::ShellKind::Bash}),
            "Default shell: bash\nShell path: /bin/bash\nShell syntax: bash");
}

TEST_F(SystemPromptTest, SectionsComeInTheirFixedOrder) {
  write(cwd() / "AGENTS.md", "project rules");
  write(memory() / "MEMORY.md", "- [a](a.md)");
  const std::vector<skills::SkillMetadata> skills = {context_skill("deploy", "Ships it"),
                                                     context_skill("secret", "hidden", true)};
  SystemPromptCache cache;
  const std::string prompt = build(cache, "Be brief.", skills, true, true,
                                   {"/bin/bash", config::ShellKind::Bash}, "model-a", memory());

  const std::string listing =
      skills::format_skills_within_budget({context_skill("deploy", "Ships it")}, std::nullopt);
  ASSERT_NE(listing.find("deploy"), std::string::npos);
  ASSERT_EQ(listing.find("secret"), std::string::npos);
  const std::vector<std::string> sections = {
      intro("model-a"),
      std::string(kToolGuidance),
      "Be brief.",
      format_agents_md_section(collect_agents_md(cwd())),
      memory::build_memory_prompt_minimal(memory()),
      std::string(kToonFormat),
      std::string(kPlanModeInstructions),
      "<system-reminder>\nThe following skills are available for use with the Skill tool:\n\n" +
          listing + "\n</system-reminder>",
  };
  EXPECT_EQ(prompt, fmt::format("{}", fmt::join(sections, "\n\n")));
  EXPECT_NE(sections[3].find("project rules"), std::string::npos);
  EXPECT_NE(sections[4].find("- [a](a.md)"), std::string::npos);
}

TEST_F(SystemPromptTest, EmptyCustomInstructionsStillTakeASection) {
  SystemPromptCache cache;
  EXPECT_EQ(build(cache, std::string(), {}, false, true),
            intro("model-a") + "\n\n" + std::string(kToolGuidance) + "\n\n\n\n" +
                std::string(kToonFormat));
}

TEST_F(SystemPromptTest, OnlyHiddenSkillsGiveNoSkillsSection) {
  SystemPromptCache cache;
  const std::string prompt =
      build(cache, std::nullopt, {context_skill("a", "x", true)}, false, false);
  EXPECT_EQ(prompt, intro("model-a") + "\n\n" + std::string(kToolGuidance));
  EXPECT_FALSE(cache.sections.contains("skills"));
}

TEST_F(SystemPromptTest, ASecondBuildWithTheSameFlagsReturnsTheFirstPrompt) {
  SystemPromptCache cache;
  const std::string first = build(cache, "one", {}, false, false);
  write(dir_ / "other" / "AGENTS.md", "other rules");
  const std::string second =
      build(cache, "two", {context_skill("s", "d")}, false, false,
            {"/bin/bash", config::ShellKind::Bash}, "model-b", memory(), dir_ / "other");
  EXPECT_EQ(second, first);
}

TEST_F(SystemPromptTest, SwitchingPlanModeOnReusesEverySectionAndInsertsThePlanText) {
  SystemPromptCache cache;
  const std::vector<skills::SkillMetadata> skills = {context_skill("deploy", "Ships it")};
  const std::string first = build(cache, "one", skills, false, false);
  const std::string listing_start = "<system-reminder>";
  const std::size_t at = first.find(listing_start);
  ASSERT_NE(at, std::string::npos);

  // New inputs do not reach cached sections.
  const std::string planned = build(cache, "two", {context_skill("other", "x")}, true, false,
                                    {"/bin/bash", config::ShellKind::Bash}, "model-b");
  EXPECT_EQ(planned,
            first.substr(0, at) + std::string(kPlanModeInstructions) + "\n\n" + first.substr(at));
}

TEST_F(SystemPromptTest, ANewShellRebuildsOnlyTheIntro) {
  SystemPromptCache cache;
  const config::ResolvedShell bash{"/bin/bash", config::ShellKind::Bash};
  const config::ResolvedShell zsh{"/usr/bin/zsh", config::ShellKind::Zsh};
  const std::string first = build(cache, "one", {}, false, false, bash, "model-a");
  const std::string rebuilt = build(cache, "two", {}, false, false, zsh, "model-b");
  EXPECT_EQ(rebuilt, intro("model-b", zsh) + "\n\n" + std::string(kToolGuidance) + "\n\none");
  EXPECT_EQ(cache.shell, config::render_shell_prompt(zsh));
}

TEST_F(SystemPromptTest, InvalidatingASectionRecomputesIt) {
  SystemPromptCache cache;
  build(cache, "one", {}, false, false);
  cache.invalidate("custom");
  EXPECT_FALSE(cache.full.has_value());
  EXPECT_EQ(build(cache, "two", {}, false, false),
            intro("model-a") + "\n\n" + std::string(kToolGuidance) + "\n\ntwo");
  cache.invalidate("no such section");
  EXPECT_FALSE(cache.full.has_value());
}

TEST(SystemPromptTexts, FixedSectionsOpenWithTheirHeadings) {
  EXPECT_TRUE(kToolGuidance.starts_with("# Using your tools\n"));
  for (std::string_view tool :
       {"ExecCommand", "Glob", "Grep", "Read", "Edit", "Write", "ToolSearch", "parallel"})
    EXPECT_NE(kToolGuidance.find(tool), std::string_view::npos) << tool;
  EXPECT_TRUE(kToonFormat.starts_with("# TOON Format\n"));
  EXPECT_NE(kToonFormat.find("[N]{field1,field2,...}:"), std::string_view::npos);
  EXPECT_TRUE(kPlanModeInstructions.starts_with("# Plan Mode\n"));
}

}  // namespace
}  // namespace quro::agent
