#include "quroui_conversation/session_context.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "base/logging.h"
#include "base/private_files.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/os_error.h"
#include "quroui_conversation/convert.h"
#include "quroui_conversation/create_workspace.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {
namespace session_context_detail {
namespace {

using db::models::ConversationRow;

const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A non-empty field of the record stays; an absent or empty one takes the
// binding's value, which may itself be absent.
void seed_from_team(std::optional<std::string>& field, const std::optional<std::string>& seed) {
  if (!non_empty(field)) field = seed;
}

void apply_team_seed_to_acp_config(api_types::AcpBuildExtra& record,
                                   const std::optional<api_types::TeamSessionBinding>& team) {
  if (!team) return;
  seed_from_team(record.backend, team->backend);
  seed_from_team(record.session_mode, team->session_mode);
  seed_from_team(record.current_model_id, team->current_model_id);
  if (!record.team_mcp_stdio_config) record.team_mcp_stdio_config = team->team_mcp_stdio_config;
}

// The components of a path for the lexical comparison: a root marker, a
// leading "." and the names; empty and interior "." components dropped.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) {
    parts.emplace_back("/");
  } else if (path == "." || path.starts_with("./")) {
    parts.emplace_back(".");
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace
}  // namespace session_context_detail

using db::models::ConversationRow;
namespace scd = session_context_detail;

// --- readers -----------------------------------------------------------------------

std::vector<std::string> context_skill_names(const ai_agent::BuildTaskOptions& options) {
  return options.skills;
}

std::optional<base::Json> context_backend_value(const ai_agent::BuildTaskOptions& options) {
  const auto* acp = std::get_if<ai_agent::AcpSessionBuildContext>(&options.kind);
  if (acp == nullptr || !scd::non_empty(acp->extra.backend)) return std::nullopt;
  return base::Json(*acp->extra.backend);
}

// --- retired runtimes --------------------------------------------------------------

ConversationResult<void> reject_deprecated_runtime_row(const ConversationRow& row) {
  auto type = base::from_wire_name<common::AgentType>(row.type);
  if (!type || *type == common::AgentType::Acp) return {};
  base::log::debug(kServiceTarget, "Rejected deprecated runtime conversation",
                   {{"conversation_id", row.id}, {"agent_type", row.type}});
  return std::unexpected(
      ConversationError::archived(row.id, std::string(kArchivedConversationReason)));
}

// --- workspace ---------------------------------------------------------------------

ConversationError map_runtime_workspace_validation_error(
    common::WorkspacePathValidationError error) {
  using Kind = common::WorkspacePathValidationError::Kind;
  if (error.kind() == Kind::Empty) {
    return ConversationError::bad_request("Workspace directory is empty");
  }
  return ConversationError::workspace_path_runtime_unavailable(error.path());
}

std::optional<std::filesystem::path> expected_auto_workspace_path(
    const std::filesystem::path& work_dir, std::string_view conversation_id, common::AgentType type,
    const base::Json* backend) {
  // The same label rule (and refusal) as the making of the workspace.
  base::Json probe = base::Json::object();
  if (backend != nullptr) probe["backend"] = *backend;
  auto label = auto_workspace_label(type, probe);
  if (!label) return std::nullopt;
  return auto_workspace_path(work_dir, *label, conversation_id);
}

bool same_workspace_path(std::string_view a, std::string_view b) {
  return scd::path_components(a) == scd::path_components(b);
}

ai_agent::PersistedSessionState decode_persisted_session_state(
    const db::PersistedSessionState& stored) {
  ai_agent::PersistedSessionState out;
  out.current_mode_id = stored.current_mode_id;
  out.current_model_id = stored.current_model_id;
  if (stored.config_selections) {
    if (auto read = base::read_json<ai_agent::ConfigSelections>(*stored.config_selections)) {
      out.config_selections = std::move(*read);
    }
  }
  if (stored.context_usage) {
    if (auto read = base::read_json<ai_agent::acp::UsageUpdate>(*stored.context_usage)) {
      out.context_usage = std::move(*read);
    }
  }
  return out;
}

// --- the builder ---------------------------------------------------------------------

ConversationResult<ai_agent::WorkspaceContext> SessionContextBuilder::resolve_workspace(
    const ConversationRow& row, common::AgentType type, const base::Json& extra,
    const std::optional<std::string>& passed) const {
  // The label rule of expected_auto_workspace_path, kept with its refusal
  // so that making the workspace can report it.
  auto label = auto_workspace_label(type, extra);
  std::optional<std::filesystem::path> auto_path;
  if (label) auto_path = auto_workspace_path(work_dir_, *label, row.id);
  const std::string auto_text = auto_path ? workspace_text(*auto_path) : std::string();
  const std::string* stored = base::string_member(extra, "workspace");

  ai_agent::WorkspaceContext context;
  context.persisted_workspace = stored != nullptr ? *stored : std::string();

  if (passed) {
    const std::string_view trimmed = base::trim_unicode(*passed);
    if (!trimmed.empty()) {
      auto checked = common::validate_workspace_path_availability(trimmed);
      if (!checked) return std::unexpected(map_runtime_workspace_validation_error(checked.error()));
      context.workspace = std::string(trimmed);
      context.is_custom = true;
      return context;
    }
  }

  if (stored != nullptr && !stored->empty()) {
    const bool is_auto = auto_path && same_workspace_path(*stored, auto_text);
    auto checked = common::validate_workspace_path_availability(*stored);
    // A removed automatic workspace is still the conversation's place; it
    // is not recreated behind the user's back.
    if (!checked && !(is_auto && checked.error().kind() ==
                                     common::WorkspacePathValidationError::Kind::NotFound)) {
      return std::unexpected(map_runtime_workspace_validation_error(checked.error()));
    }
    context.workspace = *stored;
    context.is_custom = !is_auto;
    return context;
  }

  // A backend that cannot name one directory gets no automatic workspace:
  // refused before anything is made.
  if (!label) return std::unexpected(std::move(label.error()));
  // An agent's working folder in the data directory, like the ones made at
  // creation: the user's alone.
  if (std::error_code ec = base::create_private_directories(*auto_path)) {
    return std::unexpected(ConversationError::internal(
        fmt::format("Failed to create workspace: {}", common::os_error_text(ec))));
  }
  context.workspace = auto_text;
  context.is_custom = false;
  return context;
}

base::Task<ConversationResult<ai_agent::BuildTaskOptions>>
SessionContextBuilder::build_with_workspace_override(const ConversationRow& row,
                                                     std::optional<std::string> workspace) const {
  using Result = ConversationResult<ai_agent::BuildTaskOptions>;
  auto type = string_to_enum<common::AgentType>(row.type);
  if (!type) co_return Result(std::unexpected(std::move(type.error())));
  if (*type != common::AgentType::Acp) {
    base::log::debug(kSessionContextTarget,
                     "Rejected deprecated runtime conversation before session context build",
                     {{"conversation_id", row.id}, {"agent_type", row.type}});
    co_return Result(std::unexpected(
        ConversationError::archived(row.id, std::string(kArchivedConversationReason))));
  }
  auto extra = parse_extra(row);
  if (!extra) co_return Result(std::unexpected(std::move(extra.error())));

  auto resolved = resolve_workspace(row, *type, *extra, workspace);
  if (!resolved) co_return Result(std::unexpected(std::move(resolved.error())));

  common::ProviderWithModel model = provider_model_from_conversation_row(row);
  std::vector<std::string> skills =
      parse_string_array(scd::member(*extra, "skills")).value_or(std::vector<std::string>{});

  auto team = api_types::TeamSessionBinding::from_extra_value(*extra);
  if (!team) {
    co_return Result(std::unexpected(
        ConversationError::bad_request("Invalid Team runtime context: " + team.error().message)));
  }

  auto acp_task = build_acp_context(row, *extra, *team);
  auto acp = co_await std::move(acp_task);
  if (!acp) co_return Result(std::unexpected(std::move(acp.error())));

  ai_agent::BuildTaskOptions options;
  options.kind = std::move(*acp);
  options.conversation = {row.id, row.user_id, row.source, *type};
  options.workspace = std::move(*resolved);
  options.model = std::move(model);
  options.skills = std::move(skills);
  options.team = std::move(*team);
  co_return Result(std::move(options));
}

base::Task<ConversationResult<ai_agent::AcpSessionBuildContext>>
SessionContextBuilder::build_acp_context(const ConversationRow& row, const base::Json& extra,
                                         std::optional<api_types::TeamSessionBinding> team) const {
  using Result = ConversationResult<ai_agent::AcpSessionBuildContext>;
  auto read = base::read_value<api_types::AcpBuildExtra>(extra);
  if (!read) {
    co_return Result(std::unexpected(
        ConversationError::bad_request("Invalid ACP build options: " + read.error().message)));
  }
  api_types::AcpBuildExtra record = std::move(*read);
  if (!record.user_id) record.user_id = row.user_id;
  scd::apply_team_seed_to_acp_config(record, team);
  normalize_cron_alias(row, extra, record.cron_job_id);
  if (!record.session_mode) {
    const std::string* legacy_mode = base::string_member(extra, "current_mode_id");
    if (legacy_mode != nullptr && !legacy_mode->empty()) {
      base::log::debug(kSessionContextTarget,
                       "session_context: using legacy ACP extra.current_mode_id as startup seed",
                       {{"conversation_id", row.id}});
      record.session_mode = *legacy_mode;
    }
  }

  auto identity_task = resolve_acp_identity(row, extra, record);
  auto identity = co_await std::move(identity_task);
  if (!identity) co_return Result(std::unexpected(std::move(identity.error())));

  auto session_task = acp_session_repo_.get(row.id);
  auto session_row = co_await std::move(session_task);
  if (!session_row) {
    co_return Result(std::unexpected(ConversationError::internal(
        "Failed to load acp_session row: " + session_row.error().message())));
  }
  std::optional<std::string> session_id;
  if (*session_row) session_id = (*session_row)->session_id;

  // The runtime state is part of the row just read: taken from it, not
  // read again, which saves a round trip to the database on every turn.
  auto snapshot = acp_session_snapshot(row, *session_row, record);
  if (!snapshot) co_return Result(std::unexpected(std::move(snapshot.error())));

  ai_agent::AcpSessionBuildContext context;
  context.extra = std::move(record);
  context.has_team_binding = team.has_value();
  // A chat platform's user, a team's lead and a scheduled run cannot answer
  // a question of the backend's own while the session opens.
  context.unattended = team.has_value() || scd::non_empty(context.extra.cron_job_id) ||
                       (row.source && !row.source->empty() && *row.source != "quroui");
  context.team = std::move(team);
  context.session_id = std::move(session_id);
  context.persisted_state = std::move(*snapshot);
  co_return Result(std::move(context));
}

base::Task<ConversationResult<void>> SessionContextBuilder::resolve_acp_identity(
    const ConversationRow& row, const base::Json& extra, api_types::AcpBuildExtra& record) const {
  if (scd::non_empty(record.agent_id)) co_return ConversationResult<void>{};
  const std::string* source = base::string_member(extra, "agent_source");
  if (source != nullptr && *source != "builtin") {
    co_return ConversationResult<void>(std::unexpected(
        ConversationError::bad_request("ACP non-builtin agent requires agent_id in extra")));
  }
  if (!scd::non_empty(record.backend)) co_return ConversationResult<void>{};
  auto lookup_task = agent_metadata_repo_.find_builtin_by_backend(*record.backend);
  auto found = co_await std::move(lookup_task);
  if (!found) {
    co_return ConversationResult<void>(std::unexpected(
        ConversationError::internal("agent_metadata lookup: " + found.error().message())));
  }
  if (!*found) {
    base::log::debug(kSessionContextTarget,
                     "session_context: legacy ACP backend fallback left for factory resolution",
                     {{"conversation_id", row.id}, {"backend", *record.backend}});
    co_return ConversationResult<void>{};
  }
  base::log::debug(kSessionContextTarget, "session_context: resolved legacy ACP backend fallback",
                   {{"conversation_id", row.id}, {"backend", *record.backend}});
  record.agent_id = (*found)->id;
  co_return ConversationResult<void>{};
}

ConversationResult<std::optional<ai_agent::PersistedSessionState>>
SessionContextBuilder::acp_session_snapshot(const ConversationRow& row,
                                            const std::optional<db::models::AcpSessionRow>& session,
                                            const api_types::AcpBuildExtra& record) const {
  using Result = ConversationResult<std::optional<ai_agent::PersistedSessionState>>;
  std::optional<ai_agent::PersistedSessionState> state;
  if (session) {
    auto stored = db::runtime_state_of(session->session_config);
    if (!stored) {
      return Result(std::unexpected(ConversationError::internal(
          "Failed to load acp_session runtime state: " + stored.error().message())));
    }
    state = decode_persisted_session_state(*stored);
  }
  if ((!state || !state->current_model_id) && scd::non_empty(record.current_model_id)) {
    base::log::debug(kSessionContextTarget,
                     "session_context: using legacy ACP extra.current_model_id as startup seed",
                     {{"conversation_id", row.id}});
  }
  return Result(std::move(state));
}

}  // namespace quroui::conversation
