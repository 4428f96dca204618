// What becomes of a conversation's ACP session when its agent process goes
// away or refuses it, through the binary with the scripted agent behaving
// like the ACP SDK's example agent (it knows only the sessions its own
// process opened): after a server restart, an idle stop, or a restart and a
// reset, an agent without "session/load" carries on in a new session and the
// conversation is told it starts without its earlier context; one with
// "session/load" resumes as before. A prompt refused as an unknown session
// in the agent's own words is told as such, and the next turn carries on.
// An agent that exits while its session opens is told with its exit status
// and last stderr line; an agent line over the limit ends the turn with an
// error that names the limit.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "sqlite_cli.h"

namespace e2e {
namespace agent_session_recovery_e2e {

using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using sqlite::sql_text;
using std::chrono::seconds;

// The sentence of the tip a turn shows when its agent starts over.
constexpr std::string_view kStartsWithoutContext =
    "starts again without its memory of the earlier turns";

Json end_turn() { return {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}; }
Json answer_chunk() { return {{"step", "chunks"}, {"count", 1}, {"text", "answer"}}; }

// The answer of the ACP SDK's example agent to a prompt of a session it does
// not know (RequestError.sessionNotFound).
Json sdk_session_not_found() {
  return {{"code", -32002},
          {"message", "Resource not found"},
          {"data", {{"sessionId", "{sessionId}"}}}};
}

// An agent built like the SDK's example: it answers every prompt of a
// session of its own, and says whether it can load sessions.
Json sdk_example_script(bool loads_sessions) {
  Json methods = {{"session/prompt", Json::array({answer_chunk(), end_turn()})}};
  if (loads_sessions) {
    methods["initialize"] =
        Json::array({{{"step", "respond"},
                      {"result",
                       {{"protocolVersion", 1},
                        {"agentCapabilities", {{"loadSession", true}}},
                        {"authMethods", Json::array()},
                        {"agentInfo", {{"name", "sdk-example"}, {"version", "1.0.0"}}}}}}});
  }
  return {{"unknown_session_error", sdk_session_not_found()}, {"methods", methods}};
}

// What one turn showed on /ws.
struct TurnSeen {
  std::string answer;              // the streamed reply
  std::vector<Json> errors;        // error events' data
  std::vector<std::string> tips;   // tip texts
  std::vector<Json> failure_tips;  // stored send-failure tips' data
};

TurnSeen seen_in(const std::vector<WsEvent>& events) {
  TurnSeen seen;
  for (Json e : named(events, "message.stream")) {
    const std::string type = e.value("type", "");
    if (type == "content" && !e.value("replace", false)) {
      seen.answer += e["data"].value("content", "");
    } else if (type == "error") {
      seen.errors.push_back(e["data"]);
    } else if (type == "tips") {
      if (e["data"].value("source", "") == "send_failed") {
        seen.failure_tips.push_back(e["data"]);
      } else {
        seen.tips.push_back(e["data"].dump());
      }
    }
  }
  return seen;
}

std::size_t count_holding(const std::vector<std::string>& texts, std::string_view part) {
  std::size_t n = 0;
  for (const auto& text : texts) n += text.find(part) != std::string::npos ? 1 : 0;
  return n;
}

class AgentSessionRecovery : public ChatFixture {
 protected:
  // One whole turn on a fresh /ws client: what it showed, or none (after a
  // failure) when the send is refused or the turn does not end.
  std::optional<TurnSeen> turn(const std::string& id, const std::string& content) {
    auto ws = listen();
    auto accepted = send_text(id, content);
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    if (accepted.status != 202) return std::nullopt;
    bool completed = false;
    auto events = read_turn(ws, id, seconds(60), &completed);
    EXPECT_TRUE(completed) << server_->out();
    if (!completed) return std::nullopt;
    return seen_in(events);
  }

  void restart() {
    server_->stop();
    server_.reset();
    start();
  }

