// One user turn through the binary, with the scripted ACP agent as a custom
// agent: a message accepted at once and streamed back over /ws, the agent
// process kept for the next turn; the sends that are refused before
// anything is stored; a second send while a turn runs, cancels of the
// wrong and the right turn, an agent that honours the cancel and one that
// ignores it until it is killed; cron replies fed back until the limit; the
// clean-up after a "model not found" error; and an agent that cannot be
// started at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "chat_fixture.h"
#include "sqlite_cli.h"

namespace e2e {
namespace chat_turn_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using sqlite::sql_text;
using std::chrono::seconds;

constexpr std::string_view kLocalUser = "system_default_user";

Json respond(Json result) { return {{"step", "respond"}, {"result", std::move(result)}}; }
Json end_turn() { return respond({{"stopReason", "end_turn"}}); }
Json chunks(int count, std::string text) {
  return {{"step", "chunks"}, {"count", count}, {"text", std::move(text)}};
}
// A script whose every prompt runs `steps`.
Json every_prompt(Json steps) { return {{"methods", {{"session/prompt", std::move(steps)}}}}; }

// The text of a prompt the agent received.
std::string prompt_text(const Json& message) {
  return message.at("params").at("prompt").at(0).value("text", "");
}

class ChatTurn : public ChatFixture {
 protected:
  // Starts the server and makes a conversation with the scripted agent
  // `name` (see chat_ready); empty when either fails.
  std::string start_with_chat(const std::string& name, const Json& script) {
    start();
    if (HasFatalFailure()) return {};
    return chat_ready(name, script);
  }

  // One whole turn: sends `content` to conversation `id` and reads /ws until
  // the turn has ended. The events read, or none (after a failure) when the
  // send is refused or the turn does not end; `turn_id` gets the turn's id.
  std::optional<std::vector<WsEvent>> run_turn(WsClient& ws, const std::string& id,
                                               const std::string& content,
                                               std::string* turn_id = nullptr) {
    auto accepted = send_text(id, content);
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    if (accepted.status != 202) return std::nullopt;
    if (turn_id) *turn_id = body_of(accepted)["data"].value("turn_id", "");
    bool completed = false;
    auto events = read_turn(ws, id, seconds(30), &completed);
    EXPECT_TRUE(completed) << server_->out();
    if (!completed) return std::nullopt;
    return events;
  }

  // Waits until an agent's reply streams on `ws`; whether it did.
  bool await_reply_streaming(WsClient& ws) {
    bool streaming = false;
    read_events_until(
        ws,
        [](const WsEvent& e) {
          return e.name == "message.stream" && e.data.value("type", "") == "content";
        },
        seconds(30), &streaming);
    EXPECT_TRUE(streaming) << server_->out();
    return streaming;
  }

  // Sends `content` to conversation `id` and waits until the agent's reply
  // streams; answers the turn id (empty, after a failure, when it does not).
  std::string send_and_await_reply(WsClient& ws, const std::string& id,
                                   const std::string& content) {
    auto accepted = send_text(id, content);
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    if (accepted.status != 202) return {};
    return await_reply_streaming(ws) ? body_of(accepted)["data"].value("turn_id", "")
                                     : std::string();
  }

  // The number of message rows of conversation `id` that `where` selects.
  int rows(const std::string& id, const std::string& where = "1") {
    return std::stoi(sql("SELECT count(*) FROM messages WHERE conversation_id = " + sql_text(id) +
                         " AND (" + where + ");"));
  }

  // How often the server's log holds `text` so far.
  std::size_t log_count(std::string_view text) {
    const std::string& log = server_->out();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
      ++n;
    return n;
  }
  // The first log line holding `text` (empty when none comes).
  std::string log_line(std::string_view text) {
    if (!server_logged(text)) return {};
    const std::string& log = server_->out();
    const auto at = log.find(text);
    const auto begin = log.rfind('\n', at);
    const auto end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      end == std::string::npos ? std::string::npos : end - begin - 1);
  }
  // Whether the log comes to hold `text` `times` times (the console is
  // written in batches).
  bool server_logged(std::string_view text, std::size_t times = 1) {
    return eventually([&] { return log_count(text) >= times; });
  }
};

