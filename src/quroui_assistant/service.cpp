#include "quroui_assistant/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_assistant/storage.h"
#include "quroui_common/timestamp.h"
#include "quroui_db/repository/assistant_tx.h"

namespace quroui::assistant {

namespace {

using db::models::AssistantDefinitionRow;
using db::models::AssistantOverlayRow;

std::unexpected<AssistantError> service_failed(std::string_view prefix, const db::DbError& error) {
  return std::unexpected(AssistantError::Internal(fmt::format("{}: {}", prefix, error.message())));
}

AssistantError assistant_missing(std::string_view id) {
  return AssistantError::NotFound(fmt::format("assistant '{}' not found", id));
}

std::optional<std::string> non_empty_text(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

template <class T>
base::Patch<T> patch_if_present(std::optional<T> value) {
  if (!value) return {};
  return base::Patch<T>(std::move(*value));
}

// A built-in may change only its backend and its default model and
// permission.
bool touches_builtin_profile(const UpdateAssistantRequest& r) {
  const bool list_defaults = r.defaults && (r.defaults->skills || r.defaults->mcps);
  return r.name || r.description || r.avatar || r.enabled_skills || r.custom_skill_names ||
         r.disabled_builtin_skills || r.prompts || r.models || r.name_i18n || r.description_i18n ||
         r.prompts_i18n || r.recommended_prompts || r.recommended_prompts_i18n || list_defaults;
}

// The legacy row of a new user assistant.
db::AssistantRowInput legacy_row_input(std::string id, std::string name,
                                       std::optional<std::string> description,
                                       std::optional<std::string> avatar, std::string agent_type,
                                       SerializedFields fields) {
  return db::AssistantRowInput{.id = std::move(id),
                               .name = std::move(name),
                               .description = std::move(description),
                               .avatar = std::move(avatar),
                               .preset_agent_type = std::move(agent_type),
                               .enabled_skills = std::move(fields.enabled_skills),
                               .custom_skill_names = std::move(fields.custom_skill_names),
                               .disabled_builtin_skills = std::move(fields.disabled_builtin_skills),
                               .prompts = std::move(fields.prompts),
                               .models = std::move(fields.models),
                               .name_i18n = std::move(fields.name_i18n),
                               .description_i18n = std::move(fields.description_i18n),
                               .prompts_i18n = std::move(fields.prompts_i18n)};
}

template <class F>
auto assistant_service_blocking(F job) -> base::Task<std::invoke_result_t<F&>> {
  auto running = base::run_blocking_for(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace

AssistantServiceDeps sqlite_assistant_deps(
    db::Database db, std::shared_ptr<const BuiltinAssistantRegistry> registry) {
  return AssistantServiceDeps{std::make_shared<db::SqliteAssistantDefinitionRepository>(db),
                              std::make_shared<db::SqliteAssistantOverlayRepository>(db),
                              std::make_shared<db::SqliteAssistantPreferenceRepository>(db),
                              std::make_shared<db::SqliteAssistantRepository>(db),
                              std::make_shared<db::SqliteAssistantOverrideRepository>(db),
                              std::make_shared<db::SqliteProviderRepository>(db),
                              std::move(registry)};
}

AssistantService::AssistantService(std::filesystem::path data_dir, db::Database pool,
                                   AssistantServiceDeps deps)
    : data_dir_(std::move(data_dir)), pool_(std::move(pool)), deps_(std::move(deps)) {}

AssistantService::Result<void> AssistantService::in_transaction(
    std::function<Outcome<void>(db::AssistantTx&)> body) {
  std::optional<AssistantError> failure;
  std::function<bool(db::AssistantTx&)> tx_body = [&body, &failure](db::AssistantTx& tx) {
    auto done = body(tx);
    if (done) return true;
    failure = std::move(done.error());
    return false;
  };
  auto running = deps_.definition_repo->write_transaction(std::move(tx_body));
  auto committed = co_await std::move(running);
  if (failure) co_return std::unexpected(std::move(*failure));
  if (!committed) co_return std::unexpected(AssistantError::from_db(committed.error()));
  co_return Outcome<void>();
}

AssistantService::Result<AssistantResponse> AssistantService::answer_in_transaction(
    std::function<Outcome<AssistantResponse>(db::AssistantTx&)> body) {
  AssistantResponse answer;
  std::function<Outcome<void>(db::AssistantTx&)> wrapped =
      [&body, &answer](db::AssistantTx& tx) -> Outcome<void> {
    auto response = body(tx);
    if (!response) return std::unexpected(std::move(response.error()));
    answer = std::move(*response);
    return {};
  };
  auto committing = in_transaction(std::move(wrapped));
  auto done = co_await std::move(committing);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return answer;
}

AssistantService::Result<void> AssistantService::bootstrap_assistant_storage() {
  std::function<Outcome<void>(db::AssistantTx&)> body = [this](db::AssistantTx& tx) {
    return storage::bootstrap(tx, registry());
  };
  auto committing = in_transaction(std::move(body));
  co_return co_await std::move(committing);
}

AssistantService::Result<std::string> AssistantService::resolve_default_agent_type() {
  auto listing = deps_.provider_repo->list();
  auto providers = co_await std::move(listing);
  if (!providers) co_return service_failed("failed to list providers", providers.error());
  for (const auto& p : *providers) {
    if (p.enabled) co_return std::string("claude");
  }
  co_return std::unexpected(AssistantError::BadRequest(
      "Cannot create assistant: no providers configured. Add a provider before creating an "
      "assistant, or pass an explicit `preset_agent_type` in the request body."));
}

// --- reads ------------------------------------------------------------------------

AssistantService::Result<std::vector<AssistantResponse>> AssistantService::list() {
  auto listing = deps_.definition_repo->list();
  auto definitions = co_await std::move(listing);
  if (!definitions) co_return service_failed("list assistant definitions", definitions.error());
  auto overlay_listing = deps_.overlay_repo->list();
  auto overlays = co_await std::move(overlay_listing);
  if (!overlays) co_return service_failed("list assistant overlays", overlays.error());
  std::unordered_map<std::string, AssistantOverlayRow> by_definition;
  by_definition.reserve(overlays->size());
  for (auto& o : *overlays) {
    std::string id = o.definition_id;
    by_definition.insert_or_assign(std::move(id), std::move(o));
  }
  std::vector<AssistantResponse> out;
  out.reserve(definitions->size());
  for (const auto& d : *definitions) {
    auto it = by_definition.find(d.definition_id);
    std::optional<AssistantOverlayRow> overlay;
    if (it != by_definition.end()) overlay = std::move(it->second);
    auto response = definition_to_response(d, overlay);
    if (!response) co_return std::unexpected(std::move(response.error()));
    out.push_back(std::move(*response));
  }
  std::ranges::stable_sort(out, [](const AssistantResponse& a, const AssistantResponse& b) {
    if (a.sort_order != b.sort_order) return a.sort_order < b.sort_order;
    if (a.last_used_at.has_value() != b.last_used_at.has_value()) return a.last_used_at.has_value();
    return a.last_used_at.value_or(0) > b.last_used_at.value_or(0);
  });
  std::vector<std::string> ids;
  ids.reserve(out.size());
  for (const auto& r : out) ids.push_back(r.id);
  auto cleaning = deps_.override_repo->delete_orphans(std::move(ids));
  auto cleaned = co_await std::move(cleaning);
  if (!cleaned) {
    base::log::warn(kServiceLogTarget,
                    fmt::format("override orphan cleanup failed: {}", cleaned.error().message()));
  }
  co_return out;
}

AssistantService::Result<AssistantResponse> AssistantService::get(std::string key) {
  auto reading = deps_.definition_repo->get_by_key(key);
  auto definition = co_await std::move(reading);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (!*definition) co_return std::unexpected(assistant_missing(key));
  auto overlay_reading = deps_.overlay_repo->get((*definition)->definition_id);
  auto overlay = co_await std::move(overlay_reading);
  if (!overlay) co_return std::unexpected(AssistantError::from_db(overlay.error()));
  co_return definition_to_response(**definition, *overlay);
}

AssistantService::Result<AssistantDetailResponse> AssistantService::get_detail(
    std::string key, std::optional<std::string> locale) {
  auto reading = deps_.definition_repo->get_by_key(key);
  auto definition = co_await std::move(reading);
  if (!definition) co_return std::unexpected(AssistantError::from_db(definition.error()));
  if (!*definition) co_return std::unexpected(assistant_missing(key));
  const std::string definition_id = (*definition)->definition_id;
  auto overlay_reading = deps_.overlay_repo->get(definition_id);
  auto overlay = co_await std::move(overlay_reading);
  if (!overlay) co_return std::unexpected(AssistantError::from_db(overlay.error()));
  auto preference_reading = deps_.preference_repo->get(definition_id);
  auto preference = co_await std::move(preference_reading);
  if (!preference) co_return std::unexpected(AssistantError::from_db(preference.error()));
  auto rules_reading = read_rule_text(key, std::move(locale));
  std::string rules = co_await std::move(rules_reading);
  co_return definition_to_detail_response(**definition, *overlay, *preference, std::move(rules));
}

// --- state and delete ---------------------------------------------------------------

AssistantService::Result<AssistantResponse> AssistantService::set_state(
    std::string id, SetAssistantStateRequest request) {
  const bool builtin = registry().has(id);
  std::function<Outcome<AssistantResponse>(db::AssistantTx&)> body =
      [&](db::AssistantTx& tx) -> Outcome<AssistantResponse> {
    if (!builtin) {
      auto legacy = tx.legacy_get(id);
      if (!legacy) return std::unexpected(AssistantError::from_db(legacy.error()));
      if (!*legacy) return std::unexpected(assistant_missing(id));
    }
    auto definition = tx.definition_by_key(id);
    if (!definition) return std::unexpected(AssistantError::from_db(definition.error()));
    if (!*definition) return std::unexpected(assistant_missing(id));
    auto overlay = tx.overlay((*definition)->definition_id);
    if (!overlay) return std::unexpected(AssistantError::from_db(overlay.error()));
    auto legacy_override = tx.override_get(id);
    if (!legacy_override) return std::unexpected(AssistantError::from_db(legacy_override.error()));
    const auto& o = *overlay;
    const auto& r = *legacy_override;
    db::models::AssistantOverlayFields merged{
        .definition_id = (*definition)->definition_id,
        .enabled = request.enabled.value_or(o ? o->enabled : (r ? r->enabled : true)),
        .sort_order = request.sort_order.value_or(o ? o->sort_order : (r ? r->sort_order : 0)),
        .agent_backend_override = std::nullopt,
        .last_used_at = std::nullopt};
    if (request.last_used_at) {
      merged.last_used_at = request.last_used_at;
    } else if (o && o->last_used_at) {
      merged.last_used_at = o->last_used_at;
    } else if (r) {
      merged.last_used_at = r->last_used_at;
    }
    if (o && o->agent_backend_override) {
      merged.agent_backend_override = o->agent_backend_override;
    } else if (r) {
      merged.agent_backend_override = r->preset_agent_type;
    }
    auto written = tx.upsert_overlay(merged);
    if (!written) return service_failed("upsert assistant overlay", written.error());
    if (auto mirrored = tx.rebuild_mirror(**definition, *written); !mirrored) {
      return service_failed("rebuild legacy mirror", mirrored.error());
    }
    return storage::get_response(tx, id);
  };
  auto answering = answer_in_transaction(std::move(body));
  co_return co_await std::move(answering);
}

AssistantService::Result<void> AssistantService::remove(std::string id) {
  if (registry().has(id)) {
    co_return std::unexpected(AssistantError::Forbidden("Cannot delete built-in assistant"));
  }
  // The rows go together or not at all: a delete that answers success has
  // left no overlay, preference or live definition behind.
  std::function<Outcome<void>(db::AssistantTx&)> body = [&](db::AssistantTx& tx) -> Outcome<void> {
    auto removed = tx.legacy_remove(id);
    if (!removed) return std::unexpected(AssistantError::from_db(removed.error()));
    if (!*removed) return std::unexpected(assistant_missing(id));
    if (auto r = tx.override_remove(id); !r) {
      return service_failed(fmt::format("failed to remove override for deleted assistant '{}'", id),
                            r.error());
    }
    auto definition = tx.definition_by_key(id);
    if (!definition) return std::unexpected(AssistantError::from_db(definition.error()));
    if (!*definition) return {};
    const std::string& definition_id = (*definition)->definition_id;
    if (auto r = tx.remove_overlay(definition_id); !r) {
      return service_failed(
          fmt::format("failed to remove assistant overlay for deleted assistant '{}'", id),
          r.error());
    }
    if (auto r = tx.remove_preference(definition_id); !r) {
      return service_failed(
          fmt::format("failed to remove assistant preferences for deleted assistant '{}'", id),
          r.error());
    }
    if (auto r = tx.soft_delete_definition(definition_id, common::now_ms()); !r) {
      return service_failed(
          fmt::format("failed to soft-delete assistant definition for deleted assistant '{}'", id),
          r.error());
    }
    return {};
  };
  auto committing = in_transaction(std::move(body));
  auto done = co_await std::move(committing);
  if (!done) co_return std::unexpected(std::move(done.error()));
  auto job = [this, id] {
    cleanup_user_assets(id);
    return true;
  };
  auto file_work = assistant_service_blocking(std::move(job));
  co_await std::move(file_work);
  co_return Outcome<void>();
}

// --- create, update, import ---------------------------------------------------------

AssistantService::Result<AssistantResponse> AssistantService::create(
    CreateAssistantRequest request) {
  const std::string name(base::trim_unicode(request.name));
  if (name.empty()) co_return std::unexpected(AssistantError::BadRequest("name is required"));
  const std::string id = non_empty_text(request.id).value_or(generate_user_id());
  if (registry().has(id)) {
    co_return std::unexpected(AssistantError::BadRequest("Id conflicts with built-in assistant"));
  }
  SerializedFields fields = SerializedFields::from_request(request);
  auto overrides =
      SerializedDetailOverrides::from_parts(request.recommended_prompts, request.defaults);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));
  std::string agent_type;
  if (auto given = non_empty_text(request.preset_agent_type)) {
    agent_type = std::move(*given);
  } else {
    auto resolving = resolve_default_agent_type();
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    agent_type = std::move(*resolved);
  }
  // A taken id is refused before the avatar files of its owner are touched.
  auto existing_reading = deps_.legacy_repo->get(id);
  auto existing = co_await std::move(existing_reading);
  if (!existing) co_return std::unexpected(AssistantError::from_db(existing.error()));
  if (*existing) {
    co_return std::unexpected(
        AssistantError::Conflict(fmt::format("Assistant with id '{}' already exists", id)));
  }
  auto avatar_job = [this, id, input = request.avatar] {
    return normalize_user_avatar_input(id, input);
  };
  auto file_work = assistant_service_blocking(std::move(avatar_job));
  auto avatar = co_await std::move(file_work);
  if (!avatar) co_return std::unexpected(std::move(avatar.error()));

  db::AssistantRowInput row = legacy_row_input(id, name, request.description, std::move(*avatar),
                                               std::move(agent_type), std::move(fields));
  std::function<Outcome<AssistantResponse>(db::AssistantTx&)> body =
      [&](db::AssistantTx& tx) -> Outcome<AssistantResponse> {
    auto inserted = tx.legacy_create(row);
    if (!inserted) return std::unexpected(AssistantError::from_db(inserted.error()));
    auto definition = storage::upsert_user_definition(tx, *inserted);
    if (!definition) return std::unexpected(std::move(definition.error()));
    if (auto r = storage::apply_detail_overrides(tx, *overrides, id, false); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return storage::finish_user_write(tx, id, std::nullopt, request.defaults);
  };
  auto answering = answer_in_transaction(std::move(body));
  co_return co_await std::move(answering);
}

AssistantService::Result<AssistantResponse> AssistantService::update(
    std::string id, UpdateAssistantRequest request) {
  if (registry().has(id)) {
    auto updating = update_builtin(std::move(id), std::move(request));
    co_return co_await std::move(updating);
  }
  auto updating = update_user(std::move(id), std::move(request));
  co_return co_await std::move(updating);
}

AssistantService::Result<AssistantResponse> AssistantService::update_builtin(
    std::string id, UpdateAssistantRequest request) {
  auto overrides =
      SerializedDetailOverrides::from_parts(request.recommended_prompts, request.defaults);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));
  if (touches_builtin_profile(request)) {
    co_return std::unexpected(AssistantError::Forbidden(
        "Only 'preset_agent_type', 'defaults.model', and 'defaults.permission' can be "
        "overridden on built-in assistants"));
  }
  if (!request.preset_agent_type) {
    co_return std::unexpected(AssistantError::BadRequest(
        "'preset_agent_type' is required when updating a built-in assistant"));
  }
  const std::string backend = *request.preset_agent_type;
  std::function<Outcome<AssistantResponse>(db::AssistantTx&)> body =
      [&](db::AssistantTx& tx) -> Outcome<AssistantResponse> {
    auto definition = tx.definition_by_key(id);
    if (!definition) return std::unexpected(AssistantError::from_db(definition.error()));
    if (!*definition) return std::unexpected(assistant_missing(id));
    auto legacy_override = tx.override_get(id);
    if (!legacy_override) return std::unexpected(AssistantError::from_db(legacy_override.error()));
    const auto& r = *legacy_override;
    auto overlay = tx.overlay((*definition)->definition_id);
    if (!overlay) return service_failed("get assistant overlay", overlay.error());
    const std::string current = *overlay && (*overlay)->agent_backend_override
                                    ? *(*overlay)->agent_backend_override
                                    : (*definition)->agent_backend;
    const bool backend_changed = current != backend;
    auto written = tx.upsert_overlay({.definition_id = (*definition)->definition_id,
                                      .enabled = r ? r->enabled : true,
                                      .sort_order = r ? r->sort_order : 0,
                                      .agent_backend_override = backend,
                                      .last_used_at = r ? r->last_used_at : std::nullopt});
    if (!written) return service_failed("upsert assistant overlay", written.error());
    if (auto done = storage::apply_detail_overrides(tx, *overrides, id, backend_changed); !done) {
      return std::unexpected(std::move(done.error()));
    }
    auto reread = tx.definition_by_key(id);
    if (!reread) return std::unexpected(AssistantError::from_db(reread.error()));
    if (!*reread) return std::unexpected(assistant_missing(id));
    if (auto done = storage::sync_preferences(tx, **reread, **reread, request.defaults); !done) {
      return std::unexpected(std::move(done.error()));
    }
    auto overlay_now = tx.overlay((*reread)->definition_id);
    if (!overlay_now) return std::unexpected(AssistantError::from_db(overlay_now.error()));
    if (auto mirrored = tx.rebuild_mirror(**reread, *overlay_now); !mirrored) {
      return service_failed("rebuild legacy mirror", mirrored.error());
    }
    return storage::get_response(tx, id);
  };
  auto answering = answer_in_transaction(std::move(body));
  co_return co_await std::move(answering);
}

AssistantService::Result<AssistantResponse> AssistantService::update_user(
    std::string id, UpdateAssistantRequest request) {
  SerializedFields fields = SerializedFields::from_request(request);
  auto overrides =
      SerializedDetailOverrides::from_parts(request.recommended_prompts, request.defaults);
  if (!overrides) co_return std::unexpected(std::move(overrides.error()));
  // An unknown id is refused before any avatar file is touched.
  auto reading = deps_.definition_repo->get_by_key(id);
  auto known = co_await std::move(reading);
  if (!known) co_return std::unexpected(AssistantError::from_db(known.error()));
  if (!*known) co_return std::unexpected(assistant_missing(id));
  base::Patch<std::string> avatar;
  if (request.avatar) {
    auto avatar_job = [this, id, input = request.avatar] {
      return normalize_user_avatar_input(id, input);
    };
    auto file_work = assistant_service_blocking(std::move(avatar_job));
    auto normalized = co_await std::move(file_work);
    if (!normalized) co_return std::unexpected(std::move(normalized.error()));
    avatar = *normalized ? base::Patch<std::string>(std::move(**normalized))
                         : base::Patch<std::string>::null();
  }
  db::AssistantRowUpdate changes{
      .name = request.name,
      .description = patch_if_present(request.description),
      .avatar = std::move(avatar),
      .preset_agent_type = request.preset_agent_type,
      .enabled_skills = patch_if_present(std::move(fields.enabled_skills)),
      .custom_skill_names = patch_if_present(std::move(fields.custom_skill_names)),
      .disabled_builtin_skills = patch_if_present(std::move(fields.disabled_builtin_skills)),
      .prompts = patch_if_present(std::move(fields.prompts)),
      .models = patch_if_present(std::move(fields.models)),
      .name_i18n = patch_if_present(std::move(fields.name_i18n)),
      .description_i18n = patch_if_present(std::move(fields.description_i18n)),
      .prompts_i18n = patch_if_present(std::move(fields.prompts_i18n))};
  std::function<Outcome<AssistantResponse>(db::AssistantTx&)> body =
      [&](db::AssistantTx& tx) -> Outcome<AssistantResponse> {
    auto previous = tx.definition_by_key(id);
    if (!previous) return std::unexpected(AssistantError::from_db(previous.error()));
    if (!*previous) return std::unexpected(assistant_missing(id));
    const bool backend_changed =
        request.preset_agent_type && *request.preset_agent_type != (*previous)->agent_backend;
    auto updated = tx.legacy_update(id, changes);
    if (!updated) return std::unexpected(AssistantError::from_db(updated.error()));
    if (!*updated) return std::unexpected(assistant_missing(id));
    auto definition = storage::upsert_user_definition(tx, **updated);
    if (!definition) return std::unexpected(std::move(definition.error()));
    if (auto r = storage::apply_detail_overrides(tx, *overrides, id, backend_changed); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return storage::finish_user_write(tx, id, *previous, request.defaults);
  };
  auto answering = answer_in_transaction(std::move(body));
  co_return co_await std::move(answering);
}

AssistantService::Result<ImportAssistantsResult> AssistantService::import(
    ImportAssistantsRequest request) {
  ImportAssistantsResult result;
  std::optional<std::string> default_agent;
  auto failed = [&result](std::string id, std::string error) {
    ++result.failed;
    result.errors.push_back({std::move(id), std::move(error)});
  };
  for (auto& entry : request.assistants) {
    const std::string id = non_empty_text(entry.id).value_or(generate_user_id());
    if (registry().has(id)) {
      ++result.skipped;
      continue;
    }
    auto reading = deps_.legacy_repo->get(id);
    auto existing = co_await std::move(reading);
    if (!existing) {
      failed(id, existing.error().message());
      continue;
    }
    if (*existing) {
      ++result.skipped;
      continue;
    }
    const std::string name(base::trim_unicode(entry.name));
    if (name.empty()) {
      failed(id, "name is required");
      continue;
    }
    SerializedFields fields = SerializedFields::from_request(entry);
    std::string agent_type;
    if (auto given = non_empty_text(entry.preset_agent_type)) {
      agent_type = std::move(*given);
    } else if (default_agent) {
      agent_type = *default_agent;
    } else {
      auto resolving = resolve_default_agent_type();
      auto resolved = co_await std::move(resolving);
      if (!resolved) {
        failed(id, resolved.error().display());
        continue;
      }
      default_agent = *resolved;
      agent_type = std::move(*resolved);
    }
    auto avatar_job = [this, id, input = entry.avatar] {
      return normalize_user_avatar_input(id, input);
    };
    auto file_work = assistant_service_blocking(std::move(avatar_job));
    auto avatar = co_await std::move(file_work);
    if (!avatar) {
      failed(id, avatar.error().display());
      continue;
    }
    db::AssistantRowInput row = legacy_row_input(id, name, entry.description, std::move(*avatar),
                                                 std::move(agent_type), std::move(fields));
    std::optional<db::DbError> insert_failure;
    std::function<Outcome<void>(db::AssistantTx&)> body =
        [&](db::AssistantTx& tx) -> Outcome<void> {
      auto inserted = tx.legacy_create(row);
      if (!inserted) {
        insert_failure = inserted.error();
        return std::unexpected(AssistantError::from_db(inserted.error()));
      }
      auto definition = storage::upsert_user_definition(tx, *inserted);
      if (!definition) return std::unexpected(std::move(definition.error()));
      return storage::mirror_definition(tx, id);
    };
    auto committing = in_transaction(std::move(body));
    auto done = co_await std::move(committing);
    if (insert_failure) {
      if (insert_failure->kind() == db::DbError::Kind::Conflict) {
        ++result.skipped;
      } else {
        failed(id, insert_failure->message());
      }
      continue;
    }
    // The definition of an inserted row could not be written: the entry is
    // rolled back and the import ends with that error.
    if (!done) co_return std::unexpected(std::move(done.error()));
    ++result.imported;
  }
  co_return result;
}

}  // namespace quroui::assistant
