#include "quroui_extension/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quroui::extension {
namespace manifest_test {

namespace fs = std::filesystem;
using base::Json;
using K = ExtensionError::Kind;
using testkit::TempDir;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What one case must give: an error of a kind with its message, or a
// manifest that `check` accepts.
struct Expect {
  std::optional<K> kind;
  std::string message;
  std::function<void(const ExtensionManifest&)> check;
};

Expect fails(K kind, std::string message) { return {kind, std::move(message), {}}; }
Expect reads(std::function<void(const ExtensionManifest&)> check) {
  return {std::nullopt, {}, std::move(check)};
}

void expect_outcome(const std::expected<ExtensionManifest, ExtensionError>& got,
                    const Expect& want) {
  if (want.kind) {
    ASSERT_FALSE(got.has_value()) << "read a manifest named " << got->name;
    EXPECT_EQ(got.error().kind(), *want.kind);
    EXPECT_EQ(got.error().message(), want.message);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  want.check(*got);
}

struct ManifestRow {
  std::string text;
  Expect expect;
};

// A valid manifest with `extra` members added at the top level.
std::string manifest_with(std::string_view extra) {
  std::string text = R"({"name":"demo","version":"1.0.0")";
  if (!extra.empty()) text += "," + std::string(extra);
  return text + "}";
}

TEST(ParseManifest, ReaderAndValidationRows) {
  const std::vector<ManifestRow> rows = {
      {R"({"name":"demo"})", fails(K::Json, "missing field `version`")},
      {R"({"name":"demo","version":1})",
       fails(K::Json, "invalid type: integer `1`, expected a string")},
      {R"({"name":"demo","version":null})",
       fails(K::Json, "invalid type: null, expected a string")},
      {R"("demo")",
       fails(K::Json, "invalid type: string \"demo\", expected struct ExtensionManifest")},
      {"7", fails(K::Json, "invalid type: integer `7`, expected struct ExtensionManifest")},
      {R"({"name":"demo","version":"1.0.0",)", fails(K::Json, "")},
      {R"({"name":"Quro-x","version":"1.0.0"})",
       fails(K::ReservedPrefix, "Extension name 'Quro-x' uses reserved prefix 'quro-'")},
      {R"({"name":"INTERNAL-tools","version":"1.0.0"})",
       fails(K::ReservedPrefix,
             "Extension name 'INTERNAL-tools' uses reserved prefix 'internal-'")},
      {R"({"name":"system-","version":"1.0.0"})",
       fails(K::ReservedPrefix, "Extension name 'system-' uses reserved prefix 'system-'")},
      {R"({"name":"system","version":"1.0.0"})",
       reads([](const auto& m) { EXPECT_EQ(m.name, "system"); })},
      {R"({"name":"quro","version":"1.0.0"})",
       reads([](const auto& m) { EXPECT_EQ(m.name, "quro"); })},
      {R"({"name":"","version":"1.0.0"})",
       fails(K::ManifestValidation,
             "Manifest validation failed: extension name must not be empty")},
      {R"({"name":"  ","version":"1.0.0"})", reads([](const auto& m) { EXPECT_EQ(m.name, "  "); })},
      {R"({"name":"demo","version":""})",
       fails(K::ManifestValidation,
             "Manifest validation failed: extension version must not be empty")},
      {R"({"name":"demo","version":"1.0.0-beta.1+build.5"})",
       reads([](const auto& m) { EXPECT_EQ(m.version, "1.0.0-beta.1+build.5"); })},
      // A key written twice keeps its last value.
      {R"({"name":"first","name":"demo","version":"1.0.0"})",
       reads([](const auto& m) { EXPECT_EQ(m.name, "demo"); })},
      {manifest_with(R"("displayName":"Camel","display_name":"Snake")"),
       reads([](const auto& m) { EXPECT_EQ(m.display_name, "Snake"); })},
      {manifest_with(R"("apiVersion":"1.0.0","entryPoint":"main.js")"), reads([](const auto& m) {
         EXPECT_EQ(m.api_version, "1.0.0");
         EXPECT_EQ(m.entry_point, "main.js");
       })},
      {manifest_with(R"("permissions":{"network":{"allowedDomains":[]}})"),
       fails(K::Json, "data did not match any variant of untagged enum NetworkPermission")},
      {manifest_with(R"("permissions":{"network":"yes"})"),
       fails(K::Json, "data did not match any variant of untagged enum NetworkPermission")},
      {manifest_with(R"("permissions":{"network":{"allowedDomains":["a.io"],"reasoning":"sync"}})"),
       reads([](const auto& m) {
         EXPECT_EQ(m.permissions->network, (NetworkPermission{NetworkScoped{{"a.io"}, "sync"}}));
       })},
      {manifest_with(R"("permissions":{"network":null,"activeUser":true,"shell":true})"),
       reads([](const auto& m) {
         EXPECT_EQ(m.permissions->network, std::nullopt);
         EXPECT_EQ(m.permissions->active_user, std::nullopt);
         EXPECT_EQ(m.permissions->shell, true);
       })},
      {manifest_with(R"("permissions":{"filesystem":"home"})"),
       fails(K::Json,
             "unknown variant `home`, expected one of `extension-only`, `workspace`, `full`")},
      {manifest_with(R"("contributes":{"skills":null})"),
       fails(K::Json, "invalid type: null, expected a sequence")},
      {manifest_with(R"("contributes":{"agents":[]})"),
       reads([](const auto& m) { EXPECT_TRUE(m.contributes->skills.empty()); })},
      {manifest_with(R"("contributes":null)"),
       reads([](const auto& m) { EXPECT_EQ(m.contributes, std::nullopt); })},
      {manifest_with(R"("dependencies":null)"),
       fails(K::Json, "invalid type: null, expected a map")},
      {manifest_with(R"("dependencies":{"base":1})"),
       fails(K::Json, "invalid type: integer `1`, expected a string")},
      {manifest_with(R"("dependencies":{"base":"^1.0.0"})"), reads([](const auto& m) {
         EXPECT_EQ(m.dependencies, (std::map<std::string, std::string>{{"base", "^1.0.0"}}));
       })},
      {manifest_with(R"("engine":{})"),
       reads([](const auto& m) { EXPECT_EQ(m.engine, EngineConfig{}); })},
      {manifest_with(R"("engine":null)"),
       reads([](const auto& m) { EXPECT_EQ(m.engine, std::nullopt); })},
      {manifest_with(R"("contributes":{"webui":{"directory":"web","routes":[]}})"),
       fails(K::Json, "invalid type: map, expected a sequence")},
      {manifest_with(
           R"("contributes":{"agents":[{"id":"a","name":"A","enabled_skills":["x"],"enabledSkills":["y"]}]})"),
       fails(K::Json, "duplicate field `enabled_skills`")},
      {manifest_with(R"("contributes":{"agents":[{"id":"a","name":"A","enabledSkills":["y"]}]})"),
       reads([](const auto& m) {
         EXPECT_EQ(m.contributes->agents.at(0).enabled_skills, std::vector<std::string>{"y"});
       })},
      {manifest_with(
           R"("contributes":{"assistants":[{"id":"a","name":"A","presetAgentType":"x","preset_agent_type":"y"}]})"),
       fails(K::Json, "duplicate field `preset_agent_type`")},
      {manifest_with(
           R"("contributes":{"channelPlugins":[{"id":"c","name":"C","configFields":[1],"config_fields":[]}]})"),
       fails(K::Json, "duplicate field `config_fields`")},
      {manifest_with(
           R"("contributes":{"settingsTabs":[{"id":"t","name":"T","url":"u","position":{"anchor":"a","relative_to":"b","placement":"after"}}]})"),
       fails(K::Json, "duplicate field `relativeTo`")},
      {manifest_with(
           R"("contributes":{"settingsTabs":[{"id":"t","name":"T","entryPoint":"u","position":{"relative_to":"b","placement":"after"}}]})"),
       reads([](const auto& m) {
         const ExtSettingsTab& tab = m.contributes->settings_tabs.at(0);
         EXPECT_EQ(tab.label, "T");
         EXPECT_EQ(tab.url, "u");
         EXPECT_EQ(tab.order, 100u);
         EXPECT_EQ(tab.position, (SettingsTabPosition{"b", "after"}));
       })},
      {manifest_with(
           R"("contributes":{"settings_tabs":[{"id":"t","label":"T","url":"u","order":-1}]})"),
       fails(K::Json, "invalid value: integer `-1`, expected u32")},
      {manifest_with(
           R"("contributes":{"settings_tabs":[{"id":"t","label":"T","url":"u","order":null}]})"),
       fails(K::Json, "invalid type: null, expected u32")},
      {manifest_with(R"("contributes":{"acp_adapters":[{"name":"A"}]})"),
       fails(K::Json, "missing field `id`")},
      {manifest_with(
           R"("contributes":{"mcpServers":[{"name":"files","transport":{"type":"stdio"},"enabled":false}]})"),
       reads([](const auto& m) {
         const ExtMcpServer& server = m.contributes->mcp_servers.at(0);
         EXPECT_EQ(server.id, "files");
         EXPECT_EQ(server.config, Json::parse(R"({"enabled":false,"transport":{"type":"stdio"}})"));
       })},
      {manifest_with(R"("contributes":{"mcp_servers":[{"name":7}]})"),
       fails(K::Json, "invalid type: integer `7`, expected a string")},
      {manifest_with(
           R"("contributes":{"themes":[{"id":"t","name":"T","file":"t.css","cover":null}]})"),
       reads([](const auto& m) {
         EXPECT_EQ(m.contributes->themes.at(0).css_file, "t.css");
         EXPECT_EQ(m.contributes->themes.at(0).cover_image, std::nullopt);
       })},
      {manifest_with(R"("i18n":{"localesDir":"lang"})"), fails(K::Json, "missing field `locales`")},
      {manifest_with(R"("i18n":{"defaultLocale":"en"})"), reads([](const auto& m) {
         EXPECT_EQ(m.i18n, (I18nConfig{{"en"}, "i18n"}));
       })},
      {manifest_with(R"("i18n":{"locales":["de"],"directory":null})"),
       fails(K::Json, "invalid type: null, expected a string")},
      {manifest_with(R"("lifecycle":{"onActivate":"a.js","on_activate":"b.js"})"),
       reads([](const auto& m) { EXPECT_EQ(m.lifecycle->on_activate, "b.js"); })},
  };
  for (const ManifestRow& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = parse_manifest_inner(row.text, std::nullopt);
    if (row.expect.kind == K::Json && row.expect.message.empty()) {
      // Malformed text: the JSON reader's own words.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), K::Json);
      EXPECT_FALSE(got.error().message().empty());
      continue;
    }
    expect_outcome(got, row.expect);
  }
}

TEST(ParseManifest, VersionsThatAreNotStrictSemanticVersionsAreRefused) {
  for (std::string version : {"1.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.0.0-"}) {
    SCOPED_TRACE(version);
    auto got =
        parse_manifest_inner(R"({"name":"demo","version":")" + version + R"("})", std::nullopt);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), K::InvalidVersion);
    const auto* info = got.error().info<ExtensionError::InvalidVersionInfo>();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, version);
    EXPECT_FALSE(info->reason.empty());
  }
}

