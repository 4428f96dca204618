// AssistantService: the one service over the assistant tables and files.
//
// Storage: every assistant is one definition (assistant_definitions) with
// at most one overlay and one preference row; the older tables `assistants`
// and `assistant_overrides` are kept as their mirror. Every operation that
// writes rows writes all of them in one write transaction: a failure rolls
// every row of that operation back and is answered as the error (file
// removals stay best effort). Files (rules, skills, avatars of user
// assistants) live under the data directory and are read and written on the
// blocking pool; a rule or skill write replaces its file atomically.
//
// The service holds no mutable state and no lock; share it by pointer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_assistant/builtin.h"
#include "quroui_assistant/codec.h"
#include "quroui_assistant/error.h"
#include "quroui_assistant/types.h"
#include "quroui_conversation/collaborators.h"
#include "quroui_db/database.h"
#include "quroui_db/repository/assistant_definition_repository.h"
#include "quroui_db/repository/assistant_repository.h"
#include "quroui_db/repository/provider_repository.h"
#include "quroui_extension/assistant_rule_dispatcher.h"
#include "quroui_file/sandbox.h"

namespace quroui::db {
class AssistantTx;
}

namespace quroui::assistant {

inline constexpr std::string_view kServiceLogTarget = "quroui_assistant::service";

struct AssistantServiceDeps {
  std::shared_ptr<db::IAssistantDefinitionRepository> definition_repo;
  std::shared_ptr<db::IAssistantOverlayRepository> overlay_repo;
  std::shared_ptr<db::IAssistantPreferenceRepository> preference_repo;
  std::shared_ptr<db::IAssistantRepository> legacy_repo;
  std::shared_ptr<db::IAssistantOverrideRepository> override_repo;
  std::shared_ptr<db::IProviderRepository> provider_repo;
  std::shared_ptr<const BuiltinAssistantRegistry> builtin_registry;
  // The file service's sandbox roots: an avatar given as a local file is
  // taken only from inside one of them, as /api/fs would read it. None
  // admits no local file.
  file::Roots file_roots;
};

// The SQLite repositories over `db` and the given registry.
AssistantServiceDeps sqlite_assistant_deps(
    db::Database db, std::shared_ptr<const BuiltinAssistantRegistry> registry);

class AssistantService final : public extension::AssistantRuleDispatcher {
 public:
  template <class T>
  using Result = base::Task<Outcome<T>>;

  AssistantService(std::filesystem::path data_dir, db::Database pool, AssistantServiceDeps deps);

  // --- start-up: built-ins as definitions, removed built-ins soft-deleted,
  // the older tables imported, the mirror rewritten; all in one transaction.
  Result<void> bootstrap_assistant_storage();

  // --- request operations
  Result<std::vector<AssistantResponse>> list();
  Result<AssistantResponse> get(std::string key);
  Result<AssistantDetailResponse> get_detail(std::string key, std::optional<std::string> locale);
  Result<AssistantResponse> set_state(std::string id, SetAssistantStateRequest request);
  Result<void> remove(std::string id);
  Result<AssistantResponse> create(CreateAssistantRequest request);
  Result<AssistantResponse> update(std::string id, UpdateAssistantRequest request);
  Result<ImportAssistantsResult> import(ImportAssistantsRequest request);
  // The avatar image: a built-in's asset, or the first file of
  // assistant-avatars whose name before its first "." is the id.
  Result<AvatarAsset> avatar(std::string id);
  // "claude" when some provider is enabled, else the no-provider BadRequest.
  Result<std::string> resolve_default_agent_type();

  // --- the rule dispatcher of the skill routes
  base::Task<std::expected<std::string, extension::ExtensionError>> read_rule(
      std::string assistant_id, std::optional<std::string> locale) override;
  base::Task<std::expected<void, extension::ExtensionError>> write_rule(
      std::string assistant_id, std::optional<std::string> locale, std::string content) override;
  base::Task<std::expected<bool, extension::ExtensionError>> delete_rule(
      std::string assistant_id) override;
  base::Task<std::expected<std::string, extension::ExtensionError>> read_skill(
      std::string assistant_id, std::optional<std::string> locale) override;
  base::Task<std::expected<void, extension::ExtensionError>> write_skill(
      std::string assistant_id, std::optional<std::string> locale, std::string content) override;
  base::Task<std::expected<bool, extension::ExtensionError>> delete_skill(
      std::string assistant_id) override;

