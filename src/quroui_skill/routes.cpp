#include "quroui_skill/routes.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_api_types/response.h"
#include "quroui_api_types/skill.h"
#include "quroui_common/error.h"
#include "quroui_runtime/file_io.h"
#include "quroui_skill/catalog_sync.h"
#include "quroui_skill/import_export.h"
#include "quroui_skill/listing.h"
#include "quroui_skill/resources.h"
#include "quroui_skill/skill_files.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
namespace api = api_types;
using base::HttpResponse;
using base::http::Request;
using extension::ExtensionError;

constexpr std::string_view kMarketName = "pellix-skills";
constexpr std::string_view kMarketPath = "pellix://vantrel";

struct WellKnownSkillFolder {
  std::string_view name;
  std::string_view relative;
  std::string_view source;
};
constexpr WellKnownSkillFolder kWellKnownSkillFolders[] = {
    {"Claude Skills", ".claude/skills", "claude"},
    {"Gemini Skills", ".gemini/skills", "gemini"},
    {"Agents", ".agents", "agents"},
};

// The client of a 5xx sees only the fixed text, so the log keeps the cause.
HttpResponse skill_error_answer(const ExtensionError& error) {
  common::ApiError api = extension::to_api_error(error);
  if (api.status() >= 500) {
    base::log::warn(kSkillServiceLogTarget, "skill request failed", {{"error", error.message()}});
  }
  return api.into_response();
}

template <class T>
HttpResponse skill_data_answer(T value) {
  return base::json_response(200, base::write_json(api::ApiResponse<T>::ok(std::move(value))));
}

HttpResponse skill_done_answer() {
  return base::json_response(200, base::write_json(api::EmptyResponse{}));
}

HttpResponse skill_void_answer(const std::expected<void, ExtensionError>& result) {
  if (!result) return skill_error_answer(result.error());
  return skill_done_answer();
}

template <class T>
HttpResponse skill_value_answer(std::expected<T, ExtensionError> result) {
  if (!result) return skill_error_answer(result.error());
  return skill_data_answer(std::move(*result));
}

api::ScannedSkillResponse scanned_response(extension::ScannedSkill skill) {
  return {std::move(skill.name), std::move(skill.description), std::move(skill.path)};
}

api::SkillSourceResponse source_response(SkillSource source) {
  switch (source) {
    case SkillSource::Custom:
      return api::SkillSourceResponse::Custom;
    case SkillSource::Extension:
      return api::SkillSourceResponse::Extension;
    case SkillSource::Builtin:
      break;
  }
  return api::SkillSourceResponse::Builtin;
}

base::Task<HttpResponse> list_skills(SkillRouterState state, Request&) {
  auto listing = list_available_skills(state.skill_paths);
  auto listed = co_await std::move(listing);
  std::vector<api::SkillListItemResponse> items;
  items.reserve(listed.size());
  for (auto& item : listed) {
    items.push_back({std::move(item.name), std::move(item.description), std::move(item.location),
                     std::move(item.relative_location), item.is_custom,
                     source_response(item.source)});
  }
  co_return skill_data_answer(std::move(items));
}

base::Task<HttpResponse> list_builtin_auto(SkillRouterState state, Request&) {
  auto listing = list_builtin_auto_skills_synced(state.skill_paths);
  auto listed = co_await std::move(listing);
  std::vector<api::BuiltinAutoSkillResponse> items;
  for (auto& item : listed) {
    items.push_back({std::move(item.name), std::move(item.description), std::move(item.location)});
  }
  co_return skill_data_answer(std::move(items));
}

base::Task<HttpResponse> read_info(SkillRouterState, Request& req) {
  auto body = common::read_json_body<api::ReadSkillInfoRequest>(req);
  if (!body) co_return body.error().into_response();
  auto reading = read_skill_info(fs::path(body->skill_path));
  auto info = co_await std::move(reading);
  if (!info) co_return skill_error_answer(info.error());
  co_return skill_data_answer(
      api::ReadSkillInfoResponse{std::move(info->name), std::move(info->description)});
}

base::Task<HttpResponse> skill_paths_route(SkillRouterState state, Request&) {
  auto texts = get_skill_paths(state.skill_paths);
  co_return skill_data_answer(api::SkillPathsResponse{std::move(texts.user_skills_dir),
                                                      std::move(texts.builtin_skills_dir)});
}

