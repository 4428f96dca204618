#include "quroui_ai_agent/registry/agent_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quroui_ai_agent/registry/registry_test_support.h"

namespace quroui::ai_agent::registry_test {
namespace {

using api_types::AgentMetadata;

std::vector<std::string> names_of(const std::vector<AgentMetadata>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

const std::vector<std::string> kSeededNames = {
    "Legacy Runtime", "Claude Code", "Codex CLI", "Gemini CLI", "Auggie",   "CodeBuddy", "Copilot",
    "Cursor",         "Droid",       "Goose",     "Hermes",     "Kimi",     "Kiro",      "OpenCode",
    "Qoder",          "Qwen",        "Snow",      "Vibe",       "OpenClaw", "OpenClaw",  "Nanobot"};

using AgentRegistryTest = RegistryFixture;

TEST_F(AgentRegistryTest, HydrateLoadsTheSeededCatalogueInListOrder) {
  EXPECT_TRUE(run(registry_->list_all()).empty());
  hydrate();
  auto entries = run(registry_->list_all());
  EXPECT_EQ(names_of(entries), kSeededNames);

  // The retired engine row is kept, renamed and switched off.
  const auto& legacy = entries[0];
  EXPECT_EQ(legacy.agent_type, common::AgentType::Qurors);
  EXPECT_FALSE(legacy.enabled);
  EXPECT_FALSE(legacy.available);
  EXPECT_FALSE(legacy.behavior_policy.supports_team);

  auto gemini = get(kGeminiId);
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->name, "Gemini CLI");
  EXPECT_EQ(gemini->command, "gemini");
  EXPECT_EQ(gemini->args, std::vector<std::string>{"--experimental-acp"});
  EXPECT_EQ(gemini->agent_source, api_types::AgentSource::Builtin);
  EXPECT_EQ(gemini->agent_source_info.binary_name, "gemini");
  EXPECT_TRUE(gemini->behavior_policy.supports_team);
  EXPECT_TRUE(gemini->team_capable);
  EXPECT_EQ(gemini->handshake, api_types::AgentHandshake{});

  // Team capability comes from the policy or the backend; Auggie has neither.
  auto auggie = get(kAuggieId);
  ASSERT_TRUE(auggie);
  EXPECT_FALSE(auggie->team_capable);

  auto summary = logs_.with_message("AgentRegistry hydrated");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].fields["total"], 21);
  EXPECT_EQ(summary[0].fields["available"].get<std::int64_t>() +
                summary[0].fields["unavailable"].get<std::int64_t>(),
            21);
}

struct LenientColumnCase {
  const char* column;
  const char* stored;
  const char* warning;  // nullptr: no warning
};

TEST_F(AgentRegistryTest, AJsonColumnThatDoesNotReadTakesItsDefaultWithOneWarning) {
  const LenientColumnCase cases[] = {
      {"env", "not json", "agent_metadata: failed to decode JSON column"},
      {"args", R"({"a": 1})", "agent_metadata: failed to decode JSON column"},
      {"agent_source_info", "[1]", "agent_metadata: failed to decode JSON column"},
      {"native_skills_dirs", "oops", "agent_metadata: failed to decode JSON column"},
      {"behavior_policy", R"({"supports_team": "yes"})",
       "agent_metadata: failed to decode JSON column"},
      {"behavior_policy", "null", nullptr},
      {"agent_capabilities", "not json", "agent_metadata: failed to parse JSON"},
      {"available_commands", "[1,", "agent_metadata: failed to parse JSON"},
      {"name_i18n", "{", "agent_metadata: failed to parse JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.stored);
    exec("DELETE FROM agent_metadata WHERE id = 'lenient'");
    insert_custom("lenient", "Lenient");
    exec(std::string("UPDATE agent_metadata SET ") + c.column + " = '" + c.stored +
         "' WHERE id = 'lenient'");
    logs_.clear();
    hydrate();

    auto entry = get("lenient");
    ASSERT_TRUE(entry);
    AgentMetadata defaults;
    EXPECT_EQ(entry->env, defaults.env);
    EXPECT_EQ(entry->agent_source_info, defaults.agent_source_info);
    EXPECT_EQ(entry->native_skills_dirs, defaults.native_skills_dirs);
    EXPECT_EQ(entry->behavior_policy, defaults.behavior_policy);
    EXPECT_EQ(entry->handshake, defaults.handshake);
    EXPECT_EQ(entry->name_i18n, std::nullopt);
    EXPECT_EQ(entry->args, std::string(c.column) == "args" ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"--acp"});
    // The JSON form leaves an empty env out.
    EXPECT_FALSE(base::to_value(*entry).contains("env"));

    std::vector<base::testing::CapturedEvent> warnings;
    for (auto& e : logs_.events()) {
      if (e.level == "warning") warnings.push_back(e);
    }
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty());
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message, c.warning);
    EXPECT_EQ(warnings[0].fields["field"], c.column);
    EXPECT_FALSE(warnings[0].fields["error"].get<std::string>().empty());
  }
}

TEST_F(AgentRegistryTest, AnUnknownTypeOrSourceDropsOnlyThatRowAndSaysNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"agent_type", "claude-code"}, {"agent_type", "ACP"}, {"agent_source", "plugin"}};
  for (const auto& [column, value] : cases) {
    SCOPED_TRACE(std::string(column) + " = " + value);
    exec("DELETE FROM agent_metadata WHERE id = 'odd'");
    insert_custom("odd", "Odd");
    exec(std::string("UPDATE agent_metadata SET ") + column + " = '" + value +
         "' WHERE id = 'odd'");
    logs_.clear();
    hydrate();
    EXPECT_EQ(get("odd"), std::nullopt);
    EXPECT_EQ(names_of(run(registry_->list_all())), kSeededNames);
    for (auto& e : logs_.events()) EXPECT_NE(e.level, "warning") << e.message;
  }
}

