#include "quroui_runtime/acp_tool_runtime/prepare.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_runtime/acp_tool_runtime/test_tool.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/managed_resources.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/node_runtime/test_release.h"
#include "quroui_runtime/test_env.h"
#include "support/temp_dir.h"

namespace quroui::runtime::acp_tool_runtime::prepare_test {
namespace {

namespace fs = std::filesystem;
using acp_testing::ProgressLog;
using acp_testing::write_installed_tool;
using api_types::RuntimeStatusPhase;
using node_runtime::ResolvedNodeRuntime;
using node_runtime::testing::FakeRelease;
using node_runtime::testing::slurp;
using runtime::testing::write_sh_script;
using Prepared = std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>;

constexpr std::string_view kDevPackageJsonText =
    "{\n  \"name\": \"quroui-managed-acp-dev\",\n  \"private\": true\n}";

// Where a tool's bridge script lies inside its package, as
// write_installed_tool lays it out.
constexpr std::string_view kBridgeBin = "dist/index.js";

// "node_modules/<package>/<bin>", the manifest's entrypoint for the fake.
std::string expected_entrypoint(ManagedAcpTool tool) {
  return fmt::format("node_modules/{}/{}", npm_package(tool), kBridgeBin);
}

// One run of the fake npm: its working directory, its npm_config_cache and
// its arguments.
struct NpmCall {
  std::string cwd;
  std::string cache;
  std::vector<std::string> args;
  friend bool operator==(const NpmCall&, const NpmCall&) = default;
};

// A stand-in for npm: a shell script that logs every run (except the
// "--version" probe of runtime validation) to `<control>/calls`, writes a
// lockfile for "install", copies a prepared node_modules tree for "ci" (the
// tool as write_installed_tool lays it out, plus a link leading out of the
// tree to `outside()`) and succeeds for "ls". `fail(command, mode)` makes that
// command misbehave instead; see the script for the modes.
class FakeNpm {
 public:
  FakeNpm(fs::path control, ManagedAcpTool tool) : control_(std::move(control)), tool_(tool) {
    fs::create_directories(control_);
    fs::create_directories(outside());
    std::ofstream(outside() / "keep") << "not part of any tool";
    write_template();
  }

  const fs::path& control() const { return control_; }
  fs::path outside() const { return control_ / "outside"; }

  // Writes the script at `path` (executable, run by /bin/sh).
  fs::path write_script(const fs::path& path) const {
    const std::string package_dir = "node_modules/" + std::string(npm_package(tool_));
    return write_sh_script(path, fmt::format(R"sh(control='{0}'
[ "$1" = --version ] && {{ echo 10.9.2; exit 0; }}
{{ echo "cwd=$(pwd -P)"; echo "cache=$npm_config_cache"; for a in "$@"; do echo "arg=$a"; done; echo end; }} >> "$control/calls"
mode=$(cat "$control/fail-$1" 2>/dev/null)
case "$mode" in
  exit1) echo 'npm error 404 Not Found - GET https://registry.invalid/x' >&2; exit 1 ;;
  both) printf '\302\240 npm warn on stderr \343\200\200\n' >&2; printf '\n added \377 packages \n'; exit 1 ;;
  stdout-only) printf ' up to date \n'; exit 1 ;;
  blank) printf ' \n\t' >&2; printf '  \n'; exit 1 ;;
  signal) kill -9 $$ ;;
  hang) echo $$ > "$control/group"; sleep 30 & echo $! > "$control/grandchild"; wait; exit 0 ;;
  outside-project) case "$(pwd -P)" in */project) ;; *) echo 'npm error missing: x@1' >&2; exit 1 ;; esac ;;
