// McpConfigService: the user's catalogue of MCP servers, the rows of
// `mcp_servers` reached through the repository only. It lists, looks up,
// adds, imports, edits, switches and deletes entries, and owns the rule
// that a name held by a built-in row (deleted or not) is reserved: add
// refuses it, import skips it.
//
// No lock, no transaction, no cache: each operation is a sequence of
// independent repository calls, and check-then-write races are left to the
// database (two adds of one new name at once: one of them ends with the
// repository's duplicate-name error). Nothing is written before a failure
// found while looking up or validating; every answer is the row as the
// repository wrote it, read back through McpServer::from_row, whose failure
// fails the call. Catalogue operations never touch an agent's own
// configuration, publish events or start a server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_api_types/mcp.h"
#include "quroui_db/repository/mcp_server_repository.h"
#include "quroui_mcp/error.h"
#include "quroui_mcp/types.h"

namespace quroui::mcp {

class McpConfigService {
 public:
  template <class T>
  using Result = base::Task<McpResult<T>>;

  explicit McpConfigService(std::shared_ptr<db::IMcpServerRepository> repo)
      : repo_(std::move(repo)) {}

  // Live entries, oldest first; the first row that does not read fails the
  // whole list.
  Result<std::vector<api_types::McpServerResponse>> list_servers() const;
  // A live entry; NotFound carrying the id itself otherwise.
  Result<api_types::McpServerResponse> get_server(std::string id) const;
  // Normalises the transport (its error comes first, before any lookup),
  // then upserts the entry switched off.
  Result<api_types::McpServerResponse> add_server(api_types::CreateMcpServerRequest request) const;
  // Each entry in order: a name held by a built-in row is skipped (its
  // transport never examined, a warning logged); the others are normalised
  // and upserted with their own `enabled` (off when not given). An entry
  // whose transport cannot be normalised is skipped with a warning and the
  // rest go on; when that leaves nothing imported, the first such refusal
  // is the answer. Any other failure ends the import; what was stored
  // before it stays stored.
  Result<std::vector<api_types::McpServerResponse>> batch_import(
      std::vector<api_types::ImportMcpServerRequest> entries) const;
  // The shared step of add and import. A name held by a built-in row fails
  // with NameConflict "Builtin MCP server name '{name}' is reserved" and
  // writes nothing. A name held by another row (deleted or not) overwrites
  // that row in place: same id, `created_at`, tools and test status;
  // description and original JSON as given (cleared when not), deletion
  // undone. A new name is created.
  Result<api_types::McpServerResponse> upsert_server(std::string name,
                                                     std::optional<std::string> description,
                                                     McpServerTransport transport,
                                                     std::optional<std::string> original_json,
                                                     bool builtin, bool enabled) const;
  // A live entry only. The name cannot change: a given name other than the
  // stored one (byte for byte) fails with InvalidEdit "MCP server name
  // cannot be changed during edit; keep '{stored}'". A given transport is
  // normalised; description and original JSON follow their three states.
  Result<api_types::McpServerResponse> edit_server(std::string id,
                                                   api_types::UpdateMcpServerRequest request) const;
  // Inverts `enabled` of a live entry.
  Result<api_types::McpServerResponse> toggle_server(std::string id) const;
  // Stores a connection test's outcome on live entry `id` in one write:
  // "connected", now and the tools (an empty list as "[]") after a success;
  // "error", the last connection kept and the tools cleared after any other
  // outcome. NotFound-kind Database error when no live entry has the id.
  Result<void> persist_test_result(std::string id, api_types::McpConnectionTestResult result) const;
  // Soft-deletes a live entry: switched off, `deleted_at` set, the name
  // still taken.
  Result<void> delete_server(std::string id) const;

 private:
  // The live row with `id`, or NotFound carrying the id.
  Result<db::models::McpServerRow> live_row(std::string id) const;

  std::shared_ptr<db::IMcpServerRepository> repo_;
};

}  // namespace quroui::mcp
