#include "quroui_team/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quroui_team/team_db_test_fixture.h"

namespace quroui::team {
namespace {

class TeamWorkspaceRulesTest : public testing::TeamDbTest {};

TEST_F(TeamWorkspaceRulesTest, CreateAndRuntimeChecksAnswerTheirOwnErrors) {
  const auto dir = dir_ / "ws";
  std::filesystem::create_directories(dir);
  const auto file = dir_ / "plain.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::string path;
    std::optional<TeamError::Kind> create_error;
    std::optional<TeamError::Kind> runtime_error;
    std::string empty_text;  // the InvalidRequest texts of a blank path
  };
  using K = TeamError::Kind;
  const std::vector<Case> cases = {
      {dir.string(), std::nullopt, std::nullopt, ""},
      {dir.string() + "/", std::nullopt, std::nullopt, ""},
      {file.string(), K::WorkspacePathUnavailable, K::WorkspacePathRuntimeUnavailable, ""},
      {(dir_ / "gone").string(), K::WorkspacePathUnavailable, K::WorkspacePathRuntimeUnavailable,
       ""},
      {" " + dir.string(), K::WorkspacePathUnavailable, K::WorkspacePathRuntimeUnavailable, ""},
      {"   ", K::InvalidRequest, K::InvalidRequest, "empty"},
  };
  for (const auto& c : cases) {
    auto created = validate_create_workspace_path(c.path);
    auto runtime = validate_runtime_workspace_path(c.path);
    if (!c.create_error) {
      EXPECT_EQ(created.value(), c.path) << "answered exactly as given";
      EXPECT_EQ(runtime.value(), c.path);
      EXPECT_EQ(usable_runtime_workspace(c.path), c.path);
      continue;
    }
    ASSERT_FALSE(created.has_value()) << c.path;
    ASSERT_FALSE(runtime.has_value()) << c.path;
    EXPECT_EQ(created.error().kind(), *c.create_error) << c.path;
    EXPECT_EQ(runtime.error().kind(), *c.runtime_error) << c.path;
    EXPECT_EQ(usable_runtime_workspace(c.path), std::nullopt) << c.path;
    if (c.empty_text.empty()) {
      EXPECT_EQ(created.error().text(), c.path) << "carries the path";
    } else {
      EXPECT_EQ(created.error().text(), "Workspace directory is empty");
      EXPECT_EQ(runtime.error().text(), "Team workspace is empty");
    }
  }
}

TEST_F(TeamWorkspaceRulesTest, InheritReplacesOnlyWithANonBlankWorkspace) {
  base::Json extra{{"workspace", "/old"}};
  inherit_team_workspace(extra, " \u3000 ");
  EXPECT_EQ(extra["workspace"], "/old") << "a blank workspace changes nothing";
  inherit_team_workspace(extra, " /w ");
  EXPECT_EQ(extra["workspace"], " /w ") << "kept exactly as given";
}

TEST_F(TeamWorkspaceRulesTest, WriteStoresTheWorkspaceAlone) {
  ASSERT_TRUE(run(repo_->create_team(db::models::TeamRow{.id = "t1",
                                                         .user_id = "u1",
                                                         .name = "Crew",
                                                         .workspace = "",
                                                         .workspace_mode = "shared",
                                                         .agents = "[]",
                                                         .lead_agent_id = std::nullopt,
                                                         .session_mode = std::nullopt,
                                                         .agents_version = "1.0.1",
                                                         .created_at = 10,
                                                         .updated_at = 10})));
  ASSERT_TRUE(run(write_team_workspace(repo_, "t1", "/new")));
  EXPECT_EQ(sql_value("SELECT workspace || '|' || name || '|' || agents FROM teams"),
            "/new|Crew|[]");
}

}  // namespace
}  // namespace quroui::team
