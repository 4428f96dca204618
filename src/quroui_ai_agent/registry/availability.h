// Whether a catalogue entry can be launched on this machine, and why not.
//
// The probe looks at the file system and asks the managed Node runtime and
// the managed ACP tools whether they can serve this platform; it never
// starts a process, so the whole catalogue can be probed at start-up and on
// every refresh without cost worth measuring:
//
//   auto probe = probe_resolved_command(entry);
//   if (!probe) log_line(probe.error().to_string());   // "spawn command `x` not on $PATH"
//
// Every obstacle is a reason, never an error: probing cannot fail.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

// Why an entry cannot be launched.
class UnavailableReason {
 public:
  enum class Kind {
    Disabled,                // "row disabled by user"
    NoSpawnCommand,          // "no spawn command configured"
    BridgeBinaryMissing,     // "bridge binary `{program}` not on $PATH"
    PrimaryBinaryMissing,    // "primary binary `{program}` not on $PATH"
    SpawnCommandMissing,     // "spawn command `{program}` not on $PATH"
    ManagedToolUnavailable,  // "managed `{program}` unavailable: {detail}"
  };

  static UnavailableReason disabled() { return {Kind::Disabled, {}, {}}; }
  static UnavailableReason no_spawn_command() { return {Kind::NoSpawnCommand, {}, {}}; }
  static UnavailableReason bridge_binary_missing(std::string name) {
    return {Kind::BridgeBinaryMissing, std::move(name), {}};
  }
  static UnavailableReason primary_binary_missing(std::string name) {
    return {Kind::PrimaryBinaryMissing, std::move(name), {}};
  }
  static UnavailableReason spawn_command_missing(std::string command) {
    return {Kind::SpawnCommandMissing, std::move(command), {}};
  }
  // `tool` is "node" for the managed Node runtime, else the ACP tool's name.
  static UnavailableReason managed_tool_unavailable(std::string tool, std::string detail) {
    return {Kind::ManagedToolUnavailable, std::move(tool), std::move(detail)};
  }

  Kind kind() const { return kind_; }
  // The program, command text or tool the reason names; empty for the two
  // kinds that name none.
  const std::string& program() const { return program_; }
  // The display text (see Kind).
  std::string to_string() const;

  friend bool operator==(const UnavailableReason&, const UnavailableReason&) = default;

 private:
  UnavailableReason(Kind kind, std::string program, std::string detail)
      : kind_(kind), program_(std::move(program)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string program_;
  std::string detail_;
};

// A yes-or-no answer of a managed component, with the text explaining it.
struct ProbeSupport {
  bool supported = false;
  std::string detail;
};

// What the probe asks of the machine. The system's answers come from
// `system_availability_probes()`; tests put in their own.
struct AvailabilityProbes {
  // Whether the managed Node runtime can run on this platform.
  std::function<ProbeSupport()> node_runtime;
  // Whether a managed ACP tool ("claude-agent-acp" or "codex-acp") has an
  // install root here. Says nothing about whether it is installed.
  std::function<ProbeSupport(std::string_view tool)> managed_tool;
  // The full path of a bare command name: PATH, then the application-bundle
  // fallback of the command lookup.
  std::function<std::optional<std::filesystem::path>(std::string_view name)> find_command;
};

// The probes of the running process.
const AvailabilityProbes& system_availability_probes();

// What one command text resolves to: an explicit path (absolute, or holding
// a path separator) when something exists there; "node", "npm" or "npx"
// itself when the managed Node runtime is supported; any other name's full
// path from the command lookup. Nothing otherwise. The text is trimmed.
std::optional<std::string> probe_command_candidate(
    std::string_view command, const AvailabilityProbes& probes = system_availability_probes());

// The command `entry` would be launched with, or why it cannot be. First
// rule that matches:
//   1. disabled: Disabled;
//   2. a builtin "claude" or "codex" entry runs through its managed ACP tool:
//      the Node runtime and then the tool must be supported
//      (ManagedToolUnavailable "node" / the tool), its `binary_name`, when
//      given, must resolve (PrimaryBinaryMissing); success is the tool name;
//   3. no or empty command: NoSpawnCommand;
//   4. a `bridge_binary` other than the command must resolve
//      (BridgeBinaryMissing);
//   5. a `binary_name` other than the command and the bridge must resolve
//      (PrimaryBinaryMissing);
//   6. the command must resolve (SpawnCommandMissing); success is what it
//      resolved to.
std::expected<std::string, UnavailableReason> probe_resolved_command(
    const api_types::AgentMetadata& entry,
    const AvailabilityProbes& probes = system_availability_probes());

// Probes `entry` and sets `resolved_command_path` and `available` from the
// outcome: available when the probe succeeded, or, failing that, when the
// entry is an enabled internal one with no command (served inside the
// process). Returns the probe's reason when it failed.
std::optional<UnavailableReason> apply_availability(
    api_types::AgentMetadata& entry,
    const AvailabilityProbes& probes = system_availability_probes());

// The capitalised name of a source in log lines and reports: "Internal",
// "Builtin", "Extension", "Custom".
std::string_view agent_source_label(api_types::AgentSource source);

// One line per entry: DEBUG "agent   available" (command, resolved), INFO
// "agent unavailable" (command, reason) or, for an unavailable entry
// without a reason, WARN "agent marked unavailable without a probe reason —
// registry invariant violated"; each with id, name, backend and source.
void log_probe_result(const api_types::AgentMetadata& entry,
                      const std::optional<UnavailableReason>& reason);

// The entries of the registry, by id.
using AgentEntryMap = std::unordered_map<std::string, api_types::AgentMetadata>;

// INFO `message` with total, available, unavailable and unavailable_ids (the
// first 12 ids of unavailable entries in map order, then ", … (+N more)").
void log_availability_summary(const AgentEntryMap& entries, std::string_view message);

}  // namespace quroui::ai_agent