struct NormalizeRow {
  std::string before;
  std::string after;
};

TEST(NormalizeManifest, MovesKeysAndConvertsOlderShapes) {
  const std::vector<NormalizeRow> rows = {
      {R"({"displayName":"C","display_name":"S"})", R"({"display_name":"S"})"},
      {R"({"i18n":{"defaultLocale":"en"}})", R"({"i18n":{"locales":["en"]}})"},
      {R"({"i18n":{"locales":["de"],"defaultLocale":"en","localesDir":"l"}})",
       R"({"i18n":{"locales":["de"],"directory":"l"}})"},
      {R"({"lifecycle":{"onInstall":"i","onDeactivate":"d"}})",
       R"({"lifecycle":{"on_install":"i","on_deactivate":"d"}})"},
      {R"({"contributes":{"mcpServers":[{"name":"files"},{"id":"x","name":"y"},{"name":3},{}]}})",
       R"({"contributes":{"mcp_servers":[{"id":"files","name":"files"},{"id":"x","name":"y"},{"name":3},{}]}})"},
      {R"({"contributes":{"channelPlugins":[{"type":"slack","entryPoint":"p.js"},{"id":"a","type":"b"}]}})",
       R"({"contributes":{"channel_plugins":[{"id":"slack","entry_point":"p.js"},{"id":"a","type":"b"}]}})"},
      {R"({"contributes":{"assistants":[{"contextFile":"ctx.md","avatar":"a.png","systemPrompt":"p"},{"context":"c","contextFile":"x"},{"contextFile":5}]}})",
       R"({"contributes":{"assistants":[{"context":"@file:ctx.md","icon":"a.png","system_prompt":"p"},{"context":"c"},{}]}})"},
      {R"({"contributes":{"agents":[{"presetAgentType":"claude","avatar":"a.png"},"skip"]}})",
       R"({"contributes":{"agents":[{"agent_type":"claude","icon":"a.png"},"skip"]}})"},
      {R"({"contributes":{"acpAdapters":[{"cliCommand":"c","icon":"i.png","yoloMode":true,"healthCheck":{}}]}})",
       R"({"contributes":{"acp_adapters":[{"cli_command":"c","avatar":"i.png","yolo_mode":true,"health_check":{}}]}})"},
      {R"({"contributes":{"skills":[{"file":"s"}],"themes":[{"file":"t.css","cover":"c.png"}]}})",
       R"({"contributes":{"skills":[{"path":"s"}],"themes":[{"css_file":"t.css","cover_image":"c.png"}]}})"},
      {R"({"contributes":{"settingsTabs":[{"name":"N","entryPoint":"u","position":{"anchor":"a"}}]}})",
       R"({"contributes":{"settings_tabs":[{"label":"N","url":"u","position":{"relativeTo":"a"}}]}})"},
      {R"({"contributes":{"modelProviders":[{"baseUrl":"b","platform":"p"}]}})",
       R"({"contributes":{"model_providers":[{"base_url":"b","protocol":"p"}]}})"},
      // The older web-UI object: one entry for its API routes, one per
      // static asset object (a bare string still counts for the position).
      {R"({"contributes":{"webui":{"apiRoutes":[{"path":"/x","entryPoint":"api.js"}],
          "staticAssets":[{"urlPrefix":"/assets/app.beta/","directory":"public"},"bare",{}]}}})",
       R"({"contributes":{"webui":[
          {"id":"legacy-webui-routes","directory":".","routes":[{"path":"/x","handler":"api.js","method":"GET"}]},
          {"id":"assets-app-beta","directory":"public","routes":[]},
          {"id":"legacy-webui-assets-2","directory":".","routes":[]}]}})"},
      {R"({"contributes":{"webui":{"static_assets":[{"url_prefix":"/"}]}}})",
       R"({"contributes":{"webui":[{"id":"legacy-webui-assets-0","directory":".","routes":[]}]}})"},
      {R"({"contributes":{"webui":{"api_routes":[{"path":"/x","handler":"h","entryPoint":"e","method":"POST"}],"directory":"d"}}})",
       R"({"contributes":{"webui":[{"id":"legacy-webui-routes","directory":".","routes":[{"path":"/x","handler":"h","method":"POST"}]}]}})"},
      {R"({"contributes":{"webui":{}}})", R"({"contributes":{"webui":[]}})"},
      {R"({"contributes":{"webui":{"directory":"d","routes":[]}}})",
       R"({"contributes":{"webui":{"directory":"d","routes":[]}}})"},
      // Sections of another kind are left alone.
      {R"({"contributes":[{"mcpServers":1}],"i18n":"en"})",
       R"({"contributes":[{"mcpServers":1}],"i18n":"en"})"},
  };
  for (const NormalizeRow& row : rows) {
    SCOPED_TRACE(row.before);
    Json value = Json::parse(row.before);
    normalize_manifest(value);
    EXPECT_EQ(value, Json::parse(row.after));
  }
}

