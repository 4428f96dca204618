// Teams whose slots are real agent CLIs from the test peers, through the
// real binary. The first two need no model: what they check happens while a
// slot's agent opens its session.
//  - Gemini CLI, as the built-in `gemini` backend, in a folder it does not
//    trust: it drops the team MCP server and refuses yolo; the slot shows
//    as degraded on team.mcpStatus, its conversation gets the send-failure
//    tip naming the folder and the fix, and the run fails instead of
//    counting the slot as having answered.
//  - codex-acp as a custom agent slot: the slot's "yolo" becomes Codex's own
//    "full-access" mode.
//  - Gemini CLI as a teammate in its default mode, on a loopback stand-in of
//    the Gemini API: it asks before each team tool call, the question is
//    answered at once, and its message reaches the lead.
//  - A Claude Code lead (claude-code-acp) on a loopback Anthropic service
//    dispatches to a Codex and a Gemini teammate on their loopback APIs;
//    both answer through team_send_message and the run completes, with no
//    question answered over the API.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "providers/scripted_llm_server.h"
#include "sqlite_cli.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"

namespace e2e {
namespace team_real_agents {

namespace fs = std::filesystem;
using nlohmann::json;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::ScopedEnv;
using quroui::testkit::ScriptedLlmServer;
using sqlite::sql_text;

// A real CLI takes seconds of CPU to start; on a loaded machine several.
constexpr auto kAgentLimit = std::chrono::seconds(90);

const fs::path kPeers = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules";

// The Gemini API as Gemini CLI calls it, on loopback: a streamed turn that
// offers a team tool whose name ends in "send_message" calls it once (to
// `to`, with `message`); the turn after the tool's answer, and every other
// request, gets a short text.
class GeminiApiStandIn {
 public:
  GeminiApiStandIn(std::string to, std::string message)
      : to_(std::move(to)),
        message_(std::move(message)),
        server_([this](int fd, const LoopbackHttpServer::Request& r) { answer(fd, r); }) {}

  std::string base_url() const { return server_.url(""); }
  // The requests' lines ("POST /v1beta/models/…"), in arrival order.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& head : server_.heads()) lines.push_back(head.substr(0, head.find('\r')));
    return lines;
  }

 private:
  static std::string candidate(const json& part) {
    return json{{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", {part}}}},
                                             {"finishReason", "STOP"},
                                             {"index", 0}}})},
                {"usageMetadata",
                 {{"promptTokenCount", 10}, {"candidatesTokenCount", 5}, {"totalTokenCount", 15}}}}
        .dump();
  }

  // The name of the offered tool that sends a team message, if any.
  static std::string send_tool(const json& body) {
    for (const auto& tool : body.value("tools", json::array()))
      for (const auto& declaration : tool.value("functionDeclarations", json::array())) {
        const std::string name = declaration.value("name", "");
        if (name.ends_with("send_message")) return name;
      }
    return {};
  }

  static bool answers_a_call(const json& body) {
    const json contents = body.value("contents", json::array());
    if (contents.empty()) return false;
    for (const auto& part : contents.back().value("parts", json::array()))
      if (part.contains("functionResponse")) return true;
    return false;
  }

  void answer(int fd, const LoopbackHttpServer::Request& r) {
    const json body = json::parse(r.body, nullptr, false);
    std::string reply;
    if (r.target.find(":countTokens") != std::string::npos) {
      reply = json{{"totalTokens", 10}}.dump();
    } else {
      json part = {{"text", "Done."}};
      const std::string tool = body.is_object() ? send_tool(body) : std::string();
      if (!tool.empty() && !answers_a_call(body)) {
        part = {{"functionCall", {{"name", tool}, {"args", {{"to", to_}, {"message", message_}}}}}};
      }
      reply = candidate(part);
    }
    if (r.target.find(":streamGenerateContent") != std::string::npos) {
      const std::string event = "data: " + reply + "\r\n\r\n";
      LoopbackHttpServer::send_all(
          fd,
          LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, event.size()) + event);
      return;
    }
    LoopbackHttpServer::send_all(
        fd,
        LoopbackHttpServer::head(200, {"Content-Type: application/json"}, reply.size()) + reply);
  }

  const std::string to_;
  const std::string message_;
  LoopbackHttpServer server_;
};

