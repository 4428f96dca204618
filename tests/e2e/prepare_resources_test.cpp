// `pellixcore prepare-managed-resources --bundle-out <dir>`: the bundle the
// desktop application ships beside the backend, prepared from a shipped Node
// runtime (Debian's node and npm) and the real npm registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::run_process;
using quroui::testkit::TempDir;

constexpr std::string_view kNodeRuntimeDir = "node-v24.11.0-linux-x64";
constexpr std::string_view kReport =
    "CLI_PREPARE_MANAGED_RESOURCES_FAILED subcommand=prepare-managed-resources stage=";

// A shipped Node runtime under `shipped`/node/<kNodeRuntimeDir> made of the
// system's node and npx and `npm`.
void ship_node(const fs::path& shipped, const fs::path& npm = "/usr/bin/npm") {
  const fs::path bin = shipped / "node" / std::string(kNodeRuntimeDir) / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/node", bin / "node");
  fs::create_symlink(npm, bin / "npm");
  fs::create_symlink("/usr/bin/npx", bin / "npx");
}

// The command run in bundled mode with the runtime shipped under `shipped`.
quroui::testkit::ProcessResult prepare(const fs::path& dir, const fs::path& shipped,
                                       const fs::path& bundle, std::chrono::seconds limit) {
  return run_process(
      {server_binary(), "--data-dir", (dir / "data").string(), "--managed-resources-mode",
       "bundled", "prepare-managed-resources", "--bundle-out", bundle.string()},
      limit, {.env = {"NO_COLOR=1", "QUROUI_BUNDLED_MANAGED_RESOURCES=" + shipped.string()}});
}

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PrepareManagedResources, ABundleUnderARegularFileFailsToBeCreated) {
  TempDir dir("e2e-prepare");
  std::ofstream(dir.path() / "file") << "x";
  auto run = prepare(dir.path(), dir.path() / "shipped", dir.path() / "file" / "bundle",
                     std::chrono::seconds(120));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, std::string(kReport) + "output.create: failed to prepare managed resources\n");
}

TEST(PrepareManagedResources, AFailingNpmStepReportsItsOutputAndLeavesNoStaging) {
  TempDir dir("e2e-prepare");
  const fs::path npm = dir.path() / "npm";
  std::ofstream(npm) << "#!/bin/sh\n"
                        "if [ \"$1\" = --version ]; then echo 10.9.2; exit 0; fi\n"
                        "echo 'npm error network unreachable' >&2\nexit 1\n";
  fs::permissions(npm, fs::perms::owner_all);
  ship_node(dir.path() / "shipped", npm);
  const fs::path bundle = dir.path() / "bundle";

  auto run = prepare(dir.path(), dir.path() / "shipped", bundle, std::chrono::seconds(180));
  EXPECT_EQ(run.status, 1);
  // The runtime was copied and reported before the tool failed.
  EXPECT_EQ(run.out, "Prepared managed resources under " + bundle.string() + "\n  node   -> " +
                         (bundle / "node" / std::string(kNodeRuntimeDir)).string() + "\n");
  EXPECT_EQ(run.err,
            "prepare-managed-resources stage=acp.prepare detail: generate managed ACP local "
            "lockfile failed with exit code Some(1): npm error network unreachable\n" +
                std::string(kReport) + "acp.prepare: failed to prepare managed resources\n");
  EXPECT_TRUE(entries_of(bundle / ".staging").empty());
}

TEST(PrepareManagedResources, PreparesTheRuntimeAndBothToolsFromTheRegistry) {
  if (!quroui::testkit::find_executable("npm")) GTEST_SKIP() << "npm is not installed";
  TempDir dir("e2e-prepare");
  ship_node(dir.path() / "shipped");
  const fs::path bundle = dir.path() / "bundle";

  auto run = prepare(dir.path(), dir.path() / "shipped", bundle, std::chrono::seconds(600));
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path codex = bundle / "acp" / "codex-acp" / "0.14.0" / "linux-x64";
  const fs::path claude = bundle / "acp" / "claude-agent-acp" / "0.39.0" / "linux-x64";
  EXPECT_EQ(run.out, "Prepared managed resources under " + bundle.string() + "\n" + "  node   -> " +
                         (bundle / "node" / std::string(kNodeRuntimeDir)).string() + "\n" +
                         "  codex-acp -> " + codex.string() + "\n" + "  claude-agent-acp -> " +
                         claude.string() + "\n");
  EXPECT_TRUE(fs::exists(bundle / "node" / std::string(kNodeRuntimeDir) / "bin" / "node"));
  for (const auto& tool : {codex, claude}) {
    SCOPED_TRACE(tool.string());
    const std::string manifest = slurp(tool / "manifest.json");
    ASSERT_FALSE(manifest.empty());
    // Two-space indentation, and a manifest that names an entry point that
    // is really there.
    EXPECT_EQ(manifest.substr(0, 4), "{\n  ");
    auto parsed = nlohmann::json::parse(manifest);
    ASSERT_TRUE(parsed.contains("entrypoint"));
    EXPECT_TRUE(fs::exists(tool / parsed["entrypoint"].get<std::string>()));
    EXPECT_TRUE(fs::is_directory(tool / "node_modules"));
  }
  EXPECT_TRUE(entries_of(bundle / ".staging").empty());
}

}  // namespace
}  // namespace e2e
