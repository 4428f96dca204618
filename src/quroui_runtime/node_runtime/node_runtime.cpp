#include "quroui_runtime/node_runtime/node_runtime.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/node_runtime/managed.h"
#include "quroui_runtime/node_runtime/validate.h"
#include "quroui_runtime/resolver.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::runtime::node_runtime {

namespace fs = std::filesystem;
using api_types::RuntimeStatusPhase;

namespace {

constexpr std::string_view kEntryLogTarget = "quroui_runtime::node_runtime";

// Serialises installations inside the process; between processes the lock
// file of managed.h does the same.
base::AsyncMutex& managed_runtime_install_lock() {
  static auto* lock = new base::AsyncMutex();
  return *lock;
}

base::Task<void> store_in_cache(std::optional<ResolvedNodeRuntime> runtime) {
  auto& cache = managed_runtime_cache();
  auto guard = co_await cache.mutex.lock();
  cache.runtime = std::move(runtime);
}

}  // namespace

ManagedRuntimeCache& managed_runtime_cache() {
  // Never destroyed: tasks may still reach it while the process exits.
  static auto* cache = new ManagedRuntimeCache();
  return *cache;
}

void log_runtime_selected(const ResolvedNodeRuntime& runtime) {
  base::log::info(kEntryLogTarget, "node runtime selected",
                  {{"source", source_word(runtime.source)},
                   {"version", to_string(runtime.version)},
                   {"root", runtime.root.string()},
                   {"node", runtime.node.string()},
                   {"npm", runtime.npm_program.string()},
                   {"npx", runtime.npx_program.string()}});
}

void emit_runtime_ready(const NodeRuntimeProgressReporter& reporter,
                        const ResolvedNodeRuntime& runtime) {
  emit_progress(reporter,
                NodeRuntimeProgress{
                    .message = fmt::format("{} Node runtime {} is ready",
                                           source_word(runtime.source), to_string(runtime.version)),
                    .phase = RuntimeStatusPhase::Ready,
                });
}

base::Task<std::optional<ResolvedNodeRuntime>> cached_managed_runtime(
    NodeRuntimeProgressReporter reporter) {
  std::optional<ResolvedNodeRuntime> cached;
  {
    auto& cache = managed_runtime_cache();
    auto guard = co_await cache.mutex.lock();
    cached = cache.runtime;
  }
  if (!cached) co_return std::nullopt;

  auto validated = co_await validate_managed_runtime(cached->root, reporter);
  if (!validated) {
    base::log::warn(kEntryLogTarget, "managed node runtime cache invalidated",
                    {{"error", validated.error().message()}, {"root", cached->root.string()}});
    co_await store_in_cache(std::nullopt);
    co_return std::nullopt;
  }
  emit_runtime_ready(reporter, *validated);
  co_await store_in_cache(*validated);
  co_return std::move(*validated);
}

base::Task<std::expected<ResolvedNodeRuntime, NodeRuntimeError>> ensure_node_runtime_with_reporter(
    NodeRuntimeProgressReporter reporter) {
  if (auto cached = co_await cached_managed_runtime(reporter)) {
    log_runtime_selected(*cached);
    co_return std::move(*cached);
  }
  auto install_guard = co_await managed_runtime_install_lock().lock();
  if (auto cached = co_await cached_managed_runtime(reporter)) {
    log_runtime_selected(*cached);
    co_return std::move(*cached);
  }
  auto installed = co_await install_and_validate_with_reporter(reporter);
  if (!installed) co_return installed;
  co_await store_in_cache(*installed);
  log_runtime_selected(*installed);
  co_return installed;
}

// --- command probes --------------------------------------------------------------

std::string_view probe_log_word(RuntimeCommandProbe::Kind kind) {
  switch (kind) {
    case RuntimeCommandProbe::Kind::ExplicitPath:
      return "explicit-path";
    case RuntimeCommandProbe::Kind::PathLookup:
      return "path-lookup";
    case RuntimeCommandProbe::Kind::ManagedTool:
      return "node-tool";
  }
  return "path-lookup";
}

