// Creation of a conversation: the fixed order of its steps, from the agent
// type check to the "created" event and the creation log line.
//
// Every awaited call is named first: GCC 12 destroys an owning temporary
// inside a co_await expression twice.
#include <fmt/format.h>

#include "base/logging.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/acp_session_seed.h"
#include "quroui_conversation/assistant_snapshot.h"
#include "quroui_conversation/convert.h"
#include "quroui_conversation/create_record.h"
#include "quroui_conversation/create_workspace.h"
#include "quroui_conversation/mcp_selection.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/skill_snapshot.h"
#include "quroui_conversation/transaction.h"

namespace quroui::conversation {
namespace {

using api_types::ConversationResponse;
using Created = ConversationResult<ConversationResponse>;

// How many ids creation draws before it gives up on finding a free one.
// Ids are 32 random bits, so a second draw is already rare.
constexpr int kIdDraws = 8;

// "Quroui", "Telegram", …: the source as the log shows it.
std::string source_debug_name(common::ConversationSource source) {
  std::string name(base::wire_name(source));
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 32);
  return name;
}

// The text of `key` when it is a JSON string, else "".
std::string text_of(const base::Json& extra, std::string_view key) {
  const std::string* text = base::string_member(extra, key);
  return text != nullptr ? *text : std::string();
}

void log_conversation_created(const ConversationResponse& response, const base::Json& extra) {
  const std::string agent_type(base::wire_name(response.type));
  const std::string preset = text_of(extra, "preset_assistant_id");
  const std::string custom_agent = text_of(extra, "custom_agent_id");
  const std::string agent_id = text_of(extra, "agent_id");
  const std::string agent_name = text_of(extra, "agent_name");
  if (preset.empty() && custom_agent.empty() && agent_id.empty() && agent_name.empty()) {
    base::log::info(kServiceTarget, "Conversation created (no assistant)",
                    {{"conversation_id", response.id}, {"agent_type", agent_type}});
    return;
  }
  base::log::info(kServiceTarget, "Conversation created from assistant",
                  {{"conversation_id", response.id},
                   {"agent_type", agent_type},
                   {"preset_assistant_id", preset},
                   {"custom_agent_id", custom_agent},
                   {"agent_id", agent_id},
                   {"agent_name", agent_name},
                   {"backend", text_of(extra, "backend")},
                   {"current_model_id", text_of(extra, "current_model_id")},
                   {"session_mode", text_of(extra, "session_mode")}});
}

// Removes the auto workspace of a creation that failed after making it;
// the failure that ended creation is what the caller learns.
void discard_workspace(const SettledWorkspace& settled) {
  if (!settled.auto_workspace) return;
  if (auto removed = remove_auto_workspace(*settled.auto_workspace); !removed) {
    base::log::warn(kServiceTarget, "failed to remove the workspace of a failed creation",
                    {{"workspace", workspace_text(*settled.auto_workspace)},
                     {"error", removed.error().to_string()}});
  }
}

}  // namespace

base::Task<Created> ConversationService::create(api_types::CreateConversationRequest request,
                                                std::string user_id) const {
  // Step 1: the stamp.
  const std::int64_t created_at = common::now_ms();
  const common::ConversationSource source =
      request.source.value_or(common::ConversationSource::Quroui);

  // Step 2: only ACP conversations are made.
  if (request.type != common::AgentType::Acp) {
    base::log::info(
        kServiceTarget, "Rejected deprecated agent type for new conversation",
        {{"agent_type", base::wire_name(request.type)}, {"source", source_debug_name(source)}});
    co_return std::unexpected(ConversationError::bad_request(
        "This agent type is no longer supported for new conversations."));
  }
  // Step 3: a model of an ACP conversation travels inside `extra`.
  if (request.model) {
    co_return std::unexpected(ConversationError::bad_request(
        fmt::format("top-level `model` is only accepted for qurors conversations; pass model via "
                    "`extra` for {}",
                    base::wire_name(request.type))));
  }
  base::Json extra = std::move(request.extra);
  if (extra.is_null()) extra = base::Json::object();
  if (!extra.is_object()) {
    co_return std::unexpected(
        ConversationError::bad_request("`extra` must be a JSON object or null"));
  }

  // An id no stored conversation has; the workspace step draws again while
  // an auto workspace of that name exists.
  std::string id = draw_conversation_id();
  for (int draw = 1;; ++draw) {
    auto lookup = conversation_repo_->get(id);
    auto existing = co_await std::move(lookup);
    if (!existing) co_return std::unexpected(ConversationError::from_db(existing.error()));
    if (!*existing) break;
    if (draw == kIdDraws) {
      co_return std::unexpected(
          ConversationError::internal("no free conversation id after repeated draws"));
    }
    id = draw_conversation_id();
  }

  // Steps 4 and 5: the workspace; "custom_workspace" goes.
  auto settled = settle_workspace(extra, request.type, workspace_root_, id,
                                  [this] { return draw_conversation_id(); });
  if (!settled) co_return std::unexpected(std::move(settled.error()));

  // From here on a failure removes the workspace this call made.
  auto rest = create_after_workspace(std::move(request), std::move(user_id), id, created_at, source,
                                     *settled, std::move(extra));
  auto outcome = co_await std::move(rest);
  if (!outcome) discard_workspace(*settled);
  co_return outcome;
}

