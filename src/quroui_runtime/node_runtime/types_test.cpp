#include "quroui_runtime/node_runtime/types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quroui::runtime::node_runtime {
namespace {

namespace fs = std::filesystem;
using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;

struct ClassifyRow {
  std::string message;
  RuntimeFailureKind kind;
  std::optional<std::uint16_t> status;
};

TEST(NodeRuntimeTypes, ClassifyErrorFollowsTheOrderedRules) {
  const std::vector<ClassifyRow> rows = {
      {"request timed out after HTTP 503", RuntimeFailureKind::Timeout, std::nullopt},
      {"Download TIMED OUT", RuntimeFailureKind::Timeout, std::nullopt},
      {"https://nodejs.org/dist returned HTTP 404 for node.tar.gz", RuntimeFailureKind::HttpStatus,
       404},
      {"returned http 0", RuntimeFailureKind::HttpStatus, 0},
      {"returned HTTP 00404 for x", RuntimeFailureKind::HttpStatus, 404},
      {"returned HTTP 65535", RuntimeFailureKind::HttpStatus, 65535},
      // Only the first marker is examined: a client error (a letter after
      // it) hides a status behind a later marker.
      {"http error sending request; server returned HTTP 502", RuntimeFailureKind::Unknown,
       std::nullopt},
      {"HTTP 65536 unsupported", RuntimeFailureKind::UnsupportedPlatform, std::nullopt},
      {"HTTP 99999999999999999999 while downloading", RuntimeFailureKind::DownloadFailed,
       std::nullopt},
      {"HTTP not a number", RuntimeFailureKind::Unknown, std::nullopt},
      {"managed node runtime unsupported on linux-arm64", RuntimeFailureKind::UnsupportedPlatform,
       std::nullopt},
      {"bundled Node runtime missing under /opt/res", RuntimeFailureKind::BundledResourceMissing,
       std::nullopt},
      {"bundled managed resources root unavailable", RuntimeFailureKind::BundledResourceMissing,
       std::nullopt},
      {"bundled Node runtime is invalid: node exited with exit status: 1",
       RuntimeFailureKind::BundledResourceInvalid, std::nullopt},
      // Rule 5 comes before rule 7, whatever the embedded validation text.
      {"bundled Node runtime failed validation: failed to validate npm",
       RuntimeFailureKind::BundledResourceInvalid, std::nullopt},
      {"Checksum Mismatch for node-v24.11.0-linux-x64.tar.gz", RuntimeFailureKind::ChecksumMismatch,
       std::nullopt},
      {"managed node executable missing: /r/bin/node", RuntimeFailureKind::ValidationFailed,
       std::nullopt},
      {"managed npm entrypoint missing under /r", RuntimeFailureKind::ValidationFailed,
       std::nullopt},
      {"managed npx entrypoint missing under /r", RuntimeFailureKind::ValidationFailed,
       std::nullopt},
      {"runtime did not validate", RuntimeFailureKind::ValidationFailed, std::nullopt},
      {"failed to extract archive", RuntimeFailureKind::DownloadFailed, std::nullopt},
      {"connect failed: refused", RuntimeFailureKind::DownloadFailed, std::nullopt},
      {"Download of node failed", RuntimeFailureKind::DownloadFailed, std::nullopt},
      {"managed node runtime directory missing: /r", RuntimeFailureKind::Unknown, std::nullopt},
      {"failed to build PATH: path segment contains separator `:`", RuntimeFailureKind::Unknown,
       std::nullopt},
      {"node exited with exit status: 1", RuntimeFailureKind::Unknown, std::nullopt},
      {"Permission denied (os error 13)", RuntimeFailureKind::Unknown, std::nullopt},
      // Only ASCII letters are lower-cased: a dotted capital I stays as is.
      {"CHECKSUM M\xC4\xB0SMATCH", RuntimeFailureKind::Unknown, std::nullopt},
      {"", RuntimeFailureKind::Unknown, std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = classify_error(NodeRuntimeError(row.message));
    EXPECT_EQ(got.kind, row.kind) << row.message;
    EXPECT_EQ(got.status_code, row.status) << row.message;
  }
}

TEST(NodeRuntimeTypes, IoSystemErrorIsTheOperatingSystemText) {
  auto error = NodeRuntimeError::io_system(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(error.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(classify_error(error).kind, RuntimeFailureKind::Unknown);
}

TEST(NodeRuntimeTypes, InstallErrorReportsOneClassifiedFailureAndReturnsTheError) {
  std::vector<NodeRuntimeProgress> seen;
  NodeRuntimeProgressReporter reporter = [&](NodeRuntimeProgress p) {
    seen.push_back(std::move(p));
  };
  NodeRuntimeError error("https://nodejs.org returned HTTP 503 for node.tar.gz");
  auto returned = install_error(error, reporter);
  EXPECT_EQ(returned, error);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (NodeRuntimeProgress{.message = error.message(),
                                          .status_code = 503,
                                          .phase = RuntimeStatusPhase::Failed,
                                          .failure_kind = RuntimeFailureKind::HttpStatus}));

  // Without a reporter the error passes through the same.
  EXPECT_EQ(install_error(error, {}), error);
}

TEST(NodeRuntimeTypes, EmitProgressHandsTheRecordOverOrDropsIt) {
  std::vector<NodeRuntimeProgress> seen;
  NodeRuntimeProgressReporter reporter = [&](NodeRuntimeProgress p) {
    seen.push_back(std::move(p));
  };
  NodeRuntimeProgress step{.message = "downloading", .phase = RuntimeStatusPhase::Downloading};
  emit_progress(reporter, step);
  emit_progress({}, step);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], step);
}

struct PathRow {
  std::optional<std::string> backend_path;
  std::string expected;
};

TEST(NodeRuntimeTypes, NpmEnvironmentPutsTheRuntimeFirstAndKeepsTheBackendPath) {
  const std::vector<PathRow> rows = {
      {"/usr/bin:/bin", "/rt/bin:/rt/tools/global/bin:/usr/bin:/bin"},
      {std::nullopt, "/rt/bin:/rt/tools/global/bin"},
      {"", "/rt/bin:/rt/tools/global/bin:"},
      {"/a::/b:", "/rt/bin:/rt/tools/global/bin:/a::/b:"},
      {"/usr/bin:/usr/bin", "/rt/bin:/rt/tools/global/bin:/usr/bin:/usr/bin"},
  };
  for (const auto& row : rows) {
    auto env = npm_environment("/rt", row.backend_path);
    ASSERT_TRUE(env.has_value()) << env.error().message();
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"PATH", row.expected},
        {"npm_config_cache", "/rt/cache"},
        {"npm_config_userconfig", "/rt/blank_user_npmrc"},
        {"npm_config_globalconfig", "/rt/blank_global_npmrc"},
        {"npm_config_prefix", "/rt/tools/global"},
    };
    EXPECT_EQ(*env, expected) << row.backend_path.value_or("<unset>");
  }
}

