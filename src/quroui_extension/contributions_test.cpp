#include "quroui_extension/contributions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing.h"
#include "quroui_extension/manifest.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace contributions_test {

namespace fs = std::filesystem;
using testkit::TempDir;

void put_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// One enabled extension read from `manifest` in `dir` as the loader reads it.
LoadedExtension extension_from(const fs::path& dir, std::string_view manifest) {
  auto parsed = parse_manifest_inner(manifest, dir);
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message());
  LoadedExtension e;
  e.manifest = parsed.value_or(ExtensionManifest{});
  e.state.name = e.manifest.name;
  e.state.version = e.manifest.version;
  e.directory = dir.string();
  e.source = ExtensionSource::Env;
  return e;
}

TEST(AssetPaths, PublishedUrlsAndRefusedPaths) {
  struct Case {
    std::string_view text;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"./img//logo.png", "/api/extensions/demo/assets/img/logo.png"},
      {"a/./b/", "/api/extensions/demo/assets/a/b"},
      {"https://cdn.example/x.png", "https://cdn.example/x.png"},
      {"http://", "http://"},
      {"HTTP://host/x", "/api/extensions/demo/assets/HTTP:/host/x"},
      {"../logo.png", std::nullopt},
      {"img/../logo.png", std::nullopt},
      {"/etc/x", std::nullopt},
      {"img\\logo.png", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_extension_asset_url("demo", c.text), c.url) << c.text;
  }
}

TEST(Contributions, AgentSideItemsAsListed) {
  TempDir dir("contrib-items");
  put_text(dir / "ctx.md", "context text\n");
  auto ext = extension_from(dir.path(), R"({"name":"demo","version":"1.0.0","contributes":{
    "agents":[{"id":"a1","name":"A1","contextFile":"ctx.md","icon":"../x.png"},
              {"id":"a2","name":"A2","context":"@file:missing.md"},
              {"id":"a3","name":"A3","avatar":"https://x/y.png"}],
    "assistants":[{"id":"s1","name":"S1","systemPrompt":"@file:../../etc/passwd"}],
    "acpAdapters":[{"id":"ad","name":"Ad","cliCommand":"run","env":{"P":"${HOME}/bin","U":"${QUROUI_UNSET_FOR_TEST}x","Q":"plain"}}],
    "mcpServers":[{"name":"m","enabled":"yes"},{"id":"m2","name":""}]}})");
  testkit::ScopedEnv home("HOME", std::string("/home/tester"));
  testkit::ScopedEnv unset("QUROUI_UNSET_FOR_TEST", std::nullopt);
  base::testing::LogCapture logs;
  auto all = resolve_all_contributions({ext});

  ASSERT_EQ(all.agents.size(), 2u);
  const auto a1 = agent_list_item(all.agents[0]);
  EXPECT_EQ(a1["id"], "ext-a1");
  EXPECT_EQ(a1["context"], "context text\n");
  EXPECT_TRUE(a1["avatar"].is_null());
  EXPECT_EQ(a1["_source"], "extension");
  EXPECT_EQ(a1["_extensionName"], "demo");
  EXPECT_EQ(a1["_kind"], "agent");
  EXPECT_EQ(a1.begin().key(), "_extensionName");
  EXPECT_EQ(agent_list_item(all.agents[1])["avatar"], "https://x/y.png");
  EXPECT_EQ(agent_list_item(all.agents[1])["context"], "");
  EXPECT_EQ(logs.with_message("Failed to resolve agent: File reference not found: " +
                              (dir / "missing.md").string())
                .size(),
            1u);
  EXPECT_TRUE(all.assistants.empty());
  EXPECT_NE(logs.all_text().find("Failed to resolve assistant: Path traversal detected"),
            std::string::npos);

  ASSERT_EQ(all.acp_adapters.size(), 1u);
  const auto open = acp_adapter_list_item(all.acp_adapters[0], false);
  EXPECT_EQ(open["env"], (base::Json{{"P", "/home/tester/bin"}, {"Q", "plain"}, {"U", "x"}}));
  EXPECT_EQ(open["defaultCliPath"], "run");
  EXPECT_EQ(open["connectionType"], "cli");
  EXPECT_EQ(open["supportsStreaming"], false);
  EXPECT_TRUE(open["authRequired"].is_null());
  // A remote caller never sees what the host's variables hold.
  const auto masked = acp_adapter_list_item(all.acp_adapters[0], true);
  EXPECT_EQ(masked["env"]["P"], "***/bin");
  EXPECT_EQ(masked["env"]["Q"], "plain");

  ASSERT_EQ(all.mcp_servers.size(), 2u);
  const auto m = mcp_server_list_item(all.mcp_servers[0], 42);
  EXPECT_EQ(m["id"], "ext-demo-m");
  EXPECT_EQ(m["enabled"], true);
  EXPECT_TRUE(m["transport"].is_null());
  EXPECT_EQ(m["original_json"],
            "{\n  \"description\": null,\n  \"enabled\": true,\n  \"name\": \"m\",\n  "
            "\"transport\": null\n}");
  EXPECT_EQ(m["created_at"], 42);
  EXPECT_EQ(mcp_server_list_item(all.mcp_servers[1], 1)["id"], "ext-demo-");
  EXPECT_EQ(logs.with_message("MCP server has empty id or name").size(), 1u);
}

