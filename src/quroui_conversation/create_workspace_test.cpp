#include "quroui_conversation/create_workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quroui::conversation {
namespace create_workspace_test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using common::AgentType;

// Draws ids from a list, in order, and counts the draws.
struct IdList {
  std::vector<std::string> ids;
  std::size_t drawn = 0;
  std::function<std::string()> draw() {
    return [this] { return ids.at(drawn++); };
  }
};

TEST(ConversationLabel, FollowsTheBackendOnlyForAcp) {
  struct Case {
    AgentType type;
    std::optional<Json> backend;
    const char* label;
  };
  const Case cases[] = {
      {AgentType::Acp, Json("claude"), "claude"},
      {AgentType::Acp, std::nullopt, "acp"},
      {AgentType::Acp, Json(""), "acp"},
      {AgentType::Acp, Json(nullptr), "acp"},
      {AgentType::Acp, Json(7), "acp"},
      {AgentType::Acp, Json::array({"claude"}), "acp"},
      {AgentType::Gemini, Json("claude"), "gemini"},
      {AgentType::OpenclawGateway, std::nullopt, "openclaw-gateway"},
      {AgentType::Qurors, Json("x"), "qurors"},
  };
  for (const auto& c : cases) {
    const Json* backend = c.backend ? &*c.backend : nullptr;
    EXPECT_EQ(conversation_label(c.type, backend), c.label)
        << base::wire_name(c.type) << " " << (backend ? backend->dump() : "absent");
  }
}

class WorkspaceTest : public ::testing::Test {
 protected:
  fs::path base() const { return dir_ / "work"; }
  fs::path conversations() const { return base() / "conversations"; }
  std::vector<fs::path> made() const {
    std::vector<fs::path> out;
    if (!fs::exists(conversations())) return out;
    for (const auto& e : fs::directory_iterator(conversations())) out.push_back(e.path());
    return out;
  }
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  testkit::TempDir dir_{"create-workspace"};
};

TEST_F(WorkspaceTest, AnAutoWorkspaceIsMadeUnderConversationsForAnyUnusableWorkspaceValue) {
  struct Case {
    Json extra;
    const char* dir_name;
  };
  const Case cases[] = {
      {Json(nullptr), "acp-temp-0000000a"},
      {Json{{"backend", "claude"}}, "claude-temp-0000000a"},
      {Json{{"workspace", ""}, {"backend", ""}}, "acp-temp-0000000a"},
      {Json{{"workspace", nullptr}, {"custom_workspace", true}}, "acp-temp-0000000a"},
      {Json{{"workspace", 5}, {"backend", 5}}, "acp-temp-0000000a"},
      {Json{{"workspace", false}}, "acp-temp-0000000a"},
      {Json{{"workspace", Json::array({"/tmp"})}}, "acp-temp-0000000a"},
      {Json{{"workspace", Json::object()}}, "acp-temp-0000000a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    fs::remove_all(base());  // "conversations" is made on first need
    Json extra = c.extra;
    std::string id = "0000000a";
    IdList ids;
    auto settled = settle_workspace(extra, AgentType::Acp, base(), id, ids.draw());
    ASSERT_TRUE(settled) << settled.error().to_string();
    const fs::path expected = conversations() / c.dir_name;
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_FALSE(settled->custom);
    EXPECT_EQ(settled->auto_workspace, expected);
    EXPECT_EQ(extra["workspace"], expected.string());
    EXPECT_FALSE(extra.contains("custom_workspace"));
    EXPECT_EQ(id, "0000000a");
    EXPECT_EQ(ids.drawn, 0u);
  }
}

TEST_F(WorkspaceTest, ACustomWorkspaceIsCheckedAndKeptExactlyAsSent) {
  const fs::path existing = dir_ / "project";
  fs::create_directories(existing);
  touch(dir_ / "file.txt");
  fs::create_directory_symlink(existing, dir_ / "link");
  const std::string missing = (dir_ / "missing").string();

  struct Case {
    std::string workspace;
    std::optional<ConversationError> error;
  };
  const Case cases[] = {
      {existing.string() + "/", std::nullopt},
      {(dir_ / "link").string(), std::nullopt},  // the link's own path is stored
      {" \t\n", ConversationError::bad_request("Workspace directory is empty")},
      {missing, ConversationError::workspace_path_unavailable(missing)},
      {(dir_ / "file.txt").string(),
       ConversationError::workspace_path_unavailable((dir_ / "file.txt").string())},
      // Not trimmed, so the blank makes it relative; no "~" expansion either.
      {" " + existing.string(),
       ConversationError::bad_request("Workspace directory must be an absolute path:  " +
                                      existing.string())},
      {"~/projects",
       ConversationError::bad_request("Workspace directory must be an absolute path: ~/projects")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    const Json sent{{"workspace", c.workspace}, {"custom_workspace", true}, {"backend", "claude"}};
    Json extra = sent;
    std::string id = "0000000b";
    IdList ids;
    auto settled = settle_workspace(extra, AgentType::Acp, base(), id, ids.draw());
    EXPECT_TRUE(made().empty());
    if (c.error) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error(), *c.error);
      EXPECT_EQ(extra, sent);
      continue;
    }
    ASSERT_TRUE(settled) << settled.error().to_string();
    EXPECT_TRUE(settled->custom);
    EXPECT_EQ(settled->auto_workspace, std::nullopt);
    EXPECT_EQ(extra, (Json{{"workspace", c.workspace}, {"backend", "claude"}}));
  }
}

