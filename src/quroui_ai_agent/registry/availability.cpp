#include "quroui_ai_agent/registry/availability.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "quroui_ai_agent/protocol/agent_command_line.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_runtime/acp_tool_runtime/types.h"
#include "quroui_runtime/node_runtime/managed.h"
#include "quroui_runtime/node_runtime/node_runtime.h"
#include "quroui_runtime/resolver.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::ai_agent {
namespace registry_avail {

constexpr std::string_view kAvailabilityTarget = "quroui_ai_agent::registry";
constexpr std::string_view kNodeToolName = "node";
// How many unavailable ids the summary names before it only counts.
constexpr std::size_t kSummaryIdLimit = 12;

std::optional<runtime::acp_tool_runtime::ManagedAcpTool> managed_tool_named(std::string_view name) {
  for (auto tool : runtime::acp_tool_runtime::kManagedAcpTools) {
    if (runtime::acp_tool_runtime::tool_id(tool) == name) return tool;
  }
  return std::nullopt;
}

// The managed ACP tool a builtin backend runs through, if any.
std::optional<std::string_view> managed_tool_of_backend(const std::optional<std::string>& backend) {
  if (backend == "claude") return "claude-agent-acp";
  if (backend == "codex") return "codex-acp";
  return std::nullopt;
}

std::string_view or_dash(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("-");
}

}  // namespace registry_avail

std::string UnavailableReason::to_string() const {
  switch (kind_) {
    case Kind::Disabled:
      return "row disabled by user";
    case Kind::NoSpawnCommand:
      return "no spawn command configured";
    case Kind::BridgeBinaryMissing:
      return fmt::format("bridge binary `{}` not on $PATH", program_);
    case Kind::PrimaryBinaryMissing:
      return fmt::format("primary binary `{}` not on $PATH", program_);
    case Kind::SpawnCommandMissing:
      return fmt::format("spawn command `{}` not on $PATH", program_);
    case Kind::ManagedToolUnavailable:
      return fmt::format("managed `{}` unavailable: {}", program_, detail_);
  }
  return {};
}

std::string_view agent_source_label(api_types::AgentSource source) {
  switch (source) {
    case api_types::AgentSource::Internal:
      return "Internal";
    case api_types::AgentSource::Builtin:
      return "Builtin";
    case api_types::AgentSource::Extension:
      return "Extension";
    case api_types::AgentSource::Custom:
      return "Custom";
  }
  return "Custom";
}

const AvailabilityProbes& system_availability_probes() {
  static const AvailabilityProbes probes{
      .node_runtime =
          [] {
            auto [detail, supported] = runtime::node_runtime::probe_support();
            return ProbeSupport{supported, std::move(detail)};
          },
      .managed_tool =
          [](std::string_view name) {
            auto tool = registry_avail::managed_tool_named(name);
            if (!tool) return ProbeSupport{false, fmt::format("unknown managed tool {}", name)};
            auto support = runtime::acp_tool_runtime::probe_managed_acp_tool_supported(*tool);
            return ProbeSupport{support.supported, std::move(support.detail)};
          },
      .find_command = [](std::string_view name) { return runtime::resolve_command_path(name); },
  };
  return probes;
}

