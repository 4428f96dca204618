// Changing a conversation: the client's PATCH, the internal merge into
// `extra` and the runtime assistant synchronisation. Each reads, checks and
// writes inside one write transaction, so concurrent patches of one
// conversation never lose each other's keys and a failing step changes
// nothing.
#include <fmt/format.h>

#include <span>

#include "base/logging.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/convert.h"
#include "quroui_conversation/extra.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/transaction.h"

namespace quroui::conversation {
namespace {

using db::ConversationTx;
using db::models::ConversationRow;

// Whether `value` is an object that has one of `keys`.
bool names_any(const base::Json& value, std::span<const std::string_view> keys) {
  if (!value.is_object()) return false;
  for (auto key : keys) {
    if (value.contains(key)) return true;
  }
  return false;
}

constexpr std::string_view kAcpRuntimeStateKeys[] = {"current_model_id", "current_mode_id"};
constexpr std::string_view kWorkspaceKey[] = {"workspace"};

// The stored `extra` as a value; text that does not parse counts as an
// empty object.
base::Json stored_extra(const std::string& text) {
  auto parsed = base::parse_json(text);
  return parsed ? std::move(parsed->value) : base::Json::object();
}

ConversationError internal_db(std::string_view what, const db::DbError& error) {
  return ConversationError::internal(fmt::format("{}: {}", what, error.message()));
}

// The row after a write of this transaction.
ConversationResult<ConversationRow> reread(ConversationTx& tx, const std::string& id) {
  auto row = tx.get(id);
  if (!row) return std::unexpected(ConversationError::from_db(row.error()));
  if (!*row)
    return std::unexpected(ConversationError::internal("Conversation vanished after update"));
  return std::move(**row);
}

// Copies the runtime choice into the conversation's assistant snapshot.
ConversationResult<void> persist_snapshot(ConversationTx& tx, const std::string& id,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& permission) {
  auto snapshot = tx.get_assistant_snapshot(id);
  if (!snapshot) {
    return std::unexpected(internal_db(
        "Failed to load persisted assistant snapshot for runtime sync", snapshot.error()));
  }
  if (!*snapshot) return {};
  db::models::ConversationAssistantSnapshotFields fields = **snapshot;
  if (model) fields.resolved_model_id = model;
  if (permission) fields.resolved_permission_value = permission;
  auto stored = tx.upsert_assistant_snapshot(fields);
  if (!stored)
    return std::unexpected(internal_db("assistant snapshot upsert failed", stored.error()));
  return {};
}

struct PreferenceTarget {
  std::string definition_id;
  std::string model_mode;
  std::string permission_mode;
};

std::optional<std::string> string_member(const base::Json& object, std::string_view key) {
  const std::string* text = base::string_member(object, key);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// Which assistant's preferences the conversation's choice belongs to, and
// that assistant's default modes; none when the conversation has no
// assistant.
ConversationResult<std::optional<PreferenceTarget>> preference_target(ConversationTx& tx,
                                                                      const std::string& id) {
  auto snapshot = tx.get_assistant_snapshot(id);
  if (!snapshot) {
    return std::unexpected(internal_db(
        "Failed to load persisted assistant snapshot for preference sync", snapshot.error()));
  }
  if (*snapshot) {
    return PreferenceTarget{(*snapshot)->assistant_definition_id, (*snapshot)->default_model_mode,
                            (*snapshot)->default_permission_mode};
  }

  auto row = tx.get(id);
  if (!row) {
    return std::unexpected(
        internal_db("Failed to load conversation for assistant preference sync", row.error()));
  }
  if (!*row) return std::nullopt;
  auto parsed = base::parse_json((*row)->extra);
  if (!parsed) {
    return std::unexpected(ConversationError::internal(
        "Invalid extra JSON for assistant preference sync: " + parsed.error().message));
  }
  const base::Json& extra = parsed->value;
  std::optional<db::models::AssistantSnapshot> stored_snapshot;
  if (extra.is_object() && extra.contains("assistant_snapshot")) {
    auto read = base::read_value<db::models::AssistantSnapshot>(extra["assistant_snapshot"]);
    if (!read) {
      return std::unexpected(ConversationError::internal(
          "Invalid assistant snapshot for preference sync: " + read.error().message));
    }
    stored_snapshot = std::move(*read);
  }
  std::optional<std::string> key;
  if (stored_snapshot) {
    key = stored_snapshot->assistant_id;
  } else if (auto assistant_id = string_member(extra, "assistant_id")) {
    key = std::move(assistant_id);
  } else {
    key = string_member(extra, "preset_assistant_id");
  }
  if (!key) return std::nullopt;

  auto definition = tx.get_assistant_definition_by_key(*key);
  if (!definition) {
    return std::unexpected(internal_db("assistant definition lookup failed", definition.error()));
  }
  if (!*definition) return std::nullopt;
  PreferenceTarget target{(*definition)->definition_id, (*definition)->default_model_mode,
                          (*definition)->default_permission_mode};
  if (stored_snapshot && !stored_snapshot->default_modes.model.empty()) {
    target.model_mode = stored_snapshot->default_modes.model;
  }
  if (stored_snapshot && !stored_snapshot->default_modes.permission.empty()) {
    target.permission_mode = stored_snapshot->default_modes.permission;
  }
  return target;
}

// A runtime choice becomes the assistant's remembered one only where the
// assistant's default for that setting is "auto".
ConversationResult<void> persist_preferences(ConversationTx& tx, const std::string& id,
                                             const std::optional<std::string>& model,
                                             const std::optional<std::string>& permission) {
  auto target = preference_target(tx, id);
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) return {};
  auto stored = tx.get_assistant_preference((*target)->definition_id);
  if (!stored) {
    return std::unexpected(internal_db("assistant preference lookup failed", stored.error()));
  }
  db::models::AssistantPreferenceFields preference;
  preference.definition_id = (*target)->definition_id;
  if (*stored) {
    preference = static_cast<const db::models::AssistantPreferenceFields&>(**stored);
  }
  auto or_empty_list = [](std::string& ids) {
    if (ids.empty()) ids = "[]";
  };
  or_empty_list(preference.last_skill_ids);
  or_empty_list(preference.last_disabled_builtin_skill_ids);
  or_empty_list(preference.last_mcp_ids);
  if ((*target)->model_mode == "auto" && model) preference.last_model_id = model;
  if ((*target)->permission_mode == "auto" && permission) {
    preference.last_permission_value = permission;
  }
  auto written = tx.upsert_assistant_preference(preference);
  if (!written) {
    return std::unexpected(
        internal_db("assistant runtime preference upsert failed", written.error()));
  }
  return {};
}

// Merges `patch` into the stored `extra` and checks a patched workspace;
// the merged text.
ConversationResult<base::Json> merged_extra(const std::string& stored, const base::Json& patch) {
  base::Json merged = stored_extra(stored);
  merge_json(merged, patch);
  if (names_any(patch, kWorkspaceKey)) {
    if (auto checked = normalize_workspace_extra(merged); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return merged;
}

struct UpdateOutcome {
  ConversationRow row;
  bool model_changed = false;
};

}  // namespace

base::Task<ConversationResult<api_types::ConversationResponse>> ConversationService::update(
    std::string id, std::string user_id, api_types::UpdateConversationRequest request) const {
  const bool sync_preferences = assistant_definition_repo() && assistant_preference_repo();
  auto step = [&](ConversationTx& tx) -> ConversationResult<UpdateOutcome> {
    auto found = tx.get(id);
    if (!found) return std::unexpected(ConversationError::from_db(found.error()));
    if (!*found || (*found)->user_id != user_id) {
      return std::unexpected(ConversationError::not_found(id));
    }
    const ConversationRow& row = **found;
    auto type = string_to_enum<common::AgentType>(row.type);
    if (!type) return std::unexpected(std::move(type.error()));

    if (request.extra && names_any(*request.extra, kCreationOnlyExtraKeys)) {
      return std::unexpected(ConversationError::bad_request(
          "extra.skills and MCP snapshots are immutable post-creation"));
    }
    if (*type == common::AgentType::Acp && request.extra &&
        names_any(*request.extra, kAcpRuntimeStateKeys)) {
      base::log::warn(kServiceTarget,
                      "Rejected ACP runtime current-state write through conversation.extra",
                      {{"conversation_id", id}, {"user_id", user_id}});
      return std::unexpected(ConversationError::bad_request(
          "ACP runtime current mode/model must be changed via /config-options, not "
          "conversation.extra"));
    }
    if (*type != common::AgentType::Qurors && request.model) {
      return std::unexpected(ConversationError::bad_request(fmt::format(
          "top-level `model` is only accepted for qurors conversations; pass model via `extra` "
          "for {}",
          row.type)));
    }

    const std::int64_t now = common::now_ms();
    db::ConversationRowUpdate change;
    change.name = request.name;
    if (request.pinned) {
      change.pinned = *request.pinned;
      change.pinned_at =
          *request.pinned ? base::Patch<std::int64_t>(now) : base::Patch<std::int64_t>::null();
    }
    if (request.extra) {
      base::Json patch = *request.extra;
      if (drop_server_owned_keys(patch)) {
        base::log::warn(kServiceTarget, "Dropped server-owned keys from conversation.extra patch",
                        {{"conversation_id", id}, {"user_id", user_id}});
      }
      auto merged = merged_extra(row.extra, patch);
      if (!merged) return std::unexpected(std::move(merged.error()));
      if (*type == common::AgentType::Qurors && merged->is_object() && merged->erase("model") > 0) {
        base::log::warn(kServiceTarget,
                        "qurors update: stripped legacy `extra.model` from merged extra",
                        {{"conversation_id", id}, {"user_id", user_id}});
      }
      std::string encoded = base::dump_compact(*merged);
      if (auto fits = check_extra_size(encoded, row.extra.size()); !fits) {
        return std::unexpected(std::move(fits.error()));
      }
      change.extra = std::move(encoded);
    }
    bool model_changed = false;
    if (request.model) {
      std::string model_text = base::write_json(*request.model);
      model_changed = !row.model || *row.model != model_text;
      change.model = base::Patch<std::string>(std::move(model_text));
    }
    change.updated_at = now;
    if (auto written = tx.update(id, change); !written) {
      return std::unexpected(ConversationError::from_db(written.error()));
    }

    if (request.model) {
      std::optional<std::string> model_value =
          request.model->use_model ? request.model->use_model : request.model->model;
      if (auto synced = persist_snapshot(tx, id, model_value, std::nullopt); !synced) {
        return std::unexpected(std::move(synced.error()));
      }
      if (sync_preferences) {
        if (auto synced = persist_preferences(tx, id, model_value, std::nullopt); !synced) {
          return std::unexpected(std::move(synced.error()));
        }
      }
    }
    auto after = reread(tx, id);
    if (!after) return std::unexpected(std::move(after.error()));
    return UpdateOutcome{std::move(*after), model_changed};
  };
  auto outcome = co_await detail::in_transaction<UpdateOutcome>(*conversation_repo_, step);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  if (outcome->model_changed) {
    base::log::info(kServiceTarget, "Conversation updated, killing agent task due to model change",
                    {{"conversation_id", id}, {"user_id", user_id}, {"model_changed", true}});
    if (task_manager_) {
      auto killed = task_manager_->kill(id, std::nullopt);
      if (!killed) {
        base::log::warn(
            kServiceTarget, "Failed to kill agent after model change",
            {{"conversation_id", id}, {"user_id", user_id}, {"error", killed.error().to_string()}});
      }
    }
  }
  auto response = row_to_response(std::move(outcome->row), workspace_root_);
  if (!response) co_return std::unexpected(std::move(response.error()));
  base::log::info(kServiceTarget, "Conversation updated",
                  {{"conversation_id", id}, {"user_id", user_id}});
  broadcast_list_changed(id, "updated", response->source);
  co_return std::move(*response);
}

base::Task<ConversationResult<void>> ConversationService::update_extra(std::string id,
                                                                       base::Json patch) const {
  auto step = [&](ConversationTx& tx) -> ConversationResult<bool> {
    auto found = tx.get(id);
    if (!found) return std::unexpected(ConversationError::from_db(found.error()));
    if (!*found) return std::unexpected(ConversationError::not_found(id));
    auto merged = merged_extra((*found)->extra, patch);
    if (!merged) return std::unexpected(std::move(merged.error()));
    db::ConversationRowUpdate change;
    change.extra = base::dump_compact(*merged);
    change.updated_at = common::now_ms();
    if (auto written = tx.update(id, change); !written) {
      return std::unexpected(ConversationError::from_db(written.error()));
    }
    return true;
  };
  auto outcome = co_await detail::in_transaction<bool>(*conversation_repo_, step);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  base::log::debug(kServiceTarget, "Conversation extra merged", {{"conversation_id", id}});
  co_return ConversationResult<void>{};
}

base::Task<ConversationResult<void>> ConversationService::persist_runtime_assistant_state(
    std::string id, std::optional<std::string> model, std::optional<std::string> permission) const {
  const bool sync_preferences = assistant_definition_repo() && assistant_preference_repo();
  auto step = [&](ConversationTx& tx) -> ConversationResult<bool> {
    if (auto synced = persist_snapshot(tx, id, model, permission); !synced) {
      return std::unexpected(std::move(synced.error()));
    }
    if (sync_preferences) {
      if (auto synced = persist_preferences(tx, id, model, permission); !synced) {
        return std::unexpected(std::move(synced.error()));
      }
    }
    return true;
  };
  auto outcome = co_await detail::in_transaction<bool>(*conversation_repo_, step);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return ConversationResult<void>{};
}

}  // namespace quroui::conversation