base::Task<HttpResponse> import_copy(SkillRouterState state, Request& req) {
  auto body = common::read_json_body<api::ImportSkillRequest>(req);
  if (!body) co_return body.error().into_response();
  auto importing = import_skill(state.skill_paths, fs::path(body->skill_path));
  auto copied = co_await std::move(importing);
  if (!copied) co_return skill_error_answer(copied.error());
  api::ImportSkillResponse answer{copied->name, {copied->name}, {}};
  for (const auto& entry : copied->skipped) {
    answer.skipped.push_back({skill_path_text(entry.path), entry.reason});
  }
  co_return skill_data_answer(std::move(answer));
}

base::Task<HttpResponse> import_symlink(SkillRouterState state, Request& req) {
  auto body = common::read_json_body<api::ImportSkillRequest>(req);
  if (!body) co_return body.error().into_response();
  auto importing = import_skills_with_symlink(state.skill_paths, fs::path(body->skill_path));
  auto imported = co_await std::move(importing);
  if (!imported) co_return skill_error_answer(imported.error());
  std::string first = imported->names.empty() ? std::string() : imported->names.front();
  api::ImportSkillResponse answer{std::move(first), std::move(imported->names), {}};
  for (const auto& entry : imported->skipped) {
    answer.skipped.push_back({skill_path_text(entry.path), entry.reason});
  }
  co_return skill_data_answer(std::move(answer));
}

base::Task<HttpResponse> export_symlink(SkillRouterState, Request& req) {
  auto body = common::read_json_body<api::ExportSkillRequest>(req);
  if (!body) co_return body.error().into_response();
  auto exporting =
      export_skill_with_symlink(fs::path(body->skill_path), fs::path(body->target_dir));
  auto exported = co_await std::move(exporting);
  co_return skill_void_answer(exported);
}

std::expected<void, ExtensionError> delete_user_skill_now(const extension::SkillPaths& paths,
                                                          const std::string& name) {
  const fs::path target = paths.user_skills_dir / name;
  std::error_code ec;
  if (fs::exists(fs::status(target, ec))) {
    const auto own = fs::symlink_status(target, ec);
    if (fs::is_symlink(own) || fs::is_regular_file(own)) {
      if (::unlink(target.c_str()) != 0) {
        return std::unexpected(ExtensionError::io(std::error_code(errno, std::system_category())));
      }
    } else if (auto removed = runtime::remove_tree(target); !removed) {
      return std::unexpected(ExtensionError::io(removed.error().code));
    }
    base::log::debug(kSkillServiceLogTarget, "skill deleted", {{"skill", name}});
    return {};
  }
  if (builtin_skill_exists(paths, name)) {
    return std::unexpected(ExtensionError::builtin_skill_delete(name));
  }
  return std::unexpected(ExtensionError::skill_not_found(name));
}

base::Task<HttpResponse> delete_skill_route(SkillRouterState state, Request& req) {
  std::string name(req.param("name"));
  if (name == "." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    co_return skill_error_answer(ExtensionError::path_traversal(name));
  }
  auto job = [paths = state.skill_paths, name] { return delete_user_skill_now(paths, name); };
  auto deleting = run_skill_job(std::move(job));
  auto deleted = co_await std::move(deleting);
  co_return skill_void_answer(deleted);
}

base::Task<HttpResponse> scan_route(SkillRouterState, Request& req) {
  auto body = common::read_json_body<api::ScanForSkillsRequest>(req);
  if (!body) co_return body.error().into_response();
  auto scanning = extension::scan_skill_dirs(fs::path(body->folder_path));
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return skill_error_answer(scanned.error());
  api::ScanForSkillsResponse out;
  for (auto& skill : *scanned) out.skills.push_back(scanned_response(std::move(skill)));
  co_return skill_data_answer(std::move(out));
}

std::vector<api::NamedPathResponse> named_responses(std::vector<NamedPath> paths) {
  std::vector<api::NamedPathResponse> out;
  out.reserve(paths.size());
  for (auto& p : paths) out.push_back({std::move(p.name), std::move(p.path)});
  return out;
}

