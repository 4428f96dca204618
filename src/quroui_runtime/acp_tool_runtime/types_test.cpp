#include "quroui_runtime/acp_tool_runtime/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quroui_runtime/cache.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::runtime::acp_tool_runtime {
namespace {

namespace fs = std::filesystem;
using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(AcpToolTypes, CatalogueNamesEachToolAndItsPlatformProgram) {
  struct Row {
    ManagedAcpTool tool;
    std::string id, display, package, short_name, version, platform_package, executable;
  };
  const std::vector<Row> rows = {
      {ManagedAcpTool::CodexAcp, "codex-acp", "Codex ACP", "@zed-industries/codex-acp", "codex-acp",
       "0.14.0", "@zed-industries/codex-acp-linux-x64", "bin/codex-acp"},
      {ManagedAcpTool::ClaudeAgentAcp, "claude-agent-acp", "Claude ACP",
       "@agentclientprotocol/claude-agent-acp", "claude-agent-acp", "0.39.0",
       "@anthropic-ai/claude-agent-sdk-linux-x64", "claude"},
  };
  ASSERT_EQ(std::size(kManagedAcpTools), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(kManagedAcpTools[i], row.tool) << "listing order";
    EXPECT_EQ(tool_id(row.tool), row.id);
    EXPECT_EQ(display_name(row.tool), row.display);
    EXPECT_EQ(npm_package(row.tool), row.package);
    EXPECT_EQ(package_short_name(npm_package(row.tool)), row.short_name);
    EXPECT_EQ(pinned_version(row.tool), row.version);
    EXPECT_EQ(platform_package(row.tool, platform_spec()), row.platform_package);
    EXPECT_EQ(platform_executable(row.tool), fs::path(row.executable));
  }
  EXPECT_EQ(platform_spec(), (ManagedAcpPlatformSpec{"linux-x64", "linux", "x64"}));
  EXPECT_EQ(package_short_name("unscoped"), "unscoped");
}

TEST(AcpToolTypes, LayoutJoinsEveryComponent) {
  const fs::path root = "/rt/managed-tools/acp";
  const auto spec = platform_spec();
  EXPECT_EQ(tool_root_under(root, ManagedAcpTool::CodexAcp, spec).value(),
            root / "codex-acp" / "0.14.0" / "linux-x64");
  EXPECT_EQ(tool_root_under(root, ManagedAcpTool::ClaudeAgentAcp, spec).value(),
            root / "claude-agent-acp" / "0.39.0" / "linux-x64");
  auto missing = tool_root_under(std::nullopt, ManagedAcpTool::CodexAcp, spec);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "runtime cache dir unavailable");

  EXPECT_EQ(bundle_tool_root("/b", ManagedAcpTool::ClaudeAgentAcp, spec),
            fs::path("/b/acp/claude-agent-acp/0.39.0/linux-x64"));
  const fs::path tool = "/t";
  EXPECT_EQ(manifest_path(tool), fs::path("/t/manifest.json"));
  // A scoped name is two components: the scope directory, then the short name.
  const fs::path pkg = package_root(tool, "@zed-industries/codex-acp");
  EXPECT_EQ(std::vector<fs::path>(pkg.begin(), pkg.end()),
            (std::vector<fs::path>{"/", "t", "node_modules", "@zed-industries", "codex-acp"}));
  EXPECT_EQ(package_root(tool, "plain"), fs::path("/t/node_modules/plain"));
  EXPECT_EQ(package_json_path(tool, "@zed-industries/codex-acp"),
            fs::path("/t/node_modules/@zed-industries/codex-acp/package.json"));
  EXPECT_EQ(agent_executable_path(tool, ManagedAcpTool::CodexAcp, spec),
            fs::path("/t/node_modules/@zed-industries/codex-acp-linux-x64/bin/codex-acp"));
  EXPECT_EQ(agent_executable_path(tool, ManagedAcpTool::ClaudeAgentAcp, spec),
            fs::path("/t/node_modules/@anthropic-ai/claude-agent-sdk-linux-x64/claude"));
  EXPECT_EQ(command_directory(tool), fs::path("/t/node_modules/.bin"));
}