TEST_F(ChatTurn, AcceptsAMessageStreamsTheReplyAndKeepsTheAgentForTheNextTurn) {
  const std::string name = "reply-agent";
  const std::string id =
      start_with_chat(name, every_prompt(Json::array({chunks(2, "part {i} "), end_turn()})));
  ASSERT_FALSE(id.empty());
  auto& agent = *agents_[name];
  const std::size_t checked_starts = agent.events("started").size();
  auto ws = listen();

  auto accepted = send_text(id, "  hi  ");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  Json body = body_of(accepted);
  ASSERT_TRUE(body.is_object()) << accepted.body;
  EXPECT_EQ(body.size(), 2u) << "no message member: " << accepted.body;
  EXPECT_EQ(body["success"], true);
  const std::string msg_id = body["data"].value("msg_id", "");
  const std::string turn_id = body["data"].value("turn_id", "");
  EXPECT_TRUE(std::regex_match(msg_id, std::regex("[0-9a-f]{8}"))) << msg_id;
  EXPECT_TRUE(std::regex_match(turn_id, std::regex("turn_[0-9a-f]{8}"))) << turn_id;
  EXPECT_EQ(body["data"]["runtime"]["turn_id"], turn_id);

  // The stored message comes first, its keys in ascending order.
  const auto first = ws.read_text(seconds(20));
  ASSERT_TRUE(first.has_value());
  const auto created = nlohmann::ordered_json::parse(*first);
  ASSERT_EQ(created["name"], "message.userCreated") << *first;
  std::vector<std::string> keys;
  for (const auto& [key, value] : created["data"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "conversation_id", "created_at", "hidden",
                                            "msg_id", "position", "status"}));
  EXPECT_EQ(created["data"]["content"], "  hi  ");
  EXPECT_EQ(created["data"]["msg_id"], msg_id);
  EXPECT_EQ(created["data"]["conversation_id"], id);
  EXPECT_EQ(created["data"]["position"], "right");
  EXPECT_EQ(created["data"]["status"], "finish");
  EXPECT_EQ(created["data"]["hidden"], false);
  EXPECT_EQ(sql("SELECT type || '|' || position || '|' || status || '|' || hidden || '|' || "
                "content || '|' || created_at FROM messages WHERE id = " +
                sql_text(msg_id) + " AND msg_id = id;"),
            "text|right|finish|0|{\"content\":\"  hi  \"}|" +
                std::to_string(created["data"]["created_at"].get<long long>()));

  bool completed = false;
  const auto events = read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->out();
  std::string streamed;
  std::optional<std::string> reply_id;
  for (Json e : named(events, "message.stream")) {
    EXPECT_EQ(e.value("turn_id", ""), turn_id) << e;
    EXPECT_EQ(e.value("conversation_id", ""), id) << e;
    if (e["type"] == "content" && !e.value("replace", false)) {
      streamed += e["data"].value("content", "");
      reply_id = e.value("msg_id", "");
    }
  }
  EXPECT_EQ(streamed, "part 0 part 1 ");
  ASSERT_TRUE(reply_id.has_value());
  EXPECT_NE(*reply_id, msg_id);
  // The end of the prompt cycle and the end of the turn.
  auto completions = named(events, "turn.completed");
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_TRUE(completions[0]["runtime"].is_null());
  for (Json c : completions) {
    EXPECT_EQ(c["turn_id"], turn_id);
    EXPECT_EQ(c["status"], "finished");
  }
  EXPECT_EQ(sql("SELECT type || '|' || position || '|' || status || '|' || content FROM messages "
                "WHERE msg_id = " +
                sql_text(*reply_id) + ";"),
            "text|left|finish|" + Json::object({{"content", streamed}}).dump());
  EXPECT_EQ(sql("SELECT status FROM conversations WHERE id = " + sql_text(id) + ";"), "finished");
  EXPECT_EQ(agent.received("session/prompt").size(), 1u);
  EXPECT_EQ(prompt_text(agent.received("session/prompt").at(0)), "  hi  ");

  // The agent stays and takes the next turn in the same session.
  const auto running = agent_pids(name);
  ASSERT_EQ(running.size(), 1u);
  ASSERT_TRUE(run_turn(ws, id, "again"));
  EXPECT_EQ(agent_pids(name), running);
  EXPECT_EQ(agent.events("started").size(), checked_starts + 1);
  // One initialize for the connection check, one for the turns' agent.
  EXPECT_EQ(agent.received("initialize").size(), 2u);
  EXPECT_EQ(agent.received("session/new").size(), 1u);
  auto prompts = agent.received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompt_text(prompts[1]), "again");
  EXPECT_EQ(prompts[1]["params"]["sessionId"], prompts[0]["params"]["sessionId"]);
  EXPECT_EQ(rows(id), 4);
}