base::Task<HttpResponse> detect_paths_route(SkillRouterState, Request&) {
  auto job = [] { return detect_skill_paths(user_home_dir()); };
  auto detecting = base::run_blocking_for(std::move(job));
  auto found = co_await std::move(detecting);
  co_return skill_data_answer(named_responses(std::move(found)));
}

base::Task<HttpResponse> detect_external_route(SkillRouterState state, Request&) {
  auto reading = state.external_paths->get_custom_external_paths();
  auto custom = co_await std::move(reading);
  auto detecting = detect_and_count_external_skills(user_home_dir(), std::move(custom));
  auto sources = co_await std::move(detecting);
  std::vector<api::ExternalSkillSourceResponse> out;
  for (auto& s : sources) {
    api::ExternalSkillSourceResponse r{
        std::move(s.name), std::move(s.path), std::move(s.source), s.skills.size(), {}};
    for (auto& skill : s.skills) r.skills.push_back(scanned_response(std::move(skill)));
    out.push_back(std::move(r));
  }
  co_return skill_data_answer(std::move(out));
}

base::Task<HttpResponse> get_external_paths(SkillRouterState state, Request&) {
  auto reading = state.external_paths->get_custom_external_paths();
  auto paths = co_await std::move(reading);
  co_return skill_data_answer(named_responses(std::move(paths)));
}

base::Task<HttpResponse> add_external_path(SkillRouterState state, Request& req) {
  auto body = common::read_json_body<api::AddExternalPathRequest>(req);
  if (!body) co_return body.error().into_response();
  auto adding =
      state.external_paths->add_custom_external_path(std::move(body->name), std::move(body->path));
  auto added = co_await std::move(adding);
  co_return skill_void_answer(added);
}

base::Task<HttpResponse> remove_external_path(SkillRouterState state, Request& req) {
  auto body = common::read_json_body<api::RemoveExternalPathRequest>(req);
  if (!body) co_return body.error().into_response();
  auto removing = state.external_paths->remove_custom_external_path(std::move(body->path));
  auto removed = co_await std::move(removing);
  co_return skill_void_answer(removed);
}

base::Task<HttpResponse> enable_market(SkillRouterState state, Request&) {
  auto adding = state.external_paths->add_custom_external_path(std::string(kMarketName),
                                                               std::string(kMarketPath));
  auto added = co_await std::move(adding);
  co_return skill_void_answer(added);
}

base::Task<HttpResponse> disable_market(SkillRouterState state, Request&) {
  auto removing = state.external_paths->remove_custom_external_path(std::string(kMarketPath));
  auto removed = co_await std::move(removing);
  co_return skill_void_answer(removed);
}

base::Task<HttpResponse> sync_vantrel_route(SkillRouterState state, Request& req) {
  auto body = common::read_json_body<api::SyncVantrelRequest>(req);
  if (!body) co_return body.error().into_response();
  std::optional<std::string> url = configured_vantrel_catalog_url();
  if (!url) {
    co_return common::ApiError::BadRequest(std::string(kVantrelCatalogEnv) + " is not configured")
        .into_response();
  }
  auto syncing = sync_vantrel_catalog_from_url(state.skill_paths, std::move(*url));
  auto synced = co_await std::move(syncing);
  if (!synced) co_return skill_error_answer(synced.error());
  co_return skill_data_answer(
      api::SyncVantrelResponse{synced->auto_skills.size(), synced->skills.size()});
}

base::Task<HttpResponse> builtin_rule_route(SkillRouterState state, Request& req) {
  auto body = common::read_json_body<api::ReadBuiltinResourceRequest>(req);
  if (!body) co_return body.error().into_response();
  auto reading = read_builtin_rule(state.skill_paths, std::move(body->file_name));
  auto text = co_await std::move(reading);
  co_return skill_value_answer(std::move(text));
}

base::Task<HttpResponse> builtin_skill_route(SkillRouterState state, Request& req) {
  auto body = common::read_json_body<api::ReadBuiltinResourceRequest>(req);
  if (!body) co_return body.error().into_response();
  auto reading = read_builtin_skill(state.skill_paths, std::move(body->file_name));
  auto text = co_await std::move(reading);
  co_return skill_value_answer(std::move(text));
}

