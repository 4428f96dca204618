#include "quroui_channel/session.h"

#include <set>

#include "base/logging.h"
#include "quroui_common/id.h"

namespace quroui::channel {

namespace {

constexpr std::string_view kSessionTarget = "quroui_channel::session";
using db::models::AssistantSessionRow;

ChannelError session_db_error(db::DbError e) { return ChannelError::database(std::move(e)); }

}  // namespace

SessionManager::SessionManager(std::shared_ptr<db::IChannelRepository> repository,
                               ChannelClock clock)
    : repo_(std::move(repository)), clock_(std::move(clock)) {}

AssistantSessionRow SessionManager::candidate(std::string user_id, std::string chat_id,
                                              std::string agent_type,
                                              std::optional<std::string> workspace) const {
  const std::int64_t now = clock_();
  return AssistantSessionRow{common::generate_id(),
                             std::move(user_id),
                             std::move(agent_type),
                             std::nullopt,
                             std::move(workspace),
                             std::move(chat_id),
                             now,
                             now};
}

base::Task<ChannelResult<AssistantSessionRow>> SessionManager::get_or_create_session(
    std::string user_id, std::string chat_id, std::string agent_type,
    std::optional<std::string> workspace) {
  auto fresh = candidate(user_id, chat_id, std::move(agent_type), std::move(workspace));
  auto resolving = repo_->get_or_create_session(user_id, chat_id, std::move(fresh));
  auto session = co_await std::move(resolving);
  if (!session) co_return std::unexpected(session_db_error(std::move(session.error())));
  base::log::debug(kSessionTarget, "session resolved",
                   {{"session_id", session->id}, {"user_id", user_id}, {"chat_id", chat_id}});
  co_return std::move(*session);
}

base::Task<ChannelResult<std::optional<AssistantSessionRow>>> SessionManager::get_session_by_id(
    std::string session_id) {
  auto reading = repo_->get_session(std::move(session_id));
  auto session = co_await std::move(reading);
  if (!session) co_return std::unexpected(session_db_error(std::move(session.error())));
  co_return std::move(*session);
}

base::Task<ChannelResult<AssistantSessionRow>> SessionManager::reset_session(
    std::string user_id, std::string chat_id, std::string agent_type,
    std::optional<std::string> workspace) {
  auto fresh = candidate(user_id, chat_id, std::move(agent_type), std::move(workspace));
  auto resetting = repo_->reset_session(user_id, chat_id, std::move(fresh));
  auto session = co_await std::move(resetting);
  if (!session) co_return std::unexpected(session_db_error(std::move(session.error())));
  base::log::info(kSessionTarget, "session reset",
                  {{"session_id", session->id}, {"user_id", user_id}, {"chat_id", chat_id}});
  co_return std::move(*session);
}

base::Task<ChannelResult<void>> SessionManager::bind_conversation(std::string session_id,
                                                                  std::string conversation_id) {
  auto binding = repo_->update_session_conversation(session_id, conversation_id);
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(session_db_error(std::move(bound.error())));
  base::log::debug(kSessionTarget, "session bound to conversation",
                   {{"session_id", session_id}, {"conversation_id", conversation_id}});
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<AssistantSessionRow>> SessionManager::update_agent_type(
    std::string user_id, std::string chat_id, std::string agent_type) {
  auto session = co_await get_or_create_session(std::move(user_id), std::move(chat_id), agent_type,
                                                std::nullopt);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto updating = repo_->update_session_agent_type(session->id, agent_type);
  auto updated = co_await std::move(updating);
  if (!updated) co_return std::unexpected(session_db_error(std::move(updated.error())));
  base::log::debug(kSessionTarget, "session agent_type updated",
                   {{"session_id", session->id}, {"agent_type", agent_type}});
  session->agent_type = std::move(agent_type);
  co_return std::move(*session);
}

base::Task<ChannelResult<void>> SessionManager::cleanup_user_sessions(std::string user_id) {
  auto deleting = repo_->delete_sessions_by_user(user_id);
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(session_db_error(std::move(deleted.error())));
  base::log::info(kSessionTarget, "cleaned up user sessions", {{"user_id", user_id}});
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<std::uint64_t>> SessionManager::clear_all_sessions() {
  auto reading = repo_->get_all_sessions();
  auto sessions = co_await std::move(reading);
  if (!sessions) co_return std::unexpected(session_db_error(std::move(sessions.error())));
  std::set<std::string> handled;
  for (const auto& session : *sessions) {
    if (!handled.insert(session.user_id).second) continue;
    auto deleting = repo_->delete_sessions_by_user(session.user_id);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(session_db_error(std::move(deleted.error())));
  }
  const std::uint64_t count = sessions->size();
  base::log::info(kSessionTarget, "cleared all channel sessions", {{"count", count}});
  co_return count;
}

base::Task<ChannelResult<std::vector<AssistantSessionRow>>> SessionManager::get_active_sessions() {
  auto reading = repo_->get_all_sessions();
  auto sessions = co_await std::move(reading);
  if (!sessions) co_return std::unexpected(session_db_error(std::move(sessions.error())));
  co_return std::move(*sessions);
}

}  // namespace quroui::channel
