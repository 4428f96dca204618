#include "quro_skills/bundled.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/async_test_support.h"
#include "base/testing.h"

namespace quro::skills {
namespace {

namespace fs = std::filesystem;

unsigned bundled_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

const SkillMetadata* bundled_find(const std::vector<SkillMetadata>& skills, std::string_view name) {
  for (const auto& skill : skills) {
    if (skill.name == name) return &skill;
  }
  return nullptr;
}

TEST(BundledSkillsTest, ResolveFilePath) {
  const fs::path dir = "/x/demo";
  EXPECT_EQ(resolve_skill_file_path(dir, "scripts/run.sh"), fs::path("/x/demo/scripts/run.sh"));
  EXPECT_EQ(resolve_skill_file_path(dir, "a/../../x").error(),
            "bundled skill file path escapes skill dir: a/../../x");
  EXPECT_EQ(resolve_skill_file_path(dir, "/etc/passwd").error(),
            "bundled skill file path must be relative: /etc/passwd");
}

TEST(BundledSkillsTest, DefinitionToRecord) {
  BundledSkillDefinition definition{.name = "demo",
                                    .description = "Demo skill",
                                    .when_to_use = "when testing",
                                    .model = "m1",
                                    .context = "fork",
                                    .allowed_tools = {"Read", "Grep"},
                                    .content = "Body text",
                                    .hide_from_slash_command_tool = true,
                                    .user_invocable = false};
  const SkillMetadata meta = definition_to_metadata(definition);
  EXPECT_EQ(meta.name, "demo");
  EXPECT_EQ(meta.description, "Demo skill");
  EXPECT_TRUE(meta.description_from_frontmatter);
  EXPECT_EQ(meta.when_to_use, "when testing");
  EXPECT_EQ(meta.model, "m1");
  EXPECT_EQ(meta.allowed_tools, (std::vector<std::string>{"Read", "Grep"}));
  EXPECT_EQ(meta.content_length, 9u);
  EXPECT_TRUE(meta.fork_context);
  EXPECT_TRUE(meta.hide_from_slash_command_tool);
  EXPECT_FALSE(meta.user_invocable);
  EXPECT_EQ(meta.source, SkillSource::Bundled);
  EXPECT_EQ(meta.loaded_from, SkillLoadedFrom::Bundled);
  EXPECT_EQ(meta.skill_dir, std::nullopt);
  EXPECT_EQ(meta.effort, std::nullopt);
  for (std::string_view context : {"Fork", " fork", "fork "}) {
    definition.context = context;
    EXPECT_FALSE(definition_to_metadata(definition).fork_context) << context;
  }
}

TEST(BundledSkillsTest, ExtractsFilesOncePrivately) {
  registry().add({.name = "bundled-test-demo",
                  .description = "Demo",
                  .files = {{"scripts/run.sh", "#!/bin/sh\necho hi\n"}, {"README", "read me"}},
                  .content = "Run scripts/run.sh"});
  registry().add({.name = "bundled-test-escape",
                  .description = "Escapes",
                  .files = {{"ok.txt", "fine"}, {"a/../../x", "nope"}},
                  .content = "x"});
  registry().add({.name = "bundled-test-plain", .description = "No files", .content = "y"});

  base::testing::LogCapture logs;
  base::async_test::BackgroundLoop loop;
  const auto skills = loop.run(prepare_bundled_skills());

  const SkillMetadata* demo = bundled_find(skills, "bundled-test-demo");
  ASSERT_NE(demo, nullptr);
  ASSERT_TRUE(demo->skill_dir);
  const fs::path dir = *demo->skill_dir;
  EXPECT_EQ(get_bundled_skill_extract_dir("bundled-test-demo"), dir);
  const fs::path root = dir.parent_path();
  EXPECT_EQ(dir.filename(), "bundled-test-demo");
  EXPECT_TRUE(root.filename().string().starts_with("qurors-bundled-skills-" +
                                                   std::to_string(::getpid()) + "-"))
      << root;
  EXPECT_EQ(bundled_mode(root), 0700u);
  EXPECT_EQ(bundled_mode(dir), 0700u);
  EXPECT_EQ(bundled_mode(dir / "scripts"), 0700u);
  EXPECT_EQ(bundled_mode(dir / "scripts" / "run.sh"), 0600u);
  std::ifstream in(dir / "scripts" / "run.sh");
  std::stringstream content;
  content << in.rdbuf();
  EXPECT_EQ(content.str(), "#!/bin/sh\necho hi\n");

  const SkillMetadata* escape = bundled_find(skills, "bundled-test-escape");
  ASSERT_NE(escape, nullptr);
  EXPECT_EQ(escape->skill_dir, std::nullopt);
  const auto warnings = logs.with_message("failed to extract bundled skill");
  ASSERT_EQ(warnings.size(), 1u) << logs.all_text();
  EXPECT_EQ(warnings[0].fields["skill"], "bundled-test-escape");
  EXPECT_EQ(warnings[0].fields["error"], "bundled skill file path escapes skill dir: a/../../x");
  EXPECT_FALSE(fs::exists(root / "x"));

  const SkillMetadata* plain = bundled_find(skills, "bundled-test-plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->skill_dir, std::nullopt);
  EXPECT_FALSE(fs::exists(root / "bundled-test-plain"));

  // A second preparation (a second engine) reuses the extraction.
  logs.clear();
  const auto again = loop.run(prepare_bundled_skills());
  EXPECT_EQ(bundled_find(again, "bundled-test-demo")->skill_dir, demo->skill_dir);
  EXPECT_EQ(logs.with_message("failed to extract bundled skill").size(), 1u)
      << "only the failing skill warns again";
  fs::remove_all(root);
}

}  // namespace
}  // namespace quro::skills
