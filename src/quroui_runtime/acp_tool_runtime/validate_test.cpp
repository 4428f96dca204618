#include "quroui_runtime/acp_tool_runtime/validate.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/testing.h"
#include "quroui_runtime/acp_tool_runtime/test_tool.h"

namespace quroui::runtime::acp_tool_runtime::validate_test {
namespace {

namespace fs = std::filesystem;
using acp_testing::ProgressLog;
using acp_testing::ToolCache;
using acp_testing::write_file;
using acp_testing::write_installed_tool;
using api_types::RuntimeStatusPhase;

constexpr auto kCodex = ManagedAcpTool::CodexAcp;

base::Json json(std::string_view text) { return base::Json::parse(text); }

// `text` with its "{root}" (if any) replaced by `root`.
std::string with_root(std::string text, const fs::path& root) {
  if (auto at = text.find("{root}"); at != std::string::npos) text.replace(at, 6, root.string());
  return text;
}

// A runtime whose node is the system's and whose npm is `npm`.
node_runtime::ResolvedNodeRuntime runtime_with(const fs::path& npm) {
  node_runtime::ResolvedNodeRuntime runtime;
  runtime.node = "/usr/bin/node";
  runtime.npm_program = npm;
  runtime.env = {{"npm_config_cache", "/runtime/own/cache"}, {"RUNTIME_MARK", "1"}};
  return runtime;
}

TEST(AcpToolValidation, ATreeValidatesOnlyWithItsManifestEntryAndAgentProgram) {
  testkit::TempDir tmp("acp-validate");
  const std::string codex_entry = "node_modules/@zed-industries/codex-acp/dist/index.js";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string error;  // empty: validates
  };
  const std::vector<Case> cases = {
      {"complete", [](const fs::path&) {}, ""},
      {"no manifest", [](const fs::path& r) { fs::remove(r / "manifest.json"); },
       "No such file or directory (os error 2)"},
      {"manifest not JSON", [](const fs::path& r) { write_file(r / "manifest.json", "{"); },
       "parse local ACP manifest failed for {root}/manifest.json: "},
      {"entry script gone", [&](const fs::path& r) { fs::remove(r / codex_entry); },
       "managed ACP entrypoint missing: {root}/" + codex_entry},
      {"entry is a directory",
       [&](const fs::path& r) {
         fs::remove(r / codex_entry);
         fs::create_directories(r / codex_entry);
       },
       "managed ACP entrypoint missing: {root}/" + codex_entry},
      {"agent program gone",
       [](const fs::path& r) {
         fs::remove(r / "node_modules/@zed-industries/codex-acp-linux-x64/bin/codex-acp");
       },
       "expected managed Codex ACP platform binary missing: "
       "{root}/node_modules/@zed-industries/codex-acp-linux-x64/bin/codex-acp"},
  };
  for (const auto& c : cases) {
    const fs::path root = tmp / c.name;
    write_installed_tool(root, kCodex);
    c.damage(root);
    ProgressLog log;
    auto result = validate_tool_root(kCodex, root, log.reporter());
    ASSERT_FALSE(log.all().empty()) << c.name;
    EXPECT_EQ(log.all().front(),
              (ManagedAcpToolProgress{
                  .message = "validating managed Codex ACP artifact under " + root.string(),
                  .phase = RuntimeStatusPhase::Validating}))
        << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(result->entrypoint, root / codex_entry);
      EXPECT_EQ(result->path_entries, std::vector<fs::path>{root / "node_modules/.bin"});
      EXPECT_EQ(result->version, "0.14.0");
      EXPECT_EQ(log.phases(),
                (std::vector{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Ready}));
      EXPECT_EQ(log.all().back().message, "managed Codex ACP artifact is ready");
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string expected = with_root(c.error, root);
    // The reader's own text follows the parse failure's prefix.
    EXPECT_TRUE(result.error().message().starts_with(expected))
        << c.name << ": " << result.error().message();
    EXPECT_EQ(log.phases(), std::vector{RuntimeStatusPhase::Validating}) << c.name;
  }
}

TEST(AcpToolValidation, PathEntriesThatDoNotExistAreDroppedAndMayBeAbsent) {
  testkit::TempDir tmp("acp-validate");
  const fs::path root = tmp / "tool";
  write_installed_tool(root, kCodex);
  const std::string entry = "node_modules/@zed-industries/codex-acp/dist/index.js";
  write_file(root / "manifest.json", manifest_text({entry, {"missing", "node_modules/.bin"}}));
  auto listed = validate_tool_root(kCodex, root);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  EXPECT_EQ(listed->path_entries, std::vector<fs::path>{root / "node_modules/.bin"});

  write_file(root / "manifest.json", R"({"entrypoint":")" + entry + R"("})");
  auto bare = validate_tool_root(kCodex, root);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_TRUE(bare->path_entries.empty());
}

TEST(AcpToolValidation, BinEntriesPreferTheShortNameThenTheFirstKey) {
  const std::string unusable = "package @scope/tool does not expose a usable bin entry";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"("cli.js")", "cli.js"},
      {R"({"a":"a.js","tool":"own.js"})", "own.js"},
      {R"({"b":"b.js","a":"a.js"})", "a.js"},
      {R"({"a":"","b":"b.js"})", "b.js"},
      {R"({"tool":"","b":"b.js"})", "b.js"},
      {R"({"a":"","b":""})", unusable},
      {R"({"a":1})", unusable},
      {R"({})", unusable},
      {R"("")", unusable},
      {"null", unusable},
      {"7", unusable},
      {"true", unusable},
      {R"(["x.js"])", unusable},
  };
  for (const auto& [bin, expected] : cases) {
    auto entry = resolve_package_bin_entry("@scope/tool", json(bin));
    EXPECT_EQ(entry ? *entry : entry.error().message(), expected) << bin;
  }
}

