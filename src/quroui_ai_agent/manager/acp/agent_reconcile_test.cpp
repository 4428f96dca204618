#include "quroui_ai_agent/manager/acp/agent_reconcile.h"

#include <gtest/gtest.h>

#include <map>

#include "base/testing.h"
#include "quroui_ai_agent/manager/acp/fake_acp_connection.h"
#include "quroui_ai_agent/manager/acp/session_test_support.h"

namespace quroui::ai_agent {
namespace {

using base::testing::LogCapture;
using base::testing::run_task;
using session_testing::FakeAcpConnection;
using session_testing::mode_state;
using session_testing::select_option;

constexpr const char* kReconcileLogTarget = "quroui_ai_agent::manager::acp::agent_reconcile";

// A core over a fake connection; committed changes are kept unread in the
// channel for the test to look at.
struct Harness {
  explicit Harness(api_types::AgentMetadata agent = backend("claude")) {
    core = std::make_shared<AcpSessionCore>(
        AcpSession{}, connection, std::move(agent), "conv-1",
        [this](SessionEventReceiver rx) { events = std::move(rx); });
  }

  static api_types::AgentMetadata backend(std::string name) {
    api_types::AgentMetadata agent;
    agent.backend = std::move(name);
    return agent;
  }

  AcpSession& session() { return *session_guard(); }
  base::AsyncRwLock<AcpSession>::WriteGuard session_guard() { return *core->session.try_write(); }

  // The agent's options after each change: it takes the requested value
  // unless `sticky` says which value it keeps reporting instead.
  void agent_keeps_options(std::map<std::string, std::string> current,
                           std::map<std::string, std::string> sticky = {}) {
    agent_options = std::move(current);
    connection->option_answer = [this, sticky](const acp::SetSessionConfigOptionRequest& r)
        -> acp::AcpResult<acp::SetSessionConfigOptionResponse> {
      auto s = sticky.find(r.config_id);
      agent_options[r.config_id] = s != sticky.end() ? s->second : r.value.get<std::string>();
      acp::SetSessionConfigOptionResponse answer;
      for (const auto& [id, value] : agent_options) {
        answer.config_options.items.push_back(select_option(id, std::nullopt, value, {}));
      }
      return answer;
    };
  }

  // The agent reports a mode or model change back before it answers.
  void agent_reports_changes() {
    connection->on_set_mode = [this](const std::string& id) { session().apply_observed_mode(id); };
    connection->on_set_model = [this](const std::string& id) {
      session().apply_advertised_models(session_testing::model_state(id, {}));
    };
  }

  std::expected<void, AcpError> run() { return run_task(reconcile_session(*core, "sess-1")); }

