// The team API through the real binary: teams made of scripted agents run as
// the built-in `gemini` backend (the launcher on PATH), their live sessions
// seen from /ws, the database (sqlite3), the agents' logs and their
// processes, and the session's team MCP endpoint reached the way an agent's
// bridge reaches it, with the port and token the agent was started with.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "support/frame_client.h"
#include "support/process_table.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr const char* kTeamOwner = "system_default_user";

// What an agent was started with for the team endpoint: the env of the
// team server entry of one session/new.
struct TeamAgentStart {
  std::string slot_id;
  std::uint16_t port = 0;
  std::string token;
};

std::optional<TeamAgentStart> team_start_of(const json& session_new) {
  const json servers = session_new["params"].value("mcpServers", json::array());
  for (const auto& server : servers) {
    std::map<std::string, std::string> env;
    for (const auto& var : server.value("env", json::array())) {
      env[var.value("name", "")] = var.value("value", "");
    }
    if (!env.contains("TEAM_AGENT_SLOT_ID")) continue;
    return TeamAgentStart{.slot_id = env["TEAM_AGENT_SLOT_ID"],
                          .port = static_cast<std::uint16_t>(std::stoi(env["TEAM_MCP_PORT"])),
                          .token = env["TEAM_MCP_TOKEN"]};
  }
  return std::nullopt;
}

json team_initialize(support::FrameClient& client, const TeamAgentStart& start) {
  auto answer = client.call(1, "initialize",
                            json{{"slot_id", start.slot_id}, {"auth_token", start.token}}.dump());
  return answer ? json::parse(*answer, nullptr, false) : json();
}

class TeamApiTest : public ChatFixture {
 protected:
  // The scripted `gemini`: it can load sessions (so a restarted agent of a
  // conversation that had one is given the new endpoint with session/load)
  // and its sessions offer the modes default and yolo.
  void start_with_gemini(bool ignore_term = false, const json& prompt_steps = nullptr) {
    gemini_ = &script_agent("gemini", gemini_script(ignore_term, prompt_steps));
    start();
  }
  static json gemini_script(bool ignore_term = false, const json& prompt_steps = nullptr) {
    json script = {
        {"ignore_stdin_close", ignore_term},
        {"methods",
         {{"initialize", json::array({{{"step", "respond"},
                                       {"result",
                                        {{"protocolVersion", 1},
                                         {"agentCapabilities", {{"loadSession", true}}},
                                         {"authMethods", json::array()}}}}})},
          {"session/new",
           json::array({{{"step", "respond"},
                         {"result",
                          {{"sessionId", "sess-1"},
                           {"modes",
                            {{"currentModeId", "default"},
                             {"availableModes",
                              json::array({{{"id", "default"}, {"name", "Default"}},
                                           {{"id", "yolo"}, {"name", "YOLO"}}})}}}}}}})}}}};
    // A step list serves every prompt; an object gives its own calls.
    if (prompt_steps.is_array()) {
      script["methods"]["session/prompt"] = {{"default", prompt_steps}};
    } else if (prompt_steps.is_object()) {
      script["methods"]["session/prompt"] = prompt_steps;
    }
    return script;
  }
  static json waiting_prompt_steps() {
    return json::array({{{"step", "chunks"}, {"count", 1}, {"text", "working "}},
                        {{"step", "wait_for"}, {"method", "session/cancel"}, {"after_call", true}},
                        {{"step", "respond"}, {"result", {{"stopReason", "cancelled"}}}}});
  }

  // Every prompt streams one chunk, then runs until it is cancelled.
  void start_with_waiting_gemini() { start_with_gemini(false, waiting_prompt_steps()); }

  HttpResult post(const std::string& target, const json& body) {
    return call("POST", target, body.dump());
  }

  // Reads until `stop`; fails the test when it never comes.
  std::vector<WsEvent> await_event(WsClient& ws, const std::function<bool(const WsEvent&)>& stop,
                                   const std::string& what) {
    bool seen = false;
    auto events = read_events_until(ws, stop, std::chrono::seconds(20), &seen);
    EXPECT_TRUE(seen) << "never saw " << what;
    return events;
  }
  static bool child_started(const WsEvent& e, const std::string& slot_id) {
    return e.name == "team.childTurnStarted" && e.data.value("slot_id", "") == slot_id;
  }
  // The agent's own streamed text in the conversation (the user's bubble is
  // announced the same way, with the user's text).
  static bool agent_streamed(const WsEvent& e, const std::string& conversation_id) {
    return e.name == "message.stream" && e.data.value("type", "") == "content" &&
           e.data.value("conversation_id", "") == conversation_id &&
           e.data.value("data", json::object()).value("content", "") == "working ";
  }
  static json slot_work(const json& payload, const std::string& slot_id) {
    for (const auto& work : payload.value("slot_work", json::array())) {
      if (work.value("slot_id", "") == slot_id) return work;
    }
    return json();
  }
  // The messages (not idle notices) to `to` from `from` as
  // "type|content|summary|read".
  std::string rows_to(const std::string& to, const std::string& from) {
    return sql(
        "SELECT type || '|' || content || '|' || ifnull(summary, '') || '|' || read FROM "
        "mailbox WHERE to_agent_id = " +
        sqlite::sql_text(to) + " AND from_agent_id = " + sqlite::sql_text(from) +
        " AND type = 'message' ORDER BY created_at, id;");
  }

  // A pair whose lead and teammate are both in a turn of one run (the lead
  // through the team route, the teammate through its own); the run's id.
  struct WorkingPair {
    std::string team_id, lead, mate, lead_conversation, mate_conversation, run_id;
  };
  WorkingPair working_pair(WsClient& ws) {
    const json team = create_pair(ws);
    WorkingPair pair{.team_id = team.value("id", ""),
                     .lead = team["agents"][0].value("slot_id", ""),
                     .mate = team["agents"][1].value("slot_id", ""),
                     .lead_conversation = team["agents"][0].value("conversation_id", ""),
                     .mate_conversation = team["agents"][1].value("conversation_id", ""),
                     .run_id = ""};
    auto to_lead = post("/api/teams/" + pair.team_id + "/messages", {{"content", "plan"}});
    EXPECT_EQ(to_lead.status, 200) << to_lead.body;
    pair.run_id = body_of(to_lead)["data"].value("team_run_id", "");
    // Streaming: the lead's agent is built and prompted, so a cancel reaches it.
    await_event(
        ws, [&](const WsEvent& e) { return agent_streamed(e, pair.lead_conversation); },
        "lead turn");
    auto to_mate = post("/api/teams/" + pair.team_id + "/agents/" + pair.mate + "/messages",
                        {{"content", "build"}});
    EXPECT_EQ(to_mate.status, 200) << to_mate.body;
    EXPECT_EQ(body_of(to_mate)["data"].value("team_run_id", ""), pair.run_id);
    await_event(
        ws, [&](const WsEvent& e) { return agent_streamed(e, pair.mate_conversation); },
        "teammate turn");
    return pair;
  }
  // The user's next message to the pair's teammate, and its turn starting.
  void message_mate_until_its_turn(WsClient& ws, const WorkingPair& pair,
                                   const std::string& content, const char* what) {
    ASSERT_EQ(post("/api/teams/" + pair.team_id + "/agents/" + pair.mate + "/messages",
                   {{"content", content}})
                  .status,
              200);
    await_event(
        ws, [&](const WsEvent& e) { return child_started(e, pair.mate); }, what);
  }
  std::string run_path(const WorkingPair& pair, const std::string& run_id) const {
    return "/api/teams/" + pair.team_id + "/runs/" + run_id;
  }

  static json agent_input(const std::string& name, const std::string& role,
                          const std::string& backend = "gemini") {
    return {{"name", name}, {"role", role}, {"backend", backend}, {"model", "gemini-2.5-pro"}};
  }

  HttpResult create_team(const json& body) { return call("POST", "/api/teams", body.dump()); }

  // A lead and a teammate, created; the events up to the session's ready.
  json create_pair(WsClient& ws, std::vector<WsEvent>* seen = nullptr) {
    auto created = create_team(
        {{"name", "Pair"},
         {"agents", json::array({agent_input("Lead", "lead"), agent_input("Mate", "teammate")})}});
    EXPECT_EQ(created.status, 201) << created.body;
    auto events =
        read_events_until(ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); });
    if (seen) *seen = events;
    return body_of(created)["data"];
  }

  static bool is_phase(const WsEvent& e, const std::string& phase) {
    return e.name == "team.mcpStatus" && e.data.value("phase", "") == phase;
  }

  // The team starts the agents got (session/new and session/load), in
  // arrival order.
  std::vector<TeamAgentStart> team_starts() const {
    std::vector<TeamAgentStart> out;
    for (const auto& line : gemini_->received_lines()) {
      const json message = json::parse(line, nullptr, false);
      if (!message.is_object()) continue;
      const std::string method = message.value("method", "");
      if (method != "session/new" && method != "session/load") continue;
      if (auto start = team_start_of(message)) out.push_back(*start);
    }
    return out;
  }

  std::size_t live_agents() {
    return quroui::testkit::live_processes_below(server_->pid(), (bin_ / "gemini").string(), false)
        .size();
  }

  quroui::testkit::ScriptedAgent* gemini_ = nullptr;
};

