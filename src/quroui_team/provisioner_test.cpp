#include "quroui_team/provisioner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "quroui_common/constants.h"
#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_team/provisioning_port_test_fixture.h"

namespace quroui::team {
namespace {

// Conversations in memory: created ones get ids c1, c2, ... and the
// workspace "/ws/<name>"; a name or id in `refuse` makes its call fail.
class FakeProvisioningPort final : public testing::NoopProvisioningPort {
 public:
  base::Task<TeamResult<std::pair<std::string, std::string>>> create_team_conversation(
      TeamConversationCreateRequest request) override {
    if (refuse.contains(request.name)) {
      co_return std::unexpected(TeamError::InvalidRequest("cannot create " + request.name));
    }
    const std::string id = "c" + std::to_string(++next_id);
    extras[id] = request.extra;
    owners[id] = request.user_id;
    co_return std::pair{id, "/ws/" + request.name};
  }
  base::Task<TeamResult<void>> adopt_team_conversation(
      TeamConversationAdoptRequest request) override {
    const auto it = owners.find(request.conversation_id);
    if (it == owners.end() || it->second != request.user_id) {
      co_return std::unexpected(
          TeamError::InvalidRequest("conversation not found: " + request.conversation_id));
    }
    for (const auto& [k, v] : request.extra.items()) extras[request.conversation_id][k] = v;
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<std::optional<base::Json>>> conversation_extra(
      std::string conversation_id) override {
    const auto it = extras.find(conversation_id);
    if (it == extras.end()) co_return std::nullopt;
    co_return it->second;
  }
  base::Task<TeamResult<std::optional<std::string>>> conversation_workspace(
      std::string conversation_id) override {
    co_return stored_workspace.contains(conversation_id)
        ? std::optional<std::string>(stored_workspace[conversation_id])
        : std::nullopt;
  }
  base::Task<TeamResult<std::string>> create_team_temp_workspace(std::string id) override {
    const auto dir = temp_root / ("team-" + id);
    std::filesystem::create_directories(dir);
    co_return dir.string();
  }
  base::Task<TeamResult<void>> patch_runtime_config(std::string conversation_id,
                                                    base::Json patch) override {
    if (refuse.contains(conversation_id)) {
      co_return std::unexpected(TeamError::InvalidRequest("store is read-only"));
    }
    for (const auto& [k, v] : patch.items()) extras[conversation_id][k] = v;
    co_return TeamResult<void>{};
  }
  base::Task<TeamResult<void>> delete_team_conversation(std::string user_id,
                                                        std::string conversation_id) override {
    deleted.push_back(conversation_id);
    if (owners[conversation_id] == user_id) {
      extras.erase(conversation_id);
      owners.erase(conversation_id);
    }
    co_return TeamResult<void>{};
  }

  // An existing conversation of `user` with the given extra.
  void add_existing(const std::string& id, const std::string& user, base::Json extra) {
    owners[id] = user;
    extras[id] = std::move(extra);
  }

  int next_id = 0;
  std::set<std::string> refuse;
  std::map<std::string, base::Json> extras;
  std::map<std::string, std::string> owners;
  std::map<std::string, std::string> stored_workspace;
  std::vector<std::string> deleted;
  std::filesystem::path temp_root;
};

class TeamProvisionerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_->temp_root = std::filesystem::temp_directory_path() /
                       ("team-provisioner-" + std::to_string(::getpid()) + "-" +
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(port_->temp_root);
  }
  void TearDown() override { std::filesystem::remove_all(port_->temp_root); }

  static api_types::TeamAgentInput input(std::string name, std::string role, std::string backend,
                                         std::optional<std::string> conversation = std::nullopt) {
    return {.name = std::move(name),
            .role = std::move(role),
            .backend = std::move(backend),
            .model = "m",
            .custom_agent_id = std::nullopt,
            .conversation_id = std::move(conversation)};
  }

  TeamResult<InitialAgents> provision(std::vector<api_types::TeamAgentInput> agents,
                                      std::optional<std::string> workspace = std::nullopt) {
    return db::testing::run_task(
        provisioner_.provision_initial_agents("u1", "t1", std::move(agents), std::move(workspace)));
  }

