// Rows of the team tables: `teams`, `mailbox`, `team_tasks`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

// `agents` is the JSON array of slots; `agents_version` names its layout
// ("1.0.0" legacy camelCase, "1.0.1" snake_case).
struct TeamRow {
  std::string id;
  std::string user_id;
  std::string name;
  std::string workspace;
  std::string workspace_mode;
  std::string agents;
  std::optional<std::string> lead_agent_id;
  std::optional<std::string> session_mode;
  std::string agents_version;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const TeamRow&, const TeamRow&) = default;
};
constexpr auto sql_row(base::Tag<TeamRow>) {
  using R = TeamRow;
  return row<R>(column("id", &R::id), column("user_id", &R::user_id), column("name", &R::name),
                column("workspace", &R::workspace), column("workspace_mode", &R::workspace_mode),
                column("agents", &R::agents), column("lead_agent_id", &R::lead_agent_id),
                column("session_mode", &R::session_mode),
                column("agents_version", &R::agents_version), column("created_at", &R::created_at),
                column("updated_at", &R::updated_at));
}

// A message between two agents of a team.
struct MailboxMessageRow {
  std::string id;
  std::string team_id;
  std::string to_agent_id;
  std::string from_agent_id;
  std::string type;
  std::string content;
  std::optional<std::string> summary;
  std::optional<std::string> files;
  bool read = false;
  std::int64_t created_at = 0;

  friend bool operator==(const MailboxMessageRow&, const MailboxMessageRow&) = default;
};
constexpr auto sql_row(base::Tag<MailboxMessageRow>) {
  using R = MailboxMessageRow;
  return row<R>(column("id", &R::id), column("team_id", &R::team_id),
                column("to_agent_id", &R::to_agent_id), column("from_agent_id", &R::from_agent_id),
                column("type", &R::type), column("content", &R::content),
                column("summary", &R::summary), column("files", &R::files),
                column("read", &R::read), column("created_at", &R::created_at));
}

// An entry of a team's task board. `metadata` is NULL rather than "{}".
struct TeamTaskRow {
  std::string id;
  std::string team_id;
  std::string subject;
  std::optional<std::string> description;
  std::string status;
  std::optional<std::string> owner;
  std::string blocked_by;
  std::string blocks;
  std::optional<std::string> metadata;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const TeamTaskRow&, const TeamTaskRow&) = default;
};
constexpr auto sql_row(base::Tag<TeamTaskRow>) {
  using R = TeamTaskRow;
  return row<R>(column("id", &R::id), column("team_id", &R::team_id),
                column("subject", &R::subject), column("description", &R::description),
                column("status", &R::status), column("owner", &R::owner),
                column("blocked_by", &R::blocked_by), column("blocks", &R::blocks),
                column("metadata", &R::metadata), column("created_at", &R::created_at),
                column("updated_at", &R::updated_at));
}

}  // namespace quroui::db::models