TEST_F(WorkspaceTest, ALabelThatCannotBeOneDirectoryNameIsRefusedBeforeAnythingIsMade) {
  for (std::string backend : {std::string("a/b"), std::string("/"), std::string("a\0b", 3)}) {
    Json extra{{"backend", backend}};
    std::string id = "0000000c";
    IdList ids;
    auto settled = settle_workspace(extra, AgentType::Acp, base(), id, ids.draw());
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().kind(), ConversationError::Kind::BadRequest);
    EXPECT_FALSE(fs::exists(base()));
    EXPECT_FALSE(extra.contains("workspace"));
  }
}

TEST_F(WorkspaceTest, ATakenNameIsNeverSharedAndAnotherIdIsDrawn) {
  fs::create_directories(conversations() / "claude-temp-0000000d");
  touch(conversations() / "claude-temp-0000000e");  // any kind of entry counts
  Json extra{{"backend", "claude"}};
  std::string id = "0000000d";
  IdList ids{{"0000000e", "0000000f"}};
  auto settled = settle_workspace(extra, AgentType::Acp, base(), id, ids.draw());
  ASSERT_TRUE(settled) << settled.error().to_string();
  EXPECT_EQ(id, "0000000f");
  EXPECT_EQ(ids.drawn, 2u);
  EXPECT_EQ(settled->auto_workspace, conversations() / "claude-temp-0000000f");
  EXPECT_TRUE(fs::is_empty(conversations() / "claude-temp-0000000f"));

  auto again = make_auto_workspace(base(), "claude", "0000000d");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AutoWorkspaceError::Kind::AlreadyExists);
}

TEST_F(WorkspaceTest, FailuresToMakeTheDirectoryAreInternalWithTheSystemText) {
  // Ids that keep clashing end the drawing.
  fs::create_directories(conversations() / "acp-temp-0000000a");
  Json extra = Json::object();
  std::string id = "0000000a";
  IdList ids{std::vector<std::string>(64, "0000000a")};
  auto settled = settle_workspace(extra, AgentType::Acp, base(), id, ids.draw());
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error(),
            ConversationError::internal("Failed to create workspace: File exists (os error 17)"));
  EXPECT_EQ(id, "0000000a");
  EXPECT_EQ(extra, Json::object());

  // A base directory that is a file.
  const fs::path file_base = dir_ / "plain-file";
  touch(file_base);
  auto made = make_auto_workspace(file_base, "acp", "0000000b");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), AutoWorkspaceError::Kind::Failed);
  EXPECT_EQ(made.error().to_conversation_error().kind(), ConversationError::Kind::Internal);
  EXPECT_TRUE(
      made.error().to_conversation_error().reason().starts_with("Failed to create workspace: "))
      << made.error().to_conversation_error().reason();
}

TEST_F(WorkspaceTest, TheStoredPathReplacesIllFormedUtf8) {
  Json extra{{"backend", std::string("b\xff")}};
  std::string id = "0000000a";
  IdList ids;
  auto settled = settle_workspace(extra, AgentType::Acp, base(), id, ids.draw());
  ASSERT_TRUE(settled) << settled.error().to_string();
  EXPECT_TRUE(fs::is_directory(conversations() / "b\xff-temp-0000000a"));
  EXPECT_EQ(extra["workspace"], (conversations() / "b\uFFFD-temp-0000000a").string());
}

TEST_F(WorkspaceTest, RemovingAWorkspaceNeverFollowsALinkOutOfIt) {
  const fs::path outside = dir_ / "skills" / "s1";
  fs::create_directories(outside);
  touch(outside / "SKILL.md");
  auto made = make_auto_workspace(base(), "claude", "0000000a");
  ASSERT_TRUE(made);
  fs::create_directories(*made / ".claude" / "skills");
  fs::create_directory_symlink(outside, *made / ".claude" / "skills" / "s1");
  fs::create_directory_symlink(dir_ / "skills", *made / "all-skills");

  ASSERT_TRUE(remove_auto_workspace(*made));
  EXPECT_FALSE(fs::exists(fs::symlink_status(*made)));
  EXPECT_TRUE(fs::exists(outside / "SKILL.md"));
  EXPECT_TRUE(fs::is_directory(conversations()));
  // Already gone: nothing to do.
  EXPECT_TRUE(remove_auto_workspace(*made));
}

TEST_F(WorkspaceTest, ATeamTemporaryWorkspaceIsMadeOnceAndAnsweredAgain) {
  auto first = create_team_temp_workspace(base(), "t1");
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, (conversations() / "team-temp-t1").string());
  EXPECT_TRUE(fs::is_directory(*first));
  touch(fs::path(*first) / "kept");
  auto second = create_team_temp_workspace(base(), "t1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(fs::exists(fs::path(*first) / "kept"));

  const fs::path file_base = dir_ / "plain-file";
  touch(file_base);
  auto failed = create_team_temp_workspace(file_base, "t1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ConversationError::Kind::Internal);
  EXPECT_TRUE(failed.error().reason().starts_with("Failed to create Team temporary workspace: "))
      << failed.error().reason();
}

}  // namespace
}  // namespace create_workspace_test
}  // namespace quroui::conversation