base::Task<Created> ConversationService::create_after_workspace(
    api_types::CreateConversationRequest request, std::string user_id, std::string id,
    std::int64_t created_at, common::ConversationSource source, const SettledWorkspace& settled,
    base::Json extra) const {
  // Step 6: the preset assistant.
  AssistantCollaborators collaborators{assistant_definition_repo(), assistant_state_repo(),
                                       assistant_preference_repo(), assistant_dispatcher()};
  auto resolve = resolve_preset_assistant(request.assistant, extra, std::move(collaborators));
  auto snapshot = co_await std::move(resolve);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));
  const AssistantSnapshot* frozen = *snapshot ? &**snapshot : nullptr;

  // Steps 7 to 9: the initial skills, linked into a fresh workspace only.
  auto choose = take_initial_skills(extra, frozen, skill_resolver_.get());
  auto skills = co_await std::move(choose);
  if (settled.auto_workspace && !skills.empty()) {
    auto link = link_initial_skills(skill_resolver_.get(), *agent_metadata_repo_, request.type,
                                    extra, id, *settled.auto_workspace, skills);
    co_await std::move(link);
  }
  extra["skills"] = skills;

  // Step 10: the MCP servers.
  std::optional<std::vector<std::string>> assistant_mcp_ids;
  if (frozen) assistant_mcp_ids = frozen->resolved_defaults.mcp_ids;
  auto select = select_conversation_mcp_servers(extra, std::move(assistant_mcp_ids),
                                                *agent_metadata_repo_, mcp_server_repo());
  auto mcp = co_await std::move(select);
  if (!mcp) co_return std::unexpected(std::move(mcp.error()));

  // The session row's agent is looked up before the transaction: nothing
  // waits inside it.
  auto prepare = prepare_acp_session_seed(*agent_metadata_repo_, id, extra);
  auto seed = co_await std::move(prepare);
  if (!seed) co_return std::unexpected(std::move(seed.error()));

  // Step 11's row.
  auto row = new_conversation_row({.id = id,
                                   .user_id = std::move(user_id),
                                   .name = std::move(request.name),
                                   .channel_chat_id = std::move(request.channel_chat_id),
                                   .source = source,
                                   .created_at = created_at},
                                  extra);
  if (!row) co_return std::unexpected(std::move(row.error()));

  // Steps 11 to 14 in one transaction: the row, the assistant snapshot, the
  // ACP session with its seed and the assistant preferences are stored
  // together or not at all.
  const bool remember_preferences = frozen != nullptr && assistant_preference_repo() != nullptr;
  auto write_rows = [&](db::ConversationTx& tx) -> ConversationResult<void> {
    if (auto inserted = tx.create(*row); !inserted) {
      return std::unexpected(ConversationError::from_db(inserted.error()));
    }
    if (frozen) {
      if (auto kept = store_assistant_snapshot(tx, id, *frozen); !kept) return kept;
    }
    if (auto session = create_acp_session_row(tx, *seed); !session) return session;
    if (remember_preferences) {
      if (auto kept = persist_assistant_preferences_from_snapshot(tx, *frozen); !kept) {
        return kept;
      }
    }
    return {};
  };
  auto transaction = detail::in_transaction<void>(*conversation_repo_, write_rows);
  auto stored = co_await std::move(transaction);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // Steps 15 to 18.
  auto response = row_to_response(std::move(*row), workspace_root_);
  if (!response) co_return std::unexpected(std::move(response.error()));
  broadcast_list_changed(response->id, "created", response->source);
  log_conversation_created(*response, extra);
  co_return std::move(*response);
}

base::Task<Created> ConversationService::clone_create(api_types::CloneConversationRequest request,
                                                      std::string user_id) const {
  auto create_call = create(std::move(request.conversation), std::move(user_id));
  co_return co_await std::move(create_call);
}

}  // namespace quroui::conversation
