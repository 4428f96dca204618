// The assistant storage: definitions (`assistant_definitions`, what an
// assistant is, deleted softly), the user's overlay over a definition
// (`assistant_overlays`: enabled, position, backend override, last use) and
// the choices last made with it (`assistant_preferences`). All three are
// keyed by `definition_id`. JSON columns are stored as given, never parsed.
//
// A missing row is never an error: lookups answer absent, deletes false.
// Upserts return the row as read back after the write; a read-back that
// finds nothing is DbError::Init (the write stays).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/assistant.h"

namespace quroui::db {

class AssistantTx;

// The values of upsert: every column but the three times.
using AssistantDefinitionRowInput = models::AssistantDefinitionFields;

using AssistantOverlayRowInput = models::AssistantOverlayFields;

using AssistantPreferenceRowInput = models::AssistantPreferenceFields;

class IAssistantDefinitionRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IAssistantDefinitionRepository() = default;

  // Live definitions (not soft-deleted), most recently updated first.
  virtual Result<std::vector<models::AssistantDefinitionRow>> list() = 0;
  // The live definition with that key / id / (source, source_ref).
  virtual Result<std::optional<models::AssistantDefinitionRow>> get_by_key(
      std::string assistant_key) = 0;
  virtual Result<std::optional<models::AssistantDefinitionRow>> get_by_definition_id(
      std::string definition_id) = 0;
  virtual Result<std::optional<models::AssistantDefinitionRow>> get_by_source_ref(
      std::string source, std::string source_ref) = 0;
  // The identity lookups over every row, soft-deleted ones included: both
  // unique indexes (key; source with source_ref) cover deleted rows too, so
  // a key that comes back must take its old definition back.
  virtual Result<std::optional<models::AssistantDefinitionRow>> find_any_by_source_ref(
      std::string source, std::string source_ref) = 0;
  virtual Result<std::optional<models::AssistantDefinitionRow>> find_any_by_key(
      std::string assistant_key) = 0;
  // Inserts, or replaces every column but `created_at` of the same
  // `definition_id`; either way the row is live afterwards (an upsert revives
  // a soft-deleted definition). A key or source reference held by another
  // row, live or deleted, is a Query error.
  virtual Result<models::AssistantDefinitionRow> upsert(AssistantDefinitionRowInput input) = 0;
  // Marks a live definition deleted at `deleted_at`; false when there is no
  // live row with that id (an already deleted one keeps its first time).
  // Its overlay and preferences stay.
  virtual Result<bool> soft_delete(std::string definition_id, std::int64_t deleted_at) = 0;

  // Runs `body` inside one write transaction over every assistant table
  // (assistant_tx.h): committed when it returns true, rolled back when it
  // returns false or throws. The operations of the AssistantTx report their
  // own failures to the body, which decides; the result is a DbError only
  // when the transaction itself could not begin or commit. `body` runs on
  // the database's blocking pool and must not await.
  virtual Result<void> write_transaction(std::function<bool(AssistantTx&)> body) = 0;
};

class IAssistantOverlayRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IAssistantOverlayRepository() = default;

  virtual Result<std::optional<models::AssistantOverlayRow>> get(std::string definition_id) = 0;
  // Every overlay (also of soft-deleted definitions), by `sort_order` then
  // `updated_at`, ascending.
  virtual Result<std::vector<models::AssistantOverlayRow>> list() = 0;
  // Inserts or replaces (absent optionals overwrite with NULL); keeps the
  // first `created_at`.
  virtual Result<models::AssistantOverlayRow> upsert(AssistantOverlayRowInput input) = 0;
  virtual Result<bool> remove(std::string definition_id) = 0;
};

class IAssistantPreferenceRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IAssistantPreferenceRepository() = default;

  virtual Result<std::optional<models::AssistantPreferenceRow>> get(std::string definition_id) = 0;
  // Inserts or replaces (absent optionals overwrite with NULL); keeps the
  // first `created_at`.
  virtual Result<models::AssistantPreferenceRow> upsert(AssistantPreferenceRowInput input) = 0;
  virtual Result<bool> remove(std::string definition_id) = 0;
};

class SqliteAssistantDefinitionRepository final : public IAssistantDefinitionRepository {
 public:
  explicit SqliteAssistantDefinitionRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<models::AssistantDefinitionRow>> list() override;
  Result<std::optional<models::AssistantDefinitionRow>> get_by_key(
      std::string assistant_key) override;
  Result<std::optional<models::AssistantDefinitionRow>> get_by_definition_id(
      std::string definition_id) override;
  Result<std::optional<models::AssistantDefinitionRow>> get_by_source_ref(
      std::string source, std::string source_ref) override;
  Result<std::optional<models::AssistantDefinitionRow>> find_any_by_source_ref(
      std::string source, std::string source_ref) override;
  Result<std::optional<models::AssistantDefinitionRow>> find_any_by_key(
      std::string assistant_key) override;
  Result<models::AssistantDefinitionRow> upsert(AssistantDefinitionRowInput input) override;
  Result<bool> soft_delete(std::string definition_id, std::int64_t deleted_at) override;
  Result<void> write_transaction(std::function<bool(AssistantTx&)> body) override;

 private:
  Database db_;
};

class SqliteAssistantOverlayRepository final : public IAssistantOverlayRepository {
 public:
  explicit SqliteAssistantOverlayRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<models::AssistantOverlayRow>> get(std::string definition_id) override;
  Result<std::vector<models::AssistantOverlayRow>> list() override;
  Result<models::AssistantOverlayRow> upsert(AssistantOverlayRowInput input) override;
  Result<bool> remove(std::string definition_id) override;

 private:
  Database db_;
};

class SqliteAssistantPreferenceRepository final : public IAssistantPreferenceRepository {
 public:
  explicit SqliteAssistantPreferenceRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<models::AssistantPreferenceRow>> get(std::string definition_id) override;
  Result<models::AssistantPreferenceRow> upsert(AssistantPreferenceRowInput input) override;
  Result<bool> remove(std::string definition_id) override;

 private:
  Database db_;
};

}  // namespace quroui::db