  std::string stored_session(const std::string& id) {
    return sql("SELECT ifnull(session_id, '') FROM acp_session WHERE conversation_id = " +
               sql_text(id) + ";");
  }
};

enum class AgentGone { Restart, IdleStop, RestartAndReset };

TEST_F(AgentSessionRecovery, TheNextTurnAfterTheAgentWentAwayIsAnswered) {
  struct Case {
    std::string agent;
    AgentGone gone;
    bool loads_sessions;
  };
  const Case cases[] = {
      {"sdk-restarted", AgentGone::Restart, false},
      {"sdk-idled", AgentGone::IdleStop, false},
      {"sdk-reset", AgentGone::RestartAndReset, false},
      // The control: an agent that loads its sessions resumes the stored one.
      {"sdk-loading", AgentGone::Restart, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // Only the idle case stops idle agents within the test's time.
    ScopedEnv idle_stop{"QUROUI_AGENT_IDLE_TIMEOUT_SECS", c.gone == AgentGone::IdleStop
                                                              ? std::optional<std::string>("1")
                                                              : std::nullopt};
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = chat_ready(c.agent, sdk_example_script(c.loads_sessions));
    ASSERT_FALSE(id.empty());
    auto& agent = *agents_[c.agent];

    const auto first = turn(id, "first");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->answer, "answer");
    ASSERT_TRUE(eventually([&] { return stored_session(id) == "sess-1"; }))
        << "the session was not stored: " << stored_session(id);

    switch (c.gone) {
      case AgentGone::Restart:
        restart();
        break;
      case AgentGone::IdleStop:
        ASSERT_TRUE(eventually([&] { return agent_pids(c.agent).empty(); }))
            << "the idle agent was not stopped";
        break;
      case AgentGone::RestartAndReset: {
        restart();
        auto reset = call("POST", "/api/conversations/" + id + "/reset");
        ASSERT_EQ(reset.status, 200) << reset.body;
        break;
      }
    }
    ASSERT_FALSE(HasFatalFailure());

    const auto second = turn(id, "second");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->answer, "answer") << server_->out();
    EXPECT_TRUE(second->errors.empty()) << Json(second->errors).dump();
    EXPECT_TRUE(second->failure_tips.empty()) << Json(second->failure_tips).dump();
    EXPECT_TRUE(agent.events("unknown_session").empty())
        << "a session of another process was prompted: "
        << Json(agent.events("unknown_session")).dump();
    const auto prompts = agent.received("session/prompt");
    ASSERT_EQ(prompts.size(), 2u);
    if (c.loads_sessions) {
      EXPECT_EQ(agent.received("session/load").size(), 1u);
      EXPECT_EQ(agent.received("session/new").size(), 1u);
      EXPECT_EQ(prompts[1]["params"]["sessionId"], "sess-1");
      EXPECT_EQ(count_holding(second->tips, kStartsWithoutContext), 0u);
    } else {
      EXPECT_TRUE(agent.received("session/load").empty());
      EXPECT_EQ(agent.received("session/new").size(), 2u);
      EXPECT_EQ(count_holding(second->tips, kStartsWithoutContext), 1u)
          << Json(second->tips).dump();
    }

    // The turn after goes on in the same session, without the notice.
    const auto third = turn(id, "third");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->answer, "answer");
    EXPECT_EQ(count_holding(third->tips, kStartsWithoutContext), 0u);
    EXPECT_EQ(agent.received("session/new").size(), c.loads_sessions ? 1u : 2u);
    EXPECT_TRUE(agent.events("unknown_session").empty());

    server_->stop();
    server_.reset();
  }
}

