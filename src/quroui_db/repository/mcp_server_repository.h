// The MCP server catalogue (`mcp_servers`). Servers are deleted softly:
// remove() stamps `deleted_at` and switches the server off, and the row
// keeps its id and its name (names are unique over all rows, compared byte
// for byte). Operations without `_any` see active rows only (`deleted_at`
// NULL); update() finds any row and can restore a deleted server by passing
// `deleted_at` as null.
//
// The repository makes the id, the initial status ("disconnected") and the
// times of a new row and stamps `updated_at` on every change; everything
// else (transport settings, tools, the original JSON) is stored as given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/mcp_server.h"

namespace quroui::db {

// The values of a new server; absent optionals are stored as NULL.
using CreateMcpServerParams = models::McpServerFields;

// Changes of update. Plain optionals keep the stored value when absent; the
// base::Patch fields also take null (set NULL; for `deleted_at` this
// restores a deleted server). The status, the last connection, `created_at`
// and the id cannot be changed here.
struct UpdateMcpServerParams {
  std::optional<std::string> name;
  std::optional<std::string> transport_type;
  std::optional<std::string> transport_config;
  base::Patch<std::string> description;
  base::Patch<std::string> tools;
  base::Patch<std::string> original_json;
  std::optional<bool> enabled;
  std::optional<bool> builtin;
  base::Patch<std::int64_t> deleted_at;
};

class IMcpServerRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IMcpServerRepository() = default;

  // Active servers, oldest first.
  virtual Result<std::vector<models::McpServerRow>> list() = 0;
  virtual Result<std::optional<models::McpServerRow>> find_by_id(std::string id) = 0;
  virtual Result<std::optional<models::McpServerRow>> find_by_name(std::string name) = 0;
  // Any row, deleted or not.
  virtual Result<std::optional<models::McpServerRow>> find_by_id_any(std::string id) = 0;
  virtual Result<std::optional<models::McpServerRow>> find_by_name_any(std::string name) = 0;
  // The rows of the ids (deleted or not) in the order of the ids: an unknown
  // id contributes nothing, an id given twice its row twice. One statement.
  virtual Result<std::vector<models::McpServerRow>> list_by_ids_any(
      std::vector<std::string> ids) = 0;
  // A new row with id "mcp_<uuid v7>", status "disconnected" and both times
  // now; returns what was written. Conflict "MCP server name '{name}' already
  // exists" when the name is held by any row, deleted ones included.
  virtual Result<models::McpServerRow> create(CreateMcpServerParams params) = 0;
  // Reads (any row), merges and writes back in one write transaction;
  // returns the merged row. NotFound "MCP server '{id}' not found"; Conflict
  // "MCP server name '{merged name}' already exists".
  virtual Result<models::McpServerRow> update(std::string id, UpdateMcpServerParams params) = 0;
  // Soft delete of an active server (switched off, `deleted_at` =
  // `updated_at` = now). NotFound "MCP server '{id}' not found" otherwise.
  virtual Result<void> remove(std::string id) = 0;
  // For each item in order: updates the active server of that name in place
  // (keeping its id, status, last connection and `created_at`), or creates
  // one. All or nothing: the first failure rolls back every item and is
  // returned. One row per item, in input order.
  virtual Result<std::vector<models::McpServerRow>> batch_upsert(
      std::vector<CreateMcpServerParams> items) = 0;
  // Sets the test status and moves `updated_at`; `last_connected` only when
  // a time is given. Active servers only: NotFound otherwise.
  virtual Result<void> update_status(std::string id, std::string status,
                                     std::optional<std::int64_t> last_connected) = 0;
  // Sets `tools` (absent clears it) and moves `updated_at`. Active servers
  // only: NotFound otherwise.
  virtual Result<void> update_tools(std::string id, std::optional<std::string> tools) = 0;
  // update_status and update_tools in one write transaction, so two
  // outcomes stored at the same moment never mix: the row holds one of
  // them whole. NotFound (nothing written) unless the server is active.
  virtual Result<void> update_test_outcome(std::string id, std::string status,
                                           std::optional<std::int64_t> last_connected,
                                           std::optional<std::string> tools) = 0;
};

class SqliteMcpServerRepository final : public IMcpServerRepository {
 public:
  explicit SqliteMcpServerRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<models::McpServerRow>> list() override;
  Result<std::optional<models::McpServerRow>> find_by_id(std::string id) override;
  Result<std::optional<models::McpServerRow>> find_by_name(std::string name) override;
  Result<std::optional<models::McpServerRow>> find_by_id_any(std::string id) override;
  Result<std::optional<models::McpServerRow>> find_by_name_any(std::string name) override;
  Result<std::vector<models::McpServerRow>> list_by_ids_any(std::vector<std::string> ids) override;
  Result<models::McpServerRow> create(CreateMcpServerParams params) override;
  Result<models::McpServerRow> update(std::string id, UpdateMcpServerParams params) override;
  Result<void> remove(std::string id) override;
  Result<std::vector<models::McpServerRow>> batch_upsert(
      std::vector<CreateMcpServerParams> items) override;
  Result<void> update_status(std::string id, std::string status,
                             std::optional<std::int64_t> last_connected) override;
  Result<void> update_tools(std::string id, std::optional<std::string> tools) override;
  Result<void> update_test_outcome(std::string id, std::string status,
                                   std::optional<std::int64_t> last_connected,
                                   std::optional<std::string> tools) override;

 private:
  Database db_;
};

}  // namespace quroui::db
