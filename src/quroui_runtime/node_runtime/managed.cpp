#include "quroui_runtime/node_runtime/managed.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "base/logging.h"
#include "base/private_files.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/managed_resources.h"
#include "quroui_runtime/node_runtime/validate.h"

namespace quroui::runtime::node_runtime {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;

namespace {

constexpr std::string_view kInstallLogTarget = "quroui_runtime::node_runtime::managed";
constexpr std::string_view kBundledWord = "bundled";

NodeRuntimeProgress install_step(RuntimeStatusPhase phase, std::string message) {
  return NodeRuntimeProgress{.message = std::move(message), .phase = phase};
}

NodeRuntimeError errno_error(int errno_value) {
  return NodeRuntimeError::io_system(std::error_code(errno_value, std::system_category()));
}

// Removes a directory tree without following symbolic links (a link at
// `path` is removed itself); a failure leaves the rest to the next install.
void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The version text of a runtime ("24.11.0").
std::string version_text(const ResolvedNodeRuntime& runtime) { return to_string(runtime.version); }

void report_ready(const NodeRuntimeProgressReporter& reporter, std::string message) {
  emit_progress(reporter, install_step(RuntimeStatusPhase::Ready, std::move(message)));
}

void log_install_completed(const ResolvedNodeRuntime& runtime) {
  base::log::info(kInstallLogTarget, "managed node runtime install completed",
                  {{"version", version_text(runtime)}, {"root", runtime.root.string()}});
}

// The first shipped node/<directory_name>, if mode Bundled has one.
std::optional<fs::path> shipped_source(std::string_view directory_name) {
  auto sources = node_sources(directory_name);
  if (sources.empty()) return std::nullopt;
  return sources.front().path;
}

}  // namespace

fs::path install_lock_path(const fs::path& node_runtime_root) {
  return node_runtime_root / "node-runtime-install.lock";
}

// --- the lock file -------------------------------------------------------------

InstallLockGuard& InstallLockGuard::operator=(InstallLockGuard&& other) noexcept {
  if (this != &other) {
    InstallLockGuard old(std::exchange(fd_, std::exchange(other.fd_, -1)));
  }
  return *this;
}

InstallLockGuard::~InstallLockGuard() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

base::Task<std::expected<InstallLockGuard, NodeRuntimeError>> InstallLockGuard::acquire(
    fs::path lock_path, NodeRuntimeProgressReporter reporter, std::chrono::milliseconds wait_limit,
    std::chrono::milliseconds poll_interval) {
  if (lock_path.has_parent_path()) {
    if (std::error_code ec = base::create_private_directories(lock_path.parent_path())) {
      co_return std::unexpected(NodeRuntimeError::io_system(ec));
    }
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) co_return std::unexpected(errno_error(errno));
  // Owns the descriptor from here on, so every exit (the time limit, an
  // error, a cancelled wait) closes it.
  InstallLockGuard guard(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return std::move(guard);

  // The holder may be this very process (another caller's download runs on
  // the same threads), so the wait is a timer-driven retry rather than a
  // blocking flock.
  emit_progress(reporter, install_step(RuntimeStatusPhase::WaitingForLock,
                                       std::string(kWaitingForLockMessage)));
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) co_return std::move(guard);
    if (errno != EWOULDBLOCK && errno != EINTR) co_return std::unexpected(errno_error(errno));
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      co_return std::unexpected(NodeRuntimeError(
          fmt::format("timed out after {}s waiting for the managed Node install lock {}",
                      std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count(),
                      lock_path.string())));
    }
    timer.expires_after(
        std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// --- activation of the shipped copy -------------------------------------------------

base::Task<std::expected<std::optional<ResolvedNodeRuntime>, NodeRuntimeError>>
activate_local_runtime_source(fs::path node_runtime_root, PlatformSpec platform,
                              NodeRuntimeProgressReporter reporter) {
  const std::string directory_name = platform.directory_name();
  const fs::path install_dir = node_runtime_root / directory_name;
  auto fail = [&](std::string message) {
    return std::unexpected(install_error(NodeRuntimeError(std::move(message)), reporter));
  };

  if (requires_bundled_resources()) {
    auto root = bundled_root_candidate();
    if (!root) co_return fail("bundled managed resources root unavailable");
    fs::path candidate = *root / "node" / directory_name;
    std::error_code ec;
    if (!fs::is_directory(candidate, ec)) {
      co_return fail(fmt::format("bundled Node runtime missing under {}", candidate.string()));
    }
  }
  auto source = shipped_source(directory_name);
  if (!source) co_return std::optional<ResolvedNodeRuntime>();

  emit_progress(reporter, install_step(RuntimeStatusPhase::Extracting,
                                       fmt::format("activating {} Node runtime from {}",
                                                   kBundledWord, source->string())));
  if (auto copied = materialize_directory(*source, install_dir); !copied) {
    base::log::warn(kInstallLogTarget, "failed to activate local node runtime source",
                    {{"source", kBundledWord},
                     {"source_root", source->string()},
                     {"target_root", install_dir.string()},
                     {"error", copied.error().message}});
    co_return fail(fmt::format("bundled Node runtime is invalid under {}: {}", source->string(),
                               copied.error().message));
  }
  auto validated = co_await validate_managed_runtime(install_dir, reporter);
  if (!validated) {
    base::log::warn(kInstallLogTarget, "local node runtime source failed validation",
                    {{"source", kBundledWord},
                     {"source_root", source->string()},
                     {"target_root", install_dir.string()},
                     {"error", validated.error().message()}});
    remove_tree(install_dir);
    co_return fail(fmt::format("bundled Node runtime failed validation under {}: {}",
                               source->string(), validated.error().message()));
  }
  ResolvedNodeRuntime runtime = std::move(*validated);
  runtime.source = NodeRuntimeSource::Bundled;
  report_ready(reporter, fmt::format("{} Node runtime {} is ready", source_word(runtime.source),
                                     version_text(runtime)));
  base::log::info(kInstallLogTarget, "managed node runtime activated from local resources",
                  {{"version", version_text(runtime)},
                   {"root", runtime.root.string()},
                   {"source", source_word(runtime.source)}});
  co_return std::optional<ResolvedNodeRuntime>(std::move(runtime));
}

// --- the installation flow -----------------------------------------------------------

base::Task<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> install_and_validate_with_reporter(
    NodeRuntimeProgressReporter reporter) {
  auto platform = platform_spec();
  if (!platform) {
    emit_progress(reporter,
                  NodeRuntimeProgress{.message = platform.error().message(),
                                      .phase = RuntimeStatusPhase::Failed,
                                      .failure_kind = RuntimeFailureKind::UnsupportedPlatform});
    co_return std::unexpected(platform.error());
  }
  auto root = node_runtime_root();
  if (!root) co_return std::unexpected(NodeRuntimeError("managed node runtime root unavailable"));
  if (std::error_code ec = base::create_private_directories(*root)) {
    co_return std::unexpected(NodeRuntimeError::io_system(ec));
  }
  auto lock = co_await InstallLockGuard::acquire(install_lock_path(*root), reporter);
  if (!lock) co_return std::unexpected(lock.error());

  const fs::path install_dir = *root / platform->directory_name();
  auto existing = co_await validate_managed_runtime(install_dir);
  if (existing) co_return existing;
  base::log::warn(kInstallLogTarget, "managed node runtime validation failed before install",
                  {{"error", existing.error().message()}, {"root", install_dir.string()}});

  auto activated = co_await activate_local_runtime_source(*root, *platform, reporter);
  if (!activated) co_return std::unexpected(activated.error());
  if (*activated) co_return std::move(**activated);

  base::log::info(kInstallLogTarget, "managed node runtime install started",
                  {{"version", kManagedNodeVersion},
                   {"root", root->string()},
                   {"url", platform->official_download_url()}});
  auto installed = co_await install_archive_with_retry(*root, *platform, reporter);
  if (!installed) co_return std::unexpected(installed.error());

  auto validated = co_await validate_managed_runtime(install_dir, reporter);
  if (!validated) {
    NodeRuntimeError first = validated.error();
    base::log::warn(kInstallLogTarget,
                    "managed node runtime validation failed after install; retrying",
                    {{"error", first.message()}, {"root", install_dir.string()}});
    remove_tree(install_dir);
    auto reinstalled = co_await install_archive_with_retry(*root, *platform, reporter);
    if (!reinstalled) co_return std::unexpected(reinstalled.error());
    validated = co_await validate_managed_runtime(install_dir, reporter);
    if (!validated) {
      co_return std::unexpected(
          combined_retry_error(std::move(first), std::move(validated.error()), reporter));
    }
  }
  report_ready(reporter, fmt::format("managed Node runtime {} is ready", version_text(*validated)));
  log_install_completed(*validated);
  co_return validated;
}

// --- probes --------------------------------------------------------------------------

std::optional<ResolvedNodeRuntime> probe_preferred_local_runtime() {
  auto platform = platform_spec();
  if (!platform) return std::nullopt;
  auto source = shipped_source(platform->directory_name());
  if (!source) return std::nullopt;
  std::error_code ec;
  const fs::path bin = *source / "bin";
  if (!fs::is_directory(*source, ec) || !fs::is_regular_file(bin / "node", ec) ||
      !fs::exists(bin / "npm", ec) || !fs::exists(bin / "npx", ec)) {
    return std::nullopt;
  }
  ResolvedNodeRuntime runtime;
  runtime.root = *source;
  runtime.node = bin / "node";
  runtime.npm_program = bin / "npm";
  runtime.npx_program = bin / "npx";
  runtime.source = NodeRuntimeSource::Bundled;
  return runtime;
}

std::pair<std::string, bool> probe_support() {
  auto platform = platform_spec();
  if (!platform) return {platform.error().message(), false};
  return {fmt::format("managed node runtime supported ({})", platform->platform), true};
}

}  // namespace quroui::runtime::node_runtime