// Which of the assistant's two texts a route serves.
enum class AssistantText { Rule, Skill };

fs::path assistant_text_dir(const SkillRouterState& state, AssistantText which) {
  return which == AssistantText::Rule ? state.skill_paths.assistant_rules_dir
                                      : state.skill_paths.assistant_skills_dir;
}

base::Task<HttpResponse> read_assistant_text(SkillRouterState state, Request& req,
                                             AssistantText which) {
  auto body = common::read_json_body<api::ReadAssistantRuleRequest>(req);
  if (!body) co_return body.error().into_response();
  std::expected<std::string, ExtensionError> text;
  if (state.rule_dispatcher && which == AssistantText::Rule) {
    auto reading =
        state.rule_dispatcher->read_rule(std::move(body->assistant_id), std::move(body->locale));
    text = co_await std::move(reading);
  } else if (state.rule_dispatcher) {
    auto reading =
        state.rule_dispatcher->read_skill(std::move(body->assistant_id), std::move(body->locale));
    text = co_await std::move(reading);
  } else {
    auto reading = read_assistant_resource(assistant_text_dir(state, which),
                                           std::move(body->assistant_id), std::move(body->locale));
    text = co_await std::move(reading);
  }
  co_return skill_value_answer(std::move(text));
}

base::Task<HttpResponse> write_assistant_text(SkillRouterState state, Request& req,
                                              AssistantText which) {
  auto body = common::read_json_body<api::WriteAssistantRuleRequest>(req);
  if (!body) co_return body.error().into_response();
  std::expected<bool, ExtensionError> written;
  if (state.rule_dispatcher) {
    std::expected<void, ExtensionError> done;
    if (which == AssistantText::Rule) {
      auto writing = state.rule_dispatcher->write_rule(
          std::move(body->assistant_id), std::move(body->locale), std::move(body->content));
      done = co_await std::move(writing);
    } else {
      auto writing = state.rule_dispatcher->write_skill(
          std::move(body->assistant_id), std::move(body->locale), std::move(body->content));
      done = co_await std::move(writing);
    }
    if (done) {
      written = true;
    } else {
      written = std::unexpected(done.error());
    }
  } else {
    auto writing =
        write_assistant_resource(assistant_text_dir(state, which), std::move(body->assistant_id),
                                 std::move(body->locale), std::move(body->content));
    written = co_await std::move(writing);
  }
  co_return skill_value_answer(std::move(written));
}

base::Task<HttpResponse> delete_assistant_text(SkillRouterState state, Request& req,
                                               AssistantText which) {
  std::string id(req.param("id"));
  std::expected<bool, ExtensionError> deleted;
  if (state.rule_dispatcher && which == AssistantText::Rule) {
    auto deleting = state.rule_dispatcher->delete_rule(std::move(id));
    deleted = co_await std::move(deleting);
  } else if (state.rule_dispatcher) {
    auto deleting = state.rule_dispatcher->delete_skill(std::move(id));
    deleted = co_await std::move(deleting);
  } else {
    auto deleting = delete_assistant_resource(assistant_text_dir(state, which), std::move(id));
    deleted = co_await std::move(deleting);
  }
  co_return skill_value_answer(std::move(deleted));
}

base::Task<HttpResponse> materialize_for_agent(SkillRouterState state, Request& req) {
  auto body = common::read_json_body<api::MaterializeSkillsRequest>(req);
  if (!body) co_return body.error().into_response();
  if (base::trim_unicode(body->conversation_id).empty()) {
    co_return common::ApiError::BadRequest("conversationId must not be empty").into_response();
  }
  auto resolved = extension::materialize_skills_for_agent(state.skill_paths, body->conversation_id,
                                                          body->skills);
  if (!resolved) co_return skill_error_answer(resolved.error());
  api::MaterializeSkillsResponse out;
  for (auto& skill : *resolved) {
    out.skills.push_back({std::move(skill.name), skill_path_text(skill.source_dir)});
  }
  co_return skill_data_answer(std::move(out));
}