esac
case "$1" in
  install) printf '{{"lockfileVersion": 3}}' > package-lock.json ;;
  ci) cp -RP "$control/template/node_modules" . || exit 1
      case "$mode" in
        nameless) printf '{{"bin": "x.js"}}' > '{1}/package.json' ;;
        binless) printf '{{"name": "{2}", "bin": {{}}}}' > '{1}/package.json' ;;
        no-agent) rm -rf 'node_modules/{3}' ;;
        no-entry) rm -f '{1}/{4}' ;;
      esac ;;
esac
exit 0)sh",
                                             control_.string(), package_dir, npm_package(tool_),
                                             platform_package(tool_, platform_spec()), kBridgeBin));
  }

  // From now on `command` ("install", "ci", "ls") misbehaves as `mode` says.
  void fail(std::string_view command, std::string_view mode) const {
    std::ofstream(control_ / fmt::format("fail-{}", command)) << mode;
  }

  std::vector<NpmCall> calls() const {
    std::vector<NpmCall> out;
    std::ifstream in(control_ / "calls");
    NpmCall call;
    for (std::string line; std::getline(in, line);) {
      if (line == "end") {
        out.push_back(std::move(call));
        call = {};
      } else if (line.starts_with("cwd=")) {
        call.cwd = line.substr(4);
      } else if (line.starts_with("cache=")) {
        call.cache = line.substr(6);
      } else if (line.starts_with("arg=")) {
        call.args.push_back(line.substr(4));
      }
    }
    return out;
  }

 private:
  // What "npm ci" installs, plus a link leading out of the tree.
  void write_template() const {
    write_installed_tool(control_ / "template", tool_, /*with_manifest=*/false);
    fs::create_directory_symlink(outside(), control_ / "template/node_modules/outside-link");
  }

  fs::path control_;
  ManagedAcpTool tool_;
};

// Answers "--version" like the pinned release and runs everything else with
// the system's node.
constexpr std::string_view kNodeWrapper =
    "[ \"$1\" = --version ] && { echo v24.11.0; exit 0; }\nexec /usr/bin/node \"$@\"";

// The words of `text`, split at single spaces.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (auto word : std::views::split(text, ' ')) out.emplace_back(word.begin(), word.end());
  return out;
}

std::vector<std::string> expected_lockfile_arguments(ManagedAcpTool tool) {
  const auto spec = platform_spec();
  return words(
      fmt::format("install --package-lock-only --ignore-scripts --include=optional --fund=false "
                  "--audit=false --save-exact --os {} --cpu {} {}@{}",
                  spec.os, spec.cpu, npm_package(tool), pinned_version(tool)));
}

std::vector<std::string> expected_install_arguments() {
  const auto spec = platform_spec();
  return words(
      fmt::format("ci --omit=dev --ignore-scripts --include=optional --fund=false --audit=false "
                  "--os {} --cpu {}",
                  spec.os, spec.cpu));
}

const std::vector<std::string> kLsArguments = {"ls", "--omit=dev", "--all"};

std::string expected_manifest_text(ManagedAcpTool tool) {
  return fmt::format(
      "{{\n  \"entrypoint\": \"{}\",\n  \"path_entries\": [\n    \"node_modules/.bin\"\n  ]\n}}",
      expected_entrypoint(tool));
}

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

