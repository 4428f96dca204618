// Row of `agent_metadata`: one entry of the agent catalogue (built-in,
// internal, custom or extension). The JSON columns stay text; the agent
// registry decodes them. The handshake columns hold JSON with snake_case keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// Every column of a catalogue entry but the two times, which the repository
// stamps; absent optionals are NULL. A new entry is enabled unless told
// otherwise.
struct AgentMetadataFields {
  std::string id;
  std::optional<std::string> icon;
  std::string name;
  std::optional<std::string> name_i18n;
  std::optional<std::string> description;
  std::optional<std::string> description_i18n;
  std::optional<std::string> backend;
  std::string agent_type;
  std::string agent_source;
  std::optional<std::string> agent_source_info;
  bool enabled = true;
  std::optional<std::string> command;
  std::optional<std::string> args;
  std::optional<std::string> env;
  std::optional<std::string> native_skills_dirs;
  std::optional<std::string> behavior_policy;
  std::optional<std::string> yolo_id;
  std::optional<std::string> agent_capabilities;
  std::optional<std::string> auth_methods;
  std::optional<std::string> config_options;
  std::optional<std::string> available_modes;
  std::optional<std::string> available_models;
  std::optional<std::string> available_commands;
  std::int64_t sort_order = 0;

  friend bool operator==(const AgentMetadataFields&, const AgentMetadataFields&) = default;
};
constexpr auto sql_row(base::Tag<AgentMetadataFields>) {
  using R = AgentMetadataFields;
  return row<R>(
      column("id", &R::id), column("icon", &R::icon), column("name", &R::name),
      column("name_i18n", &R::name_i18n), column("description", &R::description),
      column("description_i18n", &R::description_i18n), column("backend", &R::backend),
      column("agent_type", &R::agent_type), column("agent_source", &R::agent_source),
      column("agent_source_info", &R::agent_source_info), column("enabled", &R::enabled),
      column("command", &R::command), column("args", &R::args), column("env", &R::env),
      column("native_skills_dirs", &R::native_skills_dirs),
      column("behavior_policy", &R::behavior_policy), column("yolo_id", &R::yolo_id),
      column("agent_capabilities", &R::agent_capabilities),
      column("auth_methods", &R::auth_methods), column("config_options", &R::config_options),
      column("available_modes", &R::available_modes),
      column("available_models", &R::available_models),
      column("available_commands", &R::available_commands), column("sort_order", &R::sort_order));
}

using AgentMetadataRow = TimestampedRow<AgentMetadataFields>;

}  // namespace quroui::db::models
