#include "quroui_db/repository/remote_agent_repository.h"

#include <fmt/format.h>

#include <utility>

#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/row_writes.h"
#include "quroui_db/repository/statement_parts.h"

namespace quroui::db {

namespace {

using models::RemoteAgentRow;
using repo_support::query_failed;

std::string agent_not_found(std::string_view id) {
  return fmt::format("Remote agent '{}' not found", id);
}

// Applies a three-state change to a nullable field.
void merge_remote_agent_field(std::optional<std::string>& field, base::Patch<std::string>& change) {
  if (change.is_absent()) return;
  field = change.has_value() ? std::optional<std::string>(std::move(change.value())) : std::nullopt;
}

}  // namespace

IRemoteAgentRepository::Result<std::vector<RemoteAgentRow>> SqliteRemoteAgentRepository::list() {
  return repo_support::fetch_all<RemoteAgentRow>(
      db_, "SELECT * FROM remote_agents ORDER BY created_at ASC");
}

IRemoteAgentRepository::Result<std::optional<RemoteAgentRow>>
SqliteRemoteAgentRepository::find_by_id(std::string id) {
  return repo_support::fetch_optional<RemoteAgentRow>(
      db_, "SELECT * FROM remote_agents WHERE id = ?", std::move(id));
}

IRemoteAgentRepository::Result<RemoteAgentRow> SqliteRemoteAgentRepository::create(
    CreateRemoteAgentParams params) {
  const std::int64_t now = common::now_ms();
  RemoteAgentRow row{
      {std::move(params), now, now}, common::generate_prefixed_id("ra"), "unknown", std::nullopt};
  auto job = [row = std::move(row)](Connection& c) -> std::expected<RemoteAgentRow, DbError> {
    // The columns in the order of RemoteAgentRow's declaration.
    auto r = repo_support::execute_row(
        c,
        "INSERT INTO remote_agents (name, protocol, url, auth_type, auth_token, allow_insecure, "
        "avatar, description, device_id, device_public_key, device_private_key, device_token, "
        "created_at, updated_at, id, status, last_connected_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        row);
    if (!r) return query_failed(std::move(r.error()));
    return row;
  };
  co_return co_await db_.run(std::move(job));
}

IRemoteAgentRepository::Result<RemoteAgentRow> SqliteRemoteAgentRepository::update(
    std::string id, UpdateRemoteAgentParams params) {
  // Read and write share one write transaction: every column is written from
  // the read, so a concurrent update between the two would otherwise be
  // undone.
  auto job = [id = std::move(id), p = std::move(params)](
                 Connection& c) mutable -> std::expected<RemoteAgentRow, DbError> {
    auto read = c.fetch_optional<RemoteAgentRow>("SELECT * FROM remote_agents WHERE id = ?", id);
    if (!read) return query_failed(std::move(read.error()));
    if (!*read) return std::unexpected(DbError::NotFound(agent_not_found(id)));
    RemoteAgentRow row = std::move(**read);
    if (p.name) row.name = std::move(*p.name);
    if (p.protocol) row.protocol = std::move(*p.protocol);
    if (p.url) row.url = std::move(*p.url);
    if (p.auth_type) row.auth_type = std::move(*p.auth_type);
    merge_remote_agent_field(row.auth_token, p.auth_token);
    if (p.allow_insecure) row.allow_insecure = *p.allow_insecure;
    merge_remote_agent_field(row.avatar, p.avatar);
    merge_remote_agent_field(row.description, p.description);
    row.updated_at = common::now_ms();
    auto written = c.execute(
        "UPDATE remote_agents SET name = ?, protocol = ?, url = ?, auth_type = ?, auth_token = ?, "
        "allow_insecure = ?, avatar = ?, description = ?, updated_at = ? WHERE id = ?",
        row.name, row.protocol, row.url, row.auth_type, row.auth_token, row.allow_insecure,
        row.avatar, row.description, row.updated_at, row.id);
    if (!written) return query_failed(std::move(written.error()));
    return row;
  };
  co_return co_await db_.write_transaction(std::move(job));
}

IRemoteAgentRepository::Result<void> SqliteRemoteAgentRepository::remove(std::string id) {
  std::string not_found = agent_not_found(id);
  return repo_support::execute_on_row(db_, "DELETE FROM remote_agents WHERE id = ?",
                                      std::move(not_found), std::move(id));
}

IRemoteAgentRepository::Result<void> SqliteRemoteAgentRepository::update_status(
    std::string id, std::string status, std::optional<std::int64_t> last_connected_at) {
  std::string not_found = agent_not_found(id);
  return repo_support::execute_on_row(
      db_,
      "UPDATE remote_agents SET status = ?, last_connected_at = COALESCE(?, last_connected_at), "
      "updated_at = ? WHERE id = ?",
      std::move(not_found), std::move(status), last_connected_at, common::now_ms(), std::move(id));
}

}  // namespace quroui::db