bool anything_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The pipeline on its own, with a runtime whose npm is the fake (run as
// /bin/sh <script>, the way node runs npm-cli.js) and whose env holds a
// cache setting the preparation has to override.
class PreparePipeline : public ::testing::Test {
 protected:
  PreparePipeline() {
    runtime_.node = "/usr/bin/node";
    runtime_.npm_program = "/bin/sh";
    runtime_.npm_args = {npm_.write_script(npm_.control() / "npm").string()};
    runtime_.env = {{"npm_config_cache", "/nonexistent/runtime-cache"}};
    fs::create_directories(staging());
  }

  Prepared run(ManagedAcpTool tool = ManagedAcpTool::CodexAcp, PrepareLimits limits = {}) {
    return base::testing::run_task(prepare_local_tool_source_to_root(
        tool, platform_spec(), runtime_, staging(), target(), limits));
  }

  fs::path staging() const { return tmp_ / "staging"; }
  fs::path project() const { return staging() / "project"; }
  fs::path target() const { return tmp_ / "target"; }

  testkit::TempDir tmp_{"acp-prepare"};
  FakeNpm npm_{tmp_ / "npm", ManagedAcpTool::CodexAcp};
  ResolvedNodeRuntime runtime_;
};

TEST(AcpToolPrepareNames, StagingRootsCarryToolVersionPlatformAndClock) {
  const auto spec = platform_spec();
  EXPECT_EQ(staging_name(ManagedAcpTool::CodexAcp, spec, 1734400000123456789),
            "codex-acp-0.14.0-linux-x64-1734400000123456789");
  EXPECT_EQ(staging_name(ManagedAcpTool::ClaudeAgentAcp, spec, -5),
            "claude-agent-acp-0.39.0-linux-x64-0");

  const std::string prefix = "codex-acp-0.14.0-linux-x64-";
  auto bundle = bundle_prepare_staging_root(ManagedAcpTool::CodexAcp, spec, "/b");
  EXPECT_EQ(bundle.parent_path(), fs::path("/b/.staging"));
  EXPECT_TRUE(bundle.filename().string().starts_with(prefix)) << bundle;
  EXPECT_GT(std::stoll(bundle.filename().string().substr(prefix.size())), 0);

  testkit::TempDir tmp("acp-prepare-names");
  runtime::testing::ScopedEnv cache("XDG_CACHE_HOME", (tmp / "cache").string());
  auto runtime_staging = prepare_staging_root(ManagedAcpTool::CodexAcp, spec);
  ASSERT_TRUE(runtime_staging) << runtime_staging.error().message();
  EXPECT_EQ(runtime_staging->parent_path(), *managed_acp_tool_root() / ".staging");
  EXPECT_TRUE(runtime_staging->filename().string().starts_with(prefix));
  EXPECT_FALSE(anything_at(*runtime_staging)) << "named, not created";
}

TEST(AcpToolPrepareNames, DevPackageJsonIsTheFixedTwoMemberObject) {
  testkit::TempDir tmp("acp-prepare-package");
  std::ofstream(tmp / "package.json") << "{\"name\": \"something much longer than the new text\"}";
  ASSERT_TRUE(write_dev_package_json(tmp.path()));
  EXPECT_EQ(slurp(tmp / "package.json"), kDevPackageJsonText) << "truncated and rewritten";

  auto missing = write_dev_package_json(tmp / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            ManagedAcpToolError::io(std::error_code(ENOENT, std::system_category())).message());
}

TEST_F(PreparePipeline, InstallsChecksAndCopiesEachTool) {
  for (ManagedAcpTool tool : kManagedAcpTools) {
    SCOPED_TRACE(tool_id(tool));
    testkit::TempDir tmp("acp-prepare-tool");
    FakeNpm npm(tmp / "npm", tool);
    runtime_.npm_args = {npm.write_script(npm.control() / "npm").string()};
    const fs::path staging_root = tmp / "staging";
    const fs::path target = tmp / "acp" / tool_id(tool);
    fs::create_directories(staging_root);
    base::testing::LogCapture logs;

    auto prepared = base::testing::run_task(
        prepare_local_tool_source_to_root(tool, platform_spec(), runtime_, staging_root, target));
    ASSERT_TRUE(prepared) << prepared.error().message();

    const fs::path project = staging_root / "project";
    const std::string cache = (staging_root / "npm-cache").string();
    EXPECT_EQ(npm.calls(), (std::vector<NpmCall>{
                               {project.string(), cache, expected_lockfile_arguments(tool)},
                               {project.string(), cache, expected_install_arguments()},
                               {project.string(), cache, kLsArguments},
                               {target.string(), cache, kLsArguments},
                           }));

    EXPECT_EQ(*prepared, (ResolvedManagedAcpTool{
                             .version = std::string(pinned_version(tool)),
                             .root = target,
                             .entrypoint = target / expected_entrypoint(tool),
                             .path_entries = {target / "node_modules/.bin"},
                             .tool = tool,
                         }));
    EXPECT_EQ(slurp(target / "package.json"), kDevPackageJsonText);
    EXPECT_EQ(slurp(target / "package-lock.json"), "{\"lockfileVersion\": 3}");
    EXPECT_EQ(slurp(target / "manifest.json"), expected_manifest_text(tool));
    EXPECT_TRUE(
        fs::is_symlink(target / "node_modules/.bin" / package_short_name(npm_package(tool))))
        << "links are copied as links";
    EXPECT_FALSE(anything_at(target / "npm-cache"));
    EXPECT_EQ(slurp(project / "manifest.json"), expected_manifest_text(tool));

    auto prepared_events =
        logs.with_message("prepared managed ACP tool under local runtime resources");
    ASSERT_EQ(prepared_events.size(), 1u) << logs.all_text();
    EXPECT_EQ(prepared_events[0].level, "info");
    EXPECT_EQ(prepared_events[0].target, kAcpToolRuntimeTarget);
    EXPECT_EQ(prepared_events[0].fields, (base::Json{{"tool", tool_id(tool)},
                                                     {"version", pinned_version(tool)},
                                                     {"platform", platform_spec().platform},
                                                     {"target_root", target.string()}}));
  }
}

TEST_F(PreparePipeline, EachStepsFailureEndsThePipelineBeforeTheCopy) {
  const std::string agent =
      agent_executable_path(project(), ManagedAcpTool::CodexAcp, platform_spec()).string();
  const std::string package_file =
      package_json_path(project(), npm_package(ManagedAcpTool::CodexAcp)).string();
  struct Row {
    std::string command, mode, message;
  };
  const std::vector<Row> rows = {
      {"install", "exit1",
       "generate managed ACP local lockfile failed with exit code Some(1): npm error 404 Not "
       "Found - GET https://registry.invalid/x"},
      // Unicode white space is trimmed, invalid UTF-8 replaced, no line
      // break before "; stdout: ".
      {"ci", "both",
       "install managed ACP local artifact failed with exit code Some(1): npm warn on stderr; "
       "stdout: added \xEF\xBF\xBD packages"},
      {"ci", "stdout-only",
       "install managed ACP local artifact failed with exit code Some(1): up to date"},
      {"install", "blank", "generate managed ACP local lockfile failed with exit code Some(1): "},
      {"install", "signal", "generate managed ACP local lockfile failed with exit code None: "},
      {"ci", "nameless",
       "parse installed package manifest failed for " + package_file + ": missing field `name`"},
      {"ci", "binless", "package @zed-industries/codex-acp does not expose a usable bin entry"},
      {"ci", "no-entry",
       "resolved managed ACP entrypoint missing: " +
           (project() / expected_entrypoint(ManagedAcpTool::CodexAcp)).string()},
      {"ci", "no-agent", "expected managed Codex ACP platform binary missing: " + agent},
      {"ls", "exit1",
       "validate managed Codex ACP dependency tree failed with exit code Some(1): npm error 404 "
       "Not Found - GET https://registry.invalid/x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command + " " + row.mode);
    fs::remove_all(staging());
    fs::create_directories(staging());
    for (auto command : {"install", "ci", "ls"})
      fs::remove(npm_.control() / ("fail-" + std::string(command)));
    npm_.fail(row.command, row.mode);

    auto prepared = run();
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().message(), row.message);
    EXPECT_FALSE(anything_at(target()));
    EXPECT_FALSE(anything_at(project() / "manifest.json"));
  }
}

TEST_F(PreparePipeline, ASmokeTestFailureOfTheProjectIsReportedUnchanged) {
  // The bridge script does not even parse, so "node --check" refuses it.
  std::ofstream(package_root(npm_.control() / "template", npm_package(ManagedAcpTool::CodexAcp)) /
                kBridgeBin)
      << "this is not javascript (";
  auto prepared = run();
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(prepared.error().message().starts_with(
      "smoke test for managed Codex ACP package failed with exit code Some(1): "))
      << prepared.error().message();
  EXPECT_FALSE(anything_at(target()));
}

TEST_F(PreparePipeline, AHungNpmIsStoppedWithItsWholeProcessGroup) {
  npm_.fail("install", "hang");
  auto prepared = run(ManagedAcpTool::CodexAcp, PrepareLimits{.npm_step = std::chrono::seconds(1)});
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(), "generate managed ACP local lockfile timed out after 1s");

  pid_t group = 0;
  pid_t grandchild = 0;
  std::ifstream(npm_.control() / "group") >> group;
  std::ifstream(npm_.control() / "grandchild") >> grandchild;
  ASSERT_GT(group, 1);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(runtime::testing::process_gone_within(group, std::chrono::seconds(30)));
  EXPECT_TRUE(runtime::testing::process_gone_within(grandchild, std::chrono::seconds(30)))
      << "the npm's own children go with it";
  EXPECT_EQ(npm_.calls().size(), 1u) << "nothing runs after the failed step";
}