TEST_F(AgentRegistryTest, ListOrderLookupsAndTeamPolicy) {
  insert_custom("low", "zed", "mine", 5000);
  insert_custom("up", "Zed", "mine", 5000);
  // A custom row of a built-in backend, listed before every built-in one.
  insert_custom("mine-claude", "My Claude", "claude", 1);
  exec(R"(UPDATE agent_metadata SET behavior_policy = '{"supports_team": true}' WHERE id = 'low')");
  hydrate();

  auto names = names_of(run(registry_->list_all()));
  ASSERT_EQ(names.size(), kSeededNames.size() + 3);
  EXPECT_EQ(names.front(), "My Claude");
  // Equal sort order: byte order, so the upper-case initial comes first.
  EXPECT_EQ(names[names.size() - 2], "Zed");
  EXPECT_EQ(names.back(), "zed");

  auto claude = run(registry_->find_builtin_by_backend("claude"));
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->id, kClaudeId);
  EXPECT_EQ(run(registry_->find_builtin_by_backend("Claude")), std::nullopt);
  EXPECT_EQ(run(registry_->find_builtin_by_backend("mine")), std::nullopt);
  EXPECT_EQ(get("missing"), std::nullopt);

  // A policy naming only supports_team: the other flags read false, and the
  // flag makes an unknown backend team-capable.
  auto low = get("low");
  ASSERT_TRUE(low);
  EXPECT_EQ(low->behavior_policy, (api_types::BehaviorPolicy{.supports_team = true}));
  EXPECT_TRUE(low->team_capable);
  EXPECT_FALSE(get("up")->team_capable);
}

TEST_F(AgentRegistryTest, RehydrateFollowsTheTableAndAFailedLoadKeepsTheOldMap) {
  hydrate();
  exec("DELETE FROM agent_metadata WHERE id = '" + std::string(kAuggieId) + "'");
  insert_custom("new", "New Agent");
  auto again = run(registry_->invalidate_and_rehydrate());
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(get(kAuggieId), std::nullopt);
  EXPECT_TRUE(get("new"));
  EXPECT_EQ(logs_.with_message("AgentRegistry refresh_availability complete").size(), 1u);

  db_->close_sync();
  auto failed = run(registry_->hydrate());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AgentError::Kind::Internal);
  EXPECT_TRUE(failed.error().text().starts_with("load agent_metadata: ")) << failed.error().text();
  EXPECT_EQ(run(registry_->list_all()).size(), kSeededNames.size());
  EXPECT_TRUE(get("new"));
}

// The table's repository, except that the list it is told to hold is kept
// back after it was read, until the test lets it go.
class HeldListRepository final : public ForwardingAgentMetadataRepository {
 public:
  HeldListRepository(std::shared_ptr<db::IAgentMetadataRepository> inner,
                     boost::asio::any_io_executor executor)
      : ForwardingAgentMetadataRepository(std::move(inner)), timer_(std::move(executor)) {}

  Result<std::vector<Row>> list_all() override {
    auto rows = co_await inner_->list_all();
    if (hold_next) {
      hold_next = false;
      held = true;
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code released;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, released));
      held = false;
    }
    co_return rows;
  }

  void release() { timer_.cancel(); }

  bool hold_next = false;
  bool held = false;

 private:
  boost::asio::steady_timer timer_;
};

// Two rebuilds at once, as two agents created together make them: the one
// that read the table first must not swap its rows in over the later read,
// which holds the agent just stored.
TEST_F(AgentRegistryTest, AnOlderReadIsNeverSwappedInOverANewerOne) {
  auto held = std::make_shared<HeldListRepository>(repository_, loop_.io.get_executor());
  auto registry = AgentRegistry::make(loop_.io.get_executor(), held);
  const auto step_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      loop_.io.run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  };

  held->hold_next = true;
  base::async_test::Spawned<std::expected<void, AgentError>> older(loop_, registry->hydrate());
  ASSERT_TRUE(step_until([&] { return held->held; }, std::chrono::seconds(10)));
  insert_custom("new", "New Agent");
  base::async_test::Spawned<std::expected<void, AgentError>> newer(loop_, registry->hydrate());
  // A rebuild that did not wait for the older one ends well within this.
  EXPECT_FALSE(step_until([&] { return newer.done(); }, std::chrono::milliseconds(300)))
      << "the newer read was swapped in while the older one was still to come";
  held->release();
  ASSERT_TRUE(step_until([&] { return older.done() && newer.done(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(older.result && *older.result);
  ASSERT_TRUE(newer.result && *newer.result);
  EXPECT_TRUE(drive(loop_, registry->get("new")));
  EXPECT_EQ(drive(loop_, registry->list_all()).size(), kSeededNames.size() + 1);
}

TEST_F(AgentRegistryTest, AnEmptyTableGivesAnEmptyCatalogue) {
  hydrate();
  exec("DELETE FROM agent_metadata");
  logs_.clear();
  hydrate();
  EXPECT_TRUE(run(registry_->list_all()).empty());
  auto summary = logs_.with_message("AgentRegistry hydrated");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].fields["total"], 0);
  EXPECT_EQ(summary[0].fields["unavailable_ids"], "");
}

}  // namespace
}  // namespace quroui::ai_agent::registry_test
