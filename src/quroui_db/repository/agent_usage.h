// What still names a catalogue agent by its id: the conversations whose
// settings run it, the team members made of it and the scheduled jobs that
// start it. The custom-agent service reads it when an agent is deleted, so
// that the answer can say what will ask for another agent from then on.
//
//   AgentUsageQuery usage(db);
//   auto users = co_await usage.users_of("a1b2c3d4");
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_db/database.h"
#include "quroui_db/error.h"

namespace quroui::db {

struct AgentUsers {
  struct Conversation {
    std::string id;
    std::string name;
  };
  struct TeamMember {
    std::string team_id;
    std::string team_name;
    std::string member_name;
  };
  struct Job {
    std::string id;
    std::string name;
  };
  // Conversations of no team ("agent_id" of their settings), most
  // recently updated first.
  std::vector<Conversation> conversations;
  // Members whose custom_agent_id is the agent, by team name then member
  // order.
  std::vector<TeamMember> team_members;
  // Jobs whose own agent is the agent (not a preset), or whose bound
  // conversation runs it; by name.
  std::vector<Job> jobs;

  bool empty() const { return conversations.empty() && team_members.empty() && jobs.empty(); }
};

class AgentUsageQuery {
 public:
  explicit AgentUsageQuery(Database db) : db_(std::move(db)) {}

  // One read snapshot over the three tables.
  base::Task<std::expected<AgentUsers, DbError>> users_of(std::string agent_id);

 private:
  Database db_;
};

}  // namespace quroui::db
