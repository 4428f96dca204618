#include "quroui_db/repository/mcp_server_repository.h"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>

#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/row_writes.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::McpServerRow;
using repo_support::query_failed;

constexpr std::string_view kSelectActiveById =
    "SELECT * FROM mcp_servers WHERE id = ? AND deleted_at IS NULL";
constexpr std::string_view kSelectActiveByName =
    "SELECT * FROM mcp_servers WHERE name = ? AND deleted_at IS NULL";
constexpr std::string_view kSelectAnyById = "SELECT * FROM mcp_servers WHERE id = ?";

std::string server_not_found(std::string_view id) {
  return fmt::format("MCP server '{}' not found", id);
}

// A UNIQUE violation, by SQLite's extended result code as text: the name is
// held by another row (active or deleted).
bool is_name_conflict(const SqlError& error) {
  return error.kind() == SqlError::Kind::Database && error.code_text() == "2067";
}

DbError name_conflict(std::string_view name) {
  return DbError::Conflict(fmt::format("MCP server name '{}' already exists", name));
}

void merge_mcp_server_field(std::optional<std::string>& field, base::Patch<std::string>& change) {
  if (change.is_absent()) return;
  field = change.has_value() ? std::optional<std::string>(std::move(change.value())) : std::nullopt;
}

// The statements below run on the caller's connection, so that update and
// batch_upsert can run them inside one transaction.

std::expected<std::optional<McpServerRow>, DbError> find_on(Connection& c, std::string_view sql,
                                                            const std::string& key) {
  auto row = c.fetch_optional<McpServerRow>(sql, key);
  if (!row) return query_failed(std::move(row.error()));
  return std::move(*row);
}

