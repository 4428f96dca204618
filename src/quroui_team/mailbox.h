// The team mailbox: the messages addressed to the slots of a team, stored
// in the `mailbox` table until the recipient's turn marks them read. Holds
// nothing but the repository handle; every call names its team.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/error.h"
#include "quroui_team/types.h"

namespace quroui::team {

class Mailbox {
 public:
  explicit Mailbox(std::shared_ptr<db::ITeamRepository> repo) : repo_(std::move(repo)) {}

  // Stores a new unread message (new id, now) and answers it as stored.
  // `from_agent_id` is a slot id or kUserSender. A repository failure is
  // Database and stores nothing.
  base::Task<TeamResult<MailboxMessage>> write(std::string team_id, std::string to_agent_id,
                                               std::string from_agent_id, std::string content,
                                               MailboxMessageType type,
                                               std::optional<std::string> summary);
  // write with attached file paths: a non-empty list is stored as a compact
  // JSON array, none or an empty list as NULL.
  base::Task<TeamResult<MailboxMessage>> write_with_files(
      std::string team_id, std::string to_agent_id, std::string from_agent_id, std::string content,
      MailboxMessageType type, std::optional<std::string> summary,
      std::optional<std::vector<std::string>> files);

  // The slot's unread messages, oldest first, marking nothing. Rows of an
  // unknown type are left out.
  base::Task<TeamResult<std::vector<MailboxMessage>>> peek_unread(std::string team_id,
                                                                  std::string agent_id);
  // Marks those messages read; unknown ids are ignored.
  base::Task<TeamResult<void>> mark_read_batch(std::vector<std::string> ids);
  // Marks every unread message of those slots read (as peek_unread sees
  // them) and answers how many. A failed read stores nothing; the marking
  // itself is not one transaction.
  base::Task<TeamResult<std::size_t>> mark_all_unread_for_agents_read(
      std::string team_id, std::vector<std::string> agent_ids);

 private:
  std::shared_ptr<db::ITeamRepository> repo_;
};

}  // namespace quroui::team
