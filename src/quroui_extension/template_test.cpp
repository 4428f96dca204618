#include "quroui_extension/template.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace template_test {

namespace fs = std::filesystem;
using K = ExtensionError::Kind;
using testkit::ScopedEnv;
using testkit::TempDir;

struct TemplateRow {
  std::string text;
  bool strict;
  std::optional<std::string> expanded;  // none: UndefinedEnvVar
  std::string missing;                  // the variable it names
};

TEST(ResolveEnvTemplates, ExpandsPlaceholdersInOnePass) {
  ScopedEnv home("HOME", "/u");
  ScopedEnv unset("UNSET", std::nullopt);
  ScopedEnv odd("HOME:-x", "odd");
  ScopedEnv nested("NESTED", "${HOME}");
  const std::vector<TemplateRow> rows = {
      {"${HOME}/bin", false, "/u/bin", ""},
      {"${HOME}/bin", true, "/u/bin", ""},
      {"${UNSET}x", false, "x", ""},
      {"${UNSET}x", true, std::nullopt, "UNSET"},
      {"${}", true, "${}", ""},
      {"a${", true, "a${}", ""},
      {"${HOME", true, "/u", ""},
      {"$HOME", true, "$HOME", ""},
      {"$${HOME}", true, "$/u", ""},
      {"${HOME:-x}", true, "odd", ""},
      {"${ HOME}", true, std::nullopt, " HOME"},
      {"${NESTED}", true, "${HOME}", ""},
      {"plain", true, "plain", ""},
  };
  for (const TemplateRow& row : rows) {
    SCOPED_TRACE(row.text + (row.strict ? " strict" : " lenient"));
    auto got = resolve_env_templates(row.text, row.strict);
    if (row.expanded) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *row.expanded);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), K::UndefinedEnvVar);
      EXPECT_EQ(got.error().detail(), row.missing);
    }
  }
}

struct ReferenceRow {
  std::string text;
  std::optional<K> kind;
  std::string value;  // the result, or the error's message
};

TEST(ResolveFileReference, ReadsOnlyFilesOfTheExtension) {
  TempDir root("quroui_extension_template");
  const fs::path ext = root / "ext";
  fs::create_directories(ext / "sub");
  std::ofstream(ext / "prompt.md", std::ios::binary) << "hi\n\n";
  std::ofstream(ext / " spaced.md", std::ios::binary) << "spaced";
  std::ofstream(root / "outside.md", std::ios::binary) << "secret";
  fs::create_symlink(root / "outside.md", ext / "link.md");
  const std::string joined_missing = (ext / "missing.md").string();

  const std::vector<ReferenceRow> rows = {
      {"plain text", std::nullopt, "plain text"},
      {"@fil", std::nullopt, "@fil"},
      {"@file:prompt.md", std::nullopt, "hi\n\n"},
      {"@file: spaced.md", std::nullopt, "spaced"},
      {"@file:", K::FileReferenceNotFound, "File reference not found: @file: with empty path"},
      {"@file:missing.md", K::FileReferenceNotFound, "File reference not found: " + joined_missing},
      {"@file:../outside.md", K::PathTraversal, "Path traversal detected: ../outside.md"},
      {"@file:link.md", K::PathTraversal, "Path traversal detected: link.md"},
      {"@file:sub", K::Io, ""},
      {std::string("@file:prompt.md\0x", 17), K::FileReferenceNotFound, ""},
  };
  for (const ReferenceRow& row : rows) {
    SCOPED_TRACE(row.text);
    auto got = resolve_file_reference(row.text, ext);
    if (!row.kind) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, row.value);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().kind(), *row.kind);
    if (!row.value.empty()) {
      EXPECT_EQ(got.error().message(), row.value);
    }
  }
}

}  // namespace template_test
}  // namespace quroui::extension