  std::shared_ptr<FakeProvisioningPort> port_ = std::make_shared<FakeProvisioningPort>();
  TeamAgentProvisioner provisioner_{port_};
};

TEST(TeamBackendRules, AgentTypesAndFullAutoModes) {
  struct Case {
    std::string backend;
    std::string error;  // empty: accepted as acp
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"claude", "", "bypassPermissions"},
      {"codebuddy", "", "bypassPermissions"},
      {"codex", "", "full-access"},
      {"hermes", "", "default"},
      {"cursor", "", "agent"},
      {"opencode", "", "build"},
      {"gemini", "", "yolo"},
      {"acp", "", "yolo"},
      {"nanobot", "This agent type is no longer supported for new conversations.", "yolo"},
      {"zzz", "unsupported backend: zzz", "yolo"},
      {"Claude", "unsupported backend: Claude", "yolo"},
  };
  for (const auto& c : cases) {
    auto type = parse_agent_type(c.backend);
    if (c.error.empty()) {
      ASSERT_TRUE(type.has_value()) << c.backend;
      EXPECT_EQ(*type, common::AgentType::Acp);
    } else {
      ASSERT_FALSE(type.has_value()) << c.backend;
      EXPECT_EQ(type.error().kind(), TeamError::Kind::InvalidRequest);
      EXPECT_EQ(type.error().text(), c.error);
    }
    EXPECT_EQ(common::full_auto_session_mode(c.backend), c.mode) << c.backend;
  }
}

TEST_F(TeamProvisionerTest, CreatedAndAdoptedConversationsCarryTheTeamKeys) {
  port_->add_existing("old", "u1", base::Json{{"keep", 1}});
  auto agents = provision({input("Lead", "teammate", "claude"), input("Two", "leader", "codex"),
                           input("Three", "Lead", "gemini", "old")});
  ASSERT_TRUE(agents.has_value()) << agents.error().to_string();
  ASSERT_EQ(agents->agents.size(), 3u);
  EXPECT_EQ(agents->agents[0].role, TeammateRole::Lead)
      << "the first agent leads whatever its role";
  EXPECT_EQ(agents->agents[1].role, TeammateRole::Lead);
  EXPECT_EQ(agents->agents[2].role, TeammateRole::Teammate) << "role texts compare exactly";
  EXPECT_EQ(agents->lead_slot_id, agents->agents[0].slot_id);
  EXPECT_EQ(agents->workspace, "/ws/Lead") << "derived from the lead's new conversation";
  EXPECT_NE(agents->agents[0].slot_id, agents->agents[1].slot_id);

  const auto& lead = port_->extras.at(agents->agents[0].conversation_id);
  EXPECT_EQ(lead, (base::Json{{"teamId", "t1"},
                              {"slot_id", agents->agents[0].slot_id},
                              {"role", "lead"},
                              {"backend", "claude"},
                              {"session_mode", "bypassPermissions"},
                              {"current_model_id", "m"},
                              {"provider_id", "claude"}}));
  const auto& second = port_->extras.at(agents->agents[1].conversation_id);
  EXPECT_EQ(second["workspace"], "/ws/Lead");
  EXPECT_EQ(second["session_mode"], "full-access");
  const auto& adopted = port_->extras.at("old");
  EXPECT_EQ(adopted["keep"], 1);
  EXPECT_EQ(adopted["role"], "teammate");
  EXPECT_FALSE(adopted.contains("provider_id")) << "adoption writes no provider";
  EXPECT_EQ(agents->trail.created_conversations.size(), 2u);
  EXPECT_EQ(agents->trail.adopted_conversations, std::vector<std::string>{"old"});
}

TEST_F(TeamProvisionerTest, AFailingAgentUndoesWhatWasProvisioned) {
  // An adopted lead without a workspace gets a temporary one; the third
  // agent's backend is refused before any port call.
  port_->add_existing("lead-conv", "u1", base::Json::object());
  auto agents = provision({input("Lead", "lead", "claude", "lead-conv"),
                           input("Two", "teammate", "gemini"), input("Bad", "teammate", "zzz")});
  ASSERT_FALSE(agents.has_value());
  EXPECT_EQ(agents.error().text(), "unsupported backend: zzz");
  EXPECT_EQ(port_->deleted, std::vector<std::string>{"c1"}) << "the created conversation goes";
  EXPECT_FALSE(port_->extras.contains("c1"));
  ASSERT_TRUE(port_->extras.contains("lead-conv")) << "an adopted conversation is not deleted";
  EXPECT_TRUE(std::filesystem::exists(port_->temp_root));
  EXPECT_TRUE(std::filesystem::is_empty(port_->temp_root)) << "the temporary workspace is removed";
}

TEST_F(TeamProvisionerTest, AFailedCreationGivesAnAdoptedConversationItsOldKeysBack) {
  port_->add_existing("mine", "u1",
                      base::Json{{"session_mode", "default"}, {"keep", 1}, {"backend", "qwen"}});
  auto agents =
      provision({input("Lead", "lead", "claude", "mine"), input("Bad", "teammate", "zzz")});
  ASSERT_FALSE(agents.has_value());
  const auto& restored = port_->extras.at("mine");
  EXPECT_EQ(restored["session_mode"], "default") << "the mode it had, not the full-auto one";
  EXPECT_EQ(restored["backend"], "qwen");
  EXPECT_EQ(restored["keep"], 1);
  EXPECT_TRUE(restored["teamId"].is_null()) << "no longer bound to the team that was not made";
  EXPECT_TRUE(restored["slot_id"].is_null());
}

TEST_F(TeamProvisionerTest, AdoptionIsOwnerChecked) {
  port_->add_existing("foreign", "u2", base::Json::object());
  auto agents =
      provision({input("Lead", "lead", "claude"), input("Two", "t", "gemini", "foreign")});
  ASSERT_FALSE(agents.has_value());
  EXPECT_EQ(agents.error().text(), "conversation not found: foreign");
  EXPECT_EQ(port_->extras.at("foreign"), base::Json::object()) << "the foreign one is untouched";
  EXPECT_EQ(port_->deleted, std::vector<std::string>{"c1"});
}

TEST_F(TeamProvisionerTest, LeaderWorkspaceFallsBackToStoredThenTemporary) {
  port_->add_existing("a", "u1", base::Json::object());
  port_->stored_workspace["a"] = "  /stored  ";
  ProvisioningTrail trail;
  auto stored = db::testing::run_task(
      provisioner_.resolve_initial_leader_workspace("t1", "a", std::string(" "), trail));
  EXPECT_EQ(stored.value(), "/stored");
  EXPECT_FALSE(trail.temp_workspace);

  port_->add_existing("b", "u1", base::Json::object());
  auto temp = db::testing::run_task(
      provisioner_.resolve_initial_leader_workspace("t1", "b", std::nullopt, trail));
  ASSERT_TRUE(temp.has_value());
  EXPECT_EQ(trail.temp_workspace, *temp);
  EXPECT_EQ(port_->extras["b"]["workspace"], *temp) << "patched into the lead";

  // A refused patch only warns: the temporary workspace is still the team's.
  port_->refuse.insert("c");
  ProvisioningTrail other;
  auto unpatched = db::testing::run_task(
      provisioner_.resolve_initial_leader_workspace("t2", "c", std::nullopt, other));
  EXPECT_TRUE(unpatched.has_value());
}

TEST_F(TeamProvisionerTest, McpConfigWriteNamesTheSlotOnFailure) {
  TeamAgent slot{.slot_id = "s1",
                 .name = "n",
                 .role = TeammateRole::Teammate,
                 .conversation_id = "conv",
                 .backend = "codex",
                 .model = "m",
                 .custom_agent_id = std::nullopt,
                 .status = std::nullopt,
                 .conversation_type = std::nullopt,
                 .cli_path = std::nullopt};
  api_types::TeamMcpStdioConfig config{
      .team_id = "t1", .port = 4242, .token = "tok", .slot_id = "s1", .binary_path = "/bin/x"};
  ASSERT_TRUE(db::testing::run_task(provisioner_.write_team_mcp_runtime_config(slot, config)));
  EXPECT_EQ(port_->extras["conv"]["team_mcp_stdio_config"]["port"], 4242);
  EXPECT_EQ(port_->extras["conv"]["session_mode"], "full-access");
  port_->refuse.insert("conv");
  auto failed = db::testing::run_task(provisioner_.write_team_mcp_runtime_config(slot, config));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(),
            "failed to persist team_mcp_stdio_config for s1: Invalid request: store is read-only");
}

}  // namespace
}  // namespace quroui::team
