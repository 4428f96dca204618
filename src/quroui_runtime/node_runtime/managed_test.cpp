#include "quroui_runtime/node_runtime/managed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/testing.h"
#include "quroui_runtime/node_runtime/test_release.h"

namespace quroui::runtime::node_runtime::managed_test {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;
using testing::FakeRelease;
using testing::ReportLog;
using namespace std::chrono_literals;

using Result = std::expected<ResolvedNodeRuntime, NodeRuntimeError>;

Result install(ReportLog& log) {
  return base::testing::run_task(install_and_validate_with_reporter(log.reporter()));
}

// True when nobody holds the lock on `path` (checked through a descriptor
// of our own, as another process would).
bool lock_is_free(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

std::vector<std::string> managed_messages(const base::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (e.target == "quroui_runtime::node_runtime::managed") out.push_back(e.message);
  }
  return out;
}

TEST(NodeRuntimeInstall, DownloadsValidatesAndThenReusesTheInstall) {
  FakeRelease release;
  base::testing::LogCapture logs;
  ReportLog log;
  auto first = install(log);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->root, release.install_dir());
  EXPECT_EQ(first->source, NodeRuntimeSource::Managed);
  EXPECT_EQ(to_string(first->version), "24.11.0");
  EXPECT_EQ(release.requests(), 1u);

  const auto reports = log.all();
  EXPECT_EQ(log.phases(),
            (std::vector{RuntimeStatusPhase::Downloading, RuntimeStatusPhase::Downloading,
                         RuntimeStatusPhase::Validating, RuntimeStatusPhase::Extracting,
                         RuntimeStatusPhase::Validating, RuntimeStatusPhase::Ready}));
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0].message, "downloading managed Node runtime from " + release.url());
  EXPECT_EQ(reports[4].message,
            "validating managed Node runtime under " + release.install_dir().string());
  EXPECT_EQ(reports[5].message, "managed Node runtime 24.11.0 is ready");
  EXPECT_EQ(managed_messages(logs),
            (std::vector<std::string>{"managed node runtime validation failed before install",
                                      "managed node runtime install started",
                                      "managed node runtime download source selected",
                                      "managed node runtime install completed"}));
  auto started = logs.with_message("managed node runtime install started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].fields["root"], release.node_root().string());
  EXPECT_EQ(started[0].fields["url"],
            "https://nodejs.org/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz");
  EXPECT_FALSE(fs::exists(release.node_root() / "node-v24.11.0-linux-x64.download"));
  EXPECT_TRUE(lock_is_free(install_lock_path(release.node_root())));

  // The second call finds the install valid: silent, no download, no log.
  logs.clear();
  ReportLog again;
  auto second = install(again);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(again.all().empty());
  EXPECT_TRUE(managed_messages(logs).empty());
  EXPECT_EQ(release.requests(), 1u);
}

// A fresh download that fails validation is removed and downloaded once
// more; two failures are joined into one error.
TEST(NodeRuntimeInstall, RetriesTheDownloadOnceWhenTheFreshInstallDoesNotValidate) {
  struct Row {
    int broken_answers;
    bool succeeds;
  };
  for (const Row& row : {Row{1, true}, Row{2, false}}) {
    SCOPED_TRACE(row.broken_answers);
    FakeRelease release(row.broken_answers);
    base::testing::LogCapture logs;
    ReportLog log;
    auto result = install(log);
    EXPECT_EQ(release.requests(), 2u);
    EXPECT_EQ(
        logs.with_message("managed node runtime validation failed after install; retrying").size(),
        1u);
    if (row.succeeds) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(log.count(RuntimeStatusPhase::Ready), 1u);
      EXPECT_EQ(log.all().back().message, "managed Node runtime 24.11.0 is ready");
    } else {
      ASSERT_FALSE(result.has_value());
      const std::string invalid = "node returned non-semver version output 'not-a-version'";
      EXPECT_NE(result.error().message().find(invalid), std::string::npos)
          << result.error().message();
      EXPECT_NE(result.error().message().find("; retry failed: " + invalid), std::string::npos)
          << result.error().message();
      EXPECT_EQ(log.all().back().message, result.error().message());
      EXPECT_EQ(log.all().back().phase, RuntimeStatusPhase::Failed);
      EXPECT_EQ(log.count(RuntimeStatusPhase::Ready), 0u);
    }
  }
}

