#include "quroui_conversation/acp_session_seed.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/logging.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {
namespace acp_session_seed_detail {
namespace {

// The string value of `key`; none for an absent key, another JSON kind, or
// a document that is not an object.
std::optional<std::string> string_of(const base::Json& extra, std::string_view key) {
  const std::string* text = base::string_member(extra, key);
  return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}

// As string_of, with the empty string counting as absent.
std::optional<std::string> non_empty_string_of(const base::Json& extra, std::string_view key) {
  auto text = string_of(extra, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace
}  // namespace acp_session_seed_detail

bool AcpSessionSeed::seeds_runtime() const {
  return runtime.current_mode_id.has_value() || runtime.current_model_id.has_value();
}

base::Task<ConversationResult<std::string>> resolve_session_agent_id(
    db::IAgentMetadataRepository& agent_metadata_repo, const base::Json& extra) {
  using acp_session_seed_detail::non_empty_string_of;
  using acp_session_seed_detail::string_of;
  if (auto agent_id = non_empty_string_of(extra, "agent_id")) {
    // Refused here rather than kept: a conversation of no agent would take
    // every message and fail each one.
    auto found = co_await agent_metadata_repo.get(*agent_id);
    if (!found) {
      co_return std::unexpected(ConversationError::internal(
          fmt::format("agent_metadata lookup: {}", found.error().message())));
    }
    if (!*found) {
      co_return std::unexpected(ConversationError::bad_request(
          fmt::format("No agent has the id '{}' given as `agent_id`; GET /api/agents lists the "
                      "agents and their ids",
                      *agent_id)));
    }
    co_return std::move(*agent_id);
  }
  auto backend = non_empty_string_of(extra, "backend");
  if (!backend || string_of(extra, "agent_source").value_or("builtin") != "builtin") {
    co_return std::string();
  }
  auto row = co_await agent_metadata_repo.find_builtin_by_backend(std::move(*backend));
  if (!row) {
    co_return std::unexpected(ConversationError::internal(
        fmt::format("agent_metadata lookup: {}", row.error().message())));
  }
  co_return *row ? std::move((*row)->id) : std::string();
}

AcpSessionSeed acp_session_seed(std::string conversation_id, const base::Json& extra,
                                std::string agent_id) {
  using acp_session_seed_detail::non_empty_string_of;
  using acp_session_seed_detail::string_of;
  AcpSessionSeed seed;
  seed.row.conversation_id = std::move(conversation_id);
  seed.row.agent_backend = string_of(extra, "backend").value_or("");
  seed.row.agent_source = string_of(extra, "agent_source").value_or("builtin");
  seed.row.agent_id = std::move(agent_id);
  if (auto mode = non_empty_string_of(extra, "current_mode_id")) {
    seed.runtime.current_mode_id = std::move(*mode);
  }
  if (auto model = non_empty_string_of(extra, "current_model_id")) {
    seed.runtime.current_model_id = std::move(*model);
  }
  return seed;
}

base::Task<ConversationResult<AcpSessionSeed>> prepare_acp_session_seed(
    db::IAgentMetadataRepository& agent_metadata_repo, std::string conversation_id,
    const base::Json& extra) {
  auto agent_id = co_await resolve_session_agent_id(agent_metadata_repo, extra);
  if (!agent_id) co_return std::unexpected(std::move(agent_id.error()));
  co_return acp_session_seed(std::move(conversation_id), extra, std::move(*agent_id));
}

ConversationResult<void> create_acp_session_row(db::ConversationTx& tx,
                                                const AcpSessionSeed& seed) {
  base::log::debug(kServiceTarget, "Creating acp_session row");
  auto created = tx.create_acp_session(seed.row);
  if (!created) {
    return std::unexpected(ConversationError::internal(
        fmt::format("Failed to create acp_session row: {}", created.error().message())));
  }
  if (!seed.seeds_runtime()) return {};
  auto seeded = tx.save_acp_runtime_state(seed.row.conversation_id, seed.runtime);
  if (!seeded) {
    return std::unexpected(ConversationError::internal(
        fmt::format("Failed to seed acp_session runtime state: {}", seeded.error().message())));
  }
  return {};
}

}  // namespace quroui::conversation
