#include "quroui_extension/discovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_runtime/node_runtime/semver.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace discovery_test {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// An extension directory `<scan>/<dir>` whose manifest names `name`, with
// `extra` JSON members appended.
void write_extension(const fs::path& scan, std::string_view dir, std::string_view name,
                     std::string_view extra = "") {
  write_file(scan / dir / "quro-extension.json", std::string(R"({"name":")") + std::string(name) +
                                                     R"(","version":"1.0.0")" + std::string(extra) +
                                                     "}");
}

std::vector<std::string> names(const std::vector<LoadedExtension>& extensions) {
  std::vector<std::string> out;
  for (const auto& e : extensions) out.push_back(e.manifest.name);
  return out;
}

struct ScanCase {
  std::string label;
  std::optional<std::string> env_paths;
  std::optional<std::string> test_mode;
  // The data directory below the temp dir; "@" starts a link whose target
  // (the rest) is made as a real directory below the temp dir.
  std::string data_dir;
  // Expected entries; "<tmp>" stands for the temp dir.
  std::vector<std::pair<std::string, ExtensionSource>> expected;
  std::string install_dir;
};

TEST(DiscoveryTest, ScanPathsFollowEnvironmentAndDataDirectoryName) {
  using S = ExtensionSource;
  const std::vector<ScanCase> cases = {
      {"env entries in order, empty ones skipped, then local",
       "/a::/b",
       std::nullopt,
       "data",
       {{"/a", S::Env}, {"/b", S::Env}, {"<tmp>/data/extensions", S::Local}},
       "/a"},
      {"test mode without env scans nothing",
       std::nullopt,
       "1",
       "data",
       {},
       "<tmp>/data/extensions"},
      {"test mode keeps only env", ":/a:", "1", "data", {{"/a", S::Env}}, "/a"},
      {"a value other than 1 is not test mode",
       std::nullopt,
       "true",
       "data",
       {{"<tmp>/data/extensions", S::Local}},
       "<tmp>/data/extensions"},
      {"env naming the local directory lists it once, as env",
       "<tmp>/data/extensions",
       std::nullopt,
       "data",
       {{"<tmp>/data/extensions", S::Env}},
       "<tmp>/data/extensions"},
      {"a data dir named quroui adds the appdata sibling",
       std::nullopt,
       std::nullopt,
       "home/quroui",
       {{"<tmp>/home/quroui/extensions", S::Local}, {"<tmp>/home/extensions", S::AppData}},
       "<tmp>/home/quroui/extensions"},
      {"a link resolving to quroui adds the sibling of the target",
       std::nullopt,
       std::nullopt,
       "@real/quroui",
       {{"<tmp>/link/extensions", S::Local}, {"<tmp>/real/extensions", S::AppData}},
       "<tmp>/link/extensions"},
      {"letter case differs: no appdata",
       std::nullopt,
       std::nullopt,
       "home/QuroUI",
       {{"<tmp>/home/QuroUI/extensions", S::Local}},
       "<tmp>/home/QuroUI/extensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp("quroui_discovery_test");
    const fs::path root = fs::canonical(tmp.path());
    auto expand = [&](std::string text) {
      if (auto at = text.find("<tmp>"); at != std::string::npos) {
        text.replace(at, 5, root.string());
      }
      return text;
    };
    fs::path data_dir;
    if (c.data_dir.starts_with("@")) {
      fs::create_directories(root / c.data_dir.substr(1));
      fs::create_directory_symlink(root / c.data_dir.substr(1), root / "link");
      data_dir = root / "link";
    } else {
      data_dir = root / c.data_dir;
      fs::create_directories(data_dir);
    }
    ScopedEnv env("QUROUI_EXTENSIONS_PATH",
                  c.env_paths ? std::optional(expand(*c.env_paths)) : std::nullopt);
    ScopedEnv test("QUROUI_E2E_TEST", c.test_mode);
    std::vector<ScanPath> expected;
    for (const auto& [path, source] : c.expected) expected.push_back({expand(path), source});
    EXPECT_EQ(resolve_scan_paths_for_data_dir(data_dir), expected);
    EXPECT_EQ(resolve_install_target_dir_for_data_dir(data_dir), fs::path(expand(c.install_dir)));
  }
}

TEST(DiscoveryTest, EarlierScanDirectoryWinsAndDuplicateIsLoggedWithScanDir) {
  TempDir tmp("quroui_discovery_test");
  const fs::path env_dir = tmp / "env";
  const fs::path local_dir = tmp / "local";
  write_extension(env_dir, "tools-env", "tools", R"(,"description":"env copy")");
  write_extension(local_dir, "tools-local", "tools", R"(,"description":"local copy")");
  write_extension(local_dir, "other", "other");
  base::testing::LogCapture logs;

  auto loaded = load_all({{env_dir, ExtensionSource::Env}, {local_dir, ExtensionSource::Local}});

  ASSERT_EQ(names(loaded), (std::vector<std::string>{"tools", "other"}));
  EXPECT_EQ(loaded[0].manifest.description, "env copy");
  EXPECT_EQ(loaded[0].source, ExtensionSource::Env);
  EXPECT_EQ(loaded[0].directory, (env_dir / "tools-env").string());
  EXPECT_EQ(loaded[0].state.name, "tools");
  EXPECT_EQ(loaded[0].state.version, "1.0.0");
  EXPECT_TRUE(loaded[0].state.enabled);
  EXPECT_FALSE(loaded[0].state.installed_at);
  EXPECT_EQ(loaded[1].source, ExtensionSource::Local);
  auto skipped =
      logs.with_message("skipping duplicate extension (higher-priority copy already loaded)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, "debug");
  EXPECT_EQ(skipped[0].fields["name"], "tools");
  EXPECT_EQ(skipped[0].fields["skipped_path"], local_dir.string());
}

TEST(DiscoveryTest, BadEntriesAreSkippedWithOneWarningEachAndTheRestLoads) {
  TempDir tmp("quroui_discovery_test");
  const fs::path scan = tmp / "scan";
  write_extension(scan, "good", "good");
  write_file(scan / "plain-file", "not an extension");
  fs::create_directories(scan / "empty");
  write_file(scan / "broken" / "quro-extension.json", "{not json");
  write_extension(scan, "reserved", "quro-x");
  write_extension(tmp / "elsewhere", "target", "linked");
  fs::create_directory_symlink(tmp / "elsewhere" / "target", scan / "via-link");
  write_file(tmp / "a-file", "x");
  base::testing::LogCapture logs;

  auto loaded = load_all({{tmp / "missing", ExtensionSource::Env},
                          {tmp / "a-file", ExtensionSource::Env},
                          {scan, ExtensionSource::Local}});

  auto got = names(loaded);
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"good", "linked"}));
  for (const auto& e : loaded) {
    if (e.manifest.name == "linked") {
      EXPECT_EQ(e.directory, (scan / "via-link").string());
    }
  }
  auto dir_failures = logs.with_message("failed to read extensions directory");
  ASSERT_EQ(dir_failures.size(), 1u);
  EXPECT_EQ(dir_failures[0].fields["dir"], (tmp / "a-file").string());
  auto invalid = logs.with_message("skipping extension with invalid manifest");
  std::map<std::string, std::string> errors;
  for (const auto& e : invalid) {
    errors[e.fields["dir"].get<std::string>()] = e.fields["error"].get<std::string>();
  }
  ASSERT_EQ(errors.size(), 3u) << logs.all_text();
  EXPECT_NE(errors[(scan / "empty").string()].find("No such file or directory"), std::string::npos);
  EXPECT_TRUE(errors.contains((scan / "broken").string()));
  EXPECT_NE(errors[(scan / "reserved").string()].find("reserved prefix"), std::string::npos);
}

