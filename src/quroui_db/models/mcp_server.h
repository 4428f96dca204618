// Row of `mcp_servers`: a configured MCP server, deleted softly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// The values of a server as its writer gives them; absent optionals are
// NULL.
struct McpServerFields {
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  std::string transport_type;
  std::string transport_config;
  std::optional<std::string> tools;
  std::optional<std::string> original_json;
  bool builtin = false;

  friend bool operator==(const McpServerFields&, const McpServerFields&) = default;
};
constexpr auto sql_row(base::Tag<McpServerFields>) {
  using R = McpServerFields;
  return row<R>(column("name", &R::name), column("description", &R::description),
                column("enabled", &R::enabled), column("transport_type", &R::transport_type),
                column("transport_config", &R::transport_config), column("tools", &R::tools),
                column("original_json", &R::original_json), column("builtin", &R::builtin));
}

// A stored server: its values and what the repository keeps about it. The
// members are not in the table's order; rows are read by column name.
struct McpServerRow : TimestampedRow<McpServerFields> {
  std::string id;
  std::string last_test_status;
  std::optional<std::int64_t> last_connected;
  std::optional<std::int64_t> deleted_at;

  friend bool operator==(const McpServerRow&, const McpServerRow&) = default;
};
constexpr auto sql_row(base::Tag<McpServerRow>) {
  using R = McpServerRow;
  return row_extending<R, TimestampedRow<McpServerFields>>(
      column("id", &R::id), column("last_test_status", &R::last_test_status),
      column("last_connected", &R::last_connected), column("deleted_at", &R::deleted_at));
}

}  // namespace quroui::db::models
