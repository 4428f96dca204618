#include "quroui_team/mailbox.h"

#include <string_view>
#include <utility>

#include "base/logging.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"

namespace quroui::team {

namespace {

constexpr std::string_view kMailboxTarget = "quroui_team::mailbox";

}  // namespace

base::Task<TeamResult<MailboxMessage>> Mailbox::write(std::string team_id, std::string to_agent_id,
                                                      std::string from_agent_id,
                                                      std::string content, MailboxMessageType type,
                                                      std::optional<std::string> summary) {
  co_return co_await write_with_files(std::move(team_id), std::move(to_agent_id),
                                      std::move(from_agent_id), std::move(content), type,
                                      std::move(summary), std::nullopt);
}

base::Task<TeamResult<MailboxMessage>> Mailbox::write_with_files(
    std::string team_id, std::string to_agent_id, std::string from_agent_id, std::string content,
    MailboxMessageType type, std::optional<std::string> summary,
    std::optional<std::vector<std::string>> files) {
  db::models::MailboxMessageRow row{.id = common::generate_id(),
                                    .team_id = std::move(team_id),
                                    .to_agent_id = std::move(to_agent_id),
                                    .from_agent_id = std::move(from_agent_id),
                                    .type = std::string(to_string(type)),
                                    .content = std::move(content),
                                    .summary = std::move(summary),
                                    .files = files_column(files),
                                    .read = false,
                                    .created_at = common::now_ms()};
  auto written = co_await repo_->write_message(row);
  if (!written) co_return std::unexpected(TeamError::Database(std::move(written.error())));
  base::log::debug(kMailboxTarget, "mailbox message written",
                   {{"team_id", row.team_id},
                    {"to", row.to_agent_id},
                    {"from", row.from_agent_id},
                    {"msg_type", row.type}});
  // The row was built from a known type, so it reads.
  co_return *MailboxMessage::from_row(row);
}

base::Task<TeamResult<std::vector<MailboxMessage>>> Mailbox::peek_unread(std::string team_id,
                                                                         std::string agent_id) {
  auto rows = co_await repo_->peek_unread(team_id, agent_id);
  if (!rows) co_return std::unexpected(TeamError::Database(std::move(rows.error())));
  base::log::debug(kMailboxTarget, "mailbox peek_unread",
                   {{"team_id", team_id}, {"agent_id", agent_id}, {"count", rows->size()}});
  co_return messages_from_rows(*rows);
}

base::Task<TeamResult<void>> Mailbox::mark_read_batch(std::vector<std::string> ids) {
  auto marked = co_await repo_->mark_read_batch(std::move(ids));
  if (!marked) co_return std::unexpected(TeamError::Database(std::move(marked.error())));
  co_return TeamResult<void>();
}

base::Task<TeamResult<std::size_t>> Mailbox::mark_all_unread_for_agents_read(
    std::string team_id, std::vector<std::string> agent_ids) {
  std::vector<std::string> ids;
  for (std::string& agent_id : agent_ids) {
    auto unread = co_await peek_unread(team_id, std::move(agent_id));
    if (!unread) co_return std::unexpected(std::move(unread.error()));
    for (MailboxMessage& message : *unread) ids.push_back(std::move(message.id));
  }
  const std::size_t count = ids.size();
  if (count > 0) {
    auto marked = co_await mark_read_batch(std::move(ids));
    if (!marked) co_return std::unexpected(std::move(marked.error()));
  }
  co_return count;
}

}  // namespace quroui::team