namespace {

RuntimeCommandProbe classify_command(std::string_view text) {
  using Kind = RuntimeCommandProbe::Kind;
  std::string owned(text);
  if (fs::path(owned).is_absolute() || text.find_first_of("/\\") != std::string_view::npos) {
    return {Kind::ExplicitPath, std::move(owned), std::nullopt};
  }
  if (text == "node") return {Kind::ManagedTool, std::move(owned), NodeTool::Node};
  if (text == "npm") return {Kind::ManagedTool, std::move(owned), NodeTool::Npm};
  if (text == "npx") return {Kind::ManagedTool, std::move(owned), NodeTool::Npx};
  return {Kind::PathLookup, std::move(owned), std::nullopt};
}

// A bare `node`, `npm` or `npx` means the managed runtime, which is
// downloaded on first use; offline that fails, and the way round it (the
// machine's own Node) is not obvious from the failure alone.
std::string managed_tool_unavailable(std::string_view command, const NodeRuntimeError& error) {
  return fmt::format(
      "{}. A bare `{}` runs on the managed Node runtime, which could not be made ready; to use "
      "this machine's own Node instead, give the absolute path of its `{}` as the command (as "
      "`command -v {}` prints it)",
      error.message(), command, command, command);
}

void log_probe_decision(const RuntimeCommandProbe& probe) {
  if (probe.tool) {
    base::log::debug(kEntryLogTarget, "node runtime probe decided",
                     {{"command", probe.text},
                      {"probe", probe_log_word(probe.kind)},
                      {"tool", debug_name(*probe.tool)}});
  } else {
    base::log::debug(kEntryLogTarget, "node runtime probe decided",
                     {{"command", probe.text}, {"probe", probe_log_word(probe.kind)}});
  }
}

}  // namespace

RuntimeCommandProbe probe_runtime_command(std::string_view command) {
  RuntimeCommandProbe probe = classify_command(base::trim_unicode(command));
  log_probe_decision(probe);
  return probe;
}

base::Task<std::expected<ResolvedCommand, std::string>> ensure_runtime_command_with_reporter(
    std::string command, NodeRuntimeProgressReporter reporter) {
  co_await quroui::runtime::process_path_ready();
  RuntimeCommandProbe probe = probe_runtime_command(command);
  switch (probe.kind) {
    case RuntimeCommandProbe::Kind::ManagedTool: {
      auto runtime = co_await ensure_node_runtime_with_reporter(reporter);
      if (!runtime)
        co_return std::unexpected(managed_tool_unavailable(probe.text, runtime.error()));
      co_return tool_command(*probe.tool, *runtime);
    }
    case RuntimeCommandProbe::Kind::PathLookup: {
      auto found = resolve_command_path(probe.text);
      if (!found) {
        co_return std::unexpected(fmt::format("command '{}' not found in PATH", probe.text));
      }
      co_return ResolvedCommand{.program = *found};
    }
    case RuntimeCommandProbe::Kind::ExplicitPath:
      break;
  }
  struct stat st {};
  if (::stat(probe.text.c_str(), &st) != 0)
    co_return std::unexpected(fmt::format("command '{}' not found", probe.text));
  co_return ResolvedCommand{.program = probe.text};
}

// --- doctor ------------------------------------------------------------------------

std::array<DoctorRow, 3> doctor_snapshot() {
  if (auto shipped = probe_preferred_local_runtime()) {
    std::string status(source_word(shipped->source));
    return {DoctorRow{"node", status, shipped->node.string()},
            DoctorRow{"npm", status, shipped->npm_program.string()},
            DoctorRow{"npx", status, shipped->npx_program.string()}};
  }
  std::string detail = probe_support().first;
  return {DoctorRow{"node", "managed", detail}, DoctorRow{"npm", "managed", detail},
          DoctorRow{"npx", "managed", detail}};
}

}  // namespace quroui::runtime::node_runtime