TEST_F(ChatTurn, RefusedSendsStoreNothingAndLeaveTheConversationFree) {
  const std::string name = "idle-agent";
  const std::string id = start_with_chat(name, every_prompt(Json::array({end_turn()})));
  ASSERT_FALSE(id.empty());
  // Rows the API would not make: another user's conversation, a team
  // member's, and one of a retired agent type.
  sql("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
      "('other_user', 'other', 'x', 1, 1);"
      "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
      "VALUES ('foreign-1', 'other_user', 'Chat', 'acp', '{\"backend\":\"claude\"}', "
      "'finished', 1, 1), ('team-1', " +
      sql_text(kLocalUser) +
      ", 'Chat', 'acp', '{\"backend\":\"claude\",\"teamId\":\"t1\"}', 'finished', 1, 1), "
      "('gem-1', " +
      sql_text(kLocalUser) + ", 'Chat', 'gemini', '{}', 'finished', 1, 1);");

  struct Case {
    std::string what;
    std::string conversation;
    std::string content_type;
    std::string body;
    int status;
    std::string code;
    std::string error;
  };
  const std::string json = "application/json";
  const std::string bad_body = "Invalid JSON request body.";
  const Case cases[] = {
      {"blank", id, json, R"({"content":" \t\n "})", 400, "BAD_REQUEST",
       "Message content must not be empty"},
      {"unicode blank", id, json, "{\"content\":\"\u00a0\u3000\"}", 400, "BAD_REQUEST",
       "Message content must not be empty"},
      {"no content", id, json, "{}", 400, "BAD_REQUEST", bad_body},
      {"content twice", id, json, R"({"content":"a","content":"b"})", 400, "BAD_REQUEST", bad_body},
      {"content not a string", id, json, R"({"content":5})", 400, "BAD_REQUEST", bad_body},
      {"not JSON", id, json, "content=hi", 400, "BAD_REQUEST", bad_body},
      {"text/plain", id, "text/plain", R"({"content":"hi"})", 415, "UNSUPPORTED_MEDIA_TYPE",
       "Unsupported media type."},
      {"another user's", "foreign-1", json, R"({"content":"hi"})", 404, "NOT_FOUND",
       "Conversation foreign-1 not found"},
      {"missing", "never-was", json, R"({"content":"hi"})", 404, "NOT_FOUND",
       "Conversation never-was not found"},
      {"team-owned", "team-1", json, R"({"content":"hi"})", 403, "FORBIDDEN", "Forbidden."},
      {"retired type", "gem-1", json, R"({"content":"hi"})", 410, "CONVERSATION_ARCHIVED",
       "This historical conversation can no longer be continued. Please start a new "
       "conversation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = server_->request("POST", "/api/conversations/" + c.conversation + "/messages",
                                    {{"Content-Type", c.content_type}}, c.body);
    expect_error(r, c.status, c.code, c.error);
    EXPECT_EQ(rows(c.conversation), 0);
  }
  EXPECT_TRUE(server_logged("Ordinary send rejected for team-owned conversation"));
  EXPECT_EQ(sql("SELECT status FROM conversations WHERE id IN ('foreign-1', 'team-1', 'gem-1');"),
            "finished\nfinished\nfinished");
  // No refusal started an agent or kept a turn claimed.
  EXPECT_TRUE(agent_pids(name).empty());
  EXPECT_TRUE(agents_[name]->received("session/new").empty());
  auto ws = listen();
  EXPECT_TRUE(run_turn(ws, id, "hi"));
}