// --- file references ---------------------------------------------------------

class FileRefs : public ::testing::Test {
 protected:
  FileRefs() : root_("quroui_extension_refs"), ext_(root_ / "ext") {
    fs::create_directories(ext_);
    write_file(root_ / "secret.txt", "outside");
    write_file(ext_ / "notes.txt", "hello\r\n\n");
    write_file(ext_ / "a.json", R"({"next":"$file:b.json"})");
    write_file(ext_ / "b.json", R"(["$file:a.json"])");
    write_file(ext_ / "settings.jsonc", "{/* c */}");
    write_file(ext_ / "parts/contributes.json", R"({"mcpServers":[{"name":"$file:name.txt"}]})");
    write_file(ext_ / "name.txt", "files\n");
    fs::create_directories(ext_ / "sub");
    fs::create_symlink(root_ / "secret.txt", ext_ / "out.txt");
    fs::create_symlink(ext_ / "notes.txt", ext_ / "in.txt");
  }
  TempDir root_;
  fs::path ext_;
};

struct RefRow {
  Json value;
  std::optional<K> kind;
  std::string message;  // the error's message, or the expected value as JSON text
};

TEST_F(FileRefs, ExpandsInsideTheExtensionAndRefusesTheRest) {
  const std::vector<RefRow> rows = {
      {"$file:$file: notes.txt ", std::nullopt, R"("hello\r")"},
      {"$file:in.txt", std::nullopt, R"("hello\r")"},
      {Json{{"a", "$file:notes.txt"}, {"b", "$file:notes.txt"}}, std::nullopt,
       R"({"a":"hello\r","b":"hello\r"})"},
      {" $file:notes.txt", std::nullopt, R"(" $file:notes.txt")"},
      {"$FILE:notes.txt", std::nullopt, R"("$FILE:notes.txt")"},
      {"$file:parts/contributes.json", std::nullopt, R"({"mcpServers":[{"name":"files"}]})"},
      {"$file:a.json", K::ManifestValidation,
       "Manifest validation failed: circular $file reference detected: a.json"},
      {"$file:../secret.txt", K::PathTraversal, "Path traversal detected: ../secret.txt"},
      {"$file:../missing.txt", K::FileReferenceNotFound,
       "File reference not found: ../missing.txt"},
      {"$file:/etc/hosts", K::PathTraversal, "Path traversal detected: /etc/hosts"},
      {"$file:/no/such/file", K::FileReferenceNotFound, "File reference not found: /no/such/file"},
      {"$file:out.txt", K::PathTraversal, "Path traversal detected: out.txt"},
      {std::string("$file:notes.txt\0/../../secret.txt", 33), K::FileReferenceNotFound, ""},
      {"$file:settings.jsonc", K::Json, ""},
      {"$file:", K::Io, ""},
      {"$file:sub", K::Io, ""},
  };
  for (const RefRow& row : rows) {
    SCOPED_TRACE(row.value.dump());
    ReferenceChain chain;
    auto got = resolve_file_refs(row.value, ext_, chain);
    EXPECT_TRUE(chain.empty());
    if (!row.kind) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, Json::parse(row.message));
      continue;
    }
    ASSERT_FALSE(got.has_value()) << got->dump();
    EXPECT_EQ(got.error().kind(), *row.kind);
    if (!row.message.empty()) {
      EXPECT_EQ(got.error().message(), row.message);
    }
  }
}