// The OpenAI Responses API as Codex calls it, on loopback: a turn that
// offers the team's MCP tools (a namespace holding team_send_message) and
// has no tool output yet calls it once (to `to`, with `message`); any other
// request gets a short text. Streamed as server-sent events.
class CodexApiStandIn {
 public:
  CodexApiStandIn(std::string to, std::string message)
      : to_(std::move(to)),
        message_(std::move(message)),
        server_([this](int fd, const LoopbackHttpServer::Request& r) { answer(fd, r); }) {}

  // The provider's base URL as Codex's config.toml names it.
  std::string base_url() const { return server_.url("/v1"); }
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& head : server_.heads()) lines.push_back(head.substr(0, head.find('\r')));
    return lines;
  }

 private:
  static std::string team_namespace(const json& body) {
    for (const auto& tool : body.value("tools", json::array())) {
      if (tool.value("type", "") != "namespace") continue;
      for (const auto& inner : tool.value("tools", json::array()))
        if (inner.value("name", "") == "team_send_message") return tool.value("name", "");
    }
    return {};
  }

  void answer(int fd, const LoopbackHttpServer::Request& r) {
    if (!r.head.starts_with("POST ")) {
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(404, {}, 0));
      return;
    }
    const json body = json::parse(r.body, nullptr, false);
    bool answered_call = false;
    for (const auto& item : body.value("input", json::array()))
      answered_call = answered_call || item.value("type", "") == "function_call_output";
    const std::string ns = body.is_object() ? team_namespace(body) : std::string();
    const int n = count_++;
    json item = {
        {"type", "message"},
        {"role", "assistant"},
        {"id", "msg_" + std::to_string(n)},
        {"content",
         json::array(
             {{{"type", "output_text"}, {"text", "Done."}, {"annotations", json::array()}}})}};
    if (!ns.empty() && !answered_call) {
      item = {{"type", "function_call"},
              {"name", "team_send_message"},
              {"namespace", ns},
              {"arguments", json{{"to", to_}, {"message", message_}}.dump()},
              {"call_id", "call_" + std::to_string(n)},
              {"id", "fc_" + std::to_string(n)}};
    }
    const std::string id = "resp_" + std::to_string(n);
    std::string events;
    for (const json& event :
         {json{{"type", "response.created"}, {"response", {{"id", id}}}},
          json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}},
          json{{"type", "response.completed"},
               {"response",
                {{"id", id},
                 {"usage",
                  {{"input_tokens", 5},
                   {"input_tokens_details", nullptr},
                   {"output_tokens", 3},
                   {"output_tokens_details", nullptr},
                   {"total_tokens", 8}}}}}}}) {
      events += "event: " + event.value("type", "") + "\ndata: " + event.dump() + "\n\n";
    }
    LoopbackHttpServer::send_all(
        fd,
        LoopbackHttpServer::head(200, {"Content-Type: text/event-stream"}, events.size()) + events);
  }

  const std::string to_;
  const std::string message_;
  std::atomic<int> count_{0};
  LoopbackHttpServer server_;
};

class TeamRealAgents : public ChatFixture {
 protected:
  HttpResult post(const std::string& target, const json& body) {
    return call("POST", target, body.dump());
  }

  // Reads until `stop`; fails the test when it never comes.
  std::vector<WsEvent> await_event(WsClient& ws, const std::function<bool(const WsEvent&)>& stop,
                                   const std::string& what) {
    bool seen = false;
    auto events = read_events_until(ws, stop, kAgentLimit, &seen);
    EXPECT_TRUE(seen) << "never saw " << what << "\n" << server_->out();
    return events;
  }

  static bool is_phase(const WsEvent& e, const std::string& phase) {
    return e.name == "team.mcpStatus" && e.data.value("phase", "") == phase;
  }

  // Registers codex-acp as a custom agent whose CODEX_HOME holds an API key
  // and names `base_url` as its only model provider; its id.
  std::string add_codex_agent(const fs::path& cli, const std::string& base_url) {
    const fs::path codex_home = dir_ / "codex-home";
    fs::create_directories(codex_home);
    std::ofstream(codex_home / "auth.json")
        << R"({"OPENAI_API_KEY":"sk-e2e-dummy","tokens":null,"last_refresh":null})";
    std::ofstream(codex_home / "config.toml")
        << "model_provider = \"loopback\"\n[model_providers.loopback]\nname = \"loopback\"\n"
           "base_url = \""
        << base_url << "\"\nwire_api = \"responses\"\n";
    json env = json::array();
    env.push_back({{"name", "CODEX_HOME"}, {"value", codex_home.string()}});
    auto registered =
        post("/api/agents/custom", {{"name", "Codex"}, {"command", cli.string()}, {"env", env}});
    EXPECT_EQ(registered.status, 200) << registered.body;
    return body_of(registered)["data"].value("id", "");
  }

