// The agent catalogue: one `AgentMetadata` per agent backend a conversation
// can use (built-in rows, extension rows, the internal engine and agents the
// user defines by a command line), and the bodies with which the UI creates,
// edits and switches user-defined agents.
//
// The agent-metadata table keeps some parts as JSON written and read with
// these records: `env` (an array of `AgentEnvEntry`, [] when empty),
// `behavior_policy` and `agent_source_info`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_common/enums.h"

namespace quroui::api_types {

// Where a catalogue entry comes from.
enum class AgentSource { Internal, Builtin, Extension, Custom };
constexpr auto json_enum(base::Tag<AgentSource>) {
  using E = AgentSource;
  return base::enumeration<E>("AgentSource", {{E::Internal, "internal"},
                                              {E::Builtin, "builtin"},
                                              {E::Extension, "extension"},
                                              {E::Custom, "custom"}});
}

// Provenance details; written as {} when nothing is known.
struct AgentSourceInfo {
  std::optional<std::string> binary_name;
  std::optional<std::string> bridge_binary;
  std::optional<std::string> hub_package_id;
  std::optional<std::string> version;

  friend bool operator==(const AgentSourceInfo&, const AgentSourceInfo&) = default;
};
constexpr auto json_record(base::Tag<AgentSourceInfo>) {
  using R = AgentSourceInfo;
  return base::record<R>("AgentSourceInfo", base::optional("binary_name", &R::binary_name),
                         base::optional("bridge_binary", &R::bridge_binary),
                         base::optional("hub_package_id", &R::hub_package_id),
                         base::optional("version", &R::version));
}

// One environment variable set for the agent process.
struct AgentEnvEntry {
  std::string name;
  std::string value;
  std::optional<std::string> description;

  friend bool operator==(const AgentEnvEntry&, const AgentEnvEntry&) = default;
};
constexpr auto json_record(base::Tag<AgentEnvEntry>) {
  using R = AgentEnvEntry;
  return base::record<R>("AgentEnvEntry", base::field("name", &R::name),
                         base::field("value", &R::value),
                         base::with_default("description", &R::description, base::kOmitIfAbsent));
}

// Behaviour flags that the session manager, the conversation code and the
// team code consult. A missing flag reads as false; all four are written.
struct BehaviorPolicy {
  bool supports_side_question = false;
  bool self_identity_sticky = false;
  bool session_load_via_meta_field = false;
  bool supports_team = false;

  friend bool operator==(const BehaviorPolicy&, const BehaviorPolicy&) = default;
};
constexpr auto json_record(base::Tag<BehaviorPolicy>) {
  using R = BehaviorPolicy;
  return base::record<R>(
      "BehaviorPolicy", base::with_default("supports_side_question", &R::supports_side_question),
      base::with_default("self_identity_sticky", &R::self_identity_sticky),
      base::with_default("session_load_via_meta_field", &R::session_load_via_meta_field),
      base::with_default("supports_team", &R::supports_team));
}

// What the agent advertised when it was last probed, kept as raw JSON
// values; {} for an agent never probed. `available_models` takes the form of
// `ModelInfoPayload` when it was derived from the configuration options.
struct AgentHandshake {
  std::optional<base::Json> agent_capabilities;
  std::optional<base::Json> auth_methods;
  std::optional<base::Json> config_options;
  std::optional<base::Json> available_modes;
  std::optional<base::Json> available_models;
  std::optional<base::Json> available_commands;

