#include "quroui_extension/state_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_runtime/file_io.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace state_file_test {

namespace fs = std::filesystem;

using base::testing::LogCapture;
using testkit::ScopedEnv;
using testkit::TempDir;

std::string read_file(const fs::path& path) {
  return runtime::read_text_file(path).value_or("<unreadable>");
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

ExtensionState state(std::string name, bool enabled, std::optional<std::int64_t> installed_at,
                     std::string version) {
  ExtensionState s;
  s.name = std::move(name);
  s.enabled = enabled;
  s.installed_at = installed_at;
  s.version = std::move(version);
  return s;
}

ExtensionStates states_of(std::vector<ExtensionState> list) {
  ExtensionStates out;
  for (auto& s : list) {
    std::string name = s.name;
    out.insert_or_assign(std::move(name), std::move(s));
  }
  return out;
}

TEST(ExtensionStateFile, WritesTheExactLayout) {
  ExtensionState activated = state("beta", true, 1'700'000'000'000, "");
  activated.activated_at = 1'700'000'000'500;
  const ExtensionStates states = states_of({activated, state("alpha", false, std::nullopt, "1.0.0"),
                                            state("g\"amma", true, 0, "2.0.0-rc.1")});
  EXPECT_EQ(format_extension_states(states),
            "{\n"
            "  \"version\": 1,\n"
            "  \"extensions\": {\n"
            "    \"alpha\": {\n"
            "      \"enabled\": false,\n"
            "      \"installed\": null,\n"
            "      \"lastVersion\": \"1.0.0\"\n"
            "    },\n"
            "    \"beta\": {\n"
            "      \"enabled\": true,\n"
            "      \"installed\": true,\n"
            "      \"lastVersion\": null\n"
            "    },\n"
            "    \"g\\\"amma\": {\n"
            "      \"enabled\": true,\n"
            "      \"installed\": true,\n"
            "      \"lastVersion\": \"2.0.0-rc.1\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(format_extension_states({}),
            "{\n"
            "  \"version\": 1,\n"
            "  \"extensions\": {}\n"
            "}");
}

struct ParseCase {
  std::string label;
  std::string text;
  std::optional<ExtensionStates> states;
  // Text the error must contain when `states` is absent.
  std::string error;
};

TEST(ExtensionStateFile, ReadsEntriesAndRefusesMalformedFiles) {
  const fs::path path = "/data/extension-states.json";
  const std::vector<ParseCase> rows = {
      {"version only", R"({"version": 1})", ExtensionStates{}, ""},
      {"installed and versions",
       R"({"version":1,"extensions":{"a":{"enabled":true,"installed":true,"lastVersion":"1.2.0"},)"
       R"("b":{"enabled":false,"installed":false,"lastVersion":null},"c":{"enabled":true}}})",
       states_of({state("a", true, 0, "1.2.0"), state("b", false, std::nullopt, ""),
                  state("c", true, std::nullopt, "")}),
       ""},
      {"unknown keys ignored at both levels",
       R"({"version":1,"x":[1],"extensions":{"a":{"enabled":false,"y":{}}}})",
       states_of({state("a", false, std::nullopt, "")}), ""},
      {"a name given twice keeps its last entry",
       R"({"version":1,"extensions":{"a":{"enabled":true},"a":{"enabled":false}}})",
       states_of({state("a", false, std::nullopt, "")}), ""},
      {"known entry key twice",
       R"({"version":1,"extensions":{"a":{"enabled":true,"enabled":true}}})", std::nullopt,
       "duplicate field `enabled`"},
      {"version twice", R"({"version":1,"version":1})", std::nullopt, "duplicate field `version`"},
      {"entry without enabled", R"({"version":1,"extensions":{"a":{"installed":true}}})",
       std::nullopt, "missing field `enabled`"},
      {"no version", R"({"extensions":{}})", std::nullopt, "missing field `version`"},
      {"entry of the wrong kind", R"({"version":1,"extensions":{"a":true}})", std::nullopt,
       "struct PersistedExtensionState"},
      {"root of the wrong kind", "5", std::nullopt, "struct PersistedStates"},
      {"negative version", R"({"version":-1})", std::nullopt, "expected u32"},
      {"enabled as text", R"({"version":1,"extensions":{"a":{"enabled":"yes"}}})", std::nullopt,
       "/extensions/a/enabled"},
      {"not JSON", "{\"version\": 1", std::nullopt, "unexpected end of input"},
      {"empty", "", std::nullopt, "unexpected end of input"},
      {"unsupported version", R"({"version":2,"extensions":{}})", std::nullopt,
       "unsupported extension state file version 2 at /data/extension-states.json"},
  };
  for (const auto& row : rows) {
    auto parsed = parse_extension_states(row.text, path);
    if (row.states) {
      ASSERT_TRUE(parsed.has_value()) << row.label << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *row.states) << row.label;
    } else {
      ASSERT_FALSE(parsed.has_value()) << row.label;
      // Only a version this build does not know is a persistence failure;
      // every text that does not read is the JSON error.
      const bool version = row.error.starts_with("unsupported extension state file version");
      EXPECT_EQ(parsed.error().kind(),
                version ? ExtensionError::Kind::StatePersistence : ExtensionError::Kind::Json)
          << row.label;
      if (version) {
        EXPECT_TRUE(parsed.error().message().starts_with("State persistence failed: "))
            << row.label << ": " << parsed.error().message();
      }
      EXPECT_NE(parsed.error().message().find(row.error), std::string::npos)
          << row.label << ": " << parsed.error().message();
    }
  }
}