TEST(NodeRuntimeInstall, BundledModeActivatesTheShippedCopyWithoutDownloading) {
  FakeRelease release;
  release.use_bundled(true);
  base::testing::LogCapture logs;
  ReportLog log;
  auto result = install(log);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->source, NodeRuntimeSource::Bundled);
  EXPECT_EQ(result->root, release.install_dir());
  EXPECT_EQ(release.requests(), 0u);
  const auto reports = log.all();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (NodeRuntimeProgress{.message = "activating bundled Node runtime from " +
                                                        release.shipped_node().string(),
                                             .phase = RuntimeStatusPhase::Extracting}));
  EXPECT_EQ(reports[1].phase, RuntimeStatusPhase::Validating);
  EXPECT_EQ(reports[2], (NodeRuntimeProgress{.message = "bundled Node runtime 24.11.0 is ready",
                                             .phase = RuntimeStatusPhase::Ready}));
  EXPECT_EQ(logs.with_message("managed node runtime activated from local resources").size(), 1u);

  // Once activated, the copy in the cache is an install like any other.
  ReportLog again;
  auto second = install(again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->source, NodeRuntimeSource::Managed);
  EXPECT_TRUE(again.all().empty());
}

TEST(NodeRuntimeInstall, BundledModeFailuresNeverFallBackToTheDownload) {
  struct Row {
    std::string name;
    std::function<void(FakeRelease&)> arrange;
    std::function<std::string(const FakeRelease&)> message;
    RuntimeFailureKind kind;
  };
  const std::vector<Row> rows = {
      {"no shipped node directory", [](FakeRelease& r) { r.use_bundled(false); },
       [](const FakeRelease& r) {
         return "bundled Node runtime missing under " + r.shipped_node().string();
       },
       RuntimeFailureKind::BundledResourceMissing},
      {"shipped copy fails validation",
       [](FakeRelease& r) {
         r.use_bundled(true);
         testing::write_fake_runtime(r.shipped_node(), "exit 3");
       },
       [](const FakeRelease& r) {
         return "bundled Node runtime failed validation under " + r.shipped_node().string() +
                ": node exited with exit status: 3";
       },
       RuntimeFailureKind::BundledResourceInvalid},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRelease release;
    row.arrange(release);
    ReportLog log;
    auto result = install(log);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), row.message(release));
    const auto reports = log.all();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().phase, RuntimeStatusPhase::Failed);
    EXPECT_EQ(reports.back().message, result.error().message());
    EXPECT_EQ(reports.back().failure_kind, row.kind);
    EXPECT_EQ(release.requests(), 0u);
    EXPECT_FALSE(fs::exists(release.install_dir())) << "an invalid copy is not kept";
    EXPECT_TRUE(lock_is_free(install_lock_path(release.node_root())));
  }
}

// Two installs in one process that both go to the lock file: the second
// waits (one waiting_for_lock step), then finds the first one's install.
TEST(NodeRuntimeInstall, ConcurrentInstallsDownloadOnce) {
  FakeRelease release;
  ReportLog first_log;
  ReportLog second_log;
  auto [a, b] = testing::run_both(install_and_validate_with_reporter(first_log.reporter()),
                                  install_and_validate_with_reporter(second_log.reporter()));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(release.requests(), 1u);
  EXPECT_EQ(first_log.count(RuntimeStatusPhase::WaitingForLock) +
                second_log.count(RuntimeStatusPhase::WaitingForLock),
            1u);
  EXPECT_EQ(second_log.all(),
            (std::vector{NodeRuntimeProgress{.message = std::string(kWaitingForLockMessage),
                                             .phase = RuntimeStatusPhase::WaitingForLock}}));
}

class NodeRuntimeInstallLock : public ::testing::Test {
 protected:
  testkit::TempDir tmp_{"node-lock"};
  fs::path path_ = tmp_ / "nested" / "node-runtime-install.lock";

  std::expected<InstallLockGuard, NodeRuntimeError> acquire(ReportLog& log,
                                                            std::chrono::milliseconds limit) {
    return base::testing::run_task(InstallLockGuard::acquire(path_, log.reporter(), limit, 20ms));
  }
};