TEST(AcpToolValidation, TheLoadTestTargetFollowsExportsMainThenBin) {
  const fs::path root = "/p";
  const fs::path pkg = "/p/node_modules/@s/t";
  using K = SmokeTarget::Kind;
  struct Case {
    const char* package_json;
    std::optional<SmokeTarget> expected;  // nothing: the bin error
  };
  const std::vector<Case> cases = {
      {R"({"name":"@s/t","exports":"./e.js","main":"m.js"})",
       SmokeTarget{K::Import, pkg / "./e.js"}},
      {R"({"name":"@s/t","exports":{".":"./dot.js"}})", SmokeTarget{K::Import, pkg / "./dot.js"}},
      {R"({"name":"@s/t","exports":{".":{"import":"./i.mjs","default":"./d.js"}}})",
       SmokeTarget{K::Import, pkg / "./i.mjs"}},
      {R"({"name":"@s/t","exports":{".":{"import":{"x":"y"},"default":"./d.js"}}})",
       SmokeTarget{K::Import, pkg / "./d.js"}},
      {R"({"name":"@s/t","exports":{"./sub":"./s.js","require":"r.js"},"main":"m.js"})",
       SmokeTarget{K::Import, pkg / "m.js"}},
      {R"({"name":"@s/t","exports":"","main":""})", std::nullopt},
      {R"({"name":"@s/t","bin":{"t":"cli.js"}})", SmokeTarget{K::Check, pkg / "cli.js"}},
  };
  for (const auto& c : cases) {
    auto package = read_installed_package_json(c.package_json);
    ASSERT_TRUE(package.has_value()) << c.package_json;
    auto target = resolve_package_smoke_target(root, *package);
    if (c.expected) {
      ASSERT_TRUE(target.has_value()) << c.package_json << ": " << target.error().message();
      EXPECT_EQ(*target, *c.expected) << c.package_json;
    } else {
      ASSERT_FALSE(target.has_value()) << c.package_json;
      EXPECT_EQ(target.error().message(), "package @s/t does not expose a usable bin entry");
    }
  }
}

