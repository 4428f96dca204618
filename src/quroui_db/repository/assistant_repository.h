// The older assistant tables, kept for downgrades as a mirror of the
// assistant storage (assistant_definition_repository.h): `assistants` (one
// row per user-made assistant) and `assistant_overrides` (the user's switch,
// order and backend per assistant, for every assistant). In both an
// assistant's id is the definition's `assistant_key`.
//
// rebuild_legacy_assistant_mirror() projects one definition and its overlay
// onto both tables.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"
#include "quroui_db/models/assistant.h"

namespace quroui::db {

// The values of create and upsert; absent optionals are stored as NULL.
using AssistantRowInput = models::AssistantFields;

// Changes of update: absent keeps the stored value; a base::Patch field also
// takes null (set NULL).
struct AssistantRowUpdate {
  std::optional<std::string> name;
  base::Patch<std::string> description;
  base::Patch<std::string> avatar;
  std::optional<std::string> preset_agent_type;
  base::Patch<std::string> enabled_skills;
  base::Patch<std::string> custom_skill_names;
  base::Patch<std::string> disabled_builtin_skills;
  base::Patch<std::string> prompts;
  base::Patch<std::string> models;
  base::Patch<std::string> name_i18n;
  base::Patch<std::string> description_i18n;
  base::Patch<std::string> prompts_i18n;
};

// The values of the override upsert. On an existing row an absent
// `last_used_at` keeps the stored time and an absent `preset_agent_type`
// keeps the stored type (null clears it).
struct AssistantOverrideRowInput {
  std::string assistant_id;
  bool enabled = true;
  std::int32_t sort_order = 0;
  std::optional<std::int64_t> last_used_at;
  base::Patch<std::string> preset_agent_type;
};

class IAssistantRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IAssistantRepository() = default;

  // Most recently updated first.
  virtual Result<std::vector<models::AssistantRow>> list() = 0;
  virtual Result<std::optional<models::AssistantRow>> get(std::string id) = 0;
  // Conflict "Assistant with id '{id}' already exists" for an id in use.
  virtual Result<models::AssistantRow> create(AssistantRowInput input) = 0;
  // Reads, merges and writes every value column back in one write
  // transaction; absent when no row has the id (nothing written).
  virtual Result<std::optional<models::AssistantRow>> update(std::string id,
                                                             AssistantRowUpdate update) = 0;
  virtual Result<bool> remove(std::string id) = 0;
  // Inserts, or replaces every value column and keeps `created_at`.
  virtual Result<models::AssistantRow> upsert(AssistantRowInput input) = 0;
};

class IAssistantOverrideRepository {
 public:
  template <class T>
  using Result = base::Task<std::expected<T, DbError>>;

  virtual ~IAssistantOverrideRepository() = default;

  virtual Result<std::optional<models::AssistantOverrideRow>> get(std::string assistant_id) = 0;
  // In no particular order.
  virtual Result<std::vector<models::AssistantOverrideRow>> get_all() = 0;
  virtual Result<models::AssistantOverrideRow> upsert(AssistantOverrideRowInput input) = 0;
  virtual Result<bool> remove(std::string assistant_id) = 0;
  // Deletes every row whose id is not in `keep_ids` (all rows for an empty
  // list); the number deleted.
  virtual Result<std::uint64_t> delete_orphans(std::vector<std::string> keep_ids) = 0;
};

class SqliteAssistantRepository final : public IAssistantRepository {
 public:
  explicit SqliteAssistantRepository(Database db) : db_(std::move(db)) {}

  Result<std::vector<models::AssistantRow>> list() override;
  Result<std::optional<models::AssistantRow>> get(std::string id) override;
  Result<models::AssistantRow> create(AssistantRowInput input) override;
  Result<std::optional<models::AssistantRow>> update(std::string id,
                                                     AssistantRowUpdate update) override;
  Result<bool> remove(std::string id) override;
  Result<models::AssistantRow> upsert(AssistantRowInput input) override;

 private:
  Database db_;
};

class SqliteAssistantOverrideRepository final : public IAssistantOverrideRepository {
 public:
  explicit SqliteAssistantOverrideRepository(Database db) : db_(std::move(db)) {}

  Result<std::optional<models::AssistantOverrideRow>> get(std::string assistant_id) override;
  Result<std::vector<models::AssistantOverrideRow>> get_all() override;
  Result<models::AssistantOverrideRow> upsert(AssistantOverrideRowInput input) override;
  Result<bool> remove(std::string assistant_id) override;
  Result<std::uint64_t> delete_orphans(std::vector<std::string> keep_ids) override;

 private:
  Database db_;
};

// Projects one assistant onto the older tables:
//  - a definition of source "user" is written into `assistants` (id = its
//    key; `created_at` kept on an existing row); for any other source the
//    `assistants` row of that key is removed;
//  - its `assistant_overrides` row is written from the overlay, or reset to
//    enabled, order 0, no backend and no last use without one.
// The JSON lists go through normalize_json_array; `models` is the one-element
// array of the fixed default model, else "[]". Idempotent; the two writes
// run one after the other (a failing second leaves the first applied).
base::Task<std::expected<void, DbError>> rebuild_legacy_assistant_mirror(
    Database db, models::AssistantDefinitionRow definition,
    std::optional<models::AssistantOverlayRow> overlay);

// "[]" for an absent text, an empty one or one of white space only (Unicode
// White_Space); any other text unchanged, surrounding blanks included. It
// neither parses nor checks JSON.
std::string normalize_json_array(std::optional<std::string_view> text);

}  // namespace quroui::db
