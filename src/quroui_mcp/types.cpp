#include "quroui_mcp/types.h"

#include <fmt/format.h>

#include <type_traits>

#include "base/json.h"
#include "quroui_mcp/adapter_files.h"

namespace quroui::mcp {
namespace {

using base::Json;

const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

Json string_map(const api_types::McpStringMap& map) {
  Json out = Json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace

// Declared in adapter_files.h; defined here, with the catalogue's records
// that read their configs through them.
std::map<std::string, std::string> string_members(const base::Json* object) {
  std::map<std::string, std::string> out;
  if (object == nullptr || !object->is_object()) return out;
  for (const auto& [key, value] : object->items()) {
    if (value.is_string()) out.emplace(key, value.get<std::string>());
  }
  return out;
}

std::vector<std::string> string_items(const base::Json* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& item : *array) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

McpResult<McpServerTransport> McpServerTransport::from_db(std::string_view transport_type,
                                                          std::string_view transport_config) {
  auto parsed = base::parse_json(transport_config);
  if (!parsed) return std::unexpected(McpError::Json(parsed.error().message));
  const Json& config = parsed->value;
  if (transport_type == "sse" || transport_type == "http") {
    const std::string* url = base::string_member(config, "url");
    if (url == nullptr) {
      return std::unexpected(
          McpError::InvalidTransport(fmt::format("{}: missing url", transport_type)));
    }
    api_types::McpStringMap headers = string_members(member(config, "headers"));
    if (transport_type == "sse") {
      return McpServerTransport(api_types::McpSseTransport{*url, std::move(headers)});
    }
    return McpServerTransport(api_types::McpHttpTransport{*url, std::move(headers)});
  }
  if (transport_type == "stdio") {
    const std::string* command = base::string_member(config, "command");
    if (command == nullptr) {
      return std::unexpected(McpError::InvalidTransport("stdio: missing command"));
    }
    return McpServerTransport(api_types::McpStdioTransport{
        *command, string_items(member(config, "args")), string_members(member(config, "env"))});
  }
  return std::unexpected(
      McpError::InvalidTransport(fmt::format("unknown transport type: {}", transport_type)));
}

std::string_view McpServerTransport::type_word() const {
  static constexpr std::string_view kWords[] = {"stdio", "sse", "http"};
  return kWords[transport_.index()];
}

std::string McpServerTransport::to_config_json() const {
  // base::Json keeps object keys in ascending order, which is the stored
  // order.
  Json config = std::visit(
      [](const auto& t) -> Json {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, api_types::McpStdioTransport>) {
          return Json{{"args", t.args}, {"command", t.command}, {"env", string_map(t.env)}};
        } else {
          return Json{{"headers", string_map(t.headers)}, {"url", t.url}};
        }
      },
      static_cast<const api_types::McpTransport::variant&>(transport_));
  return base::dump_compact(config);
}

McpResult<std::vector<McpTool>> read_tools_column(const std::optional<std::string>& tools) {
  if (!tools || tools->empty()) return std::vector<McpTool>{};
  // Stored from a server's answer, which may nest as deep as answers do.
  auto parsed = base::parse_json(*tools, base::kMaxDeepJsonDepth);
  if (!parsed) return std::unexpected(McpError::Json(parsed.error().message));
  auto read = base::read_parsed<std::vector<McpTool>>(*parsed);
  if (!read) return std::unexpected(McpError::Json(read.error().message));
  return std::move(*read);
}

McpServerStatus status_from_db(std::string_view text) {
  if (text == "connected") return McpServerStatus::Connected;
  if (text == "error") return McpServerStatus::Error;
  if (text == "testing") return McpServerStatus::Testing;
  return McpServerStatus::Disconnected;
}

McpResult<McpServer> McpServer::from_row(db::models::McpServerRow row) {
  auto transport = McpServerTransport::from_db(row.transport_type, row.transport_config);
  if (!transport) return std::unexpected(std::move(transport.error()));
  auto tools = read_tools_column(row.tools);
  if (!tools) return std::unexpected(std::move(tools.error()));
  return McpServer{.id = std::move(row.id),
                   .name = std::move(row.name),
                   .description = std::move(row.description),
                   .enabled = row.enabled,
                   .transport = std::move(*transport),
                   .tools = std::move(*tools),
                   .last_test_status = status_from_db(row.last_test_status),
                   .last_connected = row.last_connected,
                   .original_json = std::move(row.original_json),
                   .builtin = row.builtin,
                   .created_at = row.created_at,
                   .updated_at = row.updated_at};
}

api_types::McpServerResponse McpServer::into_response() && {
  std::optional<std::vector<McpTool>> listed;
  if (!tools.empty()) listed = std::move(tools);
  return api_types::McpServerResponse{.id = std::move(id),
                                      .name = std::move(name),
                                      .description = std::move(description),
                                      .enabled = enabled,
                                      .transport = std::move(transport).api(),
                                      .tools = std::move(listed),
                                      .last_test_status = last_test_status,
                                      .last_connected = last_connected,
                                      .original_json = std::move(original_json),
                                      .builtin = builtin,
                                      .created_at = created_at,
                                      .updated_at = updated_at};
}

}  // namespace quroui::mcp