template <AssistantText Which>
base::Task<HttpResponse> read_text_route(SkillRouterState state, Request& req) {
  return read_assistant_text(std::move(state), req, Which);
}
template <AssistantText Which>
base::Task<HttpResponse> write_text_route(SkillRouterState state, Request& req) {
  return write_assistant_text(std::move(state), req, Which);
}
template <AssistantText Which>
base::Task<HttpResponse> delete_text_route(SkillRouterState state, Request& req) {
  return delete_assistant_text(std::move(state), req, Which);
}

}  // namespace

std::optional<fs::path> user_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::vector<NamedPath> detect_skill_paths(const std::optional<fs::path>& home) {
  std::vector<NamedPath> found;
  if (!home) return found;
  for (const auto& folder : kWellKnownSkillFolders) {
    const fs::path path = *home / folder.relative;
    std::error_code ec;
    if (fs::exists(path, ec)) found.push_back({std::string(folder.name), skill_path_text(path)});
  }
  return found;
}

base::Task<std::vector<ExternalSkillSource>> detect_and_count_external_skills(
    std::optional<fs::path> home, std::vector<NamedPath> custom) {
  std::vector<ExternalSkillSource> out;
  if (!home) co_return out;
  for (const auto& folder : kWellKnownSkillFolders) {
    const fs::path path = *home / folder.relative;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto scanning = extension::scan_skill_dirs(path);
    auto scanned = co_await std::move(scanning);
    if (!scanned) continue;
    out.push_back({std::string(folder.name), skill_path_text(path), std::string(folder.source),
                   std::move(*scanned)});
  }
  for (auto& entry : custom) {
    auto scanning = extension::scan_skill_dirs(fs::path(entry.path));
    auto scanned = co_await std::move(scanning);
    if (!scanned) continue;
    std::string source = "custom-" + entry.path;
    out.push_back(
        {std::move(entry.name), std::move(entry.path), std::move(source), std::move(*scanned)});
  }
  co_return out;
}

base::http::Router skill_routes(SkillRouterState state) {
  using base::http::bind_state;
  base::http::Router r;
  r.get("/api/skills", bind_state(state, list_skills));
  r.get("/api/skills/builtin-auto", bind_state(state, list_builtin_auto));
  r.post("/api/skills/info", bind_state(state, read_info));
  r.get("/api/skills/paths", bind_state(state, skill_paths_route));
  r.post("/api/skills/import", bind_state(state, import_copy));
  r.post("/api/skills/import-symlink", bind_state(state, import_symlink));
  r.post("/api/skills/export-symlink", bind_state(state, export_symlink));
  r.del("/api/skills/{name}", bind_state(state, delete_skill_route));
  r.post("/api/skills/scan", bind_state(state, scan_route));
  r.get("/api/skills/detect-paths", bind_state(state, detect_paths_route));
  r.get("/api/skills/detect-external", bind_state(state, detect_external_route));
  r.post("/api/skills/builtin-rule", bind_state(state, builtin_rule_route));
  r.post("/api/skills/builtin-skill", bind_state(state, builtin_skill_route));
  r.post("/api/skills/sync-vantrel", bind_state(state, sync_vantrel_route));
  r.post("/api/skills/materialize-for-agent", bind_state(state, materialize_for_agent));
  r.post("/api/skills/assistant-rule/read",
         bind_state(state, read_text_route<AssistantText::Rule>));
  r.post("/api/skills/assistant-rule/write",
         bind_state(state, write_text_route<AssistantText::Rule>));
  r.del("/api/skills/assistant-rule/{id}",
        bind_state(state, delete_text_route<AssistantText::Rule>));
  r.post("/api/skills/assistant-skill/read",
         bind_state(state, read_text_route<AssistantText::Skill>));
  r.post("/api/skills/assistant-skill/write",
         bind_state(state, write_text_route<AssistantText::Skill>));
  r.del("/api/skills/assistant-skill/{id}",
        bind_state(state, delete_text_route<AssistantText::Skill>));
  r.get("/api/skills/external-paths", bind_state(state, get_external_paths));
  r.post("/api/skills/external-paths", bind_state(state, add_external_path));
  r.del("/api/skills/external-paths", bind_state(state, remove_external_path));
  r.post("/api/skills/market/enable", bind_state(state, enable_market));
  r.post("/api/skills/market/disable", bind_state(state, disable_market));
  return r;
}

}  // namespace quroui::skill
