#include "quroui_runtime/node_runtime/node_runtime.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quroui_runtime/node_runtime/managed.h"
#include "quroui_runtime/node_runtime/test_release.h"

namespace quroui::runtime::node_runtime::entry_test {
namespace {

namespace fs = std::filesystem;
using api_types::RuntimeStatusPhase;
using testing::FakeRelease;
using testing::ReportLog;

using Result = std::expected<ResolvedNodeRuntime, NodeRuntimeError>;

// Every test starts and ends with an empty process cache.
class NodeRuntimeEntry : public ::testing::Test {
 protected:
  NodeRuntimeEntry() { managed_runtime_cache().runtime.reset(); }
  ~NodeRuntimeEntry() override { managed_runtime_cache().runtime.reset(); }

  static Result ensure(ReportLog& log) {
    return base::testing::run_task(ensure_node_runtime_with_reporter(log.reporter()));
  }
  static std::expected<ResolvedCommand, std::string> command(std::string text) {
    return base::testing::run_task(ensure_runtime_command_with_reporter(std::move(text)));
  }
};

const NodeRuntimeProgress kManagedReady{.message = "managed Node runtime 24.11.0 is ready",
                                        .phase = RuntimeStatusPhase::Ready};

TEST_F(NodeRuntimeEntry, TheCacheAnswersUntilItsRuntimeStopsValidating) {
  FakeRelease release;
  base::testing::LogCapture logs;
  ReportLog first_log;
  auto first = ensure(first_log);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(release.requests(), 1u);
  ASSERT_TRUE(managed_runtime_cache().runtime.has_value());
  auto selected = logs.with_message("node runtime selected");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].fields["source"], "managed");
  EXPECT_EQ(selected[0].fields["version"], "24.11.0");
  EXPECT_EQ(selected[0].fields["node"], first->node.string());

  // Served from the cache: re-validated (validating, ready), never installed.
  ReportLog second_log;
  auto second = ensure(second_log);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(second_log.all(),
            (std::vector{NodeRuntimeProgress{.message = "validating managed Node runtime under " +
                                                        release.install_dir().string(),
                                             .phase = RuntimeStatusPhase::Validating},
                         kManagedReady}));
  EXPECT_EQ(release.requests(), 1u);

  // A damaged runtime is dropped from the cache and installed again.
  fs::remove(release.install_dir() / "bin/node");
  ReportLog third_log;
  auto third = ensure(third_log);
  ASSERT_TRUE(third.has_value()) << third.error().message();
  auto invalidated = logs.with_message("managed node runtime cache invalidated");
  ASSERT_EQ(invalidated.size(), 1u);
  EXPECT_EQ(invalidated[0].fields["root"], release.install_dir().string());
  EXPECT_EQ(release.requests(), 2u);
  EXPECT_TRUE(fs::exists(release.install_dir() / "bin/node"));
}

TEST_F(NodeRuntimeEntry, ConcurrentFirstRequestsInstallOnce) {
  FakeRelease release;
  ReportLog first_log;
  ReportLog second_log;
  auto [a, b] = testing::run_both(ensure_node_runtime_with_reporter(first_log.reporter()),
                                  ensure_node_runtime_with_reporter(second_log.reporter()));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(release.requests(), 1u);
  // The in-process mutex kept the second away from the lock file; it found
  // the runtime in the cache on its second look.
  EXPECT_EQ(second_log.count(RuntimeStatusPhase::WaitingForLock), 0u);
  EXPECT_EQ(second_log.count(RuntimeStatusPhase::Downloading), 0u);
  ASSERT_FALSE(second_log.all().empty());
  EXPECT_EQ(second_log.all().back(), kManagedReady);
}

TEST_F(NodeRuntimeEntry, AnActivatedShippedCopyIsBundledOnlyForTheRequestThatActivatedIt) {
  FakeRelease release;
  release.use_bundled(true);
  ReportLog first_log;
  auto first = ensure(first_log);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->source, NodeRuntimeSource::Bundled);
  ReportLog second_log;
  auto second = ensure(second_log);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->source, NodeRuntimeSource::Managed);
  EXPECT_EQ(second_log.all().back(), kManagedReady);
  EXPECT_EQ(release.requests(), 0u);
}

TEST_F(NodeRuntimeEntry, InstallationErrorsPassThroughAndLeaveTheCacheEmpty) {
  FakeRelease release;
  release.use_bundled(false);
  ReportLog log;
  auto result = ensure(log);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "bundled Node runtime missing under " + release.shipped_node().string());
  EXPECT_FALSE(managed_runtime_cache().runtime.has_value());

  // The command form reports the same text, and how to do without the
  // managed runtime.
  auto npm = command(" npm ");
  ASSERT_FALSE(npm.has_value());
  EXPECT_EQ(npm.error(), result.error().message() +
                             ". A bare `npm` runs on the managed Node runtime, which could not be "
                             "made ready; to use this machine's own Node instead, give the "
                             "absolute path of its `npm` as the command (as `command -v npm` "
                             "prints it)");
}

