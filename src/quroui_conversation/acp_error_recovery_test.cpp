// Recovery after a terminal ACP error, over a real database, the real
// worker task manager holding a test agent, and a recording bus: which
// agent is stopped, what is cleared from the session state and from the
// conversation's extra, what is published and logged, and what the write
// gate holds back.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quroui_ai_agent/fake_engine_agent.h"
#include "quroui_ai_agent/task_manager.h"
#include "quroui_conversation/runtime_test_support.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/stream_relay.h"

namespace quroui::conversation {
namespace {
namespace acp_error_recovery_test {

using api_types::AgentErrorCode;
using base::Json;

constexpr const char* kEvictStart = "ACP task marked unhealthy after terminal error; evicting task";
constexpr const char* kEvictDone = "ACP task eviction completed after terminal error";

RelayOutcome error_outcome(std::optional<AgentErrorCode> code, std::optional<bool> retryable) {
  return RelayOutcome{.system_responses = {},
                      .kind = RelayError{.retryable = retryable, .code = code}};
}

// Builds (registers) the conversation's agent; whether that worked.
base::Task<bool> register_agent(std::shared_ptr<ai_agent::WorkerTaskManagerImpl> tasks) {
  auto building = tasks->get_or_build_task("c1", ai_agent::BuildTaskOptions{});
  auto built = co_await std::move(building);
  co_return built.has_value();
}

class AcpErrorRecoveryTest : public runtime_test_support::RuntimeServiceTest {
 protected:
  void SetUp() override {
    RuntimeServiceTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation("c1");
    agent_ = std::make_shared<ai_agent::testing::FakeEngineAgent>("c1");
    std::shared_ptr<ai_agent::IEngineAgent> held = agent_;
    tasks_ = std::make_shared<ai_agent::WorkerTaskManagerImpl>(
        [held](ai_agent::BuildTaskOptions)
            -> base::Task<std::expected<ai_agent::AgentInstance, ai_agent::AgentError>> {
          co_return ai_agent::AgentInstance(held);
        });
    ASSERT_TRUE(run(register_agent(tasks_)));
    ASSERT_TRUE(tasks_->get_task("c1"));
  }

  void set_extra(const std::string& extra) {
    exec("UPDATE conversations SET extra = ?, updated_at = 1 WHERE id = 'c1'", extra);
  }
  std::string extra() {
    return one<std::string>("SELECT extra FROM conversations WHERE id = 'c1'").value_or("");
  }
  std::int64_t updated_at() {
    return one<std::int64_t>("SELECT updated_at FROM conversations WHERE id = 'c1'").value_or(-1);
  }

  // An ACP session row whose runtime state has a mode, model "m1",
  // selections (the model option's among them, as an agent whose model is
  // one of its options records it) and usage.
  void seed_session() {
    db::SqliteAcpSessionRepository sessions(db());
    ASSERT_TRUE(run(sessions.create({.conversation_id = "c1",
                                     .agent_backend = "claude",
                                     .agent_source = "builtin",
                                     .agent_id = "a1"})));
    db::PersistedSessionStateUpdate state;
    state.current_mode_id = std::string("plan");
    state.current_model_id = std::string("m1");
    state.config_selections = std::string(R"({"effort":"high","model":"m1"})");
    state.context_usage = std::string(R"({"used":10,"size":100})");
    auto saved = run(sessions.save_runtime_state("c1", std::move(state)));
    ASSERT_TRUE(saved && *saved);
  }
  std::optional<db::PersistedSessionState> session_state() {
    db::SqliteAcpSessionRepository sessions(db());
    auto loaded = run(sessions.load_runtime_state("c1"));
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::nullopt;
  }

  void evict(RelayOutcome outcome) {
    run(service().evict_acp_task_after_terminal_error(tasks_, "c1", common::AgentType::Acp,
                                                      std::move(outcome)));
  }

  std::vector<Json> list_changes() const {
    std::vector<Json> out;
    for (const auto& e : bus_->events()) {
      if (e.name == "conversation.listChanged") out.push_back(e.data);
    }
    return out;
  }

  // A registered agent for the conversation (the same test agent again
  // after an eviction).
  void ensure_agent_registered() {
    if (!tasks_->get_task("c1")) {
      ASSERT_TRUE(run(register_agent(tasks_)));
    }
  }

  // The agent was stopped once more, for recovery, and is no longer
  // registered.
  void expect_agent_evicted(std::size_t stops_before) {
    EXPECT_FALSE(tasks_->get_task("c1"));
    const auto stops = agent_->stops();
    ASSERT_EQ(stops.size(), stops_before + 1);
    EXPECT_EQ(stops.back(), common::AgentKillReason::AgentErrorRecovery);
  }

