// The ACP session of a conversation: which agent it runs (backend,
// catalogue source and id), the session id the agent assigned, and the
// runtime state (mode, model, configuration choices, context usage) kept in
// the "runtime" object of the row's `session_config` JSON, so that all of it
// survives a restart.
//
//   auto repo = std::make_shared<SqliteAcpSessionRepository>(db);
//   co_await repo->create({.conversation_id = id, .agent_backend = "claude",
//                          .agent_source = "builtin", .agent_id = "2d23ff1c"});
//   co_await repo->save_runtime_state(id, {.current_mode_id = std::string("plan")});
//
// One row per conversation (table `acp_session`, no foreign key to the
// conversation: its owner deletes it). Members of `session_config` other
// than "runtime", and members of "runtime" other than the four below, are
// carried over untouched.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"
#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/acp_session.h"

namespace quroui::db {

// The values of a new row; it starts with no session id, status "idle" and
// configuration "{}".
struct AcpSessionRowInput {
  std::string conversation_id;
  std::string agent_backend;
  std::string agent_source;
  std::string agent_id;
};

// The runtime state as stored. The ids are read only when they are JSON
// strings; the other two are the compact JSON text of whatever value is
// stored ("null" for a JSON null).
struct PersistedSessionState {
  std::optional<std::string> current_mode_id;
  std::optional<std::string> current_model_id;
  std::optional<std::string> config_selections;
  std::optional<std::string> context_usage;

  friend bool operator==(const PersistedSessionState&, const PersistedSessionState&) = default;
};

// Changes of the runtime state: absent leaves a member, null removes it, a
// value sets it (the ids as JSON strings; `config_selections` and
// `context_usage` must be JSON texts and are stored as the parsed value).
struct PersistedSessionStateUpdate {
  base::Patch<std::string> current_mode_id;
  base::Patch<std::string> current_model_id;
  base::Patch<std::string> config_selections;
  base::Patch<std::string> context_usage;
};

// The runtime state held in a row's `session_config` text, as
// load_runtime_state reads it: all fields absent when the text is not an
// object or has no "runtime" object; Init "invalid session_config JSON:
// {parser's message}" when it is not JSON. For a caller that already holds
// the row and need not read it again.
std::expected<PersistedSessionState, DbError> runtime_state_of(std::string_view session_config);

class IAcpSessionRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IAcpSessionRepository() = default;

  virtual Result<std::optional<models::AcpSessionRow>> get(std::string conversation_id) = 0;
  // Inserts the row and returns it as stored. Conflict "acp_session row for
  // conversation '{id}' already exists" when the conversation has one (it
  // stays as it was).
  virtual Result<models::AcpSessionRow> create(AcpSessionRowInput input) = 0;
  // Sets the session id and last_active_at; false when there is no row.
  virtual Result<bool> update_session_id(std::string conversation_id, std::string session_id) = 0;
  // False when there was no row.
  virtual Result<bool> remove(std::string conversation_id) = 0;
  // The runtime state; absent without a row, all fields absent when the
  // configuration has no "runtime" object. Init "invalid session_config
  // JSON: {parser's message}" when the stored text is not JSON.
  virtual Result<std::optional<PersistedSessionState>> load_runtime_state(
      std::string conversation_id) = 0;
  // Applies the update to the stored runtime state and writes it back with
  // last_active_at, in one write transaction, so that concurrent saves of
  // one conversation never drop each other's members. True when the row was
  // written, and at once (nothing read or written) when every field is
  // absent; false when there is no row. A stored text that is not JSON is
  // replaced by an object holding only "runtime". Init errors, which write
  // nothing: "session_config is not a JSON object", "session_config.runtime
  // is not a JSON object", "invalid config_selections JSON: {}", "invalid
  // context_usage JSON: {}".
  virtual Result<bool> save_runtime_state(std::string conversation_id,
                                          PersistedSessionStateUpdate update) = 0;
};

class SqliteAcpSessionRepository final : public IAcpSessionRepository {
 public:
  explicit SqliteAcpSessionRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<models::AcpSessionRow>> get(std::string conversation_id) override;
  Result<models::AcpSessionRow> create(AcpSessionRowInput input) override;
  Result<bool> update_session_id(std::string conversation_id, std::string session_id) override;
  Result<bool> remove(std::string conversation_id) override;
  Result<std::optional<PersistedSessionState>> load_runtime_state(
      std::string conversation_id) override;
  Result<bool> save_runtime_state(std::string conversation_id,
                                  PersistedSessionStateUpdate update) override;

 private:
  Database db_;
};

}  // namespace quroui::db