TEST(AcpToolValidation, TheOutputDetailJoinsTrimmedStreams) {
  struct Case {
    std::string out, err, detail;
  };
  const std::vector<Case> cases = {
      {"", " npm ERR! missing\n", "npm ERR! missing"},
      {"  listed\n", "", "listed"},
      {"o\n", "e\n", "e\n; stdout: o"},
      {" \n", "\t", ""},
      {"bad \xff byte", "", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    Output output{.status = {.code = 1}, .stdout_bytes = c.out, .stderr_bytes = c.err};
    EXPECT_EQ(output_detail(output), c.detail) << c.out << "|" << c.err;
  }
  EXPECT_EQ(exit_code_text({.code = 1}), "Some(1)");
  EXPECT_EQ(exit_code_text({.signal = SIGKILL}), "None");
}

// One package under a project root, its package.json given whole and its
// files as (relative path, text).
fs::path write_package(const fs::path& project, const std::string& package_json,
                       const std::vector<std::pair<std::string, std::string>>& files) {
  const auto dir = package_root(project, npm_package(kCodex));
  write_file(dir / "package.json", package_json);
  for (const auto& [name, text] : files) write_file(dir / name, text);
  return dir;
}

TEST(AcpToolValidation, TheLoadTestRunsTheModuleOrOnlyParsesTheBinScript) {
  testkit::TempDir tmp("acp-smoke");
  const auto runtime = runtime_with("/bin/false");
  struct Case {
    const char* name;
    std::string package_json;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;  // empty: passes
  };
  const std::string pkg = R"({"name":"@zed-industries/codex-acp",)";
  const std::vector<Case> cases = {
      {"module loads", pkg + R"("exports":"./ok.mjs"})", {{"ok.mjs", "export const x = 1;\n"}}, ""},
      // The top-level code runs: a throwing module fails the test.
      {"module throws",
       pkg + R"("main":"boom.mjs"})",
       {{"boom.mjs", "console.error('boom');\nprocess.exit(3);\n"}},
       "smoke test for managed Codex ACP package failed with exit code Some(3): boom"},
      {"only stdout",
       pkg + R"("main":"out.mjs"})",
       {{"out.mjs", "console.log('said');\nprocess.exit(1);\n"}},
       "smoke test for managed Codex ACP package failed with exit code Some(1): said"},
      // A bin script is parsed, never run.
      {"bin parsed", pkg + R"("bin":"cli.js"})", {{"cli.js", "process.exit(4);\n"}}, ""},
      {"bin syntax error",
       pkg + R"("bin":"cli.js"})",
       {{"cli.js", "this is not js\n"}},
       "smoke test for managed Codex ACP package failed with exit code Some(1): "},
      {"killed",
       pkg + R"("main":"kill.mjs"})",
       {{"kill.mjs", "process.kill(process.pid, 'SIGKILL');\n"}},
       "smoke test for managed Codex ACP package failed with exit code None: "},
      {"package.json broken",
       "{",
       {},
       "parse installed package manifest failed for {root}/node_modules/@zed-industries/"
       "codex-acp/package.json: "},
  };
  for (const auto& c : cases) {
    const fs::path root = tmp / c.name;
    write_package(root, c.package_json, c.files);
    auto result = base::testing::run_task(validate_package_smoke(kCodex, root, runtime));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    const std::string expected = with_root(c.error, root);
    EXPECT_TRUE(result.error().message().starts_with(expected))
        << c.name << ": " << result.error().message();
  }
  auto missing = base::testing::run_task(validate_package_smoke(kCodex, tmp / "none", runtime));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(AcpToolValidation, ALoadTestPastItsLimitTimesOutAndLeavesNoProcess) {
  testkit::TempDir tmp("acp-smoke");
  const fs::path root = tmp / "hang";
  write_package(
      root, R"({"name":"@zed-industries/codex-acp","main":"hang.mjs"})",
      {{"hang.mjs", "import fs from 'node:fs';\nfs.writeFileSync('" + (tmp / "pid").string() +
                        "', String(process.pid));\nsetInterval(() => {}, 1000);\n"}});
  auto result = base::testing::run_task(validate_package_smoke(
      kCodex, root, runtime_with("/bin/false"), std::chrono::milliseconds(1500)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "smoke test for managed Codex ACP package timed out after 1.5s");
  EXPECT_EQ(classify_failure(result.error()).kind, api_types::RuntimeFailureKind::Timeout);
  const pid_t pid = runtime::testing::hanging_script_pid(tmp.path());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(runtime::testing::process_gone_within(pid, std::chrono::seconds(30)));
}

TEST(AcpToolValidation, TheDependencyCheckRunsNpmLsWithItsOwnCache) {
  testkit::TempDir tmp("acp-npm-ls");
  const fs::path record = tmp / "record";
  struct Case {
    const char* name;
    std::string body;  // after the recording lines
    std::string error;
  };
  const std::vector<Case> cases = {
      {"clean", "exit 0", ""},
      {"missing dependency", "echo 'npm error missing: x@1' >&2; echo '@x/y@1'; exit 1",
       "validate managed Codex ACP dependency tree failed with exit code Some(1): npm error "
       "missing: x@1\n; stdout: @x/y@1"},
      {"signal", "kill -9 $$",
       "validate managed Codex ACP dependency tree failed with exit code None: "},
  };
  for (const auto& c : cases) {
    const fs::path project = tmp / c.name;
    fs::create_directories(project);
    auto npm = runtime::testing::write_sh_script(
        tmp / (std::string(c.name) + "-npm"),
        "{ echo \"$*\"; echo \"$npm_config_cache\"; echo \"$RUNTIME_MARK\"; pwd; } > '" +
            record.string() + "'\n" + c.body);
    auto result = base::testing::run_task(
        validate_dependency_tree(kCodex, project, tmp / "cache", runtime_with(npm)));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
      EXPECT_EQ(classify_failure(result.error()).kind,
                api_types::RuntimeFailureKind::ValidationFailed)
          << c.name;
    }
    EXPECT_EQ(node_runtime::testing::slurp(record), "ls --omit=dev --all\n" +
                                                        (tmp / "cache").string() + "\n1\n" +
                                                        fs::canonical(project).string() + "\n")
        << c.name;
  }
}

TEST(AcpToolValidation, AHungNpmLsIsBoundedAndItsGroupKilled) {
  testkit::TempDir tmp("acp-npm-ls");
  auto npm = runtime::testing::write_hanging_script(tmp.path());
  auto result = base::testing::run_task(validate_dependency_tree(
      kCodex, tmp.path(), tmp / "cache", runtime_with(npm), std::chrono::milliseconds(500)));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "validate managed Codex ACP dependency tree timed out after 0.5s");
  const pid_t pid = runtime::testing::hanging_script_pid(tmp.path());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(runtime::testing::process_gone_within(pid, std::chrono::seconds(30)));
}

TEST(AcpToolActivation, DownloadModeNeverActivates) {
  ToolCache cache;
  write_installed_tool(cache.shipped_copy(kCodex), kCodex);
  ProgressLog log;
  auto result =
      activate_local_tool_source(kCodex, platform_spec(), cache.tool_root(kCodex), log.reporter());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(log.all().empty());
  EXPECT_FALSE(fs::exists(cache.tool_root(kCodex)));
}

TEST(AcpToolActivation, AShippedCopyIsCopiedAndValidatedInPlace) {
  ToolCache cache;
  cache.use_bundled();
  write_installed_tool(cache.shipped_copy(kCodex), kCodex);
  const fs::path target = cache.tool_root(kCodex);
  write_file(target / "stale", "old");
  base::testing::LogCapture logs;
  ProgressLog log;
  auto result = activate_local_tool_source(kCodex, platform_spec(), target, log.reporter());
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->root, target);
  EXPECT_FALSE(fs::exists(target / "stale"));
  EXPECT_TRUE(fs::is_symlink(target / "node_modules/.bin/codex-acp"));
  EXPECT_EQ(log.phases(), (std::vector{RuntimeStatusPhase::Extracting,
                                       RuntimeStatusPhase::Validating, RuntimeStatusPhase::Ready}));
  EXPECT_EQ(log.all().front().message,
            "activating managed Codex ACP artifact from " + cache.shipped_copy(kCodex).string());
  auto info = logs.with_message("managed ACP tool activated from local resources");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].fields["target_root"], target.string());
}