// Dropping the preparation while npm runs (the caller gave up, the server
// shuts down) takes npm and its children with it.
TEST_F(PreparePipeline, AnAbandonedPreparationLeavesNoNpmBehind) {
  npm_.fail("ci", "hang");
  pid_t grandchild = 0;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        prepare_local_tool_source_to_root(ManagedAcpTool::CodexAcp, platform_spec(), runtime_,
                                          staging(), target()),
        boost::asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (grandchild <= 0 && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(20));
      std::ifstream(npm_.control() / "grandchild") >> grandchild;
    }
    ASSERT_GT(grandchild, 1) << "npm ci never started";
  }  // the io_context goes, and with it the suspended preparation
  pid_t group = 0;
  std::ifstream(npm_.control() / "group") >> group;
  EXPECT_TRUE(runtime::testing::process_gone_within(group, std::chrono::seconds(30)));
  EXPECT_TRUE(runtime::testing::process_gone_within(grandchild, std::chrono::seconds(30)));
}

TEST_F(PreparePipeline, ACopyThatFailsItsChecksIsRemovedWithoutFollowingItsLinks) {
  // npm ls passes in the project and fails in the copy.
  npm_.fail("ls", "outside-project");
  fs::create_directories(target());
  std::ofstream(target() / "stale") << "an older copy";

  auto prepared = run();
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message(),
            "validate managed Codex ACP dependency tree failed with exit code Some(1): npm error "
            "missing: x@1");
  EXPECT_FALSE(anything_at(target()));
  EXPECT_EQ(slurp(npm_.outside() / "keep"), "not part of any tool")
      << "the link to a directory outside was removed, not followed";
  EXPECT_EQ(npm_.calls().size(), 4u);
  EXPECT_TRUE(fs::exists(project() / "manifest.json")) << "the staging root is the caller's";
}