TEST_F(ChatTurn, ACancelNeedsTheRunningTurnAndAnAgentThatHonoursItEndsTheTurn) {
  const std::string name = "cancel-agent";
  // The first prompt runs until it is cancelled; later ones answer at once.
  const Json first_prompt = Json::array({chunks(1, "working "),
                                         {{"step", "wait_for"}, {"method", "session/cancel"}},
                                         respond({{"stopReason", "cancelled"}})});
  const std::string id = start_with_chat(
      name, {{"methods",
              {{"session/prompt",
                {{"calls", Json::array({first_prompt})},
                 {"default", Json::array({chunks(1, "second reply"), end_turn()})}}}}}});
  ASSERT_FALSE(id.empty());
  auto& agent = *agents_[name];
  auto ws = listen();

  const std::string turn_id = send_and_await_reply(ws, id, "take your time");
  ASSERT_FALSE(turn_id.empty());
  const auto running = agent_pids(name);
  ASSERT_EQ(running.size(), 1u);

  // The running turn holds the conversation.
  expect_error(send_text(id, "me too"), 409, "CONFLICT",
               "conversation " + id + " is already running");
  EXPECT_EQ(rows(id, "position = 'right'"), 1);

  // A cancel of another turn changes nothing.
  auto stray = cancel(id, "turn_00000000");
  ASSERT_EQ(stray.status, 200) << stray.body;
  EXPECT_EQ(body_of(stray)["data"]["runtime"]["turn_id"], turn_id);
  EXPECT_NE(body_of(stray)["data"]["runtime"]["state"], "cancelling");
  EXPECT_TRUE(server_logged("cancel ignored because turn id mismatched"));
  EXPECT_TRUE(agent.received("session/cancel").empty());

  auto cancelled = cancel(id, turn_id);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  Json cancel_body = body_of(cancelled);
  EXPECT_EQ(cancel_body.size(), 2u) << cancelled.body;
  EXPECT_EQ(cancel_body["data"]["runtime"]["state"], "cancelling") << cancelled.body;
  EXPECT_EQ(cancel_body["data"]["runtime"]["turn_id"], turn_id);
  bool completed = false;
  read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->out();
  ASSERT_EQ(agent.received("session/cancel").size(), 1u);
  EXPECT_EQ(agent.received("session/cancel")[0]["params"]["sessionId"],
            agent.received("session/prompt").at(0)["params"]["sessionId"]);
  // Honoured in time: nothing was killed.
  EXPECT_EQ(agent_pids(name), running);

  // A late cancel of the ended turn is a mismatch and leaves no mark.
  auto late = cancel(id, turn_id);
  ASSERT_EQ(late.status, 200) << late.body;
  Json late_runtime = body_of(late)["data"]["runtime"];
  EXPECT_EQ(late_runtime["state"], "idle") << late.body;
  EXPECT_EQ(late_runtime["can_send_message"], true);
  EXPECT_TRUE(late_runtime["turn_id"].is_null());
  EXPECT_TRUE(server_logged("cancel ignored because turn id mismatched", 2));
  EXPECT_EQ(agent.received("session/cancel").size(), 1u);

  ASSERT_TRUE(run_turn(ws, id, "and now?"));
  EXPECT_EQ(rows(id, "position = 'right' AND content = '{\"content\":\"and now?\"}'"), 1);
  EXPECT_EQ(rows(id, "position = 'left' AND content = '{\"content\":\"second reply\"}'"), 1);
  EXPECT_EQ(agent_pids(name), running);
}