TEST_F(NodeRuntimeInstallLock, WaitsForTheHolderAndGivesUpAfterTheLimit) {
  fs::create_directories(path_.parent_path());
  int holder = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  ReportLog timed_out_log;
  auto timed_out = acquire(timed_out_log, 200ms);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message(),
            "timed out after 0s waiting for the managed Node install lock " + path_.string());
  EXPECT_EQ(classify_error(timed_out.error()).kind, RuntimeFailureKind::Timeout);
  EXPECT_EQ(timed_out_log.phases(), std::vector{RuntimeStatusPhase::WaitingForLock});

  // Released while a caller waits (right after its waiting step): it gets
  // the lock, after that one step.
  std::vector<RuntimeStatusPhase> waited_phases;
  NodeRuntimeProgressReporter release_on_wait = [&](NodeRuntimeProgress p) {
    waited_phases.push_back(p.phase);
    if (p.phase == RuntimeStatusPhase::WaitingForLock) ::close(std::exchange(holder, -1));
  };
  auto waited =
      base::testing::run_task(InstallLockGuard::acquire(path_, release_on_wait, 10s, 20ms));
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(waited_phases, std::vector{RuntimeStatusPhase::WaitingForLock});
  EXPECT_FALSE(lock_is_free(path_));
  { InstallLockGuard dropped = std::move(*waited); }
  EXPECT_TRUE(lock_is_free(path_));
  EXPECT_TRUE(fs::exists(path_)) << "the lock file stays";
}

TEST_F(NodeRuntimeInstallLock, AFreeLockIsTakenSilentlyAndALinkIsRefused) {
  ReportLog log;
  {
    auto guard = acquire(log, 1s);
    ASSERT_TRUE(guard.has_value()) << guard.error().message();
    EXPECT_FALSE(lock_is_free(path_));
  }
  EXPECT_TRUE(log.all().empty());
  EXPECT_TRUE(lock_is_free(path_));

  fs::remove(path_);
  fs::create_symlink(tmp_ / "elsewhere", path_);
  auto linked = acquire(log, 1s);
  ASSERT_FALSE(linked.has_value());
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere")) << "the link's target is never created";
}

TEST_F(NodeRuntimeInstallLock, ACancelledWaiterHoldsNothing) {
  fs::create_directories(path_.parent_path());
  int holder = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  asio::io_context io;
  asio::cancellation_signal cancel;
  ReportLog log;
  bool aborted = false;
  asio::co_spawn(io, InstallLockGuard::acquire(path_, log.reporter(), 600s, 20ms),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr error, auto) { aborted = !!error; }));
  asio::steady_timer timer(io, 100ms);
  timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(aborted);
  EXPECT_EQ(log.phases(), std::vector{RuntimeStatusPhase::WaitingForLock});
  ::close(holder);
  EXPECT_TRUE(lock_is_free(path_)) << "the waiter's descriptor was closed";
}

TEST(NodeRuntimeProbeLocal, LooksAtTheShippedCopyOnlyInBundledMode) {
  FakeRelease release;
  release.use_bundled(true);
  set_managed_resources_mode(ManagedResourcesMode::Download);
  EXPECT_FALSE(probe_preferred_local_runtime().has_value());

  set_managed_resources_mode(ManagedResourcesMode::Bundled);
  auto shipped = probe_preferred_local_runtime();
  ASSERT_TRUE(shipped.has_value());
  EXPECT_EQ(shipped->root, release.shipped_node());
  EXPECT_EQ(shipped->node, release.shipped_node() / "bin/node");
  EXPECT_EQ(shipped->npx_program, release.shipped_node() / "bin/npx");
  EXPECT_EQ(shipped->source, NodeRuntimeSource::Bundled);
  EXPECT_EQ(to_string(shipped->version), "0.0.0");
  EXPECT_FALSE(fs::exists(release.node_root())) << "nothing is written";

  fs::remove(release.shipped_node() / "bin/npx");
  EXPECT_FALSE(probe_preferred_local_runtime().has_value());
}

}  // namespace
}  // namespace quroui::runtime::node_runtime::managed_test