struct FilterCase {
  std::string label;
  std::string extra;  // manifest members
  bool kept;
  std::string warning;  // the one warning when dropped
  std::vector<std::pair<std::string, std::string>> fields;
};

TEST(DiscoveryTest, HostAndApiVersionFilter) {
  const std::vector<FilterCase> cases = {
      {"no engine", "", true, "", {}},
      {"empty engine", R"(,"engine":{})", true, "", {}},
      {"met requirement", R"(,"engine":{"quroui":">=1.2, <2"})", true, "", {}},
      {"unmet requirement",
       R"(,"engine":{"quroui":">=99.0.0"})",
       false,
       "extension filtered out: engine.quroui incompatible",
       {{"required", ">=99.0.0"}, {"actual", "1.2.3"}}},
      {"requirement that does not parse",
       R"(,"engine":{"quroui":"latest"})",
       false,
       "extension filtered out: invalid engine.quroui version requirement",
       {{"required", "latest"}}},
      {"api 1.0.0", R"(,"apiVersion":"1.0.0")", true, "", {}},
      {"api pre-release", R"(,"apiVersion":"1.0.0-beta.2")", true, "", {}},
      {"api 1.0.1",
       R"(,"apiVersion":"1.0.1")",
       false,
       "extension filtered out: apiVersion incompatible",
       {{"declared", "1.0.1"}, {"supported", "1.0.0"}}},
      {"api with build metadata",
       R"(,"apiVersion":"1.0.0+build.5")",
       false,
       "extension filtered out: apiVersion incompatible",
       {{"declared", "1.0.0+build.5"}}},
      {"api 0.9.0",
       R"(,"apiVersion":"0.9.0")",
       false,
       "extension filtered out: apiVersion incompatible",
       {{"declared", "0.9.0"}}},
      {"api 2.0.0",
       R"(,"apiVersion":"2.0.0")",
       false,
       "extension filtered out: apiVersion incompatible",
       {{"declared", "2.0.0"}}},
      {"api 1.0",
       R"(,"apiVersion":"1.0")",
       false,
       "extension filtered out: invalid apiVersion",
       {{"api_version", "1.0"}}},
      {"api v1.0.0",
       R"(,"apiVersion":"v1.0.0")",
       false,
       "extension filtered out: invalid apiVersion",
       {{"api_version", "v1.0.0"}}},
      {"failing both logs only the host reason",
       R"(,"engine":{"quroui":">=99.0.0"},"apiVersion":"2.0.0")",
       false,
       "extension filtered out: engine.quroui incompatible",
       {{"required", ">=99.0.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp("quroui_discovery_test");
    write_extension(tmp / "scan", "before", "before");
    write_extension(tmp / "scan", "subject", "subject", c.extra);
    auto loaded = load_all({{tmp / "scan", ExtensionSource::Local}});
    ASSERT_EQ(loaded.size(), 2u);
    base::testing::LogCapture logs;
    auto kept = filter_by_engine_compatibility(loaded, "1.2.3");
    std::vector<std::string> expected_names;
    for (const auto& e : loaded) {
      if (e.manifest.name != "subject" || c.kept) expected_names.push_back(e.manifest.name);
    }
    EXPECT_EQ(names(kept), expected_names);
    std::vector<base::testing::CapturedEvent> warnings;
    for (const auto& e : logs.events()) {
      if (e.level == "warning") warnings.push_back(e);
    }
    if (c.kept) {
      EXPECT_TRUE(warnings.empty()) << logs.all_text();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << logs.all_text();
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_EQ(warnings[0].fields["name"], "subject");
    for (const auto& [key, value] : c.fields) EXPECT_EQ(warnings[0].fields[key], value) << key;
  }
}

TEST(DiscoveryTest, UnparsableHostVersionWarnsOnceAndFiltersNothing) {
  TempDir tmp("quroui_discovery_test");
  write_extension(tmp / "scan", "a", "a", R"(,"engine":{"quroui":">=99.0.0"})");
  write_extension(tmp / "scan", "b", "b", R"(,"apiVersion":"9.0.0")");
  auto loaded = load_all({{tmp / "scan", ExtensionSource::Local}});
  base::testing::LogCapture logs;
  auto kept = filter_by_engine_compatibility(loaded, "dev");
  EXPECT_EQ(names(kept), names(loaded));
  ASSERT_EQ(logs.events().size(), 1u) << logs.all_text();
  EXPECT_EQ(logs.events()[0].message, "invalid app version — skipping engine compatibility filter");
  EXPECT_EQ(logs.events()[0].fields["app_version"], "dev");
}

}  // namespace discovery_test
}  // namespace quroui::extension