TEST_F(ChatTurn, AnAgentIgnoringACancelIsKilledAfterTheDrainLimit) {
  const std::string name = "stubborn-agent";
  // The prompt never ends; cancels, the end of stdin and SIGTERM are all
  // ignored.
  const std::string id = start_with_chat(
      name,
      {{"ignore_stdin_close", true},
       {"methods", {{"session/prompt", Json::array({chunks(1, "busy "), {{"step", "silent"}}})}}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  const std::string turn_id = send_and_await_reply(ws, id, "never mind");
  ASSERT_FALSE(turn_id.empty());
  const auto stubborn = agent_pids(name);
  ASSERT_EQ(stubborn.size(), 1u);

  auto cancelled = cancel(id, turn_id);
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(body_of(cancelled)["data"]["runtime"]["state"], "cancelling");
  bool completed = false;
  read_turn(ws, id, seconds(45), &completed);
  ASSERT_TRUE(completed) << server_->out();
  const std::string killed = log_line("ACP cancel did not drain before timeout; killing task");
  EXPECT_NE(killed.find(" WARN "), std::string::npos) << killed;
  EXPECT_NE(killed.find("turn_id=" + turn_id), std::string::npos) << killed;
  EXPECT_NE(killed.find("timeout_ms=15000"), std::string::npos) << killed;
  // The user's cancel reached the agent (stopping it may send another).
  EXPECT_FALSE(agents_[name]->events("cancel").empty());
  EXPECT_TRUE(eventually([&] { return agent_pids(name).empty(); }, seconds(15)))
      << "the agent still runs";

  // The next send builds a new agent process.
  script_agent(name, every_prompt(Json::array({chunks(1, "fresh"), end_turn()})));
  ASSERT_TRUE(run_turn(ws, id, "hello again"));
  const auto fresh = agent_pids(name);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_NE(fresh, stubborn);
  EXPECT_EQ(rows(id, "position = 'left' AND content = '{\"content\":\"fresh\"}'"), 1);
}

TEST_F(ChatTurn, CronRepliesAreFedBackAtMostFourTimesInOneTurn) {
  const std::string name = "cron-agent";
  const std::string id = start_with_chat(
      name, every_prompt(Json::array({chunks(1, "listing [CRON_LIST]"), end_turn()})));
  ASSERT_FALSE(id.empty());
  // The list command answers through the scheduled-jobs service.
  const std::string no_jobs = "[System: No cron jobs found for conversation '" + id + "'.]";
  auto ws = listen();
  std::string turn_id;
  const auto turn = run_turn(ws, id, "what is scheduled?", &turn_id);
  ASSERT_TRUE(turn);
  const std::vector<WsEvent>& events = *turn;
  EXPECT_TRUE(server_logged("Reached cron continuation limit; ending turn early"))
      << server_->out();

  auto prompts = agents_[name]->received("session/prompt");
  ASSERT_EQ(prompts.size(), 5u);
  EXPECT_EQ(prompt_text(prompts[0]), "what is scheduled?");
  for (std::size_t i = 1; i < prompts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(prompt_text(prompts[i]), no_jobs);
    EXPECT_EQ(prompts[i]["params"]["sessionId"], prompts[0]["params"]["sessionId"]);
  }
  // Five replies of one turn; the fed-back lines are no user messages.
  std::vector<std::string> system_lines;
  for (Json e : named(events, "message.stream")) {
    EXPECT_EQ(e["turn_id"], turn_id) << e;
    if (e["type"] == "system") system_lines.push_back(e["data"].get<std::string>());
  }
  EXPECT_EQ(system_lines, std::vector<std::string>(5, no_jobs));
  EXPECT_EQ(rows(id, "position = 'right'"), 1);
  EXPECT_EQ(rows(id, "position = 'left' AND type = 'text'"), 5);
}

TEST_F(ChatTurn, ATerminalAgentErrorEvictsTheAgentAndModelNotFoundForgetsTheModel) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string agent;
    std::string error;
    std::string code;  // what the error is shown as
    bool forgets_model;
  };
  const Case cases[] = {
      {"lost-model-agent", "model not found: model-x", "USER_LLM_PROVIDER_MODEL_NOT_FOUND", true},
      {"failing-agent", "provider error: upstream down", "USER_LLM_PROVIDER_GATEWAY_ERROR", false},
      // Words that name nothing known: the sentence asks for feedback, and
      // the detail still says what the agent said.
      {"odd-agent", "Tool registry was closed", "UNKNOWN_UPSTREAM_ERROR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    script_agent(
        c.agent,
        every_prompt(Json::array({{{"step", "error"}, {"code", -32603}, {"message", c.error}}})));
    const std::string agent_id = add_custom_agent(c.agent);
    ASSERT_FALSE(agent_id.empty());
    const std::string id = create_conversation(
        {{"backend", "claude"}, {"agent_id", agent_id}, {"current_model_id", "model-x"}});
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(eventually([&] { return agent_pids(c.agent).empty(); }));
    const std::string session_model =
        "SELECT json_extract(session_config, '$.runtime.current_model_id') FROM acp_session "
        "WHERE conversation_id = " +
        sql_text(id) + ";";
    const std::string extra_model =
        "SELECT ifnull(json_extract(extra, '$.current_model_id'), '') || '|' || "
        "json_type(extra, '$.workspace') FROM conversations WHERE id = " +
        sql_text(id) + ";";
    ASSERT_EQ(sql(session_model), "model-x");

    auto ws = listen();
    const auto turn = run_turn(ws, id, "hi");
    ASSERT_TRUE(turn);
    const std::vector<WsEvent>& events = *turn;
    EXPECT_EQ(agents_[c.agent]->received("session/prompt").size(), 1u);
    // The agent is stopped and dropped either way.
    EXPECT_TRUE(eventually([&] { return agent_pids(c.agent).empty(); }, seconds(15)))
        << "the agent still runs";
    // ... before the turn gave the conversation back.
    Json last = events.back().data;
    EXPECT_EQ(last["runtime"]["has_task"], false) << last;
    std::vector<std::string> shown;
    std::vector<std::string> details;
    for (Json e : named(events, "message.stream")) {
      if (e["type"] != "error") continue;
      shown.push_back(e["data"].value("code", ""));
      details.push_back(e["data"].value("detail", ""));
    }
    EXPECT_EQ(shown, std::vector<std::string>{c.code});
    // The agent's own words are shown beside the sentence, also in the
    // stored tip.
    const std::string detail = "Agent internal error (code -32603): " + c.error;
    EXPECT_EQ(details, std::vector<std::string>{detail});
    EXPECT_EQ(rows(id, "type = 'tips' AND status = 'error'"), 1);
    EXPECT_EQ(sql("SELECT json_extract(content, '$.error.detail') FROM messages WHERE "
                  "conversation_id = " +
                  sql_text(id) + " AND type = 'tips';"),
              detail);

    auto changed = named(events, "conversation.listChanged");
    if (c.forgets_model) {
      EXPECT_EQ(sql(session_model), "");
      EXPECT_EQ(sql(extra_model), "|text");
      ASSERT_EQ(changed.size(), 1u);
      EXPECT_EQ(changed[0]["conversation_id"], id) << changed[0];
      EXPECT_EQ(changed[0]["action"], "updated") << changed[0];
    } else {
      EXPECT_EQ(sql(session_model), "model-x");
      EXPECT_EQ(sql(extra_model), "model-x|text");
      EXPECT_TRUE(changed.empty());
    }

    // The next turn runs on a new agent process.
    const std::size_t starts = agents_[c.agent]->events("started").size();
    ASSERT_TRUE(run_turn(ws, id, "again"));
    EXPECT_EQ(agents_[c.agent]->events("started").size(), starts + 1);
  }
}

TEST_F(ChatTurn, AnAgentThatCannotStartEndsTheTurnWithAnErrorTip) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::string agent;
    bool remove_command;  // else the agent exits before its handshake
    std::string code;     // of the agent error the tip is made from
  };
  const Case cases[] = {{"vanished-agent", true, "BAD_REQUEST"},
                        {"crashing-agent", false, "BAD_GATEWAY"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const std::string id = chat_ready(c.agent, every_prompt(Json::array({end_turn()})));
    ASSERT_FALSE(id.empty());
    if (c.remove_command) {
      fs::remove(bin_ / c.agent);
    } else {
      script_agent(c.agent, {{"on_start", Json::array({{{"step", "exit"}, {"code", 3}}})}});
    }
    auto ws = listen();
    std::string turn_id;
    const auto turn = run_turn(ws, id, "anyone there?", &turn_id);
    ASSERT_TRUE(turn);
    const std::vector<WsEvent>& events = *turn;

    EXPECT_EQ(rows(id, "position = 'right'"), 1);
    EXPECT_EQ(sql("SELECT type || '|' || position || '|' || status FROM messages WHERE "
                  "conversation_id = " +
                  sql_text(id) + " AND position != 'right';"),
              "tips|center|error");
    std::vector<Json> tips;
    for (Json e : named(events, "message.stream"))
      if (e.value("replace", false)) tips.push_back(e);
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0]["type"], "tips") << tips[0];
    EXPECT_EQ(tips[0]["position"], "center") << tips[0];
    EXPECT_EQ(tips[0]["status"], "error") << tips[0];
    EXPECT_EQ(tips[0]["turn_id"], turn_id);
    EXPECT_EQ(tips[0]["data"]["code"], c.code) << tips[0];
    EXPECT_EQ(tips[0]["data"]["source"], "send_failed") << tips[0];
    // The row holds what was shown.
    EXPECT_EQ(Json::parse(sql("SELECT content FROM messages WHERE type = 'tips' AND "
                              "conversation_id = " +
                              sql_text(id) + ";"),
                          nullptr, false),
              tips[0]["data"]);
    EXPECT_TRUE(agent_pids(c.agent).empty());
  }
}

