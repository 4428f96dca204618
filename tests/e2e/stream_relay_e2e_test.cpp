// What one turn of a real ACP agent process turns into, through the
// `pellixcore` binary: the /ws frames of the turn in the order the agent
// sent its updates (thinking, text with think tags, a tool call and its
// updates, a cron command), the message rows it leaves behind, and the
// continuation prompt that answers the cron command; and a long reply
// stored while it still streams. (Real agents that fail offline are in
// live_agent_routes_test.cpp.)
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "sqlite_cli.h"
#include "support/scoped_env.h"

namespace e2e {
namespace stream_relay_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using sqlite::sql_text;
using std::chrono::seconds;

Json text_block(const std::string& text) { return {{"type", "text"}, {"text", text}}; }
Json message_chunk(const std::string& text) {
  return {{"sessionUpdate", "agent_message_chunk"}, {"content", text_block(text)}};
}
Json thought_chunk(const std::string& text) {
  return {{"sessionUpdate", "agent_thought_chunk"}, {"content", text_block(text)}};
}

// The message.stream frames of conversation `id` whose type is one of
// `types`, in order.
std::vector<Json> stream_frames(const std::vector<WsEvent>& events, const std::string& id,
                                const std::vector<std::string>& types) {
  std::vector<Json> out;
  for (const auto& data : named(events, "message.stream")) {
    if (data.value("conversation_id", "") != id) continue;
    if (std::find(types.begin(), types.end(), data.value("type", "")) != types.end())
      out.push_back(data);
  }
  return out;
}

class StreamRelayE2E : public ChatFixture {
 protected:
  // One user message and the /ws events up to its turn's final
  // turn.completed (`completed` false when `limit` ran out first).
  struct Turn {
    HttpResult sent;
    std::string turn_id;
    std::vector<WsEvent> events;
    bool completed = false;
  };
  Turn run_turn(WsClient& ws, const std::string& id, const std::string& content,
                std::chrono::milliseconds limit = seconds(30)) {
    Turn turn;
    turn.sent = send_text(id, content);
    EXPECT_EQ(turn.sent.status, 202) << turn.sent.body;
    if (turn.sent.status != 202) return turn;
    turn.turn_id = body_of(turn.sent)["data"].value("turn_id", "");
    turn.events = read_turn(ws, id, limit, &turn.completed);
    return turn;
  }