TEST(NodeRuntimeTypes, NpmEnvironmentRefusesARootWithAColon) {
  auto env = npm_environment("/opt/a:b/rt", "/usr/bin");
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message(), "failed to build PATH: path segment contains separator `:`");
}

// A runtime root laid out on disk; each file is created only when asked for.
class NodeRuntimeRoot : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "node-v24.11.0-linux-x64"; }

  void touch(const fs::path& relative, std::string_view content = "") {
    fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  void full_layout() {
    touch("bin/node");
    touch("bin/npm");
    touch("bin/npx");
  }

  quroui::testkit::TempDir dir_{"noderec_types"};
};

TEST_F(NodeRuntimeRoot, MissingRootFailsAndCreatesNothing) {
  auto runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(),
            "managed node runtime directory missing: " + root().string());
  EXPECT_FALSE(fs::exists(root()));

  // A regular file in place of the directory is "missing" too.
  std::ofstream(root()) << "x";
  runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(),
            "managed node runtime directory missing: " + root().string());
}

TEST_F(NodeRuntimeRoot, MissingNodeFailsButLeavesTheNpmDirectoriesAndBlankFiles) {
  fs::create_directories(root());
  auto runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(),
            "managed node executable missing: " + (root() / "bin/node").string());
  EXPECT_TRUE(fs::is_directory(root() / "cache"));
  EXPECT_TRUE(fs::is_directory(root() / "tools/global/bin"));
  EXPECT_EQ(fs::file_size(root() / "blank_user_npmrc"), 0u);
  EXPECT_EQ(fs::file_size(root() / "blank_global_npmrc"), 0u);
}

TEST_F(NodeRuntimeRoot, NodeMustBeARegularFileAfterFollowingLinks) {
  fs::create_directories(root() / "bin");
  touch("bin/npm");
  touch("bin/npx");
  // A dangling link is absent.
  fs::create_symlink(root() / "real-node", root() / "bin/node");
  auto runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(),
            "managed node executable missing: " + (root() / "bin/node").string());

  // Once the target exists the link counts as the executable.
  touch("real-node");
  runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  EXPECT_EQ(runtime->node, root() / "bin/node");

  // A directory named bin/node does not.
  fs::remove(root() / "bin/node");
  fs::create_directories(root() / "bin/node");
  runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(),
            "managed node executable missing: " + (root() / "bin/node").string());
}