TEST(Contributions, FilesOutsideTheExtensionAreLeftOut) {
  TempDir root("contrib-files");
  const fs::path dir = root / "demo";
  put_text(dir / "ok.css", "body{}");
  put_text(root / "secret.txt", "secret");
  fs::create_symlink(root / "secret.txt", dir / "link.css");
  put_text(dir / "i18n" / "en.json", R"({"hello":"Hello"})");
  put_text(dir / "i18n" / "de.json", R"({"hello":1})");
  fs::create_symlink(root / "secret.txt", dir / "i18n" / "fr.json");
  fs::create_directories(dir / "skills" / "s1");
  fs::create_symlink(root.path(), dir / "skills" / "out");
  auto ext = extension_from(dir, R"({"name":"demo","version":"1.0.0",
    "i18n":{"locales":["en","de","fr"]},
    "contributes":{
    "themes":[{"id":"t1","name":"T1","css_file":"ok.css"},{"id":"t2","name":"T2","css_file":"/etc/hostname"},
              {"id":"t3","name":"T3","css_file":"link.css"},{"id":"t4","name":"T4","css_file":"none.css"}],
    "skills":[{"name":"s1","path":"skills/s1"},{"name":"s2","path":"skills/out"},{"name":"s3"}]}})");
  base::testing::LogCapture logs;
  auto all = resolve_all_contributions({ext});
  ASSERT_EQ(all.themes.size(), 1u);
  EXPECT_EQ(all.themes[0].css, "body{}");
  EXPECT_EQ(theme_list_item(all.themes[0], 7)["name"], "T1 (demo)");
  const std::string text = logs.all_text();
  EXPECT_NE(text.find("Failed to resolve theme: Path traversal detected: /etc/hostname"),
            std::string::npos);
  EXPECT_NE(text.find("Failed to resolve theme: Path traversal detected: link.css"),
            std::string::npos);
  EXPECT_NE(text.find("Failed to resolve theme: Theme CSS file not found: " +
                      (dir / "none.css").string()),
            std::string::npos);
  ASSERT_EQ(all.skills.size(), 1u);
  EXPECT_EQ(all.skills[0].name, "s1");
  EXPECT_EQ(skill_list_item(all.skills[0])["description"], "Skill from extension: demo");

  EXPECT_EQ(resolve_i18n_for_all({ext}, "en"), (I18nMap{{"demo", {{"hello", "Hello"}}}}));
  EXPECT_TRUE(resolve_i18n_for_all({ext}, "de").empty());
  EXPECT_NE(logs.all_text().find("Failed to load i18n data: Contribution resolution failed for "
                                 "'demo': Invalid i18n JSON for locale 'de'"),
            std::string::npos);
  EXPECT_TRUE(resolve_i18n_for_all({ext}, "fr").empty());
  EXPECT_NE(logs.all_text().find("Path traversal detected: i18n/fr.json"), std::string::npos);
  EXPECT_TRUE(resolve_i18n_for_all({ext}, "EN").empty());
  ext.state.enabled = false;
  EXPECT_TRUE(resolve_i18n_for_all({ext}, "en").empty());
}

TEST(Contributions, MergeKeepsDuplicatesAndSortsSettingsTabs) {
  TempDir dir("contrib-merge");
  auto first = extension_from(dir.path(), R"({"name":"one","version":"1.0.0","contributes":{
    "acpAdapters":[{"id":"same","name":"A"}],
    "settingsTabs":[{"id":"x","label":"b","url":"p.html"},{"id":"y","label":"z","url":"p.html","order":5},
                    {"id":"bad","label":"a","url":"../p.html"}],
    "webui":[{"id":"w","directory":"ui","routes":[{"path":"/other/x","method":"GET","handler":"h"}]},
             {"id":"w2","directory":"ui"}]}})");
  auto second = extension_from(dir.path(), R"({"name":"two","version":"1.0.0","contributes":{
    "acpAdapters":[{"id":"same","name":"B"}],
    "settingsTabs":[{"id":"z","label":"B","url":"p.html"},{"id":"o","label":"o","url":"p.html","order":1,"icon":"../i.png"}]}})");
  auto off = second;
  off.manifest.name = "off";
  off.state.enabled = false;
  auto all = resolve_all_contributions({first, off, second});
  ASSERT_EQ(all.acp_adapters.size(), 2u);
  EXPECT_EQ(all.acp_adapters[0].name, "A");
  EXPECT_EQ(all.acp_adapters[1].name, "B");
  std::vector<std::string> ids;
  for (const auto& t : all.settings_tabs) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ext-two-o", "ext-one-y", "ext-two-z", "ext-one-x"}));
  EXPECT_EQ(
      base::write_json(all.settings_tabs[0]),
      R"({"extensionName":"two","id":"ext-two-o","label":"o","url":"/api/extensions/two/assets/p.html","order":1})");
  ASSERT_EQ(all.webui.size(), 1u);
  EXPECT_EQ(base::write_json(all.webui[0]),
            R"({"extension_name":"one","id":"w2","directory":")" + (dir / "ui").string() + R"("})");
}

// Two extensions may each bring an assistant of one id; the list tells
// them apart.
TEST(ExtensionListItems, AssistantIdsAreUniquePerExtension) {
  ResolvedAssistant first;
  first.extension_name = "one";
  first.id = "same";
  first.name = "Same";
  ResolvedAssistant second = first;
  second.extension_name = "two";
  const base::Json a = assistant_list_item(first);
  const base::Json b = assistant_list_item(second);
  EXPECT_EQ(a["id"], "ext-one-same");
  EXPECT_EQ(b["id"], "ext-two-same");
  EXPECT_EQ(b["_extensionName"], "two");
}

}  // namespace contributions_test
}  // namespace quroui::extension