  std::vector<AcpSessionEvent> committed() {
    std::vector<AcpSessionEvent> out;
    while (auto e = events.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  std::shared_ptr<FakeAcpConnection> connection = std::make_shared<FakeAcpConnection>();
  std::shared_ptr<AcpSessionCore> core;
  SessionEventReceiver events;
  std::map<std::string, std::string> agent_options;
};

TEST(ReconcileSession, SendsModeThenModelThenOptions) {
  Harness h;
  h.agent_reports_changes();
  h.agent_keeps_options({{"a", "0"}, {"b", "0"}});
  {
    auto& s = h.session();
    s.observed.mode = "default";
    s.desired.mode = "plan";
    s.observed.model = "m1";
    s.desired.model = "m2";
    s.desired.config = {{"b", "2"}, {"a", "1"}};
  }
  LogCapture logs;
  ASSERT_TRUE(h.run());
  EXPECT_EQ(
      h.connection->calls,
      (std::vector<std::string>{"set_mode plan @sess-1", "set_model m2 @sess-1",
                                "set_config_option a=1 @sess-1", "set_config_option b=2 @sess-1"}));
  // The acknowledged options were applied and committed.
  EXPECT_EQ(h.session().observed.config, (ConfigSelections{{"a", "1"}, {"b", "2"}}));
  auto committed = h.committed();
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(committed.back(), AcpSessionEvent::observed_config_changed({{"a", "1"}, {"b", "2"}}));

  auto requested = logs.with_message("acp_reconcile_config_option_requested");
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0].target, kReconcileLogTarget);
  EXPECT_EQ(requested[0].level, "info");
  EXPECT_EQ(requested[0].fields, base::Json::parse(R"({"conversation_id":"conv-1",
      "agent_backend":"claude","config_id":"a","desired":"1"})"));
  EXPECT_EQ(logs.with_message("acp_reconcile_config_option_ack").size(), 2u);
}

TEST(ReconcileSession, ModeIsNormalisedOrDroppedOrSkipped) {
  struct Case {
    const char* name;
    std::optional<std::string> yolo_id;
    std::optional<acp::SessionModeState> modes;
    std::vector<std::string> calls;
    bool dropped;
  };
  const Case cases[] = {
      {"yolo id without advertised modes",
       "bypassPermissions",
       std::nullopt,
       {"set_mode bypassPermissions @sess-1"},
       false},
      {"advertised modes without yolo",
       "bypassPermissions",
       mode_state("default", {"default", "plan"}),
       {},
       true},
      {"normalises to nothing", "", std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    auto agent = Harness::backend("claude");
    agent.yolo_id = c.yolo_id;
    Harness h(agent);
    h.session().desired.mode = "yolo";
    h.session().advertised.modes = c.modes;
    LogCapture logs;
    ASSERT_TRUE(h.run()) << c.name;
    EXPECT_EQ(h.connection->calls, c.calls) << c.name;
    auto dropped = logs.with_message("reconcile_session: dropped unavailable desired mode");
    ASSERT_EQ(dropped.size(), c.dropped ? 1u : 0u) << c.name;
    if (c.dropped) {
      EXPECT_EQ(dropped[0].level, "warning");
      EXPECT_EQ(dropped[0].fields["mode_id"], "yolo");
    }
  }
}

TEST(ReconcileSession, AnOptionTheAgentWillNotTakeIsNotSentAgain) {
  Harness h;
  h.agent_keeps_options({{"effort", "low"}}, {{"effort", "low"}});
  h.session().desired.config = {{"effort", "high"}};
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.connection->calls,
            (std::vector<std::string>{"set_config_option effort=high @sess-1"}));
  // A later call plans it again.
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.connection->calls.size(), 2u);
}

TEST(ReconcileSession, StopsAfterEightActions) {
  Harness h;
  // The agent never reports the mode and keeps its option values, so every
  // acknowledged option brings the mode and the other option back.
  h.agent_keeps_options({{"a", "0"}, {"b", "0"}}, {{"a", "0"}, {"b", "0"}});
  h.session().observed.mode = "default";
  h.session().desired.mode = "plan";
  h.session().desired.config = {{"a", "1"}, {"b", "2"}};
  LogCapture logs;
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.connection->calls,
            (std::vector<std::string>{"set_mode plan @sess-1", "set_config_option a=1 @sess-1",
                                      "set_mode plan @sess-1", "set_config_option b=2 @sess-1",
                                      "set_mode plan @sess-1", "set_config_option a=1 @sess-1",
                                      "set_mode plan @sess-1", "set_config_option b=2 @sess-1"}));
  auto stop = logs.with_message("reconcile_session: stopping after action limit");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].level, "warning");
  EXPECT_EQ(stop[0].fields, base::Json::parse(R"({"conversation_id":"conv-1","max_actions":8})"));
}

TEST(ReconcileSession, SessionNotFoundAbortsFromAnyRequest) {
  struct Case {
    const char* name;
    int failing;  // 0 mode, 1 model, 2 option
    std::string message;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"mode",
       0,
       "reconcile_session: set_mode hit SessionNotFound; aborting reconcile",
       {"set_mode plan @sess-1"}},
      {"model",
       1,
       "reconcile_session: set_model hit SessionNotFound; aborting reconcile",
       {"set_mode plan @sess-1", "set_model m2 @sess-1"}},
      {"option",
       2,
       "reconcile_session: set_config_option hit SessionNotFound; aborting reconcile",
       {"set_mode plan @sess-1", "set_model m2 @sess-1", "set_config_option a=1 @sess-1"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.session().desired.mode = "plan";
    h.session().desired.model = "m2";
    h.session().desired.config = {{"a", "1"}, {"b", "2"}};
    const auto gone = AcpError::session_not_found("sess-1");
    if (c.failing == 0) h.connection->mode_answers.push_back(std::unexpected(gone));
    if (c.failing == 1) h.connection->model_answers.push_back(std::unexpected(gone));
    if (c.failing == 2) h.connection->option_answers.push_back(std::unexpected(gone));
    LogCapture logs;
    auto result = h.run();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), gone) << c.name;
    EXPECT_EQ(h.connection->calls, c.calls) << c.name;
    auto line = logs.with_message(c.message);
    ASSERT_EQ(line.size(), 1u) << c.name;
    EXPECT_EQ(line[0].level, "warning");
    EXPECT_EQ(line[0].fields["error"], gone.to_string());
  }
}