// Paths that ask for the Node runtime: a private runtime cache (through
// FakeRelease) in which a runtime is already installed whose npm is the
// fake and whose node runs the system's node, so nothing is downloaded.
class PrepareWithRuntime : public ::testing::Test {
 protected:
  PrepareWithRuntime() { node_runtime::managed_runtime_cache().runtime.reset(); }
  ~PrepareWithRuntime() override { node_runtime::managed_runtime_cache().runtime.reset(); }

  // Installs the runtime for `tool` into `release`'s cache and returns the
  // fake npm.
  static FakeNpm install_runtime(const FakeRelease& release, const fs::path& control,
                                 ManagedAcpTool tool) {
    const fs::path root = release.install_dir();
    fs::create_directories(root / "bin");
    write_sh_script(root / "bin" / "node", std::string(kNodeWrapper));
    write_sh_script(root / "bin" / "npx", "echo 10.9.2");
    FakeNpm npm(control, tool);
    npm.write_script(root / "bin" / "npm");
    return npm;
  }

  // The tool root of `tool` in the current runtime cache, holding a
  // manifest that does not parse.
  static fs::path broken_tool_root(ManagedAcpTool tool) {
    fs::path root = tool_root(tool, platform_spec()).value();
    fs::create_directories(root);
    std::ofstream(root / "manifest.json") << "{broken";
    return root;
  }