  // Whatever the agents would still send off the machine meets a closed
  // loopback port.
  ScopedEnv proxy_[3] = {{"HTTPS_PROXY", "http://127.0.0.1:9"},
                         {"HTTP_PROXY", "http://127.0.0.1:9"},
                         {"NO_PROXY", std::nullopt}};
  ScopedEnv no_keys_[3] = {{"OPENAI_API_KEY", std::nullopt},
                           {"CODEX_API_KEY", std::nullopt},
                           {"GOOGLE_API_KEY", std::nullopt}};
};

TEST_F(TeamRealAgents, AGeminiSlotInAnUntrustedFolderSaysWhyAndTheRunDoesNotCountIt) {
  const fs::path cli = kPeers / ".bin" / "gemini";
  if (!fs::exists(cli)) GTEST_SKIP() << "the test peers are not installed: " << cli;
  // The real CLI as the built-in backend; a fresh HOME trusts no folder.
  fs::create_directories(bin_);
  fs::create_symlink(cli, bin_ / "gemini");
  ScopedEnv gemini_env[3] = {{"GEMINI_API_KEY", "e2e-dummy"},
                             {"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9"},
                             {"GEMINI_CLI_TRUST_WORKSPACE", std::nullopt}};
  start();
  ASSERT_FALSE(HasFatalFailure());
  WsClient ws = listen();

  const fs::path workspace = dir_ / "untrusted";
  fs::create_directories(workspace);
  const json gemini_slot = {{"backend", "gemini"}, {"model", "gemini-2.5-pro"}};
  json lead = gemini_slot;
  lead["name"] = "Lead";
  lead["role"] = "lead";
  json mate = gemini_slot;
  mate["name"] = "Mate";
  mate["role"] = "teammate";
  auto created = post("/api/teams", {{"name", "Untrusted"},
                                     {"workspace", workspace.string()},
                                     {"agents", json::array({lead, mate})}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string team_id = team.value("id", "");
  const std::string mate_slot = team["agents"][1].value("slot_id", "");
  const std::string lead_slot = team["agents"][0].value("slot_id", "");
  const std::string lead_conversation = team["agents"][0].value("conversation_id", "");

  // The teammate's agent starts with the session and says it cannot work.
  auto events = await_event(
      ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");
  std::vector<json> degraded;
  for (const auto& status : named(events, "team.mcpStatus"))
    if (status.value("phase", "") == "degraded") degraded.push_back(status);
  ASSERT_EQ(degraded.size(), 1u) << json(named(events, "team.mcpStatus")).dump();
  EXPECT_EQ(degraded[0].value("team_id", ""), team_id);
  EXPECT_EQ(degraded[0].value("slot_id", ""), mate_slot);
  const std::string why = degraded[0].value("error", "");
  EXPECT_NE(why.find("does not trust the folder " + workspace.string()), std::string::npos) << why;
  EXPECT_NE(why.find("team server quroui-team is not loaded"), std::string::npos) << why;
  EXPECT_NE(why.find("Fix: trust the folder"), std::string::npos) << why;

  // The user's message reaches the lead, whose agent says the same: its
  // conversation gets the tip and the run fails.
  auto sent = post("/api/teams/" + team_id + "/messages", {{"content", "Plan the work."}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string run_id = body_of(sent)["data"].value("team_run_id", "");
  auto run_events = await_event(
      ws,
      [&](const WsEvent& e) {
        return (e.name == "team.runFailed" || e.name == "team.runCompleted") &&
               e.data.value("team_run_id", "") == run_id;
      },
      "the run's end");
  ASSERT_FALSE(run_events.empty());
  EXPECT_EQ(run_events.back().name, "team.runFailed") << run_events.back().data.dump();
  EXPECT_TRUE(named(run_events, "team.runCompleted").empty());

  const std::string tips =
      sql("SELECT content FROM messages WHERE type = 'tips' AND status = 'error' AND "
          "conversation_id = " +
          sql_text(lead_conversation) + ";");
  ASSERT_EQ(tips.find('\n'), std::string::npos) << "one tip: " << tips;
  const json tip = json::parse(tips, nullptr, false);
  ASSERT_TRUE(tip.is_object()) << tips;
  EXPECT_EQ(tip.value("source", ""), "send_failed");
  EXPECT_EQ(tip.value("content", ""), "The selected Agent cannot work in the team");
  EXPECT_EQ(tip["error"].value("code", ""), "USER_AGENT_STARTUP_FAILED") << tips;
  const std::string detail = tip.value("details", "");
  EXPECT_NE(detail.find("does not trust the folder"), std::string::npos) << detail;
  EXPECT_NE(detail.find("trustedFolders.json"), std::string::npos) << detail;
  // The lead never answered: it wrote no text, and no idle notice went out
  // for it.
  EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE type = 'text' AND position = 'left' AND "
                "conversation_id = " +
                sql_text(lead_conversation) + ";"),
            "0");
  EXPECT_EQ(sql("SELECT count(*) FROM mailbox WHERE from_agent_id = " + sql_text(lead_slot) + ";"),
            "0");
}

TEST_F(TeamRealAgents, ACodexCustomSlotRunsInItsFullAccessMode) {
  const fs::path cli = kPeers / "@zed-industries" / "codex-acp-linux-x64" / "bin" / "codex-acp";
  if (!fs::exists(cli)) GTEST_SKIP() << "the test peers are not installed: " << cli;
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Codex's model service is a closed loopback port: nothing is prompted.
  const std::string agent_id = add_codex_agent(cli, "http://127.0.0.1:9/v1");
  ASSERT_FALSE(agent_id.empty());
  WsClient ws = listen();

  // The scripted `gemini` leads (it is spared at the start); Codex is the
  // teammate whose agent starts with the session.
  script_agent("gemini", json::object());
  const json lead = {{"name", "Lead"}, {"role", "lead"}, {"backend", "gemini"}, {"model", "m1"}};
  const json coder = {{"name", "Coder"},
                      {"role", "teammate"},
                      {"backend", "acp"},
                      {"model", "gpt-5"},
                      {"custom_agent_id", agent_id}};
  auto created =
      post("/api/teams", {{"name", "Codex team"}, {"agents", json::array({lead, coder})}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string conversation = team["agents"][1].value("conversation_id", "");
  auto events = await_event(
      ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");
  for (const auto& status : named(events, "team.mcpStatus"))
    EXPECT_NE(status.value("phase", ""), "degraded") << status.dump();

  // The slot asked for "yolo"; Codex offers it as "full-access".
  EXPECT_EQ(sql("SELECT json_extract(extra, '$.session_mode') FROM conversations WHERE id = " +
                sql_text(conversation) + ";"),
            "yolo");
  std::string listed;
  ASSERT_TRUE(eventually(
      [&] {
        auto answer = call("GET", "/api/conversations/" + conversation + "/config-options");
        listed = answer.body;
        if (answer.status != 200) return false;
        for (const auto& option : success_data(answer).value("config_options", json::array()))
          if (option.value("id", "") == "mode")
            return option.value("current_value", "") == "full-access";
        return false;
      },
      std::chrono::seconds(30)))
      << listed << "\n"
      << server_->out();
}

TEST_F(TeamRealAgents, AGeminiTeammateInItsDefaultModeHasItsTeamToolQuestionsApproved) {
  const fs::path cli = kPeers / ".bin" / "gemini";
  if (!fs::exists(cli)) GTEST_SKIP() << "the test peers are not installed: " << cli;
  fs::create_directories(bin_);
  fs::create_symlink(cli, bin_ / "gemini");
  GeminiApiStandIn model("Lead", "Ready for work.");
  // The stand-in is reached directly, everything else meets the closed
  // proxy port.
  ScopedEnv gemini_env[4] = {{"GEMINI_API_KEY", "e2e-dummy"},
                             {"GOOGLE_GEMINI_BASE_URL", model.base_url()},
                             {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
                             {"NO_PROXY", "127.0.0.1,localhost"}};
  // The lead is the scripted agent, registered as a custom agent; its turns
  // end at once.
  script_agent(
      "lead-agent",
      {{"methods",
        {{"session/prompt",
          {{"default",
            json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}}}});
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string lead_agent = add_custom_agent("lead-agent");
  ASSERT_FALSE(lead_agent.empty());
  WsClient ws = listen();

  const json lead = {{"name", "Lead"},
                     {"role", "lead"},
                     {"backend", "acp"},
                     {"model", "m1"},
                     {"custom_agent_id", lead_agent}};
  const json mate = {
      {"name", "Mate"}, {"role", "teammate"}, {"backend", "gemini"}, {"model", "gemini-2.5-pro"}};
  auto created =
      post("/api/teams", {{"name", "Gemini mate"}, {"agents", json::array({lead, mate})}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string team_id = team.value("id", "");
  const std::string lead_slot = team["agents"][0].value("slot_id", "");
  const std::string mate_slot = team["agents"][1].value("slot_id", "");
  const std::string mate_conversation = team["agents"][1].value("conversation_id", "");
  await_event(
      ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");
  // The team runs the way a careful user sets it: every tool asks.
  auto moded = post("/api/teams/" + team_id + "/session-mode", {{"mode", "default"}});
  ASSERT_EQ(moded.status, 200) << moded.body;

  auto sent = post("/api/teams/" + team_id + "/agents/" + mate_slot + "/messages",
                   {{"content", "Tell the lead you are ready."}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string mail;
  EXPECT_TRUE(eventually(
      [&] {
        mail = sql("SELECT content FROM mailbox WHERE from_agent_id = " + sql_text(mate_slot) +
                   " AND to_agent_id = " + sql_text(lead_slot) + ";");
        return !mail.empty();
      },
      kAgentLimit))
      << json(model.request_lines()).dump() << "\n"
      << server_->out();
  EXPECT_EQ(mail, "Ready for work.");

  // The question was asked and answered at once: logged, never pending.
  const std::string log = server_->out();
  std::size_t approvals = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ACP team MCP permission auto-approved") == std::string::npos) continue;
    ++approvals;
    EXPECT_NE(line.find("conversation_id=" + mate_conversation), std::string::npos) << line;
    EXPECT_NE(line.find("server_name=quroui-team"), std::string::npos) << line;
    EXPECT_NE(line.find("option_id=proceed_always"), std::string::npos) << line;
  }
  EXPECT_EQ(approvals, 1u) << log;
  EXPECT_EQ(success_data(call("GET", "/api/conversations/" + mate_conversation + "/confirmations")),
            json::array());
}

// The text blocks of an Anthropic Messages message, joined.
std::string anthropic_text(const json& message) {
  const json& content = message.value("content", json());
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  for (const auto& block : content.is_array() ? content : json::array()) {
    if (block.is_object() && block.value("type", "") == "text") text += block.value("text", "");
  }
  return text;
}

bool carries_tool_result(const json& message, std::string_view id) {
  const json& content = message.value("content", json());
  for (const auto& block : content.is_array() ? content : json::array()) {
    if (block.is_object() && block.value("type", "") == "tool_result" &&
        block.value("tool_use_id", "") == id)
      return true;
  }
  return false;
}

TEST_F(TeamRealAgents, AClaudeCodeLeadDispatchesToCodexAndGeminiWhoAnswerThroughTheTeam) {
  const fs::path claude = kPeers / ".bin" / "claude-code-acp";
  const fs::path codex = kPeers / "@zed-industries" / "codex-acp-linux-x64" / "bin" / "codex-acp";
  const fs::path gemini = kPeers / ".bin" / "gemini";
  for (const auto& cli : {claude, codex, gemini})
    if (!fs::exists(cli)) GTEST_SKIP() << "the test peers are not installed: " << cli;
  fs::create_directories(bin_);
  fs::create_symlink(gemini, bin_ / "gemini");

  // The lead's model: the user's request sends work to Coder, then to Mate,
  // then waits; any later turn (the teammates' answers) ends with a text.
  const std::string send_tool = "mcp__quroui-team__team_send_message";
  ScriptedLlmServer lead_model(
      ScriptedLlmServer::Format::Anthropic, [&](const ScriptedLlmServer::Request& r) {
        using Reply = ScriptedLlmServer::Reply;
        const json messages = r.body.is_object() ? r.body.value("messages", json()) : json();
        bool offers = false;
        for (const auto& tool :
             r.body.is_object() ? r.body.value("tools", json::array()) : json::array())
          offers = offers || tool.value("name", "") == send_tool;
        if (!offers || !messages.is_array() || messages.empty()) return Reply::with_text("ok");
        const json& last = messages.back();
        if (carries_tool_result(last, "toolu_lead_2")) return Reply::with_text("Both are on it.");
        if (carries_tool_result(last, "toolu_lead_1")) {
          return Reply::with_tool_call("toolu_lead_2", send_tool,
                                       {{"to", "Mate"}, {"message", "Gemini, report in."}});
        }
        if (anthropic_text(last).find("Plan the work.") != std::string::npos) {
          return Reply::with_tool_call("toolu_lead_1", send_tool,
                                       {{"to", "Coder"}, {"message", "Codex, report in."}});
        }
        return Reply::with_text("All done.");
      });
  CodexApiStandIn codex_model("Lead", "Codex reporting.");
  GeminiApiStandIn gemini_model("Lead", "Gemini reporting.");
  ScopedEnv gemini_env[4] = {{"GEMINI_API_KEY", "e2e-dummy"},
                             {"GOOGLE_GEMINI_BASE_URL", gemini_model.base_url()},
                             {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
                             {"NO_PROXY", "127.0.0.1,localhost"}};
  ScopedEnv no_claude_keys[3] = {{"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                                 {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
                                 {"CLAUDE_CONFIG_DIR", std::nullopt}};
  start();
  ASSERT_FALSE(HasFatalFailure());

  json claude_env = json::array();
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"ANTHROPIC_BASE_URL", lead_model.base_url()},
           {"ANTHROPIC_API_KEY", "sk-ant-e2e-dummy"},
           {"IS_SANDBOX", "1"},
           {"DISABLE_AUTOUPDATER", "1"},
           {"DISABLE_TELEMETRY", "1"},
           {"DISABLE_ERROR_REPORTING", "1"},
           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
           {"HOME", home_dir_.string()}})
    claude_env.push_back({{"name", name}, {"value", value}});
  auto claude_agent =
      post("/api/agents/custom",
           {{"name", "Claude Code"}, {"command", claude.string()}, {"env", claude_env}});
  ASSERT_EQ(claude_agent.status, 200) << claude_agent.body;
  const std::string claude_id = body_of(claude_agent)["data"].value("id", "");
  const std::string codex_id = add_codex_agent(codex, codex_model.base_url());
  ASSERT_FALSE(codex_id.empty());
  WsClient ws = listen();

  const json lead = {{"name", "Lead"},
                     {"role", "lead"},
                     {"backend", "acp"},
                     {"model", "claude-sonnet-4-5"},
                     {"custom_agent_id", claude_id}};
  const json coder = {{"name", "Coder"},
                      {"role", "teammate"},
                      {"backend", "acp"},
                      {"model", "gpt-5"},
                      {"custom_agent_id", codex_id}};
  const json mate = {
      {"name", "Mate"}, {"role", "teammate"}, {"backend", "gemini"}, {"model", "gemini-2.5-pro"}};
  auto created =
      post("/api/teams", {{"name", "Mixed"}, {"agents", json::array({lead, coder, mate})}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string team_id = team.value("id", "");
  const std::string lead_slot = team["agents"][0].value("slot_id", "");
  const auto ready = await_event(
      ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");
  for (const auto& status : named(ready, "team.mcpStatus"))
    EXPECT_NE(status.value("phase", ""), "degraded") << status.dump();

  auto sent = post("/api/teams/" + team_id + "/messages", {{"content", "Plan the work."}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string run_id = body_of(sent)["data"].value("team_run_id", "");
  const auto began = std::chrono::steady_clock::now();
  bool ended = false;
  auto events = read_events_until(
      ws,
      [&](const WsEvent& e) {
        return (e.name == "team.runCompleted" || e.name == "team.runFailed") &&
               e.data.value("team_run_id", "") == run_id;
      },
      kAgentLimit, &ended);
  ASSERT_TRUE(ended) << "the run never ended\n"
                     << json(codex_model.request_lines()).dump() << "\n"
                     << json(gemini_model.request_lines()).dump() << "\n"
                     << server_->out();
  EXPECT_EQ(events.back().name, "team.runCompleted") << events.back().data.dump();
  // An upper bound on the whole run, well past what it takes unloaded.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));

  // Both teammates answered the lead through the team, none of them left a
  // question for the user.
  EXPECT_EQ(sql("SELECT group_concat(content, '|') FROM (SELECT content FROM mailbox WHERE "
                "to_agent_id = " +
                sql_text(lead_slot) +
                " AND type = 'message' AND from_agent_id != 'user' ORDER BY content);"),
            "Codex reporting.|Gemini reporting.");
  for (const auto& agent : team["agents"]) {
    const std::string conversation = agent.value("conversation_id", "");
    EXPECT_EQ(success_data(call("GET", "/api/conversations/" + conversation + "/confirmations")),
              json::array())
        << agent.value("name", "");
  }
}

}  // namespace team_real_agents
}  // namespace e2e
