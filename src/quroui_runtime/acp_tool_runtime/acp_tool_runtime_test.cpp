#include "quroui_runtime/acp_tool_runtime/acp_tool_runtime.h"

#include <gtest/gtest.h>

#include "base/testing.h"
#include "quroui_runtime/acp_tool_runtime/test_tool.h"

namespace quroui::runtime::acp_tool_runtime::resolution_test {
namespace {

namespace fs = std::filesystem;
using acp_testing::ProgressLog;
using acp_testing::ToolCache;
using acp_testing::write_installed_tool;
using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;

constexpr auto kCodex = ManagedAcpTool::CodexAcp;
constexpr auto kClaude = ManagedAcpTool::ClaudeAgentAcp;
using Result = std::expected<ResolvedManagedAcpTool, ManagedAcpToolError>;

Result ensure(ManagedAcpTool tool, ProgressLog& log) {
  return base::testing::run_task(ensure_managed_acp_tool_with_reporter(tool, log.reporter()));
}

TEST(AcpToolResolution, AnInstalledToolIsUsedWithoutTheInstallLock) {
  ToolCache cache;
  write_installed_tool(cache.tool_root(kCodex), kCodex);
  // Held by someone else for the whole call: a call that needed it would
  // never finish.
  auto held = install_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  ProgressLog log;
  auto tool = ensure(kCodex, log);
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  EXPECT_EQ(tool->root, cache.tool_root(kCodex));
  EXPECT_EQ(log.phases(), (std::vector{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Ready}));
}

TEST(AcpToolResolution, AMissingToolIsActivatedFromTheShippedCopy) {
  ToolCache cache;
  cache.use_bundled();
  write_installed_tool(cache.shipped_copy(kClaude), kClaude);
  ProgressLog log;
  auto tool = ensure(kClaude, log);
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  EXPECT_EQ(tool->root, cache.tool_root(kClaude));
  EXPECT_EQ(log.phases(),
            (std::vector{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Validating,
                         RuntimeStatusPhase::Extracting, RuntimeStatusPhase::Validating,
                         RuntimeStatusPhase::Ready}));
  EXPECT_TRUE(install_lock().try_lock().has_value()) << "the lock is released";
}

TEST(AcpToolResolution, AMissingShippedCopyInBundledModeIsReportedOnce) {
  ToolCache cache;
  cache.use_bundled();
  ProgressLog log;
  auto tool = ensure(kCodex, log);
  ASSERT_FALSE(tool.has_value());
  const std::string message =
      "bundled managed Codex ACP artifact missing under " + cache.shipped_copy(kCodex).string();
  EXPECT_EQ(tool.error().message(), message);
  EXPECT_EQ(log.all().back(),
            (ManagedAcpToolProgress{.message = message,
                                    .phase = RuntimeStatusPhase::Failed,
                                    .failure_kind = RuntimeFailureKind::BundledResourceMissing}));
  EXPECT_EQ(log.phases(),
            (std::vector{RuntimeStatusPhase::Validating, RuntimeStatusPhase::Validating,
                         RuntimeStatusPhase::Failed}));
  EXPECT_FALSE(fs::exists(cache.tool_root(kCodex)));
  EXPECT_TRUE(install_lock().try_lock().has_value()) << "the lock is released";
}

TEST(AcpToolResolution, ConcurrentCallsForAMissingToolActivateItOnce) {
  ToolCache cache;
  cache.use_bundled();
  write_installed_tool(cache.shipped_copy(kCodex), kCodex);
  ProgressLog first_log;
  ProgressLog second_log;
  auto [first, second] = node_runtime::testing::run_both<Result>(
      ensure_managed_acp_tool_with_reporter(kCodex, first_log.reporter()),
      ensure_managed_acp_tool_with_reporter(kCodex, second_log.reporter()));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*first, *second);
  auto extracting = [](const ProgressLog& log) {
    auto phases = log.phases();
    return std::count(phases.begin(), phases.end(), RuntimeStatusPhase::Extracting);
  };
  EXPECT_EQ(extracting(first_log) + extracting(second_log), 1);
}

}  // namespace
}  // namespace quroui::runtime::acp_tool_runtime::resolution_test