std::optional<std::string> probe_command_candidate(std::string_view command,
                                                   const AvailabilityProbes& probes) {
  using Kind = runtime::node_runtime::RuntimeCommandProbe::Kind;
  auto probe = runtime::node_runtime::probe_runtime_command(command);
  switch (probe.kind) {
    case Kind::ExplicitPath: {
      std::error_code ec;
      if (std::filesystem::exists(probe.text, ec)) return probe.text;
      return std::nullopt;
    }
    case Kind::ManagedTool:
      if (probes.node_runtime().supported) return probe.text;
      return std::nullopt;
    case Kind::PathLookup:
      if (auto found = probes.find_command(probe.text)) return found->string();
      return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::string, UnavailableReason> probe_resolved_command(
    const api_types::AgentMetadata& entry, const AvailabilityProbes& probes) {
  using R = UnavailableReason;
  if (!entry.enabled) return std::unexpected(R::disabled());
  const auto& info = entry.agent_source_info;

  if (entry.agent_source == api_types::AgentSource::Builtin) {
    if (auto tool = registry_avail::managed_tool_of_backend(entry.backend)) {
      if (auto node = probes.node_runtime(); !node.supported) {
        return std::unexpected(R::managed_tool_unavailable(
            std::string(registry_avail::kNodeToolName), std::move(node.detail)));
      }
      if (auto support = probes.managed_tool(*tool); !support.supported) {
        return std::unexpected(
            R::managed_tool_unavailable(std::string(*tool), std::move(support.detail)));
      }
      if (info.binary_name && !probe_command_candidate(*info.binary_name, probes)) {
        return std::unexpected(R::primary_binary_missing(*info.binary_name));
      }
      return std::string(*tool);
    }
  }

  if (!entry.command || entry.command->empty()) return std::unexpected(R::no_spawn_command());
  // The program the agent is started with: a command line's first word, or
  // the whole command when it names a file (see agent_command_line).
  auto line = agent_command_line(*entry.command);
  if (!line) return std::unexpected(R::spawn_command_missing(*entry.command));
  const std::string& command = line->program;
  if (info.bridge_binary && *info.bridge_binary != command &&
      !probe_command_candidate(*info.bridge_binary, probes)) {
    return std::unexpected(R::bridge_binary_missing(*info.bridge_binary));
  }
  if (info.binary_name && *info.binary_name != command && info.binary_name != info.bridge_binary &&
      !probe_command_candidate(*info.binary_name, probes)) {
    return std::unexpected(R::primary_binary_missing(*info.binary_name));
  }
  if (auto found = probe_command_candidate(command, probes)) return std::move(*found);
  return std::unexpected(R::spawn_command_missing(command));
}

std::optional<UnavailableReason> apply_availability(api_types::AgentMetadata& entry,
                                                    const AvailabilityProbes& probes) {
  auto probe = probe_resolved_command(entry, probes);
  if (probe) {
    entry.resolved_command_path = std::move(*probe);
    entry.available = true;
    return std::nullopt;
  }
  entry.resolved_command_path.reset();
  // Agents served inside the process have nothing to launch.
  entry.available =
      entry.enabled && !entry.command && entry.agent_source == api_types::AgentSource::Internal;
  return std::move(probe.error());
}

void log_probe_result(const api_types::AgentMetadata& entry,
                      const std::optional<UnavailableReason>& reason) {
  const auto source = agent_source_label(entry.agent_source);
  if (entry.available) {
    base::log::debug(registry_avail::kAvailabilityTarget, "agent   available",
                     {{"id", entry.id},
                      {"name", entry.name},
                      {"backend", registry_avail::or_dash(entry.backend)},
                      {"source", source},
                      {"command", registry_avail::or_dash(entry.command)},
                      {"resolved", entry.resolved_command_path.value_or("<internal>")}});
  } else if (reason) {
    base::log::info(registry_avail::kAvailabilityTarget, "agent unavailable",
                    {{"id", entry.id},
                     {"name", entry.name},
                     {"backend", registry_avail::or_dash(entry.backend)},
                     {"source", source},
                     {"command", registry_avail::or_dash(entry.command)},
                     {"reason", reason->to_string()}});
  } else {
    base::log::warn(registry_avail::kAvailabilityTarget,
                    "agent marked unavailable without a probe reason — registry invariant violated",
                    {{"id", entry.id},
                     {"name", entry.name},
                     {"backend", registry_avail::or_dash(entry.backend)},
                     {"source", source}});
  }
}

void log_availability_summary(const AgentEntryMap& entries, std::string_view message) {
  std::size_t unavailable = 0;
  std::string ids;
  for (const auto& [id, entry] : entries) {
    if (entry.available) continue;
    if (unavailable < registry_avail::kSummaryIdLimit) {
      if (unavailable > 0) ids += ", ";
      ids += id;
    }
    ++unavailable;
  }
  if (unavailable > registry_avail::kSummaryIdLimit) {
    ids += fmt::format(", … (+{} more)", unavailable - registry_avail::kSummaryIdLimit);
  }
  base::log::info(registry_avail::kAvailabilityTarget, message,
                  {{"total", entries.size()},
                   {"available", entries.size() - unavailable},
                   {"unavailable", unavailable},
                   {"unavailable_ids", ids}});
}

// The registry's availability operations live here, beside the rules they
// apply.

base::Task<void> AgentRegistry::refresh_availability() {
  co_await runtime::process_path_ready();
  auto entries = co_await entries_.write();
  for (auto& [id, entry] : *entries) {
    auto reason = apply_availability(entry);
    log_probe_result(entry, reason);
  }
  log_availability_summary(*entries, "AgentRegistry refresh_availability complete");
}

base::Task<std::vector<AgentAvailability>> AgentRegistry::availability_snapshot() {
  co_await runtime::process_path_ready();
  std::vector<AgentAvailability> out;
  {
    auto entries = co_await entries_.read();
    out.reserve(entries->size());
    for (const auto& [id, entry] : *entries) {
      std::optional<UnavailableReason> reason;
      if (!entry.available) {
        if (auto probe = probe_resolved_command(entry); !probe) reason = std::move(probe.error());
      }
      out.push_back({entry, std::move(reason)});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return listed_before(a.entry, b.entry); });
  co_return out;
}

}  // namespace quroui::ai_agent