TEST(ExtensionStateFile, WhatIsReadIsWrittenBackWithNullsForMissingValues) {
  TempDir dir("xstate");
  const fs::path path = dir / "extension-states.json";
  write_file(
      path,
      R"({"version":1,"extensions":{"b":{"enabled":true,"installed":false,"lastVersion":null},)"
      R"("a":{"enabled":false,"installed":true,"lastVersion":"0.1.0","note":1}}})");
  auto loaded = load_states_from_file(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_TRUE(save_states_to_file(path, *loaded).has_value());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"extensions\": {\n"
            "    \"a\": {\n"
            "      \"enabled\": false,\n"
            "      \"installed\": true,\n"
            "      \"lastVersion\": \"0.1.0\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"enabled\": true,\n"
            "      \"installed\": null,\n"
            "      \"lastVersion\": null\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_FALSE(fs::exists(state_temp_path(path)));
  auto reread = load_states_from_file(path);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(*reread, *loaded);
}

TEST(ExtensionStateFile, LoadingTellsAMissingFileFromABadOne) {
  TempDir dir("xstate");
  LogCapture logs;

  auto missing = load_states_from_file(dir / "none" / "extension-states.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());
  EXPECT_EQ(logs.with_message("no state file found — starting fresh").size(), 1u);

  const fs::path v2 = dir / "v2.json";
  write_file(v2, R"({"version": 2})");
  auto unsupported = load_states_from_file(v2);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(
      unsupported.error().message(),
      "State persistence failed: unsupported extension state file version 2 at " + v2.string());

  // A directory where the file should be cannot be read.
  const fs::path unreadable = dir / "dir.json";
  fs::create_directory(unreadable);
  auto failed = load_states_from_file(unreadable);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ExtensionError::Kind::Io);
  EXPECT_EQ(failed.error().raw_os_error(), EISDIR);
  auto warnings = logs.with_message("failed to read state file");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields["path"], unreadable.string());
}

TEST(ExtensionStateFile, TemporaryFileTakesTheJsonTmpExtension) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/d/extension-states.json", "/d/extension-states.json.tmp"},
      {"/d/states.dat", "/d/states.json.tmp"},
      {"/d/states", "/d/states.json.tmp"},
      {"relative.json", "relative.json.tmp"},
  };
  for (const auto& [path, temp] : rows) {
    EXPECT_EQ(state_temp_path(path), fs::path(temp)) << path;
  }
}

TEST(ExtensionStateFile, SavingCreatesTheDirectoryAndKeepsTheTemporaryFileOnFailure) {
  TempDir dir("xstate");
  const ExtensionStates states = states_of({state("a", true, 0, "1.0.0")});

  const fs::path nested = dir / "x" / "y" / "states.dat";
  ASSERT_TRUE(save_states_to_file(nested, states).has_value());
  EXPECT_EQ(read_file(nested), format_extension_states(states));
  EXPECT_FALSE(fs::exists(dir / "x" / "y" / "states.json.tmp"));

  // A non-empty directory under the state file's name: the rename fails and
  // the complete temporary file stays beside it.
  const fs::path blocked = dir / "extension-states.json";
  fs::create_directories(blocked / "inside");
  auto failed = save_states_to_file(blocked, states);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ExtensionError::Kind::Io);
  EXPECT_EQ(read_file(dir / "extension-states.json.tmp"), format_extension_states(states));
}

TEST(ExtensionStateFile, PathComesFromTheEnvironmentWhenItNamesOne) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> rows = {
      {std::nullopt, "/data/extension-states.json"},
      {"", "/data/extension-states.json"},
      {"   \t ", "/data/extension-states.json"},
      {"  /other/states.json \n", "/other/states.json"},
      {"relative.json", "relative.json"},
  };
  for (const auto& [value, expected] : rows) {
    ScopedEnv env("QUROUI_EXTENSION_STATES_FILE", value);
    EXPECT_EQ(resolve_state_file_path("/data"), fs::path(expected)) << value.value_or("<unset>");
  }
}

}  // namespace state_file_test
}  // namespace quroui::extension