// Expansion comes before normalisation, so a referenced section is
// normalised like text of the manifest; without a directory nothing is
// expanded.
TEST_F(FileRefs, ReferencedSectionsAreNormalisedAndAnInstallerCheckExpandsNothing) {
  const std::string text = manifest_with(R"("contributes":"$file:parts/contributes.json")");
  auto expanded = parse_manifest_inner(text, ext_);
  ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
  ASSERT_EQ(expanded->contributes->mcp_servers.size(), 1u);
  EXPECT_EQ(expanded->contributes->mcp_servers[0].id, "files");

  auto literal =
      parse_manifest_inner(manifest_with(R"("description":"$file:notes.txt")"), std::nullopt);
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ(literal->description, "$file:notes.txt");

  auto escaping = parse_manifest_inner(manifest_with(R"("icon":"$file:out.txt")"), ext_);
  ASSERT_FALSE(escaping.has_value());
  EXPECT_EQ(escaping.error().kind(), K::PathTraversal);
}

// The written form of a manifest reads back to the same record, and the
// permissions' written form keeps only what was requested.
TEST(ManifestJson, WrittenFormsReadBack) {
  const std::string text = manifest_with(
      R"("permissions":{"storage":true,"network":{"allowedDomains":["a.io"],"reasoning":"r"},"filesystem":"workspace"},
         "contributes":{"mcpServers":[{"name":"m","transport":{"type":"stdio"}}],
           "acpAdapters":[{"id":"a","name":"A","icon":"i.png","env":{"K":"${HOME}"},"yoloMode":[1]}],
           "settingsTabs":[{"id":"t","name":"T","url":"u","order":3,"position":{"anchor":"x","placement":"before"}}],
           "webui":[{"id":"w","directory":"web","routes":[{"path":"/demo/a","method":"GET","handler":"h"}]}],
           "assistants":[{"id":"s","name":"S","enabledSkills":["k"],"contextFile":"c.md"}]},
         "i18n":{"defaultLocale":"en"},"dependencies":{"base":"^1"})");
  auto first = parse_manifest_inner(text, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto again = parse_manifest_inner(manifest_json(*first).dump(), std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *first);

  EXPECT_EQ(
      permissions_json(*first->permissions),
      Json::parse(
          R"({"filesystem":"workspace","network":{"allowedDomains":["a.io"],"reasoning":"r"},"storage":true})"));
  EXPECT_EQ(permissions_json(ExtPermissions{.network = NetworkPermission{false}}),
            Json::parse(R"({"network":false})"));
}

}  // namespace manifest_test
}  // namespace quroui::extension
