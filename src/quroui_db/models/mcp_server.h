// Row of `mcp_servers`: a configured MCP server, deleted softly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// `deleted_at` comes before the times here although the table has it last.
struct McpServerRow {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = false;
  std::string transport_type;
  std::string transport_config;
  std::optional<std::string> tools;
  std::string last_test_status;
  std::optional<std::int64_t> last_connected;
  std::optional<std::string> original_json;
  bool builtin = false;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const McpServerRow&, const McpServerRow&) = default;
};
constexpr auto sql_row(base::Tag<McpServerRow>) {
  using R = McpServerRow;
  return row<R>(
      column("id", &R::id), column("name", &R::name), column("description", &R::description),
      column("enabled", &R::enabled), column("transport_type", &R::transport_type),
      column("transport_config", &R::transport_config), column("tools", &R::tools),
      column("last_test_status", &R::last_test_status),
      column("last_connected", &R::last_connected), column("original_json", &R::original_json),
      column("builtin", &R::builtin), column("deleted_at", &R::deleted_at),
      column("created_at", &R::created_at), column("updated_at", &R::updated_at));
}

}  // namespace quroui::db::models
