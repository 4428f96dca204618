#include "quroui_mcp/service.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_common/timestamp.h"
#include "quroui_mcp/normalize.h"

namespace quroui::mcp {
namespace {

using api_types::McpServerResponse;
using db::models::McpServerRow;

constexpr std::string_view kServiceTarget = "quroui_mcp::service";

McpResult<McpServerResponse> respond(McpServerRow row) {
  auto server = McpServer::from_row(std::move(row));
  if (!server) return std::unexpected(std::move(server.error()));
  return std::move(*server).into_response();
}

// The catalogue form of a request's transport, normalised.
McpResult<McpServerTransport> catalogue_transport(api_types::McpTransport transport) {
  auto normalized = normalize_transport(std::move(transport));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  return McpServerTransport(std::move(*normalized));
}

base::Patch<std::string> set_or_clear(std::optional<std::string> value) {
  if (!value) return base::Patch<std::string>::null();
  return base::Patch<std::string>(std::move(*value));
}

}  // namespace

McpConfigService::Result<McpServerRow> McpConfigService::live_row(std::string id) const {
  auto finding = repo_->find_by_id(id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(McpError::Database(std::move(found.error())));
  if (!*found) co_return std::unexpected(McpError::NotFound(std::move(id)));
  co_return std::move(**found);
}

McpConfigService::Result<std::vector<McpServerResponse>> McpConfigService::list_servers() const {
  auto listing = repo_->list();
  auto rows = co_await std::move(listing);
  if (!rows) co_return std::unexpected(McpError::Database(std::move(rows.error())));
  std::vector<McpServerResponse> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    auto response = respond(std::move(row));
    if (!response) co_return std::unexpected(std::move(response.error()));
    out.push_back(std::move(*response));
  }
  co_return out;
}

McpConfigService::Result<McpServerResponse> McpConfigService::get_server(std::string id) const {
  auto finding = live_row(std::move(id));
  auto row = co_await std::move(finding);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return respond(std::move(*row));
}

McpConfigService::Result<McpServerResponse> McpConfigService::add_server(
    api_types::CreateMcpServerRequest request) const {
  auto transport = catalogue_transport(std::move(request.transport));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto upserting =
      upsert_server(std::move(request.name), std::move(request.description), std::move(*transport),
                    std::move(request.original_json), request.builtin, false);
  co_return co_await std::move(upserting);
}

McpConfigService::Result<McpServerResponse> McpConfigService::upsert_server(
    std::string name, std::optional<std::string> description, McpServerTransport transport,
    std::optional<std::string> original_json, bool builtin, bool enabled) const {
  std::string config = transport.to_config_json();
  std::string type(transport.type_word());
  auto finding = repo_->find_by_name_any(name);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(McpError::Database(std::move(found.error())));
  if (*found && (*found)->builtin) {
    co_return std::unexpected(
        McpError::NameConflict(fmt::format("Builtin MCP server name '{}' is reserved", name)));
  }
  if (*found) {
    db::UpdateMcpServerParams params;
    params.description = set_or_clear(std::move(description));
    params.original_json = set_or_clear(std::move(original_json));
    params.transport_type = std::move(type);
    params.transport_config = std::move(config);
    params.enabled = enabled;
    params.builtin = builtin;
    params.deleted_at = base::Patch<std::int64_t>::null();
    auto updating = repo_->update((*found)->id, std::move(params));
    auto row = co_await std::move(updating);
    if (!row) co_return std::unexpected(McpError::Database(std::move(row.error())));
    co_return respond(std::move(*row));
  }
  db::CreateMcpServerParams params{.name = std::move(name),
                                   .description = std::move(description),
                                   .enabled = enabled,
                                   .transport_type = std::move(type),
                                   .transport_config = std::move(config),
                                   .tools = std::nullopt,
                                   .original_json = std::move(original_json),
                                   .builtin = builtin};
  auto creating = repo_->create(std::move(params));
  auto row = co_await std::move(creating);
  if (!row) co_return std::unexpected(McpError::Database(std::move(row.error())));
  co_return respond(std::move(*row));
}

McpConfigService::Result<std::vector<McpServerResponse>> McpConfigService::batch_import(
    std::vector<api_types::ImportMcpServerRequest> entries) const {
  const std::size_t requested_count = entries.size();
  std::size_t skipped_reserved_count = 0;
  std::optional<McpError> first_refusal;
  std::vector<McpServerResponse> out;
  for (auto& entry : entries) {
    auto finding = repo_->find_by_name_any(entry.name);
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(McpError::Database(std::move(found.error())));
    if (*found && (*found)->builtin) {
      ++skipped_reserved_count;
      base::log::warn(kServiceTarget, "skipping batch import for builtin MCP name",
                      {{"name", entry.name}});
      continue;
    }
    // One entry whose command cannot be read never costs the others.
    auto transport = catalogue_transport(std::move(entry.transport));
    if (!transport) {
      base::log::warn(kServiceTarget, "skipping batch import of an invalid MCP transport",
                      {{"name", entry.name}, {"error", transport.error().to_string()}});
      if (!first_refusal) first_refusal = std::move(transport.error());
      continue;
    }
    auto upserting =
        upsert_server(std::move(entry.name), std::move(entry.description), std::move(*transport),
                      std::move(entry.original_json), entry.builtin, entry.enabled.value_or(false));
    auto stored = co_await std::move(upserting);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    out.push_back(std::move(*stored));
  }
  // Nothing imported because of a refused entry: the caller learns why.
  if (out.empty() && first_refusal) co_return std::unexpected(std::move(*first_refusal));
  std::size_t enabled_count = 0;
  for (const auto& server : out) enabled_count += server.enabled ? 1 : 0;
  base::log::info(kServiceTarget, "batch imported MCP servers",
                  {{"requested_count", requested_count},
                   {"imported_count", out.size()},
                   {"skipped_reserved_count", skipped_reserved_count},
                   {"enabled_count", enabled_count}});
  co_return out;
}

McpConfigService::Result<McpServerResponse> McpConfigService::edit_server(
    std::string id, api_types::UpdateMcpServerRequest request) const {
  auto finding = live_row(id);
  auto row = co_await std::move(finding);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (request.name && *request.name != row->name) {
    co_return std::unexpected(McpError::InvalidEdit(
        fmt::format("MCP server name cannot be changed during edit; keep '{}'", row->name)));
  }
  db::UpdateMcpServerParams params;
  if (request.transport) {
    auto transport = catalogue_transport(std::move(*request.transport));
    if (!transport) co_return std::unexpected(std::move(transport.error()));
    params.transport_type = std::string(transport->type_word());
    params.transport_config = transport->to_config_json();
  }
  params.name = std::move(request.name);
  params.description = std::move(request.description);
  params.original_json = std::move(request.original_json);
  params.builtin = request.builtin;
  auto updating = repo_->update(std::move(id), std::move(params));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(McpError::Database(std::move(updated.error())));
  co_return respond(std::move(*updated));
}

McpConfigService::Result<McpServerResponse> McpConfigService::toggle_server(std::string id) const {
  auto finding = live_row(id);
  auto row = co_await std::move(finding);
  if (!row) co_return std::unexpected(std::move(row.error()));
  db::UpdateMcpServerParams params;
  params.enabled = !row->enabled;
  auto updating = repo_->update(std::move(id), std::move(params));
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(McpError::Database(std::move(updated.error())));
  co_return respond(std::move(*updated));
}

McpConfigService::Result<void> McpConfigService::delete_server(std::string id) const {
  auto finding = live_row(id);
  auto row = co_await std::move(finding);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto removing = repo_->remove(std::move(id));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(McpError::Database(std::move(removed.error())));
  co_return McpResult<void>{};
}

McpConfigService::Result<void> McpConfigService::persist_test_result(
    std::string id, api_types::McpConnectionTestResult result) const {
  std::string status = result.success ? "connected" : "error";
  std::optional<std::int64_t> connected_at = std::nullopt;
  if (result.success) connected_at = common::now_ms();
  std::optional<std::string> tools = std::nullopt;
  if (result.success)
    tools = base::write_json(result.tools.value_or(std::vector<api_types::McpToolResponse>{}));
  auto storing =
      repo_->update_test_outcome(std::move(id), std::move(status), connected_at, std::move(tools));
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(McpError::Database(std::move(stored.error())));
  co_return McpResult<void>{};
}

}  // namespace quroui::mcp
