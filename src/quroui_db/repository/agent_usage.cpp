#include "quroui_db/repository/agent_usage.h"

#include "quroui_db/repository/query_support.h"
#include "quroui_db/row.h"

namespace quroui::db {

constexpr auto sql_row(base::Tag<AgentUsers::Conversation>) {
  using R = AgentUsers::Conversation;
  return row<R>(column("id", &R::id), column("name", &R::name));
}
constexpr auto sql_row(base::Tag<AgentUsers::TeamMember>) {
  using R = AgentUsers::TeamMember;
  return row<R>(column("team_id", &R::team_id), column("team_name", &R::team_name),
                column("member_name", &R::member_name));
}
constexpr auto sql_row(base::Tag<AgentUsers::Job>) {
  using R = AgentUsers::Job;
  return row<R>(column("id", &R::id), column("name", &R::name));
}

namespace {

using repository_detail::lift;
using repository_detail::read_snapshot;

// A team member's conversation carries "teamId": it is listed as the
// member.
constexpr std::string_view kConversations =
    "SELECT id, name FROM conversations WHERE json_valid(extra) "
    "AND json_extract(extra, '$.agent_id') = ?1 AND json_extract(extra, '$.teamId') IS NULL "
    "ORDER BY updated_at DESC, id";
constexpr std::string_view kTeamMembers =
    "SELECT t.id AS team_id, t.name AS team_name, "
    "COALESCE(json_extract(a.value, '$.name'), '') AS member_name "
    "FROM teams t, json_each(CASE WHEN json_valid(t.agents) THEN t.agents ELSE '[]' END) a "
    "WHERE json_extract(a.value, '$.custom_agent_id') = ?1 "
    "ORDER BY t.name, t.id, CAST(a.key AS INTEGER)";
constexpr std::string_view kJobs =
    "SELECT id, name FROM cron_jobs WHERE "
    "(json_valid(agent_config) AND json_extract(agent_config, '$.custom_agent_id') = ?1 "
    " AND COALESCE(json_extract(agent_config, '$.is_preset'), 0) = 0) "
    "OR conversation_id IN (SELECT id FROM conversations WHERE json_valid(extra) "
    " AND json_extract(extra, '$.agent_id') = ?1) "
    "ORDER BY name, id";

}  // namespace

base::Task<std::expected<AgentUsers, DbError>> AgentUsageQuery::users_of(std::string agent_id) {
  co_return co_await db_.run([&](Connection& c) -> std::expected<AgentUsers, DbError> {
    return read_snapshot(c, [&]() -> std::expected<AgentUsers, DbError> {
      AgentUsers users;
      auto conversations = lift(c.fetch_all<AgentUsers::Conversation>(kConversations, agent_id));
      if (!conversations) return std::unexpected(std::move(conversations.error()));
      auto members = lift(c.fetch_all<AgentUsers::TeamMember>(kTeamMembers, agent_id));
      if (!members) return std::unexpected(std::move(members.error()));
      auto jobs = lift(c.fetch_all<AgentUsers::Job>(kJobs, agent_id));
      if (!jobs) return std::unexpected(std::move(jobs.error()));
      users.conversations = std::move(*conversations);
      users.team_members = std::move(*members);
      users.jobs = std::move(*jobs);
      return users;
    });
  });
}

}  // namespace quroui::db
