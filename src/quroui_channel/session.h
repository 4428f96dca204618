// SessionManager ties one authorized chat user in one chat to an agent type
// and, after the first message, to one agent conversation. Sessions live
// only in `assistant_sessions`; the manager keeps nothing in memory.
//
// At most one session is looked up per (user id, chat id); the user id is
// the authorized-user row's id, not the platform user id. A reset deletes
// the old session and inserts the new one in one write transaction, so a
// failure keeps the old session.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_channel/clock.h"
#include "quroui_channel/error.h"
#include "quroui_db/repository/channel_repository.h"

namespace quroui::channel {

class SessionManager {
 public:
  explicit SessionManager(std::shared_ptr<db::IChannelRepository> repository,
                          ChannelClock clock = system_channel_clock());

  // The stored session with its activity refreshed (its agent type kept),
  // or a new one with `agent_type`.
  base::Task<ChannelResult<db::models::AssistantSessionRow>> get_or_create_session(
      std::string user_id, std::string chat_id, std::string agent_type,
      std::optional<std::string> workspace);
  base::Task<ChannelResult<std::optional<db::models::AssistantSessionRow>>> get_session_by_id(
      std::string session_id);
  // A new session (new id, no conversation) in place of the chat's old one.
  base::Task<ChannelResult<db::models::AssistantSessionRow>> reset_session(
      std::string user_id, std::string chat_id, std::string agent_type,
      std::optional<std::string> workspace);
  base::Task<ChannelResult<void>> bind_conversation(std::string session_id,
                                                    std::string conversation_id);
  base::Task<ChannelResult<db::models::AssistantSessionRow>> update_agent_type(
      std::string user_id, std::string chat_id, std::string agent_type);
  base::Task<ChannelResult<void>> cleanup_user_sessions(std::string user_id);
  // Deletes every session, user by user; the number of sessions found. The
  // first failed deletion ends it (users handled before stay cleared).
  base::Task<ChannelResult<std::uint64_t>> clear_all_sessions();
  // Every session, most recent activity first.
  base::Task<ChannelResult<std::vector<db::models::AssistantSessionRow>>> get_active_sessions();

 private:
  db::models::AssistantSessionRow candidate(std::string user_id, std::string chat_id,
                                            std::string agent_type,
                                            std::optional<std::string> workspace) const;

  std::shared_ptr<db::IChannelRepository> repo_;
  ChannelClock clock_;
};

}  // namespace quroui::channel
