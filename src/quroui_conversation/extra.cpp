#include "quroui_conversation/extra.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/workspace_path.h"

namespace quroui::conversation {

ConversationError extra_too_large() {
  return ConversationError::bad_request(fmt::format(
      "`extra` is too large: at most {} bytes of JSON text may be stored", kMaxExtraBytes));
}

ConversationResult<void> check_extra_size(std::string_view encoded, std::size_t stored_bytes) {
  if (encoded.size() <= kMaxExtraBytes || encoded.size() <= stored_bytes) return {};
  return std::unexpected(extra_too_large());
}

void merge_json(base::Json& target, const base::Json& patch) {
  if (!target.is_object() || !patch.is_object()) return;
  for (const auto& [key, value] : patch.items()) target[key] = value;
}

bool drop_server_owned_keys(base::Json& patch) {
  if (!patch.is_object()) return false;
  bool dropped = false;
  for (std::string_view key : kServerOwnedExtraKeys) {
    auto it = patch.find(key);
    if (it == patch.end()) continue;
    patch.erase(it);
    dropped = true;
  }
  return dropped;
}

ConversationResult<std::string> normalize_workspace_path(std::string_view path) {
  // A relative path would be looked up from wherever the server happens to
  // run, so the same text could name another directory on the next start.
  if (!path.empty() && !path.starts_with('/') && !base::trim_unicode(path).empty()) {
    return std::unexpected(ConversationError::bad_request(
        fmt::format("Workspace directory must be an absolute path: {}", base::utf8_lossy(path))));
  }
  auto checked = common::validate_workspace_path_availability(path);
  if (checked) return std::move(*checked);
  if (checked.error().kind() == common::WorkspacePathValidationError::Kind::Empty) {
    return std::unexpected(ConversationError::bad_request("Workspace directory is empty"));
  }
  return std::unexpected(ConversationError::workspace_path_unavailable(std::string(path)));
}

ConversationResult<void> normalize_workspace_extra(base::Json& extra) {
  if (!extra.is_object()) return {};
  auto it = extra.find("workspace");
  if (it == extra.end() || !it->is_string()) return {};
  auto& workspace = it->get_ref<std::string&>();
  if (workspace.empty()) return {};
  auto checked = normalize_workspace_path(workspace);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked != workspace) workspace = std::move(*checked);
  return {};
}

bool backfill_cron_job_id_alias(base::Json& extra) {
  if (!extra.is_object() || extra.empty()) return false;
  std::string id;
  if (auto it = extra.find("cron_job_id"); it != extra.end() && it->is_string()) {
    id = it->get<std::string>();
  } else if (auto alias = extra.find("cronJobId"); alias != extra.end() && alias->is_string()) {
    id = alias->get<std::string>();
  } else {
    return false;
  }
  bool changed = false;
  for (const char* key : {"cron_job_id", "cronJobId"}) {
    auto it = extra.find(key);
    if (it != extra.end() && it->is_string() && it->get_ref<const std::string&>() == id) continue;
    extra[key] = id;
    changed = true;
  }
  return changed;
}

namespace extra_readers_detail {
namespace {

const base::Json* json_member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The lenient reading of a model column that is not the strict record.
common::ProviderWithModel lenient_provider_model(const base::Json& value) {
  common::ProviderWithModel out;
  const base::Json* provider = nullptr;
  for (std::string_view key : {"provider_id", "providerId", "id"}) {
    if ((provider = json_member(value, key)) != nullptr) break;
  }
  if (provider == nullptr || !provider->is_string()) return {};
  out.provider_id = provider->get<std::string>();
  if (out.provider_id.empty()) return {};
  if (const std::string* model = base::string_member(value, "model")) out.model = *model;
  for (std::string_view key : {"use_model", "useModel"}) {
    if (const base::Json* use = json_member(value, key)) {
      if (use->is_string()) out.use_model = use->get<std::string>();
      break;
    }
  }
  return out;
}

}  // namespace
}  // namespace extra_readers_detail

ConversationResult<base::Json> parse_extra(const db::models::ConversationRow& row) {
  auto parsed = base::parse_json(row.extra);
  if (!parsed) {
    return std::unexpected(
        ConversationError::internal("Invalid extra JSON: " + parsed.error().message));
  }
  return std::move(parsed->value);
}

std::optional<std::vector<std::string>> parse_string_array(const base::Json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

void normalize_cron_alias(const db::models::ConversationRow& row, const base::Json& extra,
                          std::optional<std::string>& cron_job_id) {
  if (cron_job_id) return;
  const std::string* alias = base::string_member(extra, "cronJobId");
  if (alias == nullptr || alias->empty()) return;
  base::log::debug(kSessionContextTarget, "session_context: normalized legacy cronJobId alias",
                   {{"conversation_id", row.id}});
  cron_job_id = *alias;
}

common::ProviderWithModel provider_model_from_conversation_row(
    const db::models::ConversationRow& row) {
  if (!row.model) return {};
  auto parsed = base::parse_json(*row.model);
  if (!parsed) return {};
  // The positional form must name all three values.
  const bool short_array = parsed->value.is_array() && parsed->value.size() != 3;
  if (!short_array) {
    if (auto strict = base::read_parsed<common::ProviderWithModel>(*parsed)) return *strict;
  }
  return extra_readers_detail::lenient_provider_model(parsed->value);
}

}  // namespace quroui::conversation