TEST_F(TeamApiTest, RefusedCreationsLeaveNothingBehind) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  const auto file = dir_ / "plain-file";
  std::ofstream(file) << "x";

  auto empty = create_team({{"name", "T"}, {"agents", json::array()}, {"workspace", "/nope/x"}});
  expect_error(empty, 400, "BAD_REQUEST", "at least one agent is required");

  auto on_file = create_team({{"name", "T"},
                              {"agents", json::array({agent_input("Lead", "lead")})},
                              {"workspace", file.string()}});
  EXPECT_EQ(on_file.status, 400) << on_file.body;
  const json refused = body_of(on_file);
  EXPECT_EQ(refused.value("code", ""), "WORKSPACE_PATH_UNAVAILABLE") << on_file.body;
  EXPECT_EQ(refused["details"].value("operation", ""), "create") << on_file.body;

  auto bad_backend = create_team(
      {{"name", "T"},
       {"agents",
        json::array({agent_input("Lead", "lead"), agent_input("Bad", "teammate", "zzz")})}});
  expect_error(bad_backend, 400, "BAD_REQUEST", "unsupported backend: zzz");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM teams;"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations;"), "0")
      << "the lead's conversation, made before the refusal, is gone again";
}

// A conversation is a slot of one team at most: adopting the lead of a
// live team into another is refused, and nothing of the second team is
// written.
TEST_F(TeamApiTest, ASlotOfALiveTeamIsNotAdoptedByAnother) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json first = create_pair(ws);
  const std::string lead = first["agents"][0].value("conversation_id", "");
  ASSERT_FALSE(lead.empty());
  const std::string extra_before =
      sql("SELECT extra FROM conversations WHERE id = " + sqlite::sql_text(lead) + ";");

  json adopting = agent_input("Lead", "lead");
  adopting["conversation_id"] = lead;
  auto refused = create_team({{"name", "Second"}, {"agents", json::array({adopting})}});
  expect_error(refused, 400, "BAD_REQUEST",
               "This conversation already belongs to a team. Cannot create another team from "
               "here.");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM teams;"), "1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations;"), "2");
  EXPECT_EQ(sql("SELECT extra FROM conversations WHERE id = " + sqlite::sql_text(lead) + ";"),
            extra_before);
}

// Creations that race for one conversation: exactly one adopts it, the
// other is refused as if it had come second, and the conversation names
// the one team that holds it.
TEST_F(TeamApiTest, ConcurrentCreationsAdoptAConversationOnce) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kPairs = 20;
  for (int pair = 0; pair < kPairs; ++pair) {
    SCOPED_TRACE(pair);
    const std::string conversation = create_conversation({{"backend", "gemini"}});
    ASSERT_FALSE(conversation.empty());
    json adopting = agent_input("Lead", "lead");
    adopting["conversation_id"] = conversation;
    const json body = {{"name", "Race"}, {"agents", json::array({adopting})}};
    auto first = std::async(std::launch::async, [&] { return create_team(body); });
    auto second = std::async(std::launch::async, [&] { return create_team(body); });
    const HttpResult answers[] = {first.get(), second.get()};

    int created = 0;
    std::string team_id;
    for (const auto& answer : answers) {
      if (answer.status == 201) {
        ++created;
        team_id = body_of(answer)["data"].value("id", "");
      } else {
        expect_error(answer, 400, "BAD_REQUEST",
                     "This conversation already belongs to a team. Cannot create another team "
                     "from here.");
      }
    }
    ASSERT_EQ(created, 1) << answers[0].body << "\n" << answers[1].body;
    EXPECT_EQ(sql("SELECT COUNT(*) FROM teams WHERE agents LIKE " +
                  sqlite::sql_text("%" + conversation + "%") + ";"),
              "1");
    EXPECT_EQ(sql("SELECT json_extract(extra, '$.teamId') FROM conversations WHERE id = " +
                  sqlite::sql_text(conversation) + ";"),
              team_id);
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM teams;"), std::to_string(kPairs));
}

TEST_F(TeamApiTest, CreationStoresTheTeamAndStartsItsSessionSparingTheLead) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  std::vector<WsEvent> events;
  const json team = create_pair(ws, &events);
  const std::string id = team.value("id", "");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(team["agents"].size(), 2u);
  const std::string lead_slot = team["agents"][0].value("slot_id", "");
  const std::string mate_slot = team["agents"][1].value("slot_id", "");
  EXPECT_EQ(team.value("lead_agent_id", ""), lead_slot);
  EXPECT_EQ(team["agents"][1].value("role", ""), "teammate");

  EXPECT_EQ(sql("SELECT workspace_mode || '|' || agents_version || '|' || IFNULL(session_mode, "
                "'NULL') || '|' || (created_at = updated_at) FROM teams WHERE id = " +
                sqlite::sql_text(id) + ";"),
            "shared|1.0.1|NULL|1");
  const std::string conversation = team["agents"][1].value("conversation_id", "");
  EXPECT_EQ(sql("SELECT json_extract(extra, '$.session_mode') FROM conversations WHERE id = " +
                sqlite::sql_text(conversation) + ";"),
            "yolo");

  ASSERT_EQ(named(events, "team.created").size(), 1u);
  EXPECT_EQ(named(events, "team.created")[0], (json{{"team_id", id}, {"team_name", "Pair"}}));
  const auto lists = named(events, "team.listChanged");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].value("action", ""), "created");
  std::map<std::string, json> phases;
  for (const auto& status : named(events, "team.mcpStatus")) {
    phases[status.value("phase", "")] = status;
  }
  ASSERT_TRUE(phases.contains("tcp_ready"));
  EXPECT_GT(phases["tcp_ready"].value("port", 0), 0);
  ASSERT_TRUE(phases.contains("session_injecting"));
  EXPECT_EQ(phases["session_injecting"],
            (json{{"team_id", id}, {"slot_id", ""}, {"phase", "session_injecting"}}));
  ASSERT_TRUE(phases.contains("session_ready"));
  EXPECT_EQ(phases["session_ready"].value("server_count", -1), 1);

  // The teammate's agent was restarted for the session; the lead has none.
  ASSERT_TRUE(eventually([&] { return !team_starts().empty(); }));
  const auto starts = team_starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].slot_id, mate_slot);
  EXPECT_EQ(starts[0].port, phases["tcp_ready"].value("port", 0));
  EXPECT_EQ(live_agents(), 1u);

  // A live session does not hold the server up at its shutdown.
  const auto agent_pids =
      quroui::testkit::live_processes_below(server_->pid(), (bin_ / "gemini").string(), false);
  ws.close();
  EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->err();
  for (const pid_t pid : agent_pids) EXPECT_FALSE(quroui::testkit::process_live(pid));
}

TEST_F(TeamApiTest, SessionRestartRebuildsAgentsWithANewEndpointAndToken) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  ASSERT_TRUE(eventually([&] { return team_starts().size() == 1; }));
  const TeamAgentStart first = team_starts()[0];

  // A running session is left alone: no new phase, no restarted agent.
  for (int i = 0; i < 2; ++i) {
    auto again = call("POST", "/api/teams/" + id + "/session");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(body_of(again), (json{{"success", true}}));
  }

  // The token the agent got opens the endpoint for its own slot only.
  support::FrameClient open(first.port);
  ASSERT_TRUE(open.connected());
  EXPECT_EQ(team_initialize(open, first)["result"].value("protocolVersion", ""), "2024-11-05");
  support::FrameClient other(first.port);
  const json lead_slot_claim =
      team_initialize(other, {.slot_id = team["agents"][0].value("slot_id", ""),
                              .port = first.port,
                              .token = first.token});
  EXPECT_EQ(lead_slot_claim["error"].value("code", 0), -32600) << lead_slot_claim.dump();

  auto stopped = call("DELETE", "/api/teams/" + id + "/session");
  EXPECT_EQ(body_of(stopped), (json{{"success", true}})) << stopped.body;
  EXPECT_TRUE(open.closed_within(std::chrono::seconds(30))) << "open connections close too";
  EXPECT_FALSE(support::FrameClient(first.port).connected()) << "the old port refuses";

  auto restarted = call("POST", "/api/teams/" + id + "/session");
  EXPECT_EQ(restarted.status, 200) << restarted.body;
  auto events =
      read_events_until(ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); });
  std::optional<int> new_port;
  for (const auto& status : named(events, "team.mcpStatus")) {
    if (status.value("phase", "") == "tcp_ready") new_port = status.value("port", 0);
    if (status.value("phase", "") == "session_ready") {
      EXPECT_EQ(status.value("server_count", -1), 2) << "the lead is rebuilt too now";
    }
  }
  ASSERT_TRUE(new_port);
  EXPECT_NE(*new_port, first.port);
  ASSERT_TRUE(eventually([&] { return team_starts().size() == 3; })) << team_starts().size();
  const auto starts = team_starts();
  for (std::size_t i = 1; i < starts.size(); ++i) {
    SCOPED_TRACE(starts[i].slot_id);
    EXPECT_EQ(starts[i].port, *new_port);
    EXPECT_NE(starts[i].token, first.token);
    support::FrameClient client(starts[i].port);
    EXPECT_EQ(team_initialize(client, starts[i])["result"].value("protocolVersion", ""),
              "2024-11-05");
  }
  EXPECT_EQ(live_agents(), 2u);

  // No token is in an answer or a log line.
  const std::string answers = call("GET", "/api/teams/" + id).body + call("GET", "/api/teams").body;
  server_->call("GET", "/health");
  for (const auto& start : starts) {
    EXPECT_EQ(answers.find(start.token), std::string::npos);
    EXPECT_EQ(server_->out().find(start.token), std::string::npos);
    EXPECT_EQ(server_->err().find(start.token), std::string::npos);
    // On disk it is only in the database, in the slot conversation's
    // configuration the agent is started from.
    for (const auto& file : files_holding(data_, start.token)) {
      EXPECT_NE(file.find("pellix-backend.db"), std::string::npos) << file;
    }
  }
}

