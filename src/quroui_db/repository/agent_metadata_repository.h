// The agent catalogue (table `agent_metadata`): one row per agent backend
// that conversations can run on, built-in, internal, custom or from an
// extension. The registry loads it at start-up, the custom-agent service
// writes custom rows, the conversation service looks up the built-in row of
// a backend, and the registry records what an agent reports in its
// initialize handshake.
//
//   auto repo = std::make_shared<SqliteAgentMetadataRepository>(db);
//   auto claude = co_await repo->find_builtin_by_backend("claude");
//   co_await repo->apply_handshake((*claude)->id,
//                                  {.auth_methods = std::string(R"([])")});
//
// The repository stamps created_at and updated_at (now_ms()); every other
// value, the JSON columns included, is stored as given.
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
#include "quroui_db/models/agent_metadata.h"

namespace quroui::db {

// Every column of a catalogue row but the two times.
using AgentMetadataRowInput = models::AgentMetadataFields;

// What an agent reported in its handshake, as JSON texts: absent keeps the
// stored column, null clears it, a value replaces it.
struct AgentHandshakeUpdate {
  base::Patch<std::string> agent_capabilities;
  base::Patch<std::string> auth_methods;
  base::Patch<std::string> config_options;
  base::Patch<std::string> available_modes;
  base::Patch<std::string> available_models;
  base::Patch<std::string> available_commands;
};

class IAgentMetadataRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;
  using Row = models::AgentMetadataRow;

  virtual ~IAgentMetadataRepository() = default;

  // Every row by sort_order, then name (byte order).
  virtual Result<std::vector<Row>> list_all() = 0;
  virtual Result<std::optional<Row>> get(std::string id) = 0;
  // A row with this source and name (the first SQLite yields when several).
  virtual Result<std::optional<Row>> find_by_source_and_name(std::string agent_source,
                                                             std::string name) = 0;
  // The built-in row of a backend; among several, the lowest sort_order,
  // then the name that sorts first. Custom and extension rows never match.
  virtual Result<std::optional<Row>> find_builtin_by_backend(std::string backend) = 0;
  // Inserts the row, or replaces every column of the row with its id but
  // created_at (absent optionals, handshake columns included, become NULL);
  // returns it as stored.
  virtual Result<Row> upsert(AgentMetadataRowInput input) = 0;
  // Applies the handshake to the six handshake columns and moves
  // updated_at, in one write transaction so that concurrent handshakes of
  // one agent keep each other's columns; returns the row as stored, or
  // absent (nothing written) when there is no row.
  virtual Result<std::optional<Row>> apply_handshake(std::string id,
                                                     AgentHandshakeUpdate update) = 0;
  // Sets enabled and updated_at; false when there is no row.
  virtual Result<bool> set_enabled(std::string id, bool enabled) = 0;
  // False when there was no row.
  virtual Result<bool> remove(std::string id) = 0;
};

class SqliteAgentMetadataRepository final : public IAgentMetadataRepository {
 public:
  explicit SqliteAgentMetadataRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<Row>> list_all() override;
  Result<std::optional<Row>> get(std::string id) override;
  Result<std::optional<Row>> find_by_source_and_name(std::string agent_source,
                                                     std::string name) override;
  Result<std::optional<Row>> find_builtin_by_backend(std::string backend) override;
  Result<Row> upsert(AgentMetadataRowInput input) override;
  Result<std::optional<Row>> apply_handshake(std::string id, AgentHandshakeUpdate update) override;
  Result<bool> set_enabled(std::string id, bool enabled) override;
  Result<bool> remove(std::string id) override;

 private:
  Database db_;
};

}  // namespace quroui::db