  friend bool operator==(const AgentHandshake&, const AgentHandshake&) = default;
};
constexpr auto json_record(base::Tag<AgentHandshake>) {
  using R = AgentHandshake;
  return base::record<R>("AgentHandshake",
                         base::optional("agent_capabilities", &R::agent_capabilities),
                         base::optional("auth_methods", &R::auth_methods),
                         base::optional("config_options", &R::config_options),
                         base::optional("available_modes", &R::available_modes),
                         base::optional("available_models", &R::available_models),
                         base::optional("available_commands", &R::available_commands));
}

// One catalogue entry. `available` and `resolved_command_path` are computed
// by the catalogue when it loads or refreshes the entry; the resolved path
// is never written. `yolo_id` is the agent's own mode id used in place of the
// requested modes `yolo` and `yoloNoSandbox`. Copies are deep.
struct AgentMetadata {
  std::string id;
  std::optional<std::string> icon;
  std::string name;
  std::optional<base::Json> name_i18n;
  std::optional<std::string> description;
  std::optional<base::Json> description_i18n;
  std::optional<std::string> backend;
  common::AgentType agent_type = common::AgentType::Acp;
  AgentSource agent_source = AgentSource::Builtin;
  AgentSourceInfo agent_source_info;
  bool enabled = false;
  bool available = false;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::vector<AgentEnvEntry> env;
  std::optional<std::vector<std::string>> native_skills_dirs;
  BehaviorPolicy behavior_policy;
  std::optional<std::string> yolo_id;
  std::int64_t sort_order = 0;
  bool team_capable = false;
  AgentHandshake handshake;

  std::optional<std::string> resolved_command_path;

  friend bool operator==(const AgentMetadata&, const AgentMetadata&) = default;
};
constexpr auto json_record(base::Tag<AgentMetadata>) {
  using R = AgentMetadata;
  return base::record<R>(
      "AgentMetadata", base::field("id", &R::id), base::optional("icon", &R::icon),
      base::field("name", &R::name), base::optional("name_i18n", &R::name_i18n),
      base::optional("description", &R::description),
      base::optional("description_i18n", &R::description_i18n),
      base::optional("backend", &R::backend), base::field("agent_type", &R::agent_type),
      base::field("agent_source", &R::agent_source),
      base::with_default("agent_source_info", &R::agent_source_info),
      base::field("enabled", &R::enabled), base::field("available", &R::available),
      base::optional("command", &R::command),
      base::with_default("args", &R::args, base::kOmitIfEmpty),
      base::with_default("env", &R::env, base::kOmitIfEmpty),
      base::optional("native_skills_dirs", &R::native_skills_dirs),
      base::with_default("behavior_policy", &R::behavior_policy),
      base::optional("yolo_id", &R::yolo_id), base::field("sort_order", &R::sort_order),
      base::field("team_capable", &R::team_capable),
      base::with_default("handshake", &R::handshake));
}

// Optional settings of a user-defined agent. In the array form of the
// records below, trailing optional fields may be left out.
struct CustomAgentAdvancedOverrides {
  std::optional<std::string> yolo_id;
  std::optional<std::vector<std::string>> native_skills_dirs;
  std::optional<BehaviorPolicy> behavior_policy;
  std::optional<std::string> description;
};
constexpr auto json_record(base::Tag<CustomAgentAdvancedOverrides>) {
  using R = CustomAgentAdvancedOverrides;
  return base::record<R>(
      "CustomAgentAdvancedOverrides",
      base::with_default("yolo_id", &R::yolo_id, base::kOmitIfAbsent),
      base::with_default("native_skills_dirs", &R::native_skills_dirs, base::kOmitIfAbsent),
      base::with_default("behavior_policy", &R::behavior_policy, base::kOmitIfAbsent),
      base::with_default("description", &R::description, base::kOmitIfAbsent));
}

// POST /api/agents/custom (create) and PUT /api/agents/custom/{id} (replace).
struct CustomAgentUpsertRequest {
  std::string name;
  std::string command;
  std::optional<std::string> icon;
  std::vector<std::string> args;
  std::vector<AgentEnvEntry> env;
  std::optional<CustomAgentAdvancedOverrides> advanced;
};
constexpr auto json_record(base::Tag<CustomAgentUpsertRequest>) {
  using R = CustomAgentUpsertRequest;
  return base::record<R>("CustomAgentUpsertRequest", base::field("name", &R::name),
                         base::field("command", &R::command),
                         base::with_default("icon", &R::icon, base::kOmitIfAbsent),
                         base::with_default("args", &R::args), base::with_default("env", &R::env),
                         base::with_default("advanced", &R::advanced, base::kOmitIfAbsent));
}

// PATCH /api/agents/{id}/enabled.
struct SetEnabledRequest {
  bool enabled = false;
};
constexpr auto json_record(base::Tag<SetEnabledRequest>) {
  using R = SetEnabledRequest;
  return base::record<R>("SetEnabledRequest", base::field("enabled", &R::enabled));
}

}  // namespace quroui::api_types