  static std::expected<bool, ManagedAcpToolError> prepare_runtime_path(ManagedAcpTool tool,
                                                                       ProgressLog& progress) {
    return base::testing::run_task(
        maybe_prepare_local_runtime_tool_source(tool, platform_spec(), progress.reporter()));
  }

  testkit::TempDir tmp_{"acp-prepare-runtime"};
};

ManagedAcpToolProgress preparing_record(ManagedAcpTool tool) {
  return {.message = fmt::format("preparing managed {} artifact under local runtime resources",
                                 display_name(tool)),
          .phase = RuntimeStatusPhase::Extracting};
}

TEST_F(PrepareWithRuntime, PackagingLaysTheToolOutUnderTheBundleAndReplacesAnOldCopy) {
  FakeRelease release;
  FakeNpm npm = install_runtime(release, tmp_ / "npm", ManagedAcpTool::CodexAcp);
  const fs::path bundle = tmp_ / "bundle";
  const fs::path copy = bundle / "acp/codex-acp/0.14.0" / platform_spec().platform;
  fs::create_directories(copy);
  std::ofstream(copy / "stale") << "an older copy";

  auto prepared =
      base::testing::run_task(prepare_managed_acp_tool_to_root(ManagedAcpTool::CodexAcp, bundle));
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->root, copy);
  EXPECT_EQ(slurp(copy / "manifest.json"), expected_manifest_text(ManagedAcpTool::CodexAcp));
  EXPECT_FALSE(anything_at(copy / "stale"));
  EXPECT_TRUE(entries_of(bundle / ".staging").empty());
  EXPECT_EQ(release.requests(), 0u);
  ASSERT_FALSE(npm.calls().empty());
  EXPECT_EQ(npm.calls()[0].args, expected_lockfile_arguments(ManagedAcpTool::CodexAcp));
  EXPECT_TRUE(npm.calls()[0].cache.starts_with((bundle / ".staging").string()));

  // A failed packaging leaves no staging directory either.
  npm.fail("ci", "exit1");
  auto failed =
      base::testing::run_task(prepare_managed_acp_tool_to_root(ManagedAcpTool::CodexAcp, bundle));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("install managed ACP local artifact failed"));
  EXPECT_TRUE(entries_of(bundle / ".staging").empty());
}

