#include "quroui_runtime/acp_tool_runtime/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::runtime::acp_tool_runtime {
namespace {

TEST(AcpToolManifest, WritesIndentedTextThatReadsBack) {
  const LocalArtifactManifestWrite written{
      .entrypoint = "node_modules/@zed-industries/codex-acp/bin/codex-acp.js",
      .path_entries = {"node_modules/.bin"}};
  const std::string text = manifest_text(written);
  EXPECT_EQ(text,
            "{\n"
            "  \"entrypoint\": \"node_modules/@zed-industries/codex-acp/bin/codex-acp.js\",\n"
            "  \"path_entries\": [\n"
            "    \"node_modules/.bin\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(read_manifest(text).value(), written);

  const LocalArtifactManifestWrite odd{.entrypoint = "a \"quoted\"\\path\n",
                                       .path_entries = {"x", "y/z", ""}};
  EXPECT_EQ(read_manifest(manifest_text(odd)).value(), odd);
  EXPECT_EQ(manifest_text({.entrypoint = "e.js", .path_entries = {}}),
            "{\n  \"entrypoint\": \"e.js\",\n  \"path_entries\": []\n}");
}

TEST(AcpToolManifest, ReadingRules) {
  struct Row {
    std::string text;
    std::optional<LocalArtifactManifest> expected;
    std::string error;
  };
  const std::vector<Row> rows = {
      {R"({"entrypoint": "e.js"})", LocalArtifactManifest{"e.js", {}}, ""},
      {R"({"path_entries": ["a"], "version": "1", "entrypoint": "e.js"})",
       LocalArtifactManifest{"e.js", {"a"}}, ""},
      {R"({"path_entries": ["a"]})", std::nullopt, "missing field `entrypoint`"},
      {R"({"entrypoint": "a", "entrypoint": "b"})", std::nullopt, "duplicate field `entrypoint`"},
      {R"({"entrypoint": 3})", std::nullopt, "invalid type: integer `3`, expected a string"},
      {R"({"entrypoint": "e", "path_entries": "node_modules/.bin"})", std::nullopt,
       "invalid type: string \"node_modules/.bin\", expected a sequence"},
      {R"({"entrypoint": "e", "path_entries": [1]})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"([])", std::nullopt, ""},
      {"", std::nullopt, ""},
      {R"({"entrypoint": "e"} x)", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    auto got = read_manifest(row.text);
    if (row.expected) {
      ASSERT_TRUE(got.has_value()) << row.text << ": " << got.error().message;
      EXPECT_EQ(*got, *row.expected) << row.text;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << row.text;
    EXPECT_FALSE(got.error().message.empty()) << row.text;
    if (!row.error.empty()) {
      EXPECT_EQ(got.error().message, row.error) << row.text;
    }
  }
}

TEST(AcpToolManifest, PackageJsonKeepsOnlyTheUsedFields) {
  auto full = read_installed_package_json(R"({
    "version": "0.14.0",
    "name": "@zed-industries/codex-acp",
    "main": "dist/index.js",
    "bin": {"zz": "z.js", "codex-acp": "bin/codex-acp.js", "aa": "a.js"},
    "exports": {"./x": "./x.js", ".": "./i.js"}
  })");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->name, "@zed-industries/codex-acp");
  EXPECT_EQ(full->main, "dist/index.js");
  // Members in ascending byte order of their keys, whatever the file said.
  std::vector<std::string> bin_keys;
  for (const auto& [key, value] : full->bin.items()) bin_keys.push_back(key);
  EXPECT_EQ(bin_keys, (std::vector<std::string>{"aa", "codex-acp", "zz"}));
  EXPECT_EQ(full->exports.begin().key(), ".");

  auto bare = read_installed_package_json(R"({"name": "p", "main": null, "bin": "cli.js"})");
  ASSERT_TRUE(bare.has_value()) << bare.error().message;
  EXPECT_EQ(bare->main, std::nullopt);
  EXPECT_EQ(bare->bin, base::Json("cli.js"));
  EXPECT_TRUE(bare->exports.is_null());

  struct Refusal {
    std::string text;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {R"({"main": "x.js"})", "missing field `name`"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      {R"({"name": "a", "main": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"name": null})", "invalid type: null, expected a string"},
  };
  for (const auto& refusal : refusals) {
    auto got = read_installed_package_json(refusal.text);
    ASSERT_FALSE(got.has_value()) << refusal.text;
    EXPECT_EQ(got.error().message, refusal.error) << refusal.text;
  }
}

}  // namespace
}  // namespace quroui::runtime::acp_tool_runtime