TEST(AcpToolTypes, ToolRootAndProbeFollowTheProcessRuntimeRoot) {
  // Nothing in this test binary calls `init`, so the runtime root comes from
  // XDG_CACHE_HOME.
  quroui::testkit::TempDir dir;
  testing::ScopedEnv xdg("XDG_CACHE_HOME", dir.path().string());
  const fs::path expected = dir.path() / "quroui" / "runtime" / "managed-tools" / "acp" /
                            "claude-agent-acp" / "0.39.0" / "linux-x64";
  EXPECT_EQ(tool_root(ManagedAcpTool::ClaudeAgentAcp, platform_spec()).value(), expected);
  EXPECT_EQ(probe_managed_acp_tool_supported(ManagedAcpTool::ClaudeAgentAcp),
            (ManagedAcpToolSupport{
                "managed Claude ACP artifact supported under " + expected.string(), true}));
  EXPECT_FALSE(fs::exists(dir.path() / "quroui")) << "the probe touches nothing on disk";

  EXPECT_EQ(probe_support_under(std::nullopt, ManagedAcpTool::CodexAcp),
            (ManagedAcpToolSupport{"runtime cache dir unavailable", false}));
}

node_runtime::ResolvedNodeRuntime runtime_with_env(Env env) {
  node_runtime::ResolvedNodeRuntime runtime;
  runtime.root = "/node";
  runtime.node = "/node/bin/node";
  runtime.env = std::move(env);
  return runtime;
}

TEST(AcpToolTypes, LaunchCommandPutsPathEntriesInFrontOfPath) {
  struct Row {
    std::string name;
    std::vector<fs::path> path_entries;
    Env runtime_env;
    std::optional<std::string_view> backend_path;
    Env expected_env;
  };
  const Env npm_env = {{"PATH", "/node/bin:/usr/bin"}, {"npm_config_cache", "/node/cache"}};
  const std::vector<Row> rows = {
      {"no entries: environment unchanged", {}, npm_env, "/backend", npm_env},
      {"entries before the runtime PATH, in order",
       {"/t/node_modules/.bin", "/t/extra"},
       npm_env,
       "/backend",
       {{"PATH", "/t/node_modules/.bin:/t/extra:/node/bin:/usr/bin"},
        {"npm_config_cache", "/node/cache"}}},
      {"only the first PATH pair is read and replaced",
       {"/t/bin"},
       {{"A", "1"}, {"PATH", "/p1"}, {"PATH", "/p2"}},
       std::nullopt,
       {{"A", "1"}, {"PATH", "/t/bin:/p1"}, {"PATH", "/p2"}}},
      {"empty pieces of PATH are kept",
       {"/t/bin"},
       {{"PATH", "/a::/b"}},
       std::nullopt,
       {{"PATH", "/t/bin:/a::/b"}}},
      {"no runtime PATH: the backend's PATH, appended at the end",
       {"/t/bin"},
       {{"A", "1"}},
       "/usr/bin:/bin",
       {{"A", "1"}, {"PATH", "/t/bin:/usr/bin:/bin"}}},
      {"no PATH anywhere: the entries alone", {"/t/bin"}, {}, std::nullopt, {{"PATH", "/t/bin"}}},
      {"path is only matched exactly",
       {"/t/bin"},
       {{"Path", "/x"}},
       std::nullopt,
       {{"Path", "/x"}, {"PATH", "/t/bin"}}},
      {"an entry with a colon cannot be joined: unchanged",
       {"/t/a:b"},
       npm_env,
       "/backend",
       npm_env},
  };
  for (const auto& row : rows) {
    ResolvedManagedAcpTool tool{.version = "0.14.0",
                                .root = "/t",
                                .entrypoint = "/t/node_modules/@zed-industries/codex-acp/dist/i.js",
                                .path_entries = row.path_entries,
                                .tool = ManagedAcpTool::CodexAcp};
    auto command = tool.command(runtime_with_env(row.runtime_env), row.backend_path);
    EXPECT_EQ(command.program, fs::path("/node/bin/node")) << row.name;
    EXPECT_EQ(command.args,
              std::vector<std::string>{"/t/node_modules/@zed-industries/codex-acp/dist/i.js"})
        << row.name;
    EXPECT_EQ(command.env, row.expected_env) << row.name;
  }
}

TEST(AcpToolTypes, LaunchCommandWithoutBackendArgumentReadsTheProcessPath) {
  testing::ScopedEnv path("PATH", "/proc/one:/proc/two");
  ResolvedManagedAcpTool tool{.entrypoint = "/t/e.js", .path_entries = {"/t/bin"}};
  EXPECT_EQ(tool.command(runtime_with_env({})).env, (Env{{"PATH", "/t/bin:/proc/one:/proc/two"}}));
}

struct ClassifyRow {
  std::string message;
  RuntimeFailureKind kind;
  std::optional<std::uint16_t> status;
};

