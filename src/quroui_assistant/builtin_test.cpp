#include "quroui_assistant/builtin.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::assistant {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

void write_asset_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

constexpr std::string_view kOneAssistant =
    R"({"assistants":[{"id":"a","name":"A","preset_agent_type":"claude"}]})";

TEST(BuiltinRegistryTest, EmbeddedSetHasBothAssistantsWithLocalisedRules) {
  ScopedEnv env(std::string(kBuiltinAssistantsEnv), std::nullopt);
  auto registry = BuiltinAssistantRegistry::load();
  EXPECT_FALSE(registry.root());
  EXPECT_EQ(registry.all().size(), 2u);
  EXPECT_TRUE(registry.has("pellix-assistant"));
  EXPECT_TRUE(registry.has("pellix-document-assistant"));
  EXPECT_FALSE(registry.has("Pellix-Assistant"));
  const BuiltinAssistant* general = registry.find("pellix-assistant");
  ASSERT_NE(general, nullptr);
  EXPECT_EQ(general->name_i18n.size(), 9u);
  EXPECT_EQ(general->prompts.size(), 3u);
  EXPECT_EQ(general->avatar, "✨");

  auto en = registry.rule_bytes("pellix-assistant", "en-US");
  ASSERT_TRUE(en);
  EXPECT_TRUE(en->starts_with("# Pellix Assistant"));
  auto zh = registry.rule_bytes("pellix-assistant", "zh-CN");
  ASSERT_TRUE(zh);
  EXPECT_NE(zh->find("助手"), std::string::npos);
  // No fallback, and a locale that is not a plain file name reads nothing.
  for (std::string_view locale : {"ja-JP", "", "../rules/pellix-assistant.en-US", "a/b"}) {
    EXPECT_FALSE(registry.rule_bytes("pellix-assistant", locale)) << locale;
  }
  EXPECT_FALSE(registry.avatar_asset("pellix-assistant"));
}

// What a directory holds decides the registry: no fallback to the embedded
// set once something exists at the path.
TEST(BuiltinRegistryTest, DirectoryManifestsAndTheirFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // none: no assistants.json
    std::size_t assistants;
    const char* log_part;  // empty: no warning or error expected
  };
  const Case cases[] = {
      {"valid", std::string(kOneAssistant), 1, ""},
      {"missing manifest", std::nullopt, 0, "Built-in manifest missing at "},
      {"not json", "{", 0, "Built-in manifest parse failed: "},
      {"legacy skill_file",
       R"({"assistants":[{"id":"a","name":"A","preset_agent_type":"c"},)"
       R"({"id":"b","name":"B","preset_agent_type":"c","skill_file":"x"}]})",
       0, "builtin assistant legacy field `skill_file` is no longer supported"},
      {"no preset_agent_type", R"({"assistants":[{"id":"a","name":"A"}]})", 0,
       "Built-in manifest parse failed: "},
      {"wrong type",
       R"({"assistants":[{"id":"a","name":"A","preset_agent_type":"c","prompts":"x"}]})", 0,
       "Built-in manifest parse failed: "},
      {"null optional string",
       R"({"assistants":[{"id":"a","name":"A","preset_agent_type":"c","avatar":null}]})", 1, ""},
      {"no assistants key", R"({"version":"2"})", 0, ""},
      {"duplicate id, later wins",
       R"({"assistants":[{"id":"a","name":"first","preset_agent_type":"c"},)"
       R"({"id":"a","name":"second","preset_agent_type":"c"}]})",
       1, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.manifest) write_asset_file(dir.path() / "assistants.json", *c.manifest);
    base::testing::LogCapture logs;
    ScopedEnv env(std::string(kBuiltinAssistantsEnv), dir.path().string());
    auto registry = BuiltinAssistantRegistry::load();
    EXPECT_EQ(registry.root(), dir.path()) << c.name;
    EXPECT_EQ(registry.all().size(), c.assistants) << c.name;
    const std::string text = logs.all_text();
    if (*c.log_part == '\0') {
      EXPECT_EQ(text.find("manifest"), std::string::npos) << c.name << ": " << text;
    } else {
      EXPECT_NE(text.find(c.log_part), std::string::npos) << c.name << ": " << text;
    }
  }
  TempDir dir;
  write_asset_file(dir.path() / "assistants.json",
                   R"({"assistants":[{"id":"a","name":"first","preset_agent_type":"c"},)"
                   R"({"id":"a","name":"second","preset_agent_type":"c"}]})");
  EXPECT_EQ(BuiltinAssistantRegistry::load_from_dir(dir.path()).find("a")->name, "second");
}

TEST(BuiltinRegistryTest, MissingPathFallsBackToEmbeddedWithWarning) {
  TempDir dir;
  base::testing::LogCapture logs;
  ScopedEnv env(std::string(kBuiltinAssistantsEnv), (dir.path() / "nothing").string());
  auto registry = BuiltinAssistantRegistry::load();
  EXPECT_FALSE(registry.root());
  EXPECT_EQ(registry.all().size(), 2u);
  EXPECT_EQ(logs.with_message("QUROUI_BUILTIN_ASSISTANTS_PATH points to missing directory; "
                              "falling back to embedded assets")
                .size(),
            1u);
}

TEST(BuiltinRegistryTest, DirectoryAvatarsAndRules) {
  TempDir dir;
  write_asset_file(dir.path() / "assistants.json",
                   R"({"assistants":[)"
                   R"({"id":"img","name":"I","preset_agent_type":"c","avatar":"icons/Face.PNG",)"
                   R"("rule_file":"r/{locale}/{locale}.md"},)"
                   R"({"id":"dot","name":"D","preset_agent_type":"c","avatar":".hidden"},)"
                   R"({"id":"emoji","name":"E","preset_agent_type":"c","avatar":"🙂"}]})");
  write_asset_file(dir.path() / "icons/Face.PNG", "png-bytes");
  write_asset_file(dir.path() / "r/de/de.md", "regeln");
  auto registry = BuiltinAssistantRegistry::load_from_dir(dir.path());
  auto avatar = registry.avatar_asset("img");
  ASSERT_TRUE(avatar);
  EXPECT_EQ(avatar->bytes, "png-bytes");
  EXPECT_EQ(avatar->extension, "png");
  EXPECT_FALSE(registry.avatar_asset("dot"));
  EXPECT_FALSE(registry.avatar_asset("emoji"));
  EXPECT_EQ(registry.rule_bytes("img", "de"), "regeln");
  EXPECT_FALSE(registry.rule_bytes("img", "fr"));
}

TEST(BuiltinRegistryTest, AvatarAssetTest) {
  const std::pair<std::string_view, bool> cases[] = {{"✨", false},    {"face.png", true},
                                                     {"a/b", true},   {".png", false},
                                                     {"word", false}, {"x.", false}};
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(is_avatar_asset_path(value), expected) << value;
}

}  // namespace
}  // namespace quroui::assistant