  // The rules text for conversation creation: the same read as read_rule,
  // which never fails.
  base::Task<std::string> read_rule_text(std::string assistant_id,
                                         std::optional<std::string> locale);

  // --- user files (synchronous: callers run them on the blocking pool)
  // None for an unsafe id or locale (empty, or holding "/", "\\" or "..").
  std::optional<std::filesystem::path> user_rule_path(std::string_view id,
                                                      std::optional<std::string_view> locale) const;
  std::optional<std::filesystem::path> user_skill_path(
      std::string_view id, std::optional<std::string_view> locale) const;
  void cleanup_user_assets(std::string_view id) const;
  // Copies `source` (an avatar file of this service's own) to the id's
  // avatar, replacing the old ones.
  Outcome<std::string> persist_user_avatar_file(std::string_view id,
                                                const std::filesystem::path& source) const;
  // The same for a file the request names: refused unless the file
  // service's sandbox admits it (validate_path over file_roots, links
  // resolved), PathOutsideSandbox for field "avatar" otherwise; the bytes
  // are read from one descriptor opened beneath the matched root.
  Outcome<std::string> import_user_avatar_file(std::string_view id,
                                               const std::string& source) const;
  Outcome<std::optional<std::string>> normalize_user_avatar_input(
      std::string_view id, std::optional<std::string_view> input) const;
  std::string read_rule_now(std::string_view id, std::optional<std::string_view> locale) const;

  const BuiltinAssistantRegistry& registry() const { return *deps_.builtin_registry; }
  const std::filesystem::path& data_dir() const { return data_dir_; }

 private:
  // Runs `body` in one write transaction; its error (or the transaction's)
  // is the result, and the rows of a failing body are rolled back.
  Result<void> in_transaction(std::function<Outcome<void>(db::AssistantTx&)> body);
  // The same for a body that answers an assistant.
  Result<AssistantResponse> answer_in_transaction(
      std::function<Outcome<AssistantResponse>(db::AssistantTx&)> body);

  // Succeeds for a user assistant that exists (and for the names the
  // rule writes refuse on their own); its NotFound otherwise.
  base::Task<std::expected<void, extension::ExtensionError>> require_user_assistant(
      std::string assistant_id, std::optional<std::string> locale);

  Result<AssistantResponse> update_builtin(std::string id, UpdateAssistantRequest request);
  Result<AssistantResponse> update_user(std::string id, UpdateAssistantRequest request);

  std::filesystem::path data_dir_;
  db::Database pool_;
  AssistantServiceDeps deps_;
};

// A user assistant id: "custom-{ms}-{4 hex digits}".
std::string generate_user_id();
// "png", "jpg", "jpeg", "gif", "webp", "svg" after ASCII lower-casing.
bool is_supported_avatar_extension(std::string_view extension);
// The text of a file, "" on any failure (missing, unreadable, not UTF-8).
std::string read_file_or_empty(const std::filesystem::path& path);
// Removes "{id}.md" and "{id}.*.md" of `dir`; whether any was removed.
bool remove_assistant_md_files(const std::filesystem::path& dir, std::string_view id);
// Removes every "{id}.*" of `dir`.
void remove_assistant_avatar_files(const std::filesystem::path& dir, std::string_view id);
// The Content-Type of an avatar's lower-case extension.
std::string_view content_type_for_extension(const std::optional<std::string>& extension);

// The service as the conversation service's rule reader.
std::shared_ptr<conversation::AssistantRuleDispatcher> conversation_rule_reader(
    std::shared_ptr<AssistantService> service);

}  // namespace quroui::assistant