TEST_F(TeamApiTest, UnknownAndForeignTeamsAreRefused) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  auto unknown = call("POST", "/api/teams/nope/session");
  expect_error(unknown, 404, "NOT_FOUND", "nope");
  auto events = read_events_until(
      ws, [](const WsEvent& e) { return is_phase(e, "load_failed"); }, std::chrono::seconds(5));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().data.value("error", ""), "team not found: nope");

  sql("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES "
      "('someone_else', 'else', 'x', 1, 1);"
      "INSERT INTO teams (id, user_id, name, workspace, agents, created_at, updated_at) VALUES "
      "('foreign', 'someone_else', 'Theirs', '', '[]', 1, 1);");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {{"GET", "/api/teams/foreign", ""},
                        {"PATCH", "/api/teams/foreign/name", R"({"name":"Mine"})"},
                        {"DELETE", "/api/teams/foreign", ""},
                        {"POST", "/api/teams/foreign/session", ""},
                        {"DELETE", "/api/teams/foreign/session", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    expect_error(call(c.method, c.target, c.body), 403, "FORBIDDEN", "Forbidden.");
  }
  EXPECT_EQ(sql("SELECT name FROM teams WHERE id = 'foreign';"), "Theirs");
  EXPECT_EQ(success_data(call("GET", "/api/teams")), json::array());
}

TEST_F(TeamApiTest, BodiesAreRefusedBeforeAnyTeamIsLookedAt) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  sql("INSERT INTO teams (id, user_id, name, workspace, agents, created_at, updated_at) VALUES "
      "('foreign', 'someone_else', 'Theirs', '', '[]', 1, 1);");
  const quroui::testkit::HttpHeaders as_json = {{"Content-Type", "application/json"}};
  const quroui::testkit::HttpHeaders as_text = {{"Content-Type", "text/plain"}};
  const std::string huge = R"({"name":")" + std::string(11u << 20, 'x') + R"("})";
  struct Case {
    std::string method;
    std::string target;
    quroui::testkit::HttpHeaders headers;
    std::string body;
    int status;
    std::string code;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/teams", as_text, "{}", 415, "UNSUPPORTED_MEDIA_TYPE",
       "Unsupported media type."},
      {"POST", "/api/teams", as_json, R"({"name":"T","agents":[)", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"POST", "/api/teams", as_json, R"({"name":"T"})", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"PATCH", "/api/teams/foreign/name", as_text, R"({"name":"x"})", 415,
       "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type."},
      {"PATCH", "/api/teams/foreign/name", as_json, huge, 413, "PAYLOAD_TOO_LARGE",
       "Request body is too large."},
      {"POST", "/api/teams/foreign/agents", as_json, R"({"name":1})", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"POST", "/api/teams/foreign/session-mode", as_json, "{}", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"POST", "/api/teams/foreign/messages", as_json, R"({"files":[]})", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"POST", "/api/teams/foreign/agents/s1/messages", as_text, R"({"content":"x"})", 415,
       "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type."},
      {"POST", "/api/teams/foreign/runs/r1/cancel", as_json, "", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"POST", "/api/teams/foreign/runs/r1/agents/s1/cancel", as_json, R"({"reason":1})", 400,
       "BAD_REQUEST", "Invalid JSON request body."},
      {"POST", "/api/teams/foreign/runs/r1/agents/s1/pause", as_text, "{}", 415,
       "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type."},
      // A good body reaches the owner check.
      {"POST", "/api/teams/foreign/runs/r1/agents/s1/pause", as_json, "{}", 403, "FORBIDDEN",
       "Forbidden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 40));
    // Written while the answer is read: a refused body is answered before
    // it is all sent.
    std::string raw = c.method + " " + c.target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n";
    for (const auto& [name, value] : c.headers) raw += name + ": " + value + "\r\n";
    raw += "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    expect_error(quroui::testkit::http_exchange(server_->port(), raw), c.status, c.code, c.error);
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM teams;"), "1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations;"), "0");
}

// Remote mode: reads need a login, changes a CSRF pair before that.
TEST_F(TeamApiTest, WithoutALoginNoTeamRouteAnswers) {
  server_.emplace(ServerProcess::remote(data_));
  struct Case {
    std::string method;
    std::string target;
    int status;
  };
  const Case cases[] = {{"GET", "/api/teams", 401},
                        {"GET", "/api/teams/x", 401},
                        {"DELETE", "/api/teams/x/session", 403},
                        {"POST", "/api/teams", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(server_->request(c.method, c.target).status, c.status);
  }
}

TEST_F(TeamApiTest, UnreadMailForTheLeadIsRecoveredAtTheNextStart) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  ASSERT_EQ(call("DELETE", "/api/teams/" + id + "/session").status, 200);
  sql("INSERT INTO mailbox (id, team_id, to_agent_id, from_agent_id, type, content, read, "
      "created_at) VALUES ('m1', " +
      sqlite::sql_text(id) + ", " + sqlite::sql_text(team["agents"][0].value("slot_id", "")) +
      ", " + sqlite::sql_text(team["agents"][1].value("slot_id", "")) +
      ", 'message', 'left over', 0, 1);");

  ASSERT_EQ(call("POST", "/api/teams/" + id + "/session").status, 200);
  bool accepted = false;
  auto events = read_events_until(
      ws, [](const WsEvent& e) { return e.name == "team.runAccepted"; }, std::chrono::seconds(20),
      &accepted);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(events.back().data.value("source", ""), "recovery_drain") << events.back().data.dump();
}

TEST_F(TeamApiTest, MembersChangeAndTheSessionModeReachesEverySlot) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  ASSERT_TRUE(eventually([&] { return live_agents() == 1; }));

  auto added = call("POST", "/api/teams/" + id + "/agents", agent_input("Third", "Lead").dump());
  const json agent = success_data(added);
  EXPECT_EQ(agent.value("role", ""), "teammate") << "role texts compare exactly";
  const std::string slot = agent.value("slot_id", "");
  const std::string conversation = agent.value("conversation_id", "");
  auto spawned = read_events_until(
      ws, [](const WsEvent& e) { return e.name == "team.agentSpawned"; }, std::chrono::seconds(10));
  ASSERT_FALSE(spawned.empty());
  EXPECT_EQ(spawned.back().data["agent"].value("slot_id", ""), slot);
  ASSERT_TRUE(eventually([&] { return live_agents() == 2; })) << "the added slot's agent runs";

  auto control = call("PATCH", "/api/teams/" + id + "/agents/" + slot + "/name",
                      json{{"name", "\u0007"}}.dump());
  expect_error(control, 400, "BAD_REQUEST", "rename_agent.name is empty after normalization");

  // Every slot's seed, running or not; the running agents are switched too.
  const std::size_t set_modes_before = gemini_->received("session/set_mode").size();
  auto mode = call("POST", "/api/teams/" + id + "/session-mode", json{{"mode", "yolo"}}.dump());
  EXPECT_EQ(body_of(mode), (json{{"success", true}})) << mode.body;
  for (const auto& member : {team["agents"][0], team["agents"][1], agent}) {
    const std::string conv = member.value("conversation_id", "");
    SCOPED_TRACE(conv);
    EXPECT_EQ(sql("SELECT json_extract(extra, '$.session_mode') FROM conversations WHERE id = " +
                  sqlite::sql_text(conv) + ";"),
              "yolo");
  }
  for (const auto& member : {team["agents"][1], agent}) {
    const std::string conv = member.value("conversation_id", "");
    SCOPED_TRACE(conv);
    EXPECT_EQ(sql("SELECT json_extract(session_config, '$.runtime.current_mode_id') FROM "
                  "acp_session WHERE conversation_id = " +
                  sqlite::sql_text(conv) + ";"),
              "yolo");
  }
  EXPECT_EQ(gemini_->received("session/set_mode").size(), set_modes_before + 2)
      << "the two running agents";

  auto removed = call("DELETE", "/api/teams/" + id + "/agents/" + slot);
  EXPECT_EQ(body_of(removed), (json{{"success", true}})) << removed.body;
  auto gone = read_events_until(
      ws, [](const WsEvent& e) { return e.name == "team.agentRemoved"; }, std::chrono::seconds(10));
  ASSERT_FALSE(gone.empty());
  EXPECT_EQ(gone.back().data.value("slot_id", ""), slot);
  EXPECT_EQ(
      sql("SELECT COUNT(*) FROM conversations WHERE id = " + sqlite::sql_text(conversation) + ";"),
      "0");
  EXPECT_TRUE(eventually([&] { return live_agents() == 1; })) << "its agent is stopped";
  EXPECT_EQ(success_data(call("GET", "/api/teams/" + id))["agents"].size(), 2u);
}