TEST_F(PrepareWithRuntime, TheRuntimePathReplacesTheToolRootAndReportsOneStep) {
  FakeRelease release;
  FakeNpm npm = install_runtime(release, tmp_ / "npm", ManagedAcpTool::ClaudeAgentAcp);
  const fs::path root = broken_tool_root(ManagedAcpTool::ClaudeAgentAcp);
  base::testing::LogCapture logs;
  ProgressLog progress;

  auto prepared = prepare_runtime_path(ManagedAcpTool::ClaudeAgentAcp, progress);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_TRUE(*prepared);
  EXPECT_EQ(slurp(root / "manifest.json"), expected_manifest_text(ManagedAcpTool::ClaudeAgentAcp));
  EXPECT_TRUE(validate_tool_root(ManagedAcpTool::ClaudeAgentAcp, root));
  EXPECT_EQ(progress.all(), std::vector{preparing_record(ManagedAcpTool::ClaudeAgentAcp)});
  EXPECT_TRUE(entries_of(*managed_acp_tool_root() / ".staging").empty());
  EXPECT_TRUE(npm.calls()[0].cache.starts_with((*managed_acp_tool_root() / ".staging").string()));

  const base::Json fields{{"tool", "claude-agent-acp"},
                          {"version", "0.39.0"},
                          {"platform", platform_spec().platform},
                          {"target_root", root.string()}};
  for (auto message : {"preparing managed ACP tool into local runtime resources",
                       "prepared managed ACP tool under local runtime resources"}) {
    auto events = logs.with_message(message);
    ASSERT_EQ(events.size(), 1u) << message << "\n" << logs.all_text();
    EXPECT_EQ(events[0].level, "info");
    EXPECT_EQ(events[0].fields, fields);
  }
  EXPECT_TRUE(
      logs.with_message("failed to clean up managed ACP local preparation staging directory")
          .empty());

  // A failure later in the pipeline also leaves nothing under .staging.
  npm.fail("install", "exit1");
  ProgressLog ignored;
  auto failed = prepare_runtime_path(ManagedAcpTool::ClaudeAgentAcp, ignored);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("generate managed ACP local lockfile failed"));
  EXPECT_TRUE(entries_of(*managed_acp_tool_root() / ".staging").empty());
  EXPECT_FALSE(anything_at(root)) << "the old tool root went before the pipeline ran";
}

TEST_F(PrepareWithRuntime, BundledModeTouchesNothing) {
  FakeRelease release;
  release.use_bundled(false);
  const fs::path root = broken_tool_root(ManagedAcpTool::CodexAcp);
  base::testing::LogCapture logs;
  ProgressLog progress;

  auto prepared = prepare_runtime_path(ManagedAcpTool::CodexAcp, progress);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_FALSE(*prepared);
  EXPECT_EQ(slurp(root / "manifest.json"), "{broken");
  EXPECT_TRUE(progress.all().empty());
  EXPECT_TRUE(logs.events().empty()) << logs.all_text();
  EXPECT_FALSE(anything_at(*managed_acp_tool_root() / ".staging"));
}

// The old tool root goes before the Node runtime is asked for, and stays
// gone when the runtime cannot be had; a root that is a link loses the link
// only.
TEST_F(PrepareWithRuntime, ANodeRuntimeFailureComesAfterTheOldToolRootIsGone) {
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link" : "directory");
    node_runtime::managed_runtime_cache().runtime.reset();
    FakeRelease release(/*broken_answers=*/2);  // every release fails validation
    const fs::path elsewhere = tmp_ / (as_link ? "linked" : "unused");
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep") << "kept";
    fs::path root = broken_tool_root(ManagedAcpTool::CodexAcp);
    if (as_link) {
      fs::remove_all(root);
      fs::create_directory_symlink(elsewhere, root);
    }
    base::testing::LogCapture logs;
    ProgressLog progress;

    auto prepared = prepare_runtime_path(ManagedAcpTool::CodexAcp, progress);
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().message().starts_with("prepare managed Node runtime: "))
        << prepared.error().message();
    EXPECT_NE(prepared.error().message().find("not-a-version"), std::string::npos)
        << prepared.error().message();
    EXPECT_FALSE(anything_at(root));
    EXPECT_EQ(slurp(elsewhere / "keep"), "kept");
    EXPECT_EQ(progress.all(), std::vector{preparing_record(ManagedAcpTool::CodexAcp)})
        << "failures are the caller's to report";
    EXPECT_FALSE(anything_at(*managed_acp_tool_root() / ".staging"));
    auto preparing = logs.with_message("preparing managed ACP tool into local runtime resources");
    ASSERT_EQ(preparing.size(), 1u);
    EXPECT_EQ(preparing[0].target, kAcpToolRuntimeTarget);
    EXPECT_EQ(preparing[0].fields["target_root"], root.string());
  }
}

}  // namespace
}  // namespace quroui::runtime::acp_tool_runtime::prepare_test