TEST(NodeRuntimeProbe, ClassifiesCommandTexts) {
  using Kind = RuntimeCommandProbe::Kind;
  struct Row {
    std::string text;
    RuntimeCommandProbe expected;
  };
  const std::vector<Row> rows = {
      {"node", {Kind::ManagedTool, "node", NodeTool::Node}},
      {" npm\t", {Kind::ManagedTool, "npm", NodeTool::Npm}},
      {"npx", {Kind::ManagedTool, "npx", NodeTool::Npx}},
      {"NPM", {Kind::PathLookup, "NPM", std::nullopt}},
      {"nodejs", {Kind::PathLookup, "nodejs", std::nullopt}},
      {"", {Kind::PathLookup, "", std::nullopt}},
      {"   ", {Kind::PathLookup, "", std::nullopt}},
      {"./node", {Kind::ExplicitPath, "./node", std::nullopt}},
      {"bin/npm", {Kind::ExplicitPath, "bin/npm", std::nullopt}},
      {"/usr/bin/node", {Kind::ExplicitPath, "/usr/bin/node", std::nullopt}},
      {"tools\\npx", {Kind::ExplicitPath, "tools\\npx", std::nullopt}},
  };
  base::testing::LogCapture logs;
  for (const auto& row : rows) {
    EXPECT_EQ(probe_runtime_command(row.text), row.expected) << "'" << row.text << "'";
  }
  auto decided = logs.with_message("node runtime probe decided");
  ASSERT_EQ(decided.size(), rows.size());
  EXPECT_EQ(decided[1].fields["probe"], "node-tool");
  EXPECT_EQ(decided[1].fields["tool"], "Npm");
  EXPECT_EQ(decided[3].fields["probe"], "path-lookup");
  EXPECT_FALSE(decided[3].fields.contains("tool"));
  EXPECT_EQ(decided[7].fields["probe"], "explicit-path");
}

TEST_F(NodeRuntimeEntry, ResolvesCommandsByTheirProbe) {
  FakeRelease release;
  testkit::TempDir tmp("node-command");
  auto tool = runtime::testing::write_sh_script(tmp / "some-tool", "exit 0");
  runtime::testing::ScopedEnv path_env("PATH", tmp.path().string());

  auto found = command("some-tool");
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_EQ(found->program, tool);
  EXPECT_TRUE(found->args.empty());
  EXPECT_TRUE(found->env.empty());

  auto missing = command("no-such-tool-here");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "command 'no-such-tool-here' not found in PATH");

  auto explicit_path = command(tool.string());
  ASSERT_TRUE(explicit_path.has_value());
  EXPECT_EQ(explicit_path->program, tool);
  auto absent = command((tmp / "absent").string());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "command '" + (tmp / "absent").string() + "' not found");

  // Bare node/npm come from the managed runtime (installed here).
  auto node = command("node");
  ASSERT_TRUE(node.has_value()) << node.error();
  EXPECT_EQ(node->program, release.install_dir() / "bin/node");
  EXPECT_TRUE(node->env.empty());
  auto npm = command("npm");
  ASSERT_TRUE(npm.has_value()) << npm.error();
  EXPECT_EQ(npm->program, release.install_dir() / "bin/npm");
  ASSERT_FALSE(npm->env.empty());
  EXPECT_EQ(npm->env.front().first, "PATH");
  EXPECT_EQ(release.requests(), 1u);
}

TEST(NodeRuntimeDoctor, RowsNameTheShippedCopyOrTheManagedSupport) {
  FakeRelease release;
  EXPECT_EQ(probe_support(),
            (std::pair<std::string, bool>{"managed node runtime supported (linux-x64)", true}));
  const std::string support = "managed node runtime supported (linux-x64)";
  EXPECT_EQ(doctor_snapshot(),
            (std::array{DoctorRow{"node", "managed", support}, DoctorRow{"npm", "managed", support},
                        DoctorRow{"npx", "managed", support}}));
  release.use_bundled(true);
  const auto bin = release.shipped_node() / "bin";
  EXPECT_EQ(doctor_snapshot(), (std::array{DoctorRow{"node", "bundled", (bin / "node").string()},
                                           DoctorRow{"npm", "bundled", (bin / "npm").string()},
                                           DoctorRow{"npx", "bundled", (bin / "npx").string()}}));
  EXPECT_FALSE(fs::exists(release.node_root()));
}

}  // namespace
}  // namespace quroui::runtime::node_runtime::entry_test