// An agent that forgets a session of its own process, and says so with a
// plain `throw new Error("Session <id> not found")` (sent by the SDK as
// -32603 with the words in data.details): the turn is told the session was
// not found, not that a provider endpoint was, and the next turn carries on
// in a new session.
TEST_F(AgentSessionRecovery, APromptRefusedAsAnUnknownSessionIsToldSoAndTheNextTurnGoesOn) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const Json refusal = {{"step", "error"},
                        {"code", -32603},
                        {"message", "Internal error"},
                        {"data", {{"details", "Session sess-1 not found"}}}};
  const Json answered = Json::array({answer_chunk(), end_turn()});
  const std::string id = chat_ready(
      "forgetful",
      {{"methods",
        {{"session/prompt",
          {{"calls", Json::array({answered, Json::array({refusal})})}, {"default", answered}}}}}});
  ASSERT_FALSE(id.empty());
  auto& agent = *agents_["forgetful"];

  ASSERT_TRUE(turn(id, "first"));
  ASSERT_TRUE(eventually([&] { return stored_session(id) == "sess-1"; }));

  const auto refused = turn(id, "second");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->errors.size(), 1u) << Json(refused->errors).dump();
  EXPECT_EQ(refused->errors[0].value("code", ""), "USER_AGENT_SESSION_NOT_FOUND")
      << refused->errors[0];

  const auto next = turn(id, "third");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->answer, "answer");
  EXPECT_TRUE(next->errors.empty()) << Json(next->errors).dump();
  EXPECT_EQ(count_holding(next->tips, kStartsWithoutContext), 1u) << Json(next->tips).dump();
  EXPECT_EQ(agent.received("session/new").size(), 2u);
  EXPECT_NE(stored_session(id), "");
}

// The same exit during a prompt is told with the exit status already; at
// the session's opening it was an unknown failure.
TEST_F(AgentSessionRecovery, AnAgentExitingWhileItsSessionOpensIsToldWithItsStatus) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = chat_ready(
      "exiting-at-open",
      {{"methods",
        {{"session/new",
          Json::array({{{"step", "stderr"}, {"text", "Error: the session store is locked\n"}},
                       {{"step", "exit"}, {"code", 3}}})}}}});
  ASSERT_FALSE(id.empty());
  const auto seen = turn(id, "hello");
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->failure_tips.size(), 1u) << Json(seen->failure_tips).dump();
  const Json error = seen->failure_tips[0]["error"];
  EXPECT_EQ(error.value("code", ""), "USER_AGENT_DISCONNECTED") << error;
  EXPECT_NE(error.value("message", "").find("exited with status 3"), std::string::npos) << error;
  EXPECT_NE(error.value("detail", "").find("Error: the session store is locked"), std::string::npos)
      << error;
  EXPECT_TRUE(agent_pids("exiting-at-open").empty());
}

TEST_F(AgentSessionRecovery, ALineOverTheLimitEndsTheTurnWithAnErrorNamingTheLimit) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // 17 MB on one line, over the 16 MiB a line may hold, and no other
  // answer: the line may have been it.
  const std::string id = chat_ready(
      "long-liner",
      {{"methods",
        {{"session/prompt",
          Json::array({{{"step", "stdout_raw"}, {"bytes", 17'000'000}}, {{"step", "silent"}}})}}}});
  ASSERT_FALSE(id.empty());

  const auto seen = turn(id, "tell me everything");
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->errors.size(), 1u) << Json(seen->errors).dump();
  EXPECT_EQ(seen->errors[0].value("code", ""), "USER_AGENT_DISCONNECTED") << seen->errors[0];
  EXPECT_NE(seen->errors[0].value("message", "").find("16 MiB"), std::string::npos)
      << seen->errors[0];

  // The conversation is free: an agent that answers within the limit is
  // heard at the next message.
  script_agent("long-liner",
               {{"methods", {{"session/prompt", Json::array({answer_chunk(), end_turn()})}}}});
  const auto next = turn(id, "less, please");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->answer, "answer");
  EXPECT_TRUE(next->errors.empty()) << Json(next->errors).dump();
}

}  // namespace agent_session_recovery_e2e
}  // namespace e2e
