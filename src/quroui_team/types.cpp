#include "quroui_team/types.h"

#include <utility>

namespace quroui::team {

api_types::TeamAgentResponse TeamAgent::to_response_with_icon(
    std::optional<std::string> icon) const {
  api_types::TeamAgentResponse out;
  out.slot_id = slot_id;
  out.name = name;
  out.role = std::string(to_string(role));
  out.conversation_id = conversation_id;
  out.backend = backend;
  out.icon = std::move(icon);
  out.model = model;
  out.custom_agent_id = custom_agent_id;
  if (status) out.status = std::string(to_string(*status));
  out.pending_confirmations = 0;
  return out;
}

std::string write_agents_json(const std::vector<TeamAgent>& agents) {
  return base::write_json(agents);
}

std::expected<std::vector<TeamAgent>, base::ReadError> read_agents_json(std::string_view text) {
  return base::read_json<std::vector<TeamAgent>>(text);
}

std::expected<Team, base::ReadError> Team::from_row(const db::models::TeamRow& row) {
  auto agents = read_agents_json(row.agents);
  if (!agents) return std::unexpected(std::move(agents.error()));
  Team team;
  team.id = row.id;
  team.user_id = row.user_id;
  team.name = row.name;
  team.workspace = row.workspace;
  team.workspace_mode = row.workspace_mode;
  team.agents = std::move(*agents);
  team.lead_agent_id = row.lead_agent_id;
  team.session_mode = row.session_mode;
  team.agents_version = row.agents_version;
  team.created_at = row.created_at;
  team.updated_at = row.updated_at;
  return team;
}

const TeamAgent* Team::find_agent(std::string_view slot_id) const {
  for (const auto& agent : agents) {
    if (agent.slot_id == slot_id) return &agent;
  }
  return nullptr;
}

std::expected<TeamTask, base::ReadError> TeamTask::from_row(const db::models::TeamTaskRow& row) {
  TeamTask task;
  task.id = row.id;
  task.team_id = row.team_id;
  task.subject = row.subject;
  task.description = row.description;
  // The task board writes only the wire texts; anything else (an older or
  // foreign writer) is taken as work not yet started.
  task.status = base::from_wire_name<TaskStatus>(row.status).value_or(TaskStatus::Pending);
  task.owner = row.owner;
  auto blocked_by = base::read_json<std::vector<std::string>>(row.blocked_by);
  if (!blocked_by) return std::unexpected(std::move(blocked_by.error()));
  task.blocked_by = std::move(*blocked_by);
  auto blocks = base::read_json<std::vector<std::string>>(row.blocks);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  task.blocks = std::move(*blocks);
  if (row.metadata) {
    auto metadata = base::parse_json(*row.metadata);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    task.metadata = std::move(metadata->value);
  }
  task.created_at = row.created_at;
  task.updated_at = row.updated_at;
  return task;
}

db::models::TeamTaskRow TeamTask::to_row() const {
  db::models::TeamTaskRow row;
  row.id = id;
  row.team_id = team_id;
  row.subject = subject;
  row.description = description;
  row.status = std::string(to_string(status));
  row.owner = owner;
  row.blocked_by = base::write_json(blocked_by);
  row.blocks = base::write_json(blocks);
  if (metadata) row.metadata = base::dump_compact(*metadata);
  row.created_at = created_at;
  row.updated_at = updated_at;
  return row;
}

std::optional<std::string> files_column(const std::optional<std::vector<std::string>>& files) {
  if (!files || files->empty()) return std::nullopt;
  return base::write_json(*files);
}

std::optional<MailboxMessage> MailboxMessage::from_row(const db::models::MailboxMessageRow& row) {
  auto type = base::from_wire_name<MailboxMessageType>(row.type);
  if (!type) return std::nullopt;
  MailboxMessage message;
  message.id = row.id;
  message.team_id = row.team_id;
  message.to_agent_id = row.to_agent_id;
  message.from_agent_id = row.from_agent_id;
  message.type = *type;
  message.content = row.content;
  message.summary = row.summary;
  if (row.files) {
    // Attachments are a convenience of the message: a column that does not
    // read loses them, not the message.
    auto files = base::read_json<std::vector<std::string>>(*row.files);
    if (files && !files->empty()) message.files = std::move(*files);
  }
  message.read = row.read;
  message.created_at = row.created_at;
  return message;
}

db::models::MailboxMessageRow MailboxMessage::to_row() const {
  db::models::MailboxMessageRow row;
  row.id = id;
  row.team_id = team_id;
  row.to_agent_id = to_agent_id;
  row.from_agent_id = from_agent_id;
  row.type = std::string(to_string(type));
  row.content = content;
  row.summary = summary;
  row.files = files_column(files);
  row.read = read;
  row.created_at = created_at;
  return row;
}

std::vector<MailboxMessage> messages_from_rows(
    const std::vector<db::models::MailboxMessageRow>& rows) {
  std::vector<MailboxMessage> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (auto message = MailboxMessage::from_row(row)) out.push_back(std::move(*message));
  }
  return out;
}

}  // namespace quroui::team