TEST(ReconcileSession, FullAccessTakesTheAgentsOwnModeAndARefusalIsKept) {
  // A custom agent (no yolo id of its own) asked for full access.
  Harness h(Harness::backend("custom"));
  acp::SessionModeState codex;
  codex.current_mode_id = "read-only";
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"read-only", "Read Only"}, {"auto", "Default"}, {"full-access", "Full Access"}}) {
    codex.available_modes.items.push_back({id, name, {}, {}});
  }
  h.session().advertised.modes = codex;
  h.session().desired.mode = "yolo";
  LogCapture logs;
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.connection->calls, (std::vector<std::string>{"set_mode full-access @sess-1"}));
  auto mapped = logs.with_message("reconcile_session: full access mapped to the offered mode");
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].fields["mode_id"], "full-access");
  EXPECT_TRUE(logs.with_message("reconcile_session: dropped unavailable desired mode").empty());
  EXPECT_EQ(h.session().refused_mode, std::nullopt);

  // Gemini CLI in a folder it does not trust refuses its yolo mode; the
  // refusal is kept in its own words.
  Harness gemini(Harness::backend("gemini"));
  gemini.session().desired.mode = "yolo";
  gemini.connection->mode_answers.push_back(std::unexpected(AcpError::agent_internal(
      "Internal error", -32603,
      base::Json{{"details", "Cannot enable privileged approval modes in an untrusted folder."}})));
  ASSERT_TRUE(gemini.run());
  EXPECT_EQ(
      gemini.session().refused_mode,
      (RefusedMode{"yolo", "Cannot enable privileged approval modes in an untrusted folder."}));
}

TEST(ReconcileSession, AnAcknowledgedModeIsTheCurrentOne) {
  // Claude Code and Gemini CLI answer set_mode with success and report no
  // current_mode_update: the answer is what makes the mode known.
  for (const std::string live : {"sess-1", "sess-2"}) {
    SCOPED_TRACE(live);
    Harness h(Harness::backend("custom"));
    h.session().session_id = live;
    h.session().advertised.modes = mode_state("default", {"default", "bypassPermissions"});
    h.session().observed.mode = "default";
    h.session().desired.mode = "yolo";
    ASSERT_TRUE(h.run());
    EXPECT_EQ(h.connection->calls,
              (std::vector<std::string>{"set_mode bypassPermissions @sess-1"}));
    if (live == "sess-1") {
      EXPECT_EQ(h.session().observed.mode, "bypassPermissions");
      EXPECT_EQ(h.session().config_snapshot().option_current("mode"), "bypassPermissions");
      EXPECT_EQ(h.committed(), (std::vector<AcpSessionEvent>{
                                   AcpSessionEvent::observed_mode_changed("bypassPermissions")}));
    } else {
      // The answer was for a session that is no longer the live one.
      EXPECT_EQ(h.session().observed.mode, "default");
      EXPECT_TRUE(h.committed().empty());
    }
  }
}