TEST(AcpToolActivation, BundledModeFailsWithoutAValidShippedCopy) {
  ToolCache cache;
  cache.use_bundled();
  const fs::path target = cache.tool_root(kCodex);
  const fs::path shipped = cache.shipped_copy(kCodex);

  // Missing: the target is not touched.
  write_file(target / "keep", "x");
  auto missing = activate_local_tool_source(kCodex, platform_spec(), target);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "bundled managed Codex ACP artifact missing under " + shipped.string());
  EXPECT_EQ(classify_failure(missing.error()).kind,
            api_types::RuntimeFailureKind::BundledResourceMissing);
  EXPECT_TRUE(fs::exists(target / "keep"));

  // Present but without its agent program: the copy is removed again.
  write_installed_tool(shipped, kCodex);
  fs::remove(agent_executable_path(shipped, kCodex, platform_spec()));
  base::testing::LogCapture logs;
  auto invalid = activate_local_tool_source(kCodex, platform_spec(), target);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().message().starts_with(
      "bundled managed Codex ACP artifact failed validation under " + shipped.string() +
      ": expected managed Codex ACP platform binary missing: "))
      << invalid.error().message();
  EXPECT_EQ(classify_failure(invalid.error()).kind,
            api_types::RuntimeFailureKind::BundledResourceInvalid);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(logs.with_message("local managed ACP tool source failed validation").size(), 1u);
}