TEST(AcpToolTypes, ReportFailureClassifiesByOrderedRules) {
  const std::vector<ClassifyRow> rows = {
      {"npm install TIMED OUT after 300s", RuntimeFailureKind::Timeout, std::nullopt},
      // Rule 2 comes before rule 8.
      {"download of bridge failed: Http 503 Service Unavailable", RuntimeFailureKind::HttpStatus,
       503},
      {"registry answered HTTP 70000 during download", RuntimeFailureKind::DownloadFailed,
       std::nullopt},
      {"HTTP error without status", RuntimeFailureKind::Unknown, std::nullopt},
      {"platform darwin-x64 unsupported", RuntimeFailureKind::UnsupportedPlatform, std::nullopt},
      {"bundled managed Codex ACP artifact missing under /res",
       RuntimeFailureKind::BundledResourceMissing, std::nullopt},
      {"Bundled Managed Claude ACP artifact failed validation: entrypoint missing",
       RuntimeFailureKind::BundledResourceInvalid, std::nullopt},
      {"bundled managed Codex ACP artifact is invalid", RuntimeFailureKind::BundledResourceInvalid,
       std::nullopt},
      // "artifact missing" without "bundled managed" is no bundled failure.
      {"managed Codex ACP artifact missing", RuntimeFailureKind::Unknown, std::nullopt},
      {"bundled managed resources root unavailable", RuntimeFailureKind::Unknown, std::nullopt},
      {"checksum mismatch for tarball", RuntimeFailureKind::ChecksumMismatch, std::nullopt},
      {"resolved managed ACP entrypoint missing: /t/x.js", RuntimeFailureKind::ValidationFailed,
       std::nullopt},
      {"failed to validate managed Codex ACP", RuntimeFailureKind::ValidationFailed, std::nullopt},
      {"expected managed Codex ACP platform binary missing: /t/bin", RuntimeFailureKind::Unknown,
       std::nullopt},
      {"failed to read /home/u/Downloads/tool/manifest.json", RuntimeFailureKind::DownloadFailed,
       std::nullopt},
      {"could not extract package", RuntimeFailureKind::DownloadFailed, std::nullopt},
      {"connect failed", RuntimeFailureKind::DownloadFailed, std::nullopt},
      {"No such file or directory (os error 2)", RuntimeFailureKind::Unknown, std::nullopt},
  };
  for (const auto& row : rows) {
    std::vector<ManagedAcpToolProgress> seen;
    ManagedAcpToolProgressReporter reporter = [&](ManagedAcpToolProgress p) {
      seen.push_back(std::move(p));
    };
    auto back = report_failure(ManagedAcpToolError(row.message), reporter);
    EXPECT_EQ(back.message(), row.message);
    ASSERT_EQ(seen.size(), 1u) << row.message;
    EXPECT_EQ(seen[0], (ManagedAcpToolProgress{.message = row.message,
                                               .status_code = row.status,
                                               .phase = RuntimeStatusPhase::Failed,
                                               .failure_kind = row.kind}))
        << row.message;
  }
  // Without a reporter the error still comes back unchanged.
  EXPECT_EQ(report_failure(ManagedAcpToolError("x timed out"), {}).message(), "x timed out");
}

TEST(AcpToolTypes, ErrorTexts) {
  EXPECT_EQ(
      unavailable_error(ManagedAcpTool::CodexAcp, "/rt/acp/codex-acp/0.14.0/linux-x64").message(),
      "managed Codex ACP artifact unavailable under /rt/acp/codex-acp/0.14.0/linux-x64 and "
      "could not be prepared locally");
  EXPECT_EQ(unavailable_error(ManagedAcpTool::ClaudeAgentAcp, "/r").message(),
            "managed Claude ACP artifact unavailable under /r and could not be prepared locally");
  EXPECT_EQ(
      ManagedAcpToolError::io(std::make_error_code(std::errc::no_such_file_or_directory)).message(),
      "No such file or directory (os error 2)");
  EXPECT_EQ(
      ManagedAcpToolError::io(IoError::custom(std::errc::invalid_argument, "own text")).message(),
      "own text");
}

TEST(AcpToolTypes, EmitProgressHandsTheRecordOverOrDropsIt) {
  std::vector<ManagedAcpToolProgress> seen;
  ManagedAcpToolProgress step{.message = "validating", .phase = RuntimeStatusPhase::Validating};
  emit_progress([&](ManagedAcpToolProgress p) { seen.push_back(std::move(p)); }, step);
  emit_progress({}, step);
  EXPECT_EQ(seen, std::vector<ManagedAcpToolProgress>{step});
}

}  // namespace
}  // namespace quroui::runtime::acp_tool_runtime