TEST_F(NodeRuntimeRoot, FullLayoutBuildsTheRecord) {
  full_layout();
  touch("blank_user_npmrc", "registry=https://example.invalid\n");
  auto runtime = runtime_from_root(root(), NodeRuntimeSource::Bundled);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  EXPECT_EQ(runtime->root, root());
  EXPECT_EQ(runtime->node, root() / "bin/node");
  EXPECT_EQ(runtime->npm_program, root() / "bin/npm");
  EXPECT_TRUE(runtime->npm_args.empty());
  EXPECT_EQ(runtime->npx_program, root() / "bin/npx");
  EXPECT_TRUE(runtime->npx_args.empty());
  EXPECT_EQ(runtime->version, SemanticVersion{});
  EXPECT_EQ(runtime->source, NodeRuntimeSource::Bundled);
  EXPECT_EQ(fs::file_size(root() / "blank_user_npmrc"), 0u);

  const char* backend_path = std::getenv("PATH");
  auto expected_env = npm_environment(
      root(), backend_path ? std::optional<std::string_view>(backend_path) : std::nullopt);
  ASSERT_TRUE(expected_env.has_value());
  EXPECT_EQ(runtime->env, *expected_env);

  // Building again over the same root gives the same record.
  auto again = runtime_from_root(root(), NodeRuntimeSource::Bundled);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *runtime);
}

TEST_F(NodeRuntimeRoot, CliScriptsStandInForMissingLaunchers) {
  touch("bin/node");
  touch("lib/node_modules/npm/bin/npm-cli.js");
  touch("lib/node_modules/npm/bin/npx-cli.js");
  auto runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message();
  EXPECT_EQ(runtime->npm_program, root() / "bin/node");
  EXPECT_EQ(runtime->npm_args,
            std::vector<std::string>{(root() / "lib/node_modules/npm/bin/npm-cli.js").string()});
  EXPECT_EQ(runtime->npx_program, root() / "bin/node");
  EXPECT_EQ(runtime->npx_args,
            std::vector<std::string>{(root() / "lib/node_modules/npm/bin/npx-cli.js").string()});
}

TEST_F(NodeRuntimeRoot, NpmIsExaminedBeforeNpx) {
  touch("bin/node");
  touch("bin/npx");
  auto runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "managed npm entrypoint missing under " + root().string());

  touch("lib/node_modules/npm/bin/npm-cli.js");
  fs::remove(root() / "bin/npx");
  runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "managed npx entrypoint missing under " + root().string());
}

TEST_F(NodeRuntimeRoot, UnmakeableNpmDirectoryGivesTheOperatingSystemText) {
  full_layout();
  touch("tools", "not a directory");
  auto runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "Not a directory (os error 20)");
  EXPECT_EQ(classify_error(runtime.error()).kind, RuntimeFailureKind::Unknown);
}

TEST_F(NodeRuntimeRoot, UnwritableBlankFileGivesTheOperatingSystemText) {
  full_layout();
  fs::create_directories(root() / "blank_global_npmrc");
  auto runtime = runtime_from_root(root(), NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "Is a directory (os error 21)");
  // The user file comes first and is already written.
  EXPECT_TRUE(fs::is_regular_file(root() / "blank_user_npmrc"));
}

TEST_F(NodeRuntimeRoot, RootWithAColonCannotBuildPath) {
  fs::path colon_root = dir_.path() / "a:b";
  fs::create_directories(colon_root / "bin");
  for (const char* name : {"bin/node", "bin/npm", "bin/npx"}) std::ofstream(colon_root / name);
  auto runtime = runtime_from_root(colon_root, NodeRuntimeSource::Managed);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message(), "failed to build PATH: path segment contains separator `:`");
}

TEST(NodeRuntimeTypes, ToolCommandsCarryTheRuntimeEnvironmentOnlyForNpmAndNpx) {
  ResolvedNodeRuntime runtime;
  runtime.node = "/rt/bin/node";
  runtime.npm_program = "/rt/bin/node";
  runtime.npm_args = {"/rt/lib/node_modules/npm/bin/npm-cli.js"};
  runtime.npx_program = "/rt/bin/npx";
  runtime.env = *npm_environment("/rt", "/usr/bin");

  auto node = tool_command(NodeTool::Node, runtime);
  EXPECT_EQ(node.program, "/rt/bin/node");
  EXPECT_TRUE(node.args.empty());
  EXPECT_TRUE(node.env.empty());

  auto npm = tool_command(NodeTool::Npm, runtime);
  EXPECT_EQ(npm.program, "/rt/bin/node");
  EXPECT_EQ(npm.args, runtime.npm_args);
  EXPECT_EQ(npm.env, runtime.env);
  ASSERT_EQ(npm.env.size(), 5u);
  EXPECT_EQ(npm.env[0].first, "PATH");
  EXPECT_EQ(npm.env[4].first, "npm_config_prefix");

  auto npx = tool_command(NodeTool::Npx, runtime);
  EXPECT_EQ(npx.program, "/rt/bin/npx");
  EXPECT_TRUE(npx.args.empty());
  EXPECT_EQ(npx.env, runtime.env);
}

}  // namespace
}  // namespace quroui::runtime::node_runtime