TEST(AcpToolDoctor, RowsTellInstalledShippedMissingAndBroken) {
  ToolCache cache;
  const fs::path codex_root = cache.tool_root(kCodex);
  const fs::path claude_root = cache.tool_root(ManagedAcpTool::ClaudeAgentAcp);
  auto rows = doctor_snapshot();
  EXPECT_EQ(rows[0], (node_runtime::DoctorRow{
                         "codex-acp", "managed",
                         "not installed (expected under " + codex_root.string() + ")"}));
  EXPECT_EQ(rows[1].name, "claude-agent-acp");

  write_installed_tool(codex_root, kCodex);
  write_installed_tool(claude_root, ManagedAcpTool::ClaudeAgentAcp);
  fs::remove(claude_root / "manifest.json");
  rows = doctor_snapshot();
  EXPECT_EQ(rows[0],
            (node_runtime::DoctorRow{
                "codex-acp", "managed",
                (codex_root / "node_modules/@zed-industries/codex-acp/dist/index.js").string()}));
  EXPECT_EQ(rows[1], (node_runtime::DoctorRow{"claude-agent-acp", "managed",
                                              "No such file or directory (os error 2) (root: " +
                                                  claude_root.string() + ")"}));

  // A shipped copy shows only while nothing is installed.
  cache.use_bundled();
  write_installed_tool(cache.shipped_copy(kCodex), kCodex);
  fs::remove_all(codex_root);
  EXPECT_EQ(doctor_row(kCodex),
            (node_runtime::DoctorRow{"codex-acp", "local", cache.shipped_copy(kCodex).string()}));
}

}  // namespace
}  // namespace quroui::runtime::acp_tool_runtime::validate_test