  std::shared_ptr<ai_agent::testing::FakeEngineAgent> agent_;
  std::shared_ptr<ai_agent::WorkerTaskManagerImpl> tasks_;
};

TEST_F(AcpErrorRecoveryTest, StopsTheAgentButLeavesStoredDataAloneUnlessAModelWasNotFound) {
  struct Case {
    const char* name;
    AgentErrorCode code;
    std::optional<bool> retryable;
    bool deleting;
    const char* code_field;
    const char* retryable_field;
  };
  const std::vector<Case> cases = {
      {"another error", AgentErrorCode::UserAgentDisconnected, true, false,
       "USER_AGENT_DISCONNECTED", "true"},
      {"model not found while deleting", AgentErrorCode::UserLlmProviderModelNotFound, std::nullopt,
       true, "USER_LLM_PROVIDER_MODEL_NOT_FOUND", "none"},
  };
  seed_session();
  set_extra(R"({"current_model_id":"m1","workspace":"/w"})");
  const auto state_before = session_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    ensure_agent_registered();
    const std::size_t stops_before = agent_->stops().size();
    if (c.deleting) runtime_->mark_deleting("c1");

    evict(error_outcome(c.code, c.retryable));

    expect_agent_evicted(stops_before);
    EXPECT_EQ(session_state(), state_before);
    EXPECT_EQ(extra(), R"({"current_model_id":"m1","workspace":"/w"})");
    EXPECT_EQ(updated_at(), 1);
    EXPECT_TRUE(list_changes().empty());
    for (const char* message : {kEvictStart, kEvictDone}) {
      SCOPED_TRACE(message);
      auto lines = logs_.with_message(message);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].target, "quroui_conversation::acp_error_recovery");
      EXPECT_EQ(lines[0].level, "info");
      EXPECT_EQ(lines[0].fields["conversation_id"], "c1");
      EXPECT_EQ(lines[0].fields["agent_type"], "acp");
      EXPECT_EQ(lines[0].fields["error_code"], c.code_field);
      EXPECT_EQ(lines[0].fields["retryable"], c.retryable_field);
      EXPECT_EQ(lines[0].fields["reason"], "AgentErrorRecovery");
    }
    EXPECT_TRUE(logs_.with_message(kEvictDone)[0].fields.contains("elapsed_ms"));
  }
}

TEST_F(AcpErrorRecoveryTest, ModelNotFoundForgetsTheModelInSessionAndExtra) {
  struct Case {
    const char* name;
    bool session_row;
    const char* extra_before;
    std::optional<Json> extra_after;  // none: the stored text is left as it was
    std::vector<const char*> warnings;
    const char* previous_in_extra_line;  // the cleared line's previous_model_id, or none
  };
  const std::vector<Case> cases = {
      {"a string seed next to other keys",
       true,
       R"({"current_model_id":"m1","workspace":"/w"})",
       Json{{"workspace", "/w"}},
       {},
       "m1"},
      {"no seed", true, R"({"workspace":"/w"})", std::nullopt, {}, nullptr},
      {"a seed that is not a string",
       true,
       R"({"current_model_id":5,"workspace":"/w"})",
       Json{{"workspace", "/w"}},
       {"Conversation ACP model seed was malformed and will be cleared"},
       "none"},
      {"extra that is not an object",
       true,
       "[]",
       std::nullopt,
       {"Conversation ACP model seed clear skipped because extra is not an object"},
       nullptr},
      {"no ACP session row",
       false,
       R"({"current_model_id":"m1"})",
       Json::object(),
       {"ACP persisted model clear skipped because session row is missing"},
       "m1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM acp_session");
    if (c.session_row) seed_session();
    set_extra(c.extra_before);
    exec("UPDATE conversations SET source = 'telegram' WHERE id = 'c1'");
    const std::size_t changes_before = list_changes().size();
    logs_.clear();
    ensure_agent_registered();
    const std::size_t stops_before = agent_->stops().size();

    evict(error_outcome(AgentErrorCode::UserLlmProviderModelNotFound, std::nullopt));

    if (c.session_row) {
      // The model is gone, from the selections too; everything else of the
      // state is kept.
      EXPECT_EQ(session_state(),
                (db::PersistedSessionState{.current_mode_id = "plan",
                                           .current_model_id = std::nullopt,
                                           .config_selections = R"({"effort":"high"})",
                                           .context_usage = R"({"size":100,"used":10})"}));
      auto cleared = logs_.with_message("ACP persisted model cleared after model_not_found");
      ASSERT_EQ(cleared.size(), 1u);
      EXPECT_EQ(cleared[0].fields["previous_model_id"], "m1");
      EXPECT_EQ(cleared[0].fields["error_code"], "USER_LLM_PROVIDER_MODEL_NOT_FOUND");
    }
    const auto changes = list_changes();
    if (c.extra_after) {
      EXPECT_EQ(Json::parse(extra()), *c.extra_after);
      EXPECT_GT(updated_at(), 1);
      ASSERT_EQ(changes.size(), changes_before + 1);
      EXPECT_EQ(changes.back(),
                (Json{{"action", "updated"}, {"conversation_id", "c1"}, {"source", "telegram"}}));
    } else {
      EXPECT_EQ(extra(), c.extra_before);
      EXPECT_EQ(updated_at(), 1);
      EXPECT_EQ(changes.size(), changes_before);
    }
    auto seed_cleared =
        logs_.with_message("Conversation ACP model seed cleared after model_not_found");
    if (c.previous_in_extra_line) {
      ASSERT_EQ(seed_cleared.size(), 1u);
      EXPECT_EQ(seed_cleared[0].fields["previous_model_id"], c.previous_in_extra_line);
    } else {
      EXPECT_TRUE(seed_cleared.empty());
    }
    std::vector<std::string> warned;
    for (const auto& e : logs_.events()) {
      if (e.level == "warning" && e.target == "quroui_conversation::acp_error_recovery")
        warned.push_back(e.message);
    }
    EXPECT_EQ(warned, std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
    EXPECT_EQ(logs_.with_message(kEvictDone).size(), 1u);
    expect_agent_evicted(stops_before);
  }
}

}  // namespace acp_error_recovery_test
}  // namespace
}  // namespace quroui::conversation