// A Node agent that ends at start on an uncaught error (a module it loads
// is gone): the tip's detail quotes the error's line, not the version of
// Node that ends such a report.
TEST_F(ChatTurn, ANodeAgentMissingAModuleAtStartSaysWhichModule) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = chat_ready("module-agent", every_prompt(Json::array({end_turn()})));
  ASSERT_FALSE(id.empty());
  {
    std::ofstream launcher(bin_ / "module-agent", std::ios::trunc);
    launcher << "#!/usr/bin/env node\nrequire('./module-agent-lib.js');\n";
  }
  auto ws = listen();
  const auto turn = run_turn(ws, id, "anyone there?");
  ASSERT_TRUE(turn);
  std::vector<Json> tips;
  for (Json e : named(*turn, "message.stream"))
    if (e.value("type", "") == "tips") tips.push_back(e);
  ASSERT_EQ(tips.size(), 1u) << Json(tips).dump();
  const std::string shown = tips[0]["data"].dump();
  EXPECT_NE(shown.find("Error: Cannot find module"), std::string::npos) << shown;
  EXPECT_NE(shown.find("module-agent-lib.js"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Node.js v"), std::string::npos) << shown;
}

// An agent program in a folder whose name has a space ("My Agents", as on
// many desktops) registers however its path is written (as it is, quoted
// with an argument, with an escaped space), and the conversation with it
// is answered.
TEST_F(ChatTurn, AnAgentInAFolderWithASpaceRegistersAndAnswers) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path folder = dir_ / "My Agents";
  fs::create_directories(folder);
  const fs::path program = folder / "spaced agent";
  script_agent("spaced-agent", every_prompt(Json::array({chunks(2, "part {i} "), end_turn()})))
      .install_as(program);
  std::string escaped;
  for (const char c : program.string()) {
    if (c == ' ') escaped += '\\';
    escaped += c;
  }
  std::string agent_id;
  for (const std::string& command :
       {program.string(), "'" + program.string() + "' --acp", escaped}) {
    SCOPED_TRACE(command);
    auto created = call("POST", "/api/agents/custom",
                        Json{{"name", "Spaced"}, {"command", command}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    agent_id = body_of(created)["data"].value("id", "");
    EXPECT_EQ(sql("SELECT json_extract(agent_source_info, '$.binary_name') FROM agent_metadata "
                  "WHERE id = " +
                  sql_text(agent_id) + ";"),
              program.string());
  }
  const std::string id = create_conversation({{"backend", "claude"}, {"agent_id", agent_id}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  const auto turn = run_turn(ws, id, "anyone there?");
  ASSERT_TRUE(turn);
  EXPECT_EQ(rows(id, "type = 'text' AND position = 'left' AND status = 'finish' AND "
                     "json_extract(content, '$.content') = 'part 0 part 1 '"),
            1)
      << sql("SELECT type || ' ' || content FROM messages;");
}

// A turn that fails on the agent's error still evicts its agent after it
// told the UI, through turn.completed, that a message may be sent (an agent
// that ignores SIGTERM makes that eviction take its grace period): a
// message sent at once is accepted, and its turn runs (and fails the same
// way) on a new agent.
TEST_F(ChatTurn, ASendRightAfterTheTurnSaysItCanSendIsAccepted) {
  const std::string name = "auth-failing-agent";
  Json script = {
      {"ignore_stdin_close", true},
      {"methods",
       {{"session/prompt", Json::array({{{"step", "error"},
                                         {"code", -32603},
                                         {"message", "provider error: upstream down"}}})}}}};
  const std::string id = start_with_chat(name, script);
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  auto first = send_text(id, "hi");
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string first_turn = body_of(first)["data"].value("turn_id", "");
  bool told = false;
  read_events_until(
      ws,
      [&](const WsEvent& e) {
        return e.name == "turn.completed" && e.data.value("turn_id", "") == first_turn &&
               e.data.value("canSendMessage", false);
      },
      seconds(30), &told);
  ASSERT_TRUE(told) << server_->out();

  auto again = send_text(id, "again");
  ASSERT_EQ(again.status, 202) << again.body;
  const std::string second_turn = body_of(again)["data"].value("turn_id", "");
  bool completed = false;
  const auto second = read_events_until(
      ws,
      [&](const WsEvent& e) {
        return turn_finished(e, id) && e.data.value("turn_id", "") == second_turn;
      },
      seconds(30), &completed);
  ASSERT_TRUE(completed) << server_->out();
  EXPECT_EQ(agents_[name]->received("session/prompt").size(), 2u);
  EXPECT_EQ(agents_[name]->events("started").size(), 3u) << "the check, and one agent a turn";
}

// A host that sends the moment it reads turn.completed: the turn's first
// announcement (at the end of its answer) or its last (with the idle
// runtime), after ordinary turns and after a Stop. Every send is taken,
// however closely it follows the turn giving its claim back.
TEST_F(ChatTurn, ASendRightAfterEachTurnCompletedIsTaken) {
  constexpr int kTurns = 50;
  constexpr int kStopEvery = 5;
  const std::string name = "prompt-after-prompt";
  Json calls = Json::array();
  for (int i = 0; i <= kTurns; ++i) {
    if (i % kStopEvery == kStopEvery - 1) {
      calls.push_back(
          Json::array({chunks(1, "working "),
                       {{"step", "wait_for"}, {"method", "session/cancel"}, {"after_call", true}},
                       respond({{"stopReason", "cancelled"}})}));
    } else {
      calls.push_back(Json::array({chunks(1, "reply "), end_turn()}));
    }
  }
  const std::string id =
      start_with_chat(name, {{"methods", {{"session/prompt", {{"calls", calls}}}}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  auto accepted = send_text(id, "turn 0");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  for (int i = 0; i < kTurns; ++i) {
    SCOPED_TRACE("turn " + std::to_string(i));
    const std::string turn_id = body_of(accepted)["data"].value("turn_id", "");
    if (i % kStopEvery == kStopEvery - 1) {
      ASSERT_TRUE(await_reply_streaming(ws));
      auto stopped = cancel(id, turn_id);
      ASSERT_EQ(stopped.status, 200) << stopped.body;
    }
    const bool idle_one = i % 2 == 1;
    bool announced = false;
    read_events_until(
        ws,
        [&](const WsEvent& e) {
          return e.name == "turn.completed" && e.data.value("turn_id", "") == turn_id &&
                 (!idle_one || !e.data.value("runtime", Json()).is_null());
        },
        seconds(30), &announced);
    ASSERT_TRUE(announced) << server_->out();
    accepted = send_text(id, "turn " + std::to_string(i + 1));
    ASSERT_EQ(accepted.status, 202) << accepted.body;
  }
  bool completed = false;
  read_turn(ws, id, seconds(30), &completed);
  EXPECT_TRUE(completed) << server_->out();
  EXPECT_EQ(agents_[name]->received("session/prompt").size(), std::size_t{kTurns + 1});
}

// A reply an agent cuts by UTF-16 index, as JavaScript's `slice` does: each
// character outside the basic plane is split between two chunks, its high
// half escaped at the end of one notification and its low half at the start
// of the next. The stored message and the stream show the whole text; a high
// half that the next chunk does not pair (one without a single escape, too)
// or that ends the turn without its partner is one U+FFFD.
TEST_F(ChatTurn, ACharacterSplitBetweenTwoChunksIsKeptWhole) {
  const std::vector<std::string> pieces = {"Status: \\ud83d",
                                           "\\ude00 done, \\ud83d",
                                           "\\udc68\\u200d\\ud83d",
                                           "\\udc69\\u200d\\ud83d",
                                           "\\udc67 family \\ud83d",
                                           " plain",
                                           "\\ud83d"};
  Json steps = Json::array();
  for (const auto& piece : pieces) {
    steps.push_back(
        {{"step", "stdout_raw"},
         {"text", R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-1",)"
                  R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text",)"
                  R"("text":")" +
                      piece + R"("}}}})"}});
  }
  steps.push_back(end_turn());
  const std::string id = start_with_chat("slicing-agent", every_prompt(steps));
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  const auto turn = run_turn(ws, id, "status?");
  ASSERT_TRUE(turn);

  const std::string whole =
      "Status: \xF0\x9F\x98\x80 done, "
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 family "
      "\xEF\xBF\xBD plain\xEF\xBF\xBD";
  std::string streamed;
  for (Json e : named(*turn, "message.stream")) {
    if (e["type"] == "content" && !e.value("replace", false)) {
      streamed += e["data"].value("content", "");
    }
  }
  EXPECT_EQ(streamed, whole);
  EXPECT_EQ(sql("SELECT content FROM messages WHERE conversation_id = " + sql_text(id) +
                " AND type = 'text' AND position = 'left';"),
            Json::object({{"content", whole}}).dump());
  EXPECT_TRUE(server_logged("lone UTF-16 surrogate half"));
}

// A conversation's rows stamped while the clock stood a day ahead (the
// clock has since been set back): after a restart, the next turn's rows
// still come after them in the history, in the order they were made.
TEST_F(ChatTurn, AfterARestartWithTheClockSetBackTheHistoryKeepsItsOrder) {
  const std::string id = start_with_chat(
      "ordered-agent", every_prompt(Json::array({chunks(1, "answer"), end_turn()})));
  ASSERT_FALSE(id.empty());
  {
    auto ws = listen();
    ASSERT_TRUE(run_turn(ws, id, "first"));
  }
  server_->stop();
  server_.reset();
  sql("UPDATE messages SET created_at = created_at + 86400000 WHERE conversation_id = " +
      sql_text(id) + ";");
  start();
  auto ws = listen();
  ASSERT_TRUE(run_turn(ws, id, "second"));

  auto listed = call("GET", "/api/conversations/" + id + "/messages");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json page = body_of(listed);
  std::vector<std::string> history;
  std::vector<std::int64_t> times;
  for (const Json& m : page["data"]["items"]) {
    // The tip that the agent's session starts afresh comes in between.
    if (m.value("type", "") == "text") {
      history.push_back(m.value("position", "") + " " + m["content"].value("content", ""));
    }
    times.push_back(m.value("created_at", std::int64_t{0}));
  }
  EXPECT_EQ(history, (std::vector<std::string>{"right first", "left answer", "right second",
                                               "left answer"}));
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()) &&
              std::adjacent_find(times.begin(), times.end()) == times.end())
      << listed.body;
}

}  // namespace chat_turn_e2e
}  // namespace e2e
