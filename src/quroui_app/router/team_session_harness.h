// For tests and benchmarks that run a live team over the application's
// services in their own process: the environment the scripted agent's
// launcher needs once the in-process server starts it, and a TeamSession
// assembled over AppServices::team_adapters the way the team service will
// assemble one (team row stored, roster, run manager, projection, loops).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_app/router/team_conversation_adapters.h"
#include "quroui_app/services.h"
#include "quroui_db/repository/team_repository.h"
#include "quroui_team/mailbox.h"
#include "quroui_team/roster.h"
#include "quroui_team/session.h"
#include "quroui_team/task_board.h"
#include "quroui_team/team_run.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace quroui::app::router {

// While it lives: `root`/bin first on PATH (then node's folder and the
// system's), HOME `root`/home, no login shell and no built-in skills, so a
// custom agent's command resolves to a launcher the caller puts in bin()
// and the agent receives exactly the prompts sent.
class ScriptedAgentEnvironment {
 public:
  explicit ScriptedAgentEnvironment(const std::filesystem::path& root)
      : bin_(root / "bin"),
        home_(root / "home"),
        path_(
            "PATH",
            bin_.string() + ":" +
                testkit::find_executable("node").value_or("/usr/bin/node").parent_path().string() +
                ":/usr/bin:/bin"),
        home_env_("HOME", home_.string()),
        builtin_skills_("QUROUI_BUILTIN_SKILLS_PATH", (root / "no-builtin-skills").string()) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(home_);
  }

  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path bin_;
  std::filesystem::path home_;
  testkit::ScopedEnv path_;
  testkit::ScopedEnv no_login_shell_{"SHELL", std::nullopt};
  testkit::ScopedEnv home_env_;
  testkit::ScopedEnv builtin_skills_;
};

// A team's live parts over the application's services.
struct LiveTeam {
  std::shared_ptr<db::ITeamRepository> teams;
  std::shared_ptr<team::Mailbox> mailbox;
  std::shared_ptr<team::TeammateManager> roster;
  std::shared_ptr<team::TeamRunManager> runs;
  std::shared_ptr<team::TeamSession> session;
};

// Stores team `team_id` ("T"-style `name`, owned by `owner`, the first lead
// of `agents` as its lead, `workspace` shared) and assembles its session,
// its loops on `executor`; no loop is started. The error is the store's.
inline base::Task<std::expected<LiveTeam, std::string>> assemble_live_team(
    const AppServices& services, boost::asio::any_io_executor executor, std::string team_id,
    std::string name, std::string owner, std::vector<team::TeamAgent> agents,
    std::string workspace) {
  LiveTeam live;
  live.teams = std::make_shared<db::SqliteTeamRepository>(services.database);
  std::optional<std::string> lead;
  for (const auto& agent : agents) {
    if (!lead && agent.role == team::TeammateRole::Lead) lead = agent.slot_id;
  }
  auto storing = live.teams->create_team({.id = team_id,
                                          .user_id = owner,
                                          .name = name,
                                          .workspace = std::move(workspace),
                                          .workspace_mode = "shared",
                                          .agents = team::write_agents_json(agents),
                                          .lead_agent_id = lead,
                                          .session_mode = std::nullopt,
                                          .agents_version = "1"});
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(stored.error().message());
  live.mailbox = std::make_shared<team::Mailbox>(live.teams);
  live.roster = std::make_shared<team::TeammateManager>(
      team_id, std::move(agents), live.mailbox, std::make_shared<team::TaskBoard>(live.teams),
      services.event_bus);
  live.runs = std::make_shared<team::TeamRunManager>(
      team_id, team::TeamEventEmitter(team_id, services.event_bus));
  live.session = std::make_shared<team::TeamSession>(team::TeamSessionParts{
      .team_id = team_id,
      .team_name = std::move(name),
      .user_id = std::move(owner),
      .roster = live.roster,
      .runs = live.runs,
      .projection =
          std::make_shared<team::TeamMessageProjection>(services.team_adapters, services.event_bus),
      .turns = services.team_adapters,
      .cancels = services.team_adapters,
      .loops = std::make_shared<team::EventLoopRegistry>(std::move(executor)),
      .catalogue = {}});
  co_return live;
}

}  // namespace quroui::app::router