std::expected<McpServerRow, DbError> create_on(Connection& c, CreateMcpServerParams p) {
  const std::int64_t now = common::now_ms();
  McpServerRow row{{std::move(p), now, now},
                   common::generate_prefixed_id("mcp"),
                   "disconnected",
                   std::nullopt,
                   std::nullopt};
  // The columns in the order of McpServerRow's declaration.
  auto r = repo_support::execute_row(
      c,
      "INSERT INTO mcp_servers (name, description, enabled, transport_type, transport_config, "
      "tools, original_json, builtin, created_at, updated_at, id, last_test_status, "
      "last_connected, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      row);
  if (r) return row;
  if (is_name_conflict(r.error())) return std::unexpected(name_conflict(row.name));
  return query_failed(std::move(r.error()));
}

std::expected<McpServerRow, DbError> update_on(Connection& c, const std::string& id,
                                               UpdateMcpServerParams p) {
  auto read = find_on(c, kSelectAnyById, id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::unexpected(DbError::NotFound(server_not_found(id)));
  McpServerRow row = std::move(**read);
  if (p.name) row.name = std::move(*p.name);
  merge_mcp_server_field(row.description, p.description);
  if (p.enabled) row.enabled = *p.enabled;
  if (p.transport_type) row.transport_type = std::move(*p.transport_type);
  if (p.transport_config) row.transport_config = std::move(*p.transport_config);
  merge_mcp_server_field(row.tools, p.tools);
  merge_mcp_server_field(row.original_json, p.original_json);
  if (p.builtin) row.builtin = *p.builtin;
  if (!p.deleted_at.is_absent()) row.deleted_at = p.deleted_at.as_optional();
  row.updated_at = common::now_ms();
  auto written = repo_support::execute_row<models::McpServerFields>(
      c,
      "UPDATE mcp_servers SET name = ?, description = ?, enabled = ?, transport_type = ?, "
      "transport_config = ?, tools = ?, original_json = ?, builtin = ?, deleted_at = ?, "
      "updated_at = ? WHERE id = ?",
      row, row.deleted_at, row.updated_at, row.id);
  if (written) return row;
  if (is_name_conflict(written.error())) return std::unexpected(name_conflict(row.name));
  return query_failed(std::move(written.error()));
}

// The changes batch_upsert makes to the active server of an item's name:
// everything the item carries except the name (an item without a
// description, tools or original JSON clears them); status, last connection
// and `created_at` stay.
UpdateMcpServerParams refresh_of(CreateMcpServerParams item) {
  auto patch = [](std::optional<std::string>& v) {
    return v ? base::Patch<std::string>(std::move(*v)) : base::Patch<std::string>::null();
  };
  return UpdateMcpServerParams{.transport_type = std::move(item.transport_type),
                               .transport_config = std::move(item.transport_config),
                               .description = patch(item.description),
                               .tools = patch(item.tools),
                               .original_json = patch(item.original_json),
                               .enabled = item.enabled,
                               .builtin = item.builtin};
}

}  // namespace

IMcpServerRepository::Result<std::vector<McpServerRow>> SqliteMcpServerRepository::list() {
  return repo_support::fetch_all<McpServerRow>(
      db_, "SELECT * FROM mcp_servers WHERE deleted_at IS NULL ORDER BY created_at ASC");
}

IMcpServerRepository::Result<std::optional<McpServerRow>> SqliteMcpServerRepository::find_by_id(
    std::string id) {
  return repo_support::fetch_optional<McpServerRow>(db_, kSelectActiveById, std::move(id));
}

IMcpServerRepository::Result<std::optional<McpServerRow>> SqliteMcpServerRepository::find_by_name(
    std::string name) {
  return repo_support::fetch_optional<McpServerRow>(db_, kSelectActiveByName, std::move(name));
}

IMcpServerRepository::Result<std::optional<McpServerRow>> SqliteMcpServerRepository::find_by_id_any(
    std::string id) {
  return repo_support::fetch_optional<McpServerRow>(db_, kSelectAnyById, std::move(id));
}

IMcpServerRepository::Result<std::optional<McpServerRow>>
SqliteMcpServerRepository::find_by_name_any(std::string name) {
  return repo_support::fetch_optional<McpServerRow>(db_, "SELECT * FROM mcp_servers WHERE name = ?",
                                                    std::move(name));
}

IMcpServerRepository::Result<std::vector<McpServerRow>> SqliteMcpServerRepository::list_by_ids_any(
    std::vector<std::string> ids) {
  if (ids.empty()) co_return std::vector<McpServerRow>();
  auto job =
      [ids = std::move(ids)](Connection& c) -> std::expected<std::vector<McpServerRow>, DbError> {
    std::string sql = fmt::format("SELECT * FROM mcp_servers WHERE id IN ({})",
                                  repo_support::placeholders(ids.size(), ", "));
    auto stmt = c.prepare(sql);
    if (!stmt) return query_failed(std::move(stmt.error()));
    int index = 1;
    for (const std::string& id : ids) stmt->bind(index++, id);
    auto rows = stmt->fetch_all<McpServerRow>();
    if (!rows) return query_failed(std::move(rows.error()));
    std::unordered_map<std::string, const McpServerRow*> by_id;
    for (const McpServerRow& row : *rows) by_id.emplace(row.id, &row);
    std::vector<McpServerRow> ordered;
    ordered.reserve(ids.size());
    for (const std::string& id : ids) {
      if (auto it = by_id.find(id); it != by_id.end()) ordered.push_back(*it->second);
    }
    return ordered;
  };
  co_return co_await db_.run(std::move(job));
}

IMcpServerRepository::Result<McpServerRow> SqliteMcpServerRepository::create(
    CreateMcpServerParams params) {
  auto job = [p = std::move(params)](Connection& c) mutable { return create_on(c, std::move(p)); };
  co_return co_await db_.run(std::move(job));
}

IMcpServerRepository::Result<McpServerRow> SqliteMcpServerRepository::update(
    std::string id, UpdateMcpServerParams params) {
  // Every column is written from the read, so read and write share one write
  // transaction: a concurrent update in between would otherwise be undone.
  auto job = [id = std::move(id), p = std::move(params)](Connection& c) mutable {
    return update_on(c, id, std::move(p));
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IMcpServerRepository::Result<void> SqliteMcpServerRepository::remove(std::string id) {
  const std::int64_t now = common::now_ms();
  std::string not_found = server_not_found(id);
  return repo_support::execute_on_row(
      db_,
      "UPDATE mcp_servers SET enabled = 0, deleted_at = ?, updated_at = ? "
      "WHERE id = ? AND deleted_at IS NULL",
      std::move(not_found), now, now, std::move(id));
}

IMcpServerRepository::Result<std::vector<McpServerRow>> SqliteMcpServerRepository::batch_upsert(
    std::vector<CreateMcpServerParams> items) {
  if (items.empty()) co_return std::vector<McpServerRow>();
  // One write transaction for the whole batch: either every item is
  // written or none is.
  auto job = [items = std::move(items)](
                 Connection& c) mutable -> std::expected<std::vector<McpServerRow>, DbError> {
    std::vector<McpServerRow> out;
    out.reserve(items.size());
    for (CreateMcpServerParams& item : items) {
      auto active = find_on(c, kSelectActiveByName, item.name);
      if (!active) return std::unexpected(std::move(active.error()));
      auto row = *active ? update_on(c, (*active)->id, refresh_of(std::move(item)))
                         : create_on(c, std::move(item));
      if (!row) return std::unexpected(std::move(row.error()));
      out.push_back(std::move(*row));
    }
    return out;
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IMcpServerRepository::Result<void> SqliteMcpServerRepository::update_status(
    std::string id, std::string status, std::optional<std::int64_t> last_connected) {
  std::string not_found = server_not_found(id);
  return repo_support::execute_on_row(
      db_,
      "UPDATE mcp_servers SET last_test_status = ?, last_connected = COALESCE(?, last_connected), "
      "updated_at = ? WHERE id = ? AND deleted_at IS NULL",
      std::move(not_found), std::move(status), last_connected, common::now_ms(), std::move(id));
}

IMcpServerRepository::Result<void> SqliteMcpServerRepository::update_tools(
    std::string id, std::optional<std::string> tools) {
  std::string not_found = server_not_found(id);
  return repo_support::execute_on_row(
      db_, "UPDATE mcp_servers SET tools = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
      std::move(not_found), std::move(tools), common::now_ms(), std::move(id));
}

IMcpServerRepository::Result<void> SqliteMcpServerRepository::update_test_outcome(
    std::string id, std::string status, std::optional<std::int64_t> last_connected,
    std::optional<std::string> tools) {
  auto job = [id = std::move(id), status = std::move(status), last_connected,
              tools = std::move(tools)](Connection& c) -> std::expected<void, DbError> {
    const std::int64_t now = common::now_ms();
    auto changed = c.execute(
        "UPDATE mcp_servers SET last_test_status = ?, last_connected = COALESCE(?, "
        "last_connected), tools = ?, updated_at = ? WHERE id = ? AND deleted_at IS NULL",
        status, last_connected, tools, now, id);
    if (!changed) return query_failed(std::move(changed.error()));
    if (*changed == 0) return std::unexpected(DbError::NotFound(server_not_found(id)));
    return {};
  };
  co_return co_await db_.write_transaction(std::move(job));
}

}  // namespace quroui::db