TEST(ReconcileSession, OtherFailuresAreLoggedAndSkipped) {
  // A failed step is logged and the next one follows; the option change
  // acknowledged after it re-plans, which brings the failed step back once.
  struct Case {
    const char* message;
    const char* level;
    const char* id_key;
    const char* id;
    AcpError error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"reconcile_session: set_mode failed",
       "error",
       "mode_id",
       "plan",
       AcpError::not_connected(),
       {"set_mode plan @sess-1", "set_config_option a=1 @sess-1", "set_mode plan @sess-1"}},
      {"reconcile_session: set_model failed",
       "error",
       "model_id",
       "m2",
       AcpError::method_not_found("session/set_model"),
       {"set_model m2 @sess-1", "set_config_option a=1 @sess-1", "set_model m2 @sess-1"}},
      {"reconcile_session: set_config_option failed; skipping",
       "info",
       "config_id",
       "a",
       AcpError::invalid_params("bad value"),
       {"set_config_option a=1 @sess-1", "set_config_option b=2 @sess-1",
        "set_config_option a=1 @sess-1"}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.agent_keeps_options({{"a", "0"}, {"b", "0"}});
    const std::string key = c.id_key;
    if (key == "mode_id") {
      h.session().desired.mode = "plan";
      h.session().desired.config = {{"a", "1"}};
      h.connection->mode_answers.push_back(std::unexpected(c.error));
    } else if (key == "model_id") {
      h.session().desired.model = "m2";
      h.session().desired.config = {{"a", "1"}};
      h.connection->model_answers.push_back(std::unexpected(c.error));
    } else {
      h.session().desired.config = {{"a", "1"}, {"b", "2"}};
      h.connection->option_answers.push_back(std::unexpected(c.error));
    }
    LogCapture logs;
    ASSERT_TRUE(h.run()) << c.message;
    EXPECT_EQ(h.connection->calls, c.calls) << c.message;
    auto found = logs.with_message(c.message);
    ASSERT_EQ(found.size(), 1u) << c.message;
    EXPECT_EQ(found[0].level, c.level) << c.message;
    EXPECT_EQ(found[0].fields[c.id_key], c.id) << c.message;
    EXPECT_EQ(found[0].fields["conversation_id"], "conv-1") << c.message;
    EXPECT_EQ(found[0].fields["error"], c.error.to_string()) << c.message;
  }
}

TEST(ReconcileSession, UnplaceableThoughtLevelIsReportedOnEveryCall) {
  Harness h;
  h.session().seed_pending_startup_config("thought_level", "high");
  for (int call = 0; call < 2; ++call) {
    LogCapture logs;
    ASSERT_TRUE(h.run());
    auto line = logs.with_message("reconcile_session: startup config seed not applied");
    ASSERT_EQ(line.size(), 1u) << call;
    EXPECT_EQ(line[0].level, "warning");
    EXPECT_EQ(line[0].fields, base::Json::parse(R"({"conversation_id":"conv-1",
        "agent_backend":"claude","category":"ThoughtLevel","reason":"option_not_advertised"})"));
  }
  EXPECT_TRUE(h.connection->calls.empty());
}

TEST(ReconcileSession, SeedAppliedThenSent) {
  Harness h;
  h.session().advertised.config_options = {
      select_option("reasoning_effort", std::nullopt, "low", {"low", "high"})};
  h.session().observed.config = {{"reasoning_effort", "low"}};
  h.session().seed_pending_startup_config("thought_level", "high");
  h.agent_keeps_options({{"reasoning_effort", "low"}});
  ASSERT_TRUE(h.run());
  EXPECT_EQ(h.connection->calls,
            (std::vector<std::string>{"set_config_option reasoning_effort=high @sess-1"}));
  // Planning's own change (the desired selection) leaves with the commit
  // after the acknowledged option.
  auto committed = h.committed();
  ASSERT_GE(committed.size(), 1u);
  EXPECT_EQ(committed.front(),
            AcpSessionEvent::desired_config_changed({{"reasoning_effort", "high"}}));
}

TEST(ReconcileSession, BooleanOptionGetsABooleanValue) {
  Harness h;
  auto flag = session_testing::options_from_json(
      R"([{"id":"web","name":"Web","type":"boolean","currentValue":false}])");
  h.session().apply_advertised_config_options(flag);
  h.session().desired.config = {{"web", "true"}};
  ASSERT_TRUE(h.run());
  ASSERT_EQ(h.connection->option_requests.size(), 1u);
  EXPECT_EQ(h.connection->option_requests[0].type, "boolean");
  EXPECT_EQ(h.connection->option_requests[0].value, base::Json(true));
}

}  // namespace
}  // namespace quroui::ai_agent