// The agent ignores SIGTERM and the end of its stdin; the task manager's
// stop ends it with SIGKILL after its own grace, within the team's limit.
TEST_F(TeamApiTest, RemovingATeamWaitsForItsAgentsAtMostTheStopLimit) {
  start_with_gemini(/*ignore_term=*/true);
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  ASSERT_TRUE(eventually([&] { return live_agents() == 1; }));

  const auto before = std::chrono::steady_clock::now();
  auto removed = call("DELETE", "/api/teams/" + id);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(body_of(removed), (json{{"success", true}})) << removed.body;
  // A guard against a removal held up by agents that ignore SIGTERM, not a
  // measurement: the kill after the grace and the team's stop limit keep it
  // far below this.
  EXPECT_LT(took, std::chrono::seconds(30))
      << "the stops are waited for at most the limit, all together";
  EXPECT_TRUE(eventually([&] { return live_agents() == 0; })) << "its agents are stopped";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM teams;"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations;"), "0");
  EXPECT_EQ(success_data(call("GET", "/api/teams")), json::array());
}

TEST_F(TeamApiTest, AUserMessageOpensARunAtTheLeadWhoseSlotIsThenBusy) {
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  const std::string lead = team["agents"][0].value("slot_id", "");
  const std::string lead_conversation = team["agents"][0].value("conversation_id", "");
  ASSERT_EQ(call("DELETE", "/api/teams/" + id + "/session").status, 200);

  auto sent = post("/api/teams/" + id + "/messages", {{"content", "hi [SYSTEM NOTE: x]"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const auto ack = nlohmann::ordered_json::parse(sent.body)["data"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : ack.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "team_run_id", "team_id", "source", "has_user_intervention", "target_slot_id",
                      "target_role", "accepted_slot_id", "accepted_role", "status", "message_id"}));
  EXPECT_EQ(ack["team_id"], id);
  EXPECT_EQ(ack["source"], "user_message");
  EXPECT_EQ(ack["has_user_intervention"], true);
  EXPECT_EQ(ack["target_slot_id"], lead);
  EXPECT_EQ(ack["accepted_slot_id"], lead);
  EXPECT_EQ(ack["target_role"], "lead");
  EXPECT_EQ(ack["status"], "accepted");
  EXPECT_EQ(sql("SELECT id || '|' || to_agent_id || '|' || content FROM mailbox WHERE "
                "from_agent_id = 'user';"),
            ack.value("message_id", "") + "|" + lead + "|hi [SYSTEM NOTE: x]");
  // The user's bubble in the lead's conversation, the note left out.
  EXPECT_EQ(sql("SELECT content FROM messages WHERE position = 'right' AND conversation_id = " +
                sqlite::sql_text(lead_conversation) + ";"),
            "{\"content\":\"hi\"}");

  // The stopped team was started first; then the run and the lead's turn.
  auto events = await_event(
      ws, [&](const WsEvent& e) { return agent_streamed(e, lead_conversation); }, "lead stream");
  const std::vector<std::string> order = {"session_ready",         "team.runAccepted",
                                          "team.runUpdated",       "team.runStarted",
                                          "team.childTurnStarted", "message.stream"};
  std::size_t next = 0;
  for (const auto& e : events) {
    if (next == order.size()) break;
    const bool match =
        order[next] == "session_ready" ? is_phase(e, "session_ready") : e.name == order[next];
    if (match) ++next;
  }
  EXPECT_EQ(next, order.size()) << "missing from " << next << ": "
                                << order[std::min(next, order.size() - 1)];

  expect_error(post("/api/teams/" + id + "/messages", {{"content", "again"}}), 409, "CONFLICT",
               "Team slot is busy: " + lead);

  ASSERT_EQ(call("DELETE", "/api/teams/" + id + "/agents/" + lead).status, 200);
  expect_error(post("/api/teams/" + id + "/messages", {{"content", "anyone?"}}), 404, "NOT_FOUND",
               "no lead agent in team");
}

// A teammate whose custom agent exits at start when the team starts: the
// team starts without it and answers its lead; the slot shows its agent's
// own error, and a message to it says why it cannot be answered.
TEST_F(TeamApiTest, ATeamWithABrokenTeammateStillAnswersItsLead) {
  start_with_gemini(false,
                    json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}}));
  ASSERT_FALSE(HasFatalFailure());
  script_agent("mate-agent", {{"methods", json::object()}});
  const std::string mate_agent = add_custom_agent("mate-agent");
  ASSERT_FALSE(mate_agent.empty());
  WsClient ws = listen();
  auto created = create_team({{"name", "Broken mate"},
                              {"agents", json::array({agent_input("Lead", "lead"),
                                                      {{"name", "Mate"},
                                                       {"role", "teammate"},
                                                       {"backend", "acp"},
                                                       {"model", "m1"},
                                                       {"custom_agent_id", mate_agent}}})}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string id = team.value("id", "");
  const std::string mate = team["agents"][1].value("slot_id", "");
  read_events_until(ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); });
  ASSERT_EQ(call("DELETE", "/api/teams/" + id + "/session").status, 200);

  // From now on the teammate's agent exits before its handshake.
  script_agent("mate-agent", {{"on_start", json::array({{{"step", "exit"}, {"code", 3}}})}});
  auto sent = post("/api/teams/" + id + "/messages", {{"content", "plan"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string run_id = body_of(sent)["data"].value("team_run_id", "");
  std::string shown;
  std::string mate_status;
  const auto events = await_event(
      ws,
      [&](const WsEvent& e) {
        if (is_phase(e, "session_error") && e.data.value("slot_id", "") == mate) {
          shown = e.data.value("error", "");
        }
        if (e.name == "team.agentStatusChanged" && e.data.value("slot_id", "") == mate) {
          mate_status = e.data.value("status", "");
        }
        return (e.name == "team.runCompleted" || e.name == "team.runFailed") &&
               e.data.value("team_run_id", "") == run_id;
      },
      "the end of the lead's run");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "team.runCompleted") << events.back().data.dump();
  EXPECT_NE(shown.find("exit code 3"), std::string::npos) << "the agent's own error: " << shown;
  EXPECT_EQ(mate_status, "error") << "the slot is shown as failed";

  auto to_mate = post("/api/teams/" + id + "/agents/" + mate + "/messages", {{"content", "hi"}});
  EXPECT_EQ(to_mate.status, 400) << to_mate.body;
  EXPECT_NE(to_mate.body.find("could not start in this session"), std::string::npos)
      << to_mate.body;
  EXPECT_NE(to_mate.body.find("exit code 3"), std::string::npos) << to_mate.body;
  // The lead answers again.
  auto again = post("/api/teams/" + id + "/messages", {{"content", "and now?"}});
  ASSERT_EQ(again.status, 200) << again.body;
}

// A custom agent deleted while a conversation and a team member still run
// it: the deletion goes through and names both. After a restart the
// conversation's next message says the agent was deleted and to choose
// another in a new conversation, the member says its agent no longer
// exists and how to replace it, and no new team adopts the conversation.
TEST_F(TeamApiTest, ADeletedCustomAgentIsNamedByWhatStillUsedIt) {
  start_with_gemini(false,
                    json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}}));
  ASSERT_FALSE(HasFatalFailure());
  script_agent(
      "gone-agent",
      {{"methods",
        {{"session/prompt",
          {{"default",
            json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}}}});
  const std::string gone = add_custom_agent("gone-agent");
  ASSERT_FALSE(gone.empty());
  const std::string chat = create_conversation({{"backend", "claude"}, {"agent_id", gone}});
  ASSERT_FALSE(chat.empty());
  WsClient ws = listen();
  auto created = create_team({{"name", "Crew"},
                              {"agents", json::array({agent_input("Lead", "lead"),
                                                      {{"name", "Mate"},
                                                       {"role", "teammate"},
                                                       {"backend", "acp"},
                                                       {"model", "m1"},
                                                       {"custom_agent_id", gone}}})}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string team_id = team.value("id", "");
  const std::string mate = team["agents"][1].value("slot_id", "");
  await_event(
      ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");

  // Refusing would leave the user no way to remove the agent; what still
  // runs it is named instead, and the answer's data stays true.
  auto deleted = call("DELETE", "/api/agents/custom/" + gone);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(body_of(deleted)["data"], true);
  EXPECT_EQ(body_of(deleted).value("message", ""),
            "Agent 'Agent gone-agent' was deleted; still set to use it, and asking for another "
            "agent from now on: conversation " +
                chat + "; member \"Mate\" of team \"Crew\".");

  server_->stop();
  server_.reset();
  start();
  ASSERT_FALSE(HasFatalFailure());
  WsClient after = listen();

  ASSERT_EQ(send_text(chat, "still there?").status, 202);
  const auto turn = read_turn(after, chat);
  std::vector<json> tips;
  for (const json& e : named(turn, "message.stream"))
    if (e.value("type", "") == "tips" && e.value("status", "") == "error") tips.push_back(e);
  ASSERT_EQ(tips.size(), 1u) << server_->out();
  const json& shown = tips[0]["data"];
  EXPECT_EQ(shown.value("content", ""),
            "The selected Agent was deleted; choose another Agent in a new conversation")
      << shown;
  const json error = shown.value("error", json::object());
  EXPECT_EQ(error.value("code", ""), "USER_AGENT_NOT_INSTALLED") << shown;
  EXPECT_EQ(error.value("retryable", true), false) << shown;
  EXPECT_EQ(error["resolution"],
            json({{"kind", "start_new_session"}, {"target", "new_conversation"}}))
      << shown;
  EXPECT_EQ(error.value("detail", ""), "the conversation's agent " + gone +
                                           " no longer exists; choose another agent and start a "
                                           "new conversation with it")
      << shown;

  auto to_mate =
      post("/api/teams/" + team_id + "/agents/" + mate + "/messages", {{"content", "hi"}});
  EXPECT_EQ(to_mate.status, 400) << to_mate.body;
  EXPECT_NE(body_of(to_mate)
                .value("error", "")
                .find("member \"Mate\"'s agent " + gone +
                      " no longer exists; remove the member and add it again with another agent"),
            std::string::npos)
      << to_mate.body;

  json adopting = agent_input("Lead", "lead");
  adopting["conversation_id"] = chat;
  auto adopted = create_team({{"name", "Second"}, {"agents", json::array({adopting})}});
  expect_error(adopted, 400, "BAD_REQUEST",
               "conversation " + chat + " cannot join the team: its agent " + gone +
                   " no longer exists; choose another agent for this member");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM teams;"), "1");
}

// The team drives its members' turns: a scheduled job may not run in a
// member's conversation.
TEST_F(TeamApiTest, AScheduledJobIsRefusedOnATeamMembersConversation) {
  start_with_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  for (const auto& agent : team["agents"]) {
    const std::string conversation = agent.value("conversation_id", "");
    auto created = post("/api/cron/jobs", {{"name", "j"},
                                           {"schedule", {{"kind", "every"}, {"every_ms", 60000}}},
                                           {"conversation_id", conversation},
                                           {"agent_type", "acp"},
                                           {"created_by", "user"},
                                           {"message", "do the thing"}});
    EXPECT_EQ(created.status, 400) << created.body;
    EXPECT_NE(created.body.find("belongs to a team"), std::string::npos) << created.body;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM cron_jobs;"), "0");
}

TEST_F(TeamApiTest, ATeammatesCancelledTurnIsToldToTheLeadWithoutWakingIt) {
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const WorkingPair pair = working_pair(ws);
  ASSERT_FALSE(HasFatalFailure());
  const std::string cancel_mate = run_path(pair, pair.run_id) + "/agents/" + pair.mate + "/cancel";

  expect_error(
      post(run_path(pair, "stale-run") + "/agents/" + pair.mate + "/cancel", json::object()), 400,
      "BAD_REQUEST", "agent " + pair.mate + " is not active in team run stale-run");
  EXPECT_TRUE(gemini_->received("session/cancel").empty());

  auto cancelled = post(cancel_mate, json::object());
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(body_of(cancelled), (json{{"success", true}}));
  auto events = await_event(
      ws,
      [&](const WsEvent& e) {
        return e.name == "team.childTurnCancelled" && e.data.value("slot_id", "") == pair.mate;
      },
      "the teammate's cancel");
  EXPECT_TRUE(eventually([&] { return gemini_->received("session/cancel").size() == 1; }))
      << gemini_->received("session/cancel").size();
  EXPECT_EQ(rows_to(pair.lead, pair.mate),
            "message|Agent " + pair.mate + " was interrupted by the user.|Interrupted by user|0");
  // The notice waits for the lead's next turn: the wake it asked for was
  // held back (one more "team.runUpdated"), none was queued.
  auto held = await_event(
      ws, [](const WsEvent& e) { return e.name == "team.runUpdated"; }, "the held-back wake");
  events.insert(events.end(), held.begin(), held.end());
  for (const auto& e : named(events, "team.runUpdated")) {
    EXPECT_EQ(slot_work(e, pair.lead).value("pending_wake_count", -1), 0) << e.dump();
  }

  expect_error(post(cancel_mate, json::object()), 400, "BAD_REQUEST",
               "agent " + pair.mate + " has no active or starting child turn");

  // Working again, cancelled with a reason: the reason is the notice.
  message_mate_until_its_turn(ws, pair, "again", "second turn");
  ASSERT_FALSE(HasFatalFailure());
  auto cancelled_again = post(cancel_mate, {{"reason", "r"}});
  ASSERT_EQ(cancelled_again.status, 200) << cancelled_again.body;
  EXPECT_TRUE(eventually([&] {
    return rows_to(pair.lead, pair.mate).find("message|r|Interrupted by user|0") !=
           std::string::npos;
  })) << rows_to(pair.lead, pair.mate);
}

TEST_F(TeamApiTest, APausedTeammateIsStoppedAndResumedByTheUsersNextMessage) {
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  const std::string mate = team["agents"][1].value("slot_id", "");
  expect_error(post("/api/teams/" + id + "/runs/none/agents/" + mate + "/pause", json::object()),
               400, "BAD_REQUEST", "no active team run to pause");
  ASSERT_EQ(call("DELETE", "/api/teams/" + id).status, 200);

  const WorkingPair pair = working_pair(ws);
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t cancels_before = gemini_->received("session/cancel").size();
  auto paused =
      post(run_path(pair, pair.run_id) + "/agents/" + pair.mate + "/pause", json::object());
  ASSERT_EQ(paused.status, 200) << paused.body;
  EXPECT_EQ(body_of(paused), (json{{"success", true}}));
  auto events = await_event(
      ws,
      [&](const WsEvent& e) {
        return e.name == "team.runUpdated" && slot_work(e.data, pair.mate).value("paused", false);
      },
      "the paused teammate");
  EXPECT_FALSE(named(events, "team.childTurnCancelled").empty());
  EXPECT_TRUE(eventually([&] {
    return gemini_->received("session/cancel").size() == cancels_before + 1;
  })) << gemini_->received("session/cancel").size();
  EXPECT_EQ(rows_to(pair.lead, pair.mate),
            "message|Agent " + pair.mate + " was interrupted by the user.|Interrupted by user|0");

  message_mate_until_its_turn(ws, pair, "go on", "resumed turn");
  ASSERT_FALSE(HasFatalFailure());
}

TEST_F(TeamApiTest, ACancelledRunStopsEveryTurnReadsAllMailAndMakesRoomForTheNext) {
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const WorkingPair pair = working_pair(ws);
  ASSERT_FALSE(HasFatalFailure());

  expect_error(post(run_path(pair, "stale-run") + "/cancel", json::object()), 400, "BAD_REQUEST",
               "team run stale-run is not active");
  auto cancelled = post(run_path(pair, pair.run_id) + "/cancel", json::object());
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(body_of(cancelled), (json{{"success", true}}));
  // The last turn's cancel ends the run: its own event follows the run's.
  std::size_t turns_cancelled = 0;
  auto events = await_event(
      ws,
      [&](const WsEvent& e) {
        return e.name == "team.childTurnCancelled" && ++turns_cancelled == 2;
      },
      "both turns cancelled");
  bool cancelling_seen = false;
  for (const auto& e : named(events, "team.runUpdated")) {
    if (e.value("status", "") == "cancelling") cancelling_seen = true;
  }
  EXPECT_TRUE(cancelling_seen);
  EXPECT_EQ(named(events, "team.runCancelled").size(), 1u);
  EXPECT_TRUE(eventually([&] { return gemini_->received("session/cancel").size() == 2; }))
      << gemini_->received("session/cancel").size();
  // The user's two messages were read by the drain (the teammates' idle
  // notices of their ended turns come later).
  EXPECT_EQ(sql("SELECT count(*) || '|' || sum(read) FROM mailbox WHERE from_agent_id = 'user';"),
            "2|2");

  expect_error(post(run_path(pair, pair.run_id) + "/cancel", json::object()), 400, "BAD_REQUEST",
               "no active team run to cancel");
  auto next = post("/api/teams/" + pair.team_id + "/messages", {{"content", "fresh start"}});
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_NE(body_of(next)["data"].value("team_run_id", ""), pair.run_id);
  EXPECT_EQ(body_of(next)["data"]["status"], "accepted");
}

}  // namespace
}  // namespace e2e

namespace e2e {
// The team keeps its members' slots: a member's conversation goes with its
// slot or its team, never from under them.
TEST_F(TeamApiTest, AMembersConversationIsNotDeletedFromUnderItsTeam) {
  start_with_gemini(false,
                    json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}}));
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  const auto count_of = [&](const std::string& conversation) {
    return sql("SELECT COUNT(*) FROM conversations WHERE id = " + sqlite::sql_text(conversation) +
               ";");
  };
  for (const auto& agent : team["agents"]) {
    const std::string conversation = agent.value("conversation_id", "");
    SCOPED_TRACE(conversation);
    auto refused = call("DELETE", "/api/conversations/" + conversation);
    expect_error(refused, 409, "CONFLICT");
    EXPECT_NE(refused.body.find("belongs to team " + id), std::string::npos) << refused.body;
    EXPECT_EQ(count_of(conversation), "1");
  }

  // The teammate still takes its task, and the run ends well.
  const std::string mate = team["agents"][1].value("slot_id", "");
  auto sent = post("/api/teams/" + id + "/agents/" + mate + "/messages", {{"content", "build"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string run_id = body_of(sent)["data"].value("team_run_id", "");
  const auto events = await_event(
      ws,
      [&](const WsEvent& e) {
        return (e.name == "team.runCompleted" || e.name == "team.runFailed") &&
               e.data.value("team_run_id", "") == run_id;
      },
      "the end of the run");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "team.runCompleted") << events.back().data.dump();

  // A conversation of no team still deletes.
  const std::string solo = create_conversation({{"backend", "gemini"}});
  ASSERT_FALSE(solo.empty());
  EXPECT_EQ(body_of(call("DELETE", "/api/conversations/" + solo)), (json{{"success", true}}));
  EXPECT_EQ(count_of(solo), "0");
}

namespace {

// One tools/call on an authenticated connection: its text and whether it
// was answered as a failure.
struct TeamToolAnswer {
  std::string text;
  bool is_error = false;
};
TeamToolAnswer call_team_tool(support::FrameClient& client, std::uint64_t id,
                              const std::string& tool, const json& arguments) {
  auto answer =
      client.call(id, "tools/call", json{{"name", tool}, {"arguments", arguments}}.dump());
  if (!answer) return {.text = "no answer", .is_error = true};
  const json result = json::parse(*answer, nullptr, false)["result"];
  if (!result.is_object()) return {.text = *answer, .is_error = true};
  return {.text = result["content"][0].value("text", ""),
          .is_error = result.value("isError", false)};
}

// The team server entry of the session/new that started `slot_id`'s agent.
json team_server_of(const quroui::testkit::ScriptedAgent& agent, const std::string& slot_id) {
  for (const auto& message : agent.received("session/new")) {
    for (const auto& server : message["params"].value("mcpServers", json::array())) {
      for (const auto& var : server.value("env", json::array())) {
        if (var.value("name", "") == "TEAM_AGENT_SLOT_ID" && var.value("value", "") == slot_id)
          return server;
      }
    }
  }
  return json();
}

constexpr const char* kSpawnWelcomeText =
    "You have been spawned as a teammate. Read your mailbox and wait for instructions.";

// A pair whose lead is in its first turn, and the lead's team endpoint.
struct LeadInTurn {
  std::string team_id, lead, run_id;
  TeamAgentStart start;
};

class TeamToolsE2eTest : public TeamApiTest {
 protected:
  LeadInTurn lead_in_turn(WsClient& ws) {
    const json team = create_pair(ws);
    LeadInTurn out{.team_id = team.value("id", ""),
                   .lead = team["agents"][0].value("slot_id", ""),
                   .run_id = "",
                   .start = {}};
    EXPECT_TRUE(eventually([&] { return team_starts().size() == 1; }));
    auto to_lead = post("/api/teams/" + out.team_id + "/messages", {{"content", "plan"}});
    EXPECT_EQ(to_lead.status, 200) << to_lead.body;
    out.run_id = body_of(to_lead)["data"].value("team_run_id", "");
    const std::string lead_conversation = team["agents"][0].value("conversation_id", "");
    await_event(
        ws, [&](const WsEvent& e) { return agent_streamed(e, lead_conversation); }, "lead turn");
    EXPECT_TRUE(eventually([&] { return team_starts().size() == 2; }));
    if (team_starts().size() >= 2) out.start = team_starts()[1];
    EXPECT_EQ(out.start.slot_id, out.lead);
    return out;
  }
  // The lead's team_spawn_agent through the lead's own endpoint.
  TeamToolAnswer spawn_as_lead(const LeadInTurn& lead, const json& arguments) {
    support::FrameClient as_lead(lead.start.port);
    const json initialized = team_initialize(as_lead, lead.start);
    EXPECT_EQ(initialized["result"].value("protocolVersion", ""), "2024-11-05")
        << initialized.dump();
    return call_team_tool(as_lead, 2, "team_spawn_agent", arguments);
  }
  // Whether some agent's prompt came to hold `text`.
  bool a_prompt_comes_to_hold(const std::string& text) const {
    return eventually([&] {
      for (const auto& prompt : gemini_->prompt_texts()) {
        if (prompt.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  static std::string spawned_slot(const std::string& answer) {
    const auto at = answer.find("(slot_id=");
    if (at == std::string::npos || !answer.ends_with(")")) return {};
    return answer.substr(at + 9, answer.size() - at - 10);
  }
};

TEST_F(TeamToolsE2eTest, AgentsUseTheTeamToolsThroughTheirBridgeEndpoint) {
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  const std::string lead = team["agents"][0].value("slot_id", "");
  const std::string mate = team["agents"][1].value("slot_id", "");
  ASSERT_TRUE(eventually([&] { return team_starts().size() == 1; }));
  const TeamAgentStart mate_start = team_starts()[0];
  ASSERT_EQ(mate_start.slot_id, mate);
  support::FrameClient as_mate(mate_start.port);
  ASSERT_EQ(team_initialize(as_mate, mate_start)["result"].value("protocolVersion", ""),
            "2024-11-05");

  const json listed = json::parse(as_mate.call(2, "tools/list").value_or("{}"), nullptr, false);
  std::vector<std::string> names;
  for (const auto& tool : listed["result"]["tools"]) names.push_back(tool.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "team_send_message", "team_spawn_agent", "team_task_create",
                       "team_task_update", "team_task_list", "team_members", "team_rename_agent",
                       "team_shutdown_agent", "team_describe_assistant", "team_list_models"}));

  const TeamToolAnswer members = call_team_tool(as_mate, 3, "team_members", json::object());
  ASSERT_FALSE(members.is_error) << members.text;
  const json member_list = json::parse(members.text, nullptr, false);
  ASSERT_EQ(member_list.size(), 2u) << members.text;
  for (const auto& m : member_list) EXPECT_EQ(m.value("status", ""), "idle");

  const TeamToolAnswer created = call_team_tool(as_mate, 4, "team_task_create", {{"subject", "A"}});
  EXPECT_EQ(created.text, "Task 'A' created");
  EXPECT_EQ(sql("SELECT subject FROM team_tasks WHERE team_id = " + sqlite::sql_text(id) + ";"),
            "A");
  const TeamToolAnswer refused =
      call_team_tool(as_mate, 5, "team_task_create", {{"subject", "x"}, {"blocked_by", "t1"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "Invalid params: invalid type: string \"t1\", expected a sequence");

  // No run yet.
  const TeamToolAnswer no_run =
      call_team_tool(as_mate, 6, "team_send_message", {{"to", "Lead"}, {"message", "hi"}});
  EXPECT_TRUE(no_run.is_error);
  EXPECT_EQ(no_run.text, "Invalid request: no active team run for run-scoped wake");
  EXPECT_EQ(call_team_tool(as_mate, 7, "team_spawn_agent", json::object()).text,
            "Only Lead can spawn agents");

  // A run whose lead turn is held: the lead's agent is started with its own
  // endpoint entry.
  auto to_lead = post("/api/teams/" + id + "/messages", {{"content", "plan"}});
  ASSERT_EQ(to_lead.status, 200) << to_lead.body;
  await_event(
      ws,
      [&](const WsEvent& e) {
        return agent_streamed(e, team["agents"][0].value("conversation_id", ""));
      },
      "lead turn");
  ASSERT_TRUE(eventually([&] { return team_starts().size() == 2; }));
  const TeamAgentStart lead_start = team_starts()[1];
  ASSERT_EQ(lead_start.slot_id, lead);
  support::FrameClient as_lead(lead_start.port);
  ASSERT_EQ(team_initialize(as_lead, lead_start)["result"].value("protocolVersion", ""),
            "2024-11-05");

  const TeamToolAnswer sent =
      call_team_tool(as_lead, 2, "team_send_message", {{"to", "mate"}, {"message", "build it"}});
  ASSERT_FALSE(sent.is_error) << sent.text;
  EXPECT_TRUE(sent.text.starts_with(
      R"({"status":"queued","delivery":"wake_recorded","reason":"queued_for_idle",)"))
      << sent.text;
  EXPECT_EQ(rows_to(mate, lead), "message|build it||0");
  const std::string message_id =
      sql("SELECT id FROM mailbox WHERE to_agent_id = " + sqlite::sql_text(mate) +
          " AND type = 'message';");
  const std::string projected = "team:" + id + ":mailbox:" + message_id +
                                ":conversation:" + team["agents"][1].value("conversation_id", "");
  await_event(
      ws, [](const WsEvent& e) { return e.name == "team.teammateMessage"; }, "teammate message");
  EXPECT_EQ(
      sql("SELECT count(*) FROM messages WHERE msg_id = " + sqlite::sql_text(projected) + ";"),
      "1");
  ASSERT_TRUE(eventually([&] {
    for (const auto& text : gemini_->prompt_texts()) {
      if (text.find("build it") != std::string::npos) return true;
    }
    return false;
  })) << "the teammate's prompt carries the message";

  // Shutdown: the request, then the teammate's approval removes it.
  const std::size_t agents_before = live_agents();
  EXPECT_EQ(call_team_tool(as_lead, 3, "team_shutdown_agent", {{"slot_id", "Mate"}}).text,
            "Shutdown request sent to agent '" + mate + "'");
  const auto approved_at = std::chrono::steady_clock::now();
  EXPECT_EQ(call_team_tool(as_mate, 8, "team_send_message",
                           {{"to", "Lead"}, {"message", "shutdown_approved"}})
                .text,
            R"({"status":"shutdown_approved_received"})");
  await_event(
      ws, [](const WsEvent& e) { return e.name == "team.agentRemoved"; }, "agent removed");
  EXPECT_GE(std::chrono::steady_clock::now() - approved_at, std::chrono::milliseconds(500));
  EXPECT_EQ(sql("SELECT agents FROM teams WHERE id = " + sqlite::sql_text(id) + ";").find(mate),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return live_agents() + 1 == agents_before; }))
      << "its process ended";
}

TEST_F(TeamToolsE2eTest, TheModelListingOffersTheEnabledProvidersModels) {
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  // A team-capable agent of the catalogue without a backend of its own: it
  // runs whatever model a provider offers.
  auto custom = call("POST", "/api/agents/custom",
                     json{{"name", "Helper"},
                          {"command", "gemini"},
                          {"advanced", {{"behavior_policy", {{"supports_team", true}}}}}}
                         .dump());
  ASSERT_EQ(custom.status, 200) << custom.body;
  const auto provider = [&](const char* name, const json& models, bool enabled) {
    auto made = post("/api/providers", {{"platform", "openai"},
                                        {"name", name},
                                        {"base_url", "https://api.example.test/v1"},
                                        {"api_key", "sk-test"},
                                        {"models", models},
                                        {"enabled", enabled}});
    EXPECT_EQ(made.status, 201) << made.body;
  };
  provider("First", {"prov-a", "prov-b"}, true);
  provider("Off", {"prov-off"}, false);
  provider("Second", {"prov-c"}, true);

  WsClient ws = listen();
  create_pair(ws);
  ASSERT_TRUE(eventually([&] { return team_starts().size() == 1; }));
  const TeamAgentStart mate_start = team_starts()[0];
  support::FrameClient as_mate(mate_start.port);
  team_initialize(as_mate, mate_start);
  const TeamToolAnswer listed =
      call_team_tool(as_mate, 2, "team_list_models", {{"agent_type", "acp"}});
  ASSERT_FALSE(listed.is_error) << listed.text;
  EXPECT_EQ(
      json::parse(listed.text, nullptr, false),
      json::parse(R"({"agent_types":[{"models":["prov-a","prov-b","prov-c"],"type":"acp"}]})"))
      << listed.text;
}

// The MCP Inspector's command-line client (its build folder).
std::filesystem::path inspector_build_dir() {
  return std::filesystem::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" /
         "@modelcontextprotocol" / "inspector-cli" / "build";
}

// One Inspector run with `pellixcore mcp-team-stdio` as its server, started
// with the env a slot's agent was given: one method, its printed result
// parsed (an empty object when it printed none). The Inspector looks for its
// own package.json by a path relative to the working directory, so it runs
// in its build folder.
json inspect_team_stdio(const TeamAgentStart& start, const std::vector<std::string>& method) {
  std::vector<std::string> argv = {"env",
                                   "-C",
                                   inspector_build_dir().string(),
                                   "node",
                                   "cli.js",
                                   "--cli",
                                   "-e",
                                   "TEAM_MCP_PORT=" + std::to_string(start.port),
                                   "-e",
                                   "TEAM_MCP_TOKEN=" + start.token,
                                   "-e",
                                   "TEAM_AGENT_SLOT_ID=" + start.slot_id,
                                   server_binary(),
                                   "mcp-team-stdio"};
  argv.insert(argv.end(), method.begin(), method.end());
  const auto run = quroui::testkit::run_process(std::move(argv), std::chrono::seconds(60));
  EXPECT_EQ(run.status, 0) << run.err;
  const json out = json::parse(run.out, nullptr, false);
  if (!out.is_object()) {
    ADD_FAILURE() << "the inspector printed no result: " << run.out << run.err;
    return json::object();
  }
  return out;
}

TEST_F(TeamToolsE2eTest, TheInspectorReachesALiveTeamThroughTheStdioHelper) {
  if (!std::filesystem::exists(inspector_build_dir() / "cli.js")) {
    GTEST_SKIP() << "the test peers are not installed";
  }
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const json team = create_pair(ws);
  const std::string id = team.value("id", "");
  ASSERT_TRUE(eventually([&] { return team_starts().size() == 1; }));
  const TeamAgentStart mate = team_starts()[0];
  ASSERT_EQ(mate.slot_id, team["agents"][1].value("slot_id", ""));

  const json listed = inspect_team_stdio(mate, {"--method", "tools/list"});
  std::vector<std::string> names;
  for (const auto& tool : listed.value("tools", json::array())) {
    names.push_back(tool.value("name", ""));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"team_describe_assistant", "team_list_models", "team_members",
                                      "team_rename_agent", "team_send_message",
                                      "team_shutdown_agent", "team_spawn_agent", "team_task_create",
                                      "team_task_list", "team_task_update"}));

  const std::vector<std::string> members_call = {"--method", "tools/call", "--tool-name",
                                                 "team_members"};
  const json members = inspect_team_stdio(mate, members_call);
  ASSERT_EQ(members.value("isError", true), false) << members.dump();
  const json member_list = json::parse(members["content"][0].value("text", ""), nullptr, false);
  std::map<std::string, std::string> status_by_slot;
  for (const auto& m : member_list) {
    status_by_slot[m.value("slot_id", "")] = m.value("status", "");
  }
  EXPECT_EQ(status_by_slot,
            (std::map<std::string, std::string>{{team["agents"][0].value("slot_id", ""), "idle"},
                                                {mate.slot_id, "idle"}}))
      << members.dump();

  // A token the listener never issued is refused there; the helper passes
  // the listener's code on.
  TeamAgentStart forged = mate;
  forged.token = std::string(32, '0');
  const json refused = inspect_team_stdio(forged, members_call);
  EXPECT_EQ(refused.value("isError", false), true) << refused.dump();
  EXPECT_EQ(refused["structuredContent"].value("code", ""), "MCP_TOOL_REMOTE_ERROR")
      << refused.dump();
  EXPECT_EQ(refused["structuredContent"].value("upstreamCode", 0), -32600) << refused.dump();

  // With the session stopped its listener is gone.
  ASSERT_EQ(call("DELETE", "/api/teams/" + id + "/session").status, 200);
  const json gone = inspect_team_stdio(mate, members_call);
  EXPECT_EQ(gone.value("isError", false), true) << gone.dump();
  EXPECT_EQ(gone["structuredContent"].value("code", ""), "MCP_TCP_CONNECT_FAILED") << gone.dump();
}

// A failed tool call reaches the agent through its stdio helper with the
// cause and what it can do instead.
TEST_F(TeamToolsE2eTest, AFailedToolTellsTheAgentWhyThroughTheStdioHelper) {
  if (!std::filesystem::exists(inspector_build_dir() / "cli.js")) {
    GTEST_SKIP() << "the test peers are not installed";
  }
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const LeadInTurn lead = lead_in_turn(ws);
  ASSERT_FALSE(HasFatalFailure());
  const std::string mate = team_starts()[0].slot_id;
  const std::string head = "local team tool returned an error: ";
  struct Case {
    std::vector<std::string> call;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"--tool-name", "team_spawn_agent", "--tool-arg", "name=Ada", "--tool-arg",
        "agent_type=acp"},
       {head + "Backend not allowed: acp; backends that can join a team: ", "claude", "codex",
        "gemini"}},
      {{"--tool-name", "team_send_message", "--tool-arg", "to=Gemin1", "--tool-arg", "message=hi"},
       {head + "No agent matches 'Gemin1'; the team's members are ",
        "'Lead' (slot_id " + lead.lead + ")", "'Mate' (slot_id " + mate + ")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call[1]);
    std::vector<std::string> method = {"--method", "tools/call"};
    method.insert(method.end(), c.call.begin(), c.call.end());
    const json answer = inspect_team_stdio(lead.start, method);
    EXPECT_EQ(answer.value("isError", false), true) << answer.dump();
    EXPECT_EQ(answer["structuredContent"].value("code", ""), "MCP_TOOL_REMOTE_ERROR");
    const std::string text = answer["content"][0].value("text", "");
    EXPECT_EQ(answer["structuredContent"].value("message", ""), text);
    EXPECT_TRUE(text.starts_with(c.shown[0])) << text;
    for (const auto& part : c.shown) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  EXPECT_EQ(success_data(call("GET", "/api/teams/" + lead.team_id))["agents"].size(), 2u)
      << "nothing was spawned";
}

// A lead that runs a custom agent spawns another custom agent by its id
// alone: the new slot takes that agent's backend and runs that agent.
TEST_F(TeamToolsE2eTest, ACustomAgentIdAloneSpawnsThatAgent) {
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  quroui::testkit::ScriptedAgent& lead_agent =
      script_agent("lead-agent", gemini_script(false, waiting_prompt_steps()));
  quroui::testkit::ScriptedAgent& helper_agent =
      script_agent("helper-agent", gemini_script(false, waiting_prompt_steps()));
  const auto team_capable_agent = [&](const std::string& command) {
    auto made = call("POST", "/api/agents/custom",
                     json{{"name", "Agent " + command},
                          {"command", command},
                          {"advanced", {{"behavior_policy", {{"supports_team", true}}}}}}
                         .dump());
    EXPECT_EQ(made.status, 200) << made.body;
    return body_of(made)["data"].value("id", "");
  };
  const std::string lead_id = team_capable_agent("lead-agent");
  const std::string helper_id = team_capable_agent("helper-agent");
  ASSERT_FALSE(lead_id.empty() || helper_id.empty());
  WsClient ws = listen();
  auto created = create_team({{"name", "Custom"},
                              {"agents", json::array({{{"name", "Lead"},
                                                       {"role", "lead"},
                                                       {"backend", "acp"},
                                                       {"model", "m1"},
                                                       {"custom_agent_id", lead_id}},
                                                      agent_input("Mate", "teammate")})}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string id = team.value("id", "");
  const std::string lead = team["agents"][0].value("slot_id", "");
  read_events_until(ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); });
  auto to_lead = post("/api/teams/" + id + "/messages", {{"content", "plan"}});
  ASSERT_EQ(to_lead.status, 200) << to_lead.body;

  // The team endpoint that `agent` was started with for `slot`.
  const auto start_of = [](const quroui::testkit::ScriptedAgent& agent, const std::string& slot) {
    for (const auto& message : agent.received("session/new")) {
      if (auto start = team_start_of(message); start && start->slot_id == slot) return start;
    }
    return std::optional<TeamAgentStart>();
  };
  ASSERT_TRUE(
      eventually([&] { return start_of(lead_agent, lead).has_value(); }, std::chrono::seconds(20)));
  const TeamAgentStart lead_start = *start_of(lead_agent, lead);
  support::FrameClient as_lead(lead_start.port);
  team_initialize(as_lead, lead_start);

  const TeamToolAnswer unknown = call_team_tool(
      as_lead, 2, "team_spawn_agent", {{"name", "Ada"}, {"custom_agent_id", "no-such-agent"}});
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.text,
            "Invalid request: spawn_agent.custom_agent_id names no agent: no-such-agent");

  const TeamToolAnswer spawned = call_team_tool(as_lead, 3, "team_spawn_agent",
                                                {{"name", "Ada"}, {"custom_agent_id", helper_id}});
  ASSERT_FALSE(spawned.is_error) << spawned.text;
  const std::string slot = spawned_slot(spawned.text);
  ASSERT_FALSE(slot.empty()) << spawned.text;
  json stored;
  for (const auto& agent :
       json::parse(sql("SELECT agents FROM teams WHERE id = " + sqlite::sql_text(id) + ";"),
                   nullptr, false)) {
    if (agent.value("slot_id", "") == slot) stored = agent;
  }
  EXPECT_EQ(stored.value("backend", ""), "acp") << stored.dump();
  EXPECT_EQ(stored.value("custom_agent_id", ""), helper_id) << stored.dump();
  ASSERT_TRUE(eventually([&] { return start_of(helper_agent, slot).has_value(); },
                         std::chrono::seconds(20)))
      << "the slot runs the named agent";
  EXPECT_TRUE(eventually([&] {
    for (const auto& prompt : helper_agent.prompt_texts()) {
      if (prompt.find(kSpawnWelcomeText) != std::string::npos) return true;
    }
    return false;
  })) << "its first prompt holds the welcome";
}

TEST_F(TeamToolsE2eTest, TheLeadSpawnsATeammateThatStartsWithTheWelcome) {
  start_with_waiting_gemini();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const LeadInTurn lead = lead_in_turn(ws);
  ASSERT_FALSE(HasFatalFailure());
  const TeamToolAnswer spawned = spawn_as_lead(lead, {{"name", "Ada"}});
  ASSERT_FALSE(spawned.is_error) << spawned.text;
  const std::string slot = spawned_slot(spawned.text);
  ASSERT_FALSE(slot.empty()) << spawned.text;
  EXPECT_EQ(spawned.text, "Agent 'Ada' spawned (slot_id=" + slot + ")");
  const auto events = await_event(
      ws, [](const WsEvent& e) { return e.name == "team.agentSpawned"; }, "agent spawned");
  ASSERT_FALSE(events.empty());
  const json announced = events.back().data;
  EXPECT_EQ(announced.value("team_id", ""), lead.team_id) << announced.dump();
  EXPECT_EQ(announced["agent"].value("slot_id", ""), slot) << announced.dump();
  EXPECT_EQ(announced["agent"].value("name", ""), "Ada") << announced.dump();
  EXPECT_NE(sql("SELECT agents FROM teams WHERE id = " + sqlite::sql_text(lead.team_id) + ";")
                .find("\"slot_id\":\"" + slot + "\",\"name\":\"Ada\",\"role\":\"teammate\""),
            std::string::npos);

  // A new agent, pointed at the team endpoint as the new slot.
  ASSERT_TRUE(eventually([&] { return !team_server_of(*gemini_, slot).is_null(); },
                         std::chrono::seconds(20)));
  EXPECT_EQ(team_server_of(*gemini_, slot).value("name", ""), "quroui-team");
  const TeamAgentStart start = team_starts().back();
  EXPECT_EQ(start.slot_id, slot);
  EXPECT_EQ(start.port, lead.start.port);
  EXPECT_NE(start.token, lead.start.token);
  ASSERT_TRUE(a_prompt_comes_to_hold(kSpawnWelcomeText))
      << "the new teammate's first prompt holds the welcome";
  EXPECT_EQ(live_agents(), 3u);
}

TEST_F(TeamToolsE2eTest, AnAgentExitingAtStartIsReportedToTheLeadAndTheRunCompletes) {
  // The lead's first turn runs until it is stopped; later turns end at once.
  start_with_gemini(
      false, {{"calls", json::array({json::array(
                            {{{"step", "chunks"}, {"count", 1}, {"text", "working "}},
                             {{"step", "wait_for"}, {"method", "session/cancel"}},
                             {{"step", "respond"}, {"result", {{"stopReason", "cancelled"}}}}})})},
              {"default",
               json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}});
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();
  const LeadInTurn lead = lead_in_turn(ws);
  ASSERT_FALSE(HasFatalFailure());

  // Every agent started from now on exits before its handshake.
  gemini_ = &script_agent("gemini", {{"on_start", json::array({{{"step", "exit"}, {"code", 3}}})}});
  const TeamToolAnswer spawned = spawn_as_lead(lead, {{"name", "Ada"}});
  ASSERT_FALSE(spawned.is_error) << spawned.text;
  const std::string slot = spawned_slot(spawned.text);
  ASSERT_FALSE(slot.empty()) << spawned.text;

  const std::string note_head =
      "Spawned teammate " + slot + " failed to attach its runtime. Error: ";
  ASSERT_TRUE(
      eventually([&] { return !rows_to(lead.lead, slot).empty(); }, std::chrono::seconds(20)));
  const std::string note_row = rows_to(lead.lead, slot);
  EXPECT_TRUE(note_row.starts_with("message|" + note_head)) << note_row;
  EXPECT_GT(note_row.size(), ("message|" + note_head + "||0").size()) << "the error is named";

  // The lead's turn ends; it is woken with the note and the run completes,
  // the teammate that never started holding nothing open.
  auto stopped = post(
      "/api/teams/" + lead.team_id + "/runs/" + lead.run_id + "/agents/" + lead.lead + "/cancel",
      json::object());
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  await_event(
      ws,
      [&](const WsEvent& e) {
        return e.name == "team.runCompleted" && e.data.value("team_run_id", "") == lead.run_id;
      },
      "run completed");
  EXPECT_TRUE(a_prompt_comes_to_hold(note_head)) << "the lead's next prompt holds the note";
  EXPECT_EQ(sql("SELECT count(*) FROM mailbox WHERE to_agent_id = " + sqlite::sql_text(slot) +
                " AND read = 0;"),
            "1")
      << "the welcome waits for the slot's next start";
}

}  // namespace
}  // namespace e2e