  // Every message row of conversation `id`, keyed by row id, with its
  // content parsed.
  std::map<std::string, Json> message_rows(const std::string& id,
                                           const std::string& sql_filter = "1") {
    const std::string text =
        sql("SELECT json_group_array(json_object('id', id, 'msg_id', msg_id, 'type', type, "
            "'position', position, 'status', status, 'hidden', hidden, 'created_at', created_at, "
            "'content', json(content))) FROM messages WHERE conversation_id = " +
            sql_text(id) + " AND (" + sql_filter + ");");
    std::map<std::string, Json> rows;
    for (auto& row : Json::parse(text)) rows[row["id"].get<std::string>()] = row;
    return rows;
  }
};

// One prompt of the scripted agent with every kind of update the relay
// treats on its own, ending in a cron list command that no cron service
// can run: the continuation prompt tells the agent so.
TEST_F(StreamRelayE2E, AScriptedTurnReachesTheClientsAndTheDatabaseInTheAgentsOrder) {
  const Json tool_announced = {
      {"sessionUpdate", "tool_call"}, {"toolCallId", "call-7"},
      {"title", "List jobs"},         {"kind", "execute"},
      {"status", "pending"},          {"rawInput", {{"command", "crontab -l"}}}};
  const Json tool_running = {
      {"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-7"}, {"status", "in_progress"}};
  const Json tool_done = {
      {"sessionUpdate", "tool_call_update"},
      {"toolCallId", "call-7"},
      {"status", "completed"},
      {"content", Json::array({{{"type", "content"}, {"content", text_block("no jobs")}}})},
      {"rawOutput", {{"stdout", "no jobs"}}}};
  const Json first_prompt = Json::array(
      {{{"step", "updates"},
        {"updates",
         Json::array({thought_chunk("Let me think. "), thought_chunk("About jobs."),
                      message_chunk("<think>secret plan</think>"), message_chunk("Looking it up."),
                      tool_announced, tool_running, tool_done, message_chunk("Here: "),
                      message_chunk("[CRON_LIST]")})}},
       {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}});
  const Json second_prompt =
      Json::array({{{"step", "updates"}, {"updates", Json::array({message_chunk("Noted.")})}},
                   {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}});
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = chat_with(
      "relay-agent",
      {{"methods", {{"session/prompt", {{"calls", Json::array({first_prompt, second_prompt})}}}}}});
  ASSERT_FALSE(id.empty());
  // The list command runs through the scheduled-jobs service.
  const std::string no_jobs = "[System: No cron jobs found for conversation '" + id + "'.]";
  auto ws = listen();

  const Turn turn = run_turn(ws, id, "What jobs do I have?");
  ASSERT_TRUE(turn.completed);
  const auto& events = turn.events;
  const std::string& turn_id = turn.turn_id;

  // Every frame of the turn names the conversation and the turn.
  for (const auto& frame : named(events, "message.stream")) {
    if (frame.value("conversation_id", "") != id) continue;
    EXPECT_EQ(frame["turn_id"], turn_id) << frame;
  }

  const auto frames = stream_frames(
      events, id, {"thinking", "content", "acp_tool_call", "finish", "error", "system"});
  ASSERT_EQ(frames.size(), 16u) << Json(frames).dump(1);
  // The first cycle's reply id goes to its first segment, the thinking
  // block; each later segment and the system response have their own.
  const std::string reply = frames[0]["msg_id"];
  const std::string before_tool = frames[3]["msg_id"];
  const std::string after_tool = frames[8]["msg_id"];
  const std::string system_id = frames[13]["msg_id"];
  const std::string second_reply = frames[14]["msg_id"];
  for (const auto& fresh : {before_tool, after_tool, system_id, second_reply}) {
    EXPECT_EQ(fresh.size(), 8u) << fresh;
    EXPECT_NE(fresh, reply);
  }
  EXPECT_NE(before_tool, after_tool);
  EXPECT_NE(second_reply, system_id);
  // How long the agent thought is the relay's to tell.
  const Json duration = frames[2]["data"]["duration"];
  EXPECT_TRUE(duration.is_number_unsigned()) << frames[2];

  const auto frame = [](const std::string& msg_id, const std::string& type, Json data,
                        bool hidden = false) {
    return Json{{"msg_id", msg_id}, {"type", type}, {"data", std::move(data)}, {"hidden", hidden}};
  };
  const auto replaced = [&](const std::string& msg_id, const std::string& text, bool hidden) {
    Json f = frame(msg_id, "content", {{"content", text}}, hidden);
    f["replace"] = true;
    return f;
  };
  const auto thought = [&](const std::string& text) {
    return frame(reply, "thinking",
                 {{"content", text},
                  {"subject", nullptr},
                  {"duration", nullptr},
                  {"status", "in_progress"}});
  };
  const auto tool = [&](Json update) {
    return frame(reply, "acp_tool_call", {{"session_id", "sess-1"}, {"update", std::move(update)}});
  };
  const Json tool_content =
      Json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", "no jobs"}}}}});
  const std::vector<Json> expected = {
      thought("Let me think. "),
      thought("About jobs."),
      frame(reply, "thinking",
            {{"content", ""}, {"subject", nullptr}, {"duration", duration}, {"status", "done"}}),
      frame(before_tool, "content", {{"content", "<think>secret plan</think>"}}),
      frame(before_tool, "content", {{"content", "Looking it up."}}),
      tool({{"session_update", "tool_call"},
            {"tool_call_id", "call-7"},
            {"title", "List jobs"},
            {"kind", "execute"},
            {"status", "pending"},
            {"raw_input", {{"command", "crontab -l"}}}}),
      tool({{"session_update", "tool_call_update"},
            {"tool_call_id", "call-7"},
            {"status", "in_progress"}}),
      tool({{"session_update", "tool_call_update"},
            {"tool_call_id", "call-7"},
            {"status", "completed"},
            {"content", tool_content},
            {"raw_output", {{"stdout", "no jobs"}, {"status", "completed"}}}}),
      frame(after_tool, "content", {{"content", "Here: "}}),
      frame(after_tool, "content", {{"content", "[CRON_LIST]"}}),
      frame(reply, "finish", {{"session_id", "sess-1"}}),
      // The reply without think and cron tags takes the first segment's
      // place; the second segment is hidden.
      replaced(before_tool, "Looking it up.Here:", false),
      replaced(after_tool, "", true),
      frame(system_id, "system", no_jobs, true),
      frame(second_reply, "content", {{"content", "Noted."}}),
      frame(second_reply, "finish", {{"session_id", "sess-1"}}),
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    Json seen = frames[i];
    seen.erase("conversation_id");
    seen.erase("turn_id");
    EXPECT_EQ(seen, expected[i]) << "frame " << i;
  }
  // Each prompt cycle completes the conversation once, and the turn once more.
  std::size_t completions = 0;
  for (const auto& data : named(events, "turn.completed"))
    completions += data.value("conversation_id", "") == id;
  EXPECT_EQ(completions, 3u);

  // What the agent learnt: the system response line, alone, as the second
  // prompt of the same session.
  const auto prompts = agents_.at("relay-agent")->received("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[1]["params"]["sessionId"], "sess-1");
  EXPECT_EQ(prompts[1]["params"]["prompt"], Json::array({text_block(no_jobs)}));

  // The rows: the user's message, the thinking block, the two text
  // segments (the first holding the final reply, the second hidden), the
  // tool call merged into one finished row, and the second cycle's reply.
  auto rows = message_rows(id);
  ASSERT_EQ(rows.size(), 6u) << Json(rows).dump(1);
  const auto row = [&](const std::string& row_id, const std::string& type,
                       const std::string& status, bool hidden, Json content) {
    SCOPED_TRACE(row_id);
    ASSERT_EQ(rows.count(row_id), 1u);
    const Json& r = rows.at(row_id);
    EXPECT_EQ(r["msg_id"], row_id);
    EXPECT_EQ(r["type"], type);
    EXPECT_EQ(r["position"], "left");
    EXPECT_EQ(r["status"], status);
    EXPECT_EQ(r["hidden"], hidden ? 1 : 0);
    EXPECT_EQ(r["content"], content);
  };
  row(reply, "thinking", "finish", false,
      {{"content", "Let me think. About jobs."}, {"duration_ms", duration}, {"status", "done"}});
  row(before_tool, "text", "finish", false, {{"content", "Looking it up.Here:"}});
  row(after_tool, "text", "finish", true, {{"content", "Here: [CRON_LIST]"}});
  row("call-7", "acp_tool_call", "finish", false,
      {{"session_id", "sess-1"},
       {"update",
        {{"session_update", "tool_call_update"},
         {"tool_call_id", "call-7"},
         {"title", "List jobs"},
         {"kind", "execute"},
         {"status", "completed"},
         {"raw_input", {{"command", "crontab -l"}}},
         {"content", tool_content},
         {"raw_output", {{"stdout", "no jobs"}, {"status", "completed"}}}}}});
  row(second_reply, "text", "finish", false, {{"content", "Noted."}});
  const std::string user_row = body_of(turn.sent)["data"].value("msg_id", "");
  ASSERT_EQ(rows.count(user_row), 1u) << user_row;
  EXPECT_EQ(rows.at(user_row)["position"], "right");
  EXPECT_EQ(rows.at(user_row)["content"], (Json{{"content", "What jobs do I have?"}}));
  // Rows keep the times their segments began, in the agent's order.
  const auto created = [&](const std::string& row_id) {
    return rows.count(row_id) ? rows.at(row_id)["created_at"].get<long long>() : 0LL;
  };
  EXPECT_LE(created(reply), created(before_tool));
  EXPECT_LE(created(before_tool), created("call-7"));
  EXPECT_LE(created("call-7"), created(after_tool));
  EXPECT_LE(created(after_tool), created(second_reply));
  EXPECT_EQ(sql("SELECT status FROM conversations WHERE id = " + sql_text(id) + ";"), "finished");
}

// A long reply is stored while it streams, every twenty chunks, so that a
// client that reloads mid-turn finds the text so far; the row is finished
// with the whole reply when the agent is done.
TEST_F(StreamRelayE2E, ALongReplyIsStoredWhileTheAgentIsStillWorking) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = chat_with(
      "slow-writer",
      {{"methods",
        {{"session/prompt",
          Json::array({{{"step", "chunks"}, {"count", 25}, {"text", "c{i} "}},
                       // Long enough for the test to look at the database.
                       {{"step", "sleep"}, {"ms", 3000}},
                       {{"step", "updates"}, {"updates", Json::array({message_chunk("end")})}},
                       {{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  ASSERT_EQ(send_text(id, "Write a lot").status, 202);

  std::size_t chunks = 0;
  bool streamed = false;
  const auto first = read_events_until(
      ws,
      [&](const WsEvent& e) {
        return e.name == "message.stream" && e.data.value("conversation_id", "") == id &&
               e.data.value("type", "") == "content" && ++chunks == 25;
      },
      seconds(30), &streamed);
  ASSERT_TRUE(streamed);
  const std::string segment = stream_frames(first, id, {"content"}).at(0)["msg_id"];
  std::string twenty, streamed_text, all;
  for (int i = 0; i < 25; ++i) (i < 20 ? twenty : all) += "c" + std::to_string(i) + " ";
  streamed_text = twenty + all;
  all = streamed_text + "end";
  const auto text_rows = [&] { return message_rows(id, "type = 'text' AND position = 'left'"); };
  std::map<std::string, Json> rows;
  EXPECT_TRUE(eventually([&] {
    rows = text_rows();
    return !rows.empty();
  }));
  ASSERT_EQ(rows.size(), 1u) << Json(rows).dump(1);
  EXPECT_EQ(rows.begin()->first, segment);
  EXPECT_EQ(rows.begin()->second["status"], "work");
  // The text as it was when the write ran: the twenty chunks, or more if
  // the relay went on meanwhile.
  const std::string stored_text = rows.begin()->second["content"].value("content", "");
  EXPECT_TRUE(stored_text.starts_with(twenty)) << stored_text;
  EXPECT_TRUE(streamed_text.starts_with(stored_text)) << stored_text;

  bool completed = false;
  read_turn(ws, id, seconds(30), &completed);
  ASSERT_TRUE(completed);
  rows = text_rows();
  ASSERT_EQ(rows.size(), 1u) << Json(rows).dump(1);
  EXPECT_EQ(rows.begin()->first, segment);
  EXPECT_EQ(rows.begin()->second["status"], "finish");
  EXPECT_EQ(rows.begin()->second["hidden"], 0);
  EXPECT_EQ(rows.begin()->second["content"], (Json{{"content", all}}));
}

}  // namespace stream_relay_e2e
}  // namespace e2e
