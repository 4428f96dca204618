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
//  - A lead of each CLI, busy in the turn that handed work to four or nine
//    Codex mates until every answer is queued for it: its run completes
//    once it has read them.
//  - A Claude Code lead and two teammates of Gemini CLI registered as a
//    custom agent, in the team's own folder: dispatches before and after a
//    restart, each mate keeping its own turns.
//  - Outside teams, a Gemini CLI or Codex file write whose permission
//    question is open when its turn is cut short ends as failed.
//  - Outside teams, the mode chosen for Claude Code, Gemini CLI or Codex
//    decides whether a write is asked about, also after the agent was
//    killed between turns and after a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chat_fixture.h"
#include "claude_code_env.h"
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
// The tip of the first turn in a fresh session that replaced one the agent
// could not resume.
constexpr std::string_view kMemoryLostNotice =
    "The agent could not resume its earlier session and starts again without its memory of "
    "the earlier turns. The conversation's history stays as it is.";

// What a scripted model has its agent send through team_send_message, in
// order: the n-th call goes out once the conversation holds n tool answers,
// so that every turn after the last one (a woken lead's too) ends in text.
struct TeamSend {
  std::string to;
  std::string message;
};
using TeamSends = std::vector<TeamSend>;

// The request lines ("POST /v1beta/models/…") a stand-in was sent, in
// arrival order.
std::vector<std::string> request_lines_of(const LoopbackHttpServer& server) {
  std::vector<std::string> lines;
  for (const auto& head : server.heads()) lines.push_back(head.substr(0, head.find('\r')));
  return lines;
}

// A prompt that asks a stand-in model for a file: followed by the file's
// absolute path, it makes the model call its CLI's file-writing tool.
constexpr std::string_view kWriteFilePrompt = "Please write the file ";
constexpr std::string_view kWrittenContent = "written by the agent\n";

// The path `text` asks to be written; empty when it asks none.
std::string path_asked_in(std::string_view text) {
  const auto at = text.rfind(kWriteFilePrompt);
  if (at == std::string_view::npos) return {};
  const auto rest = text.substr(at + kWriteFilePrompt.size());
  return std::string(rest.substr(0, rest.find_first_of(" \t\r\n\"")));
}

// The models a stand-in's agent loop asked for, in order, and the one
// model it answers once `keep_only` is called: every other is refused with
// the provider's own 404.
class ModelsAsked {
 public:
  // Records `model`; whether it is refused.
  bool asked(const std::string& model) {
    std::lock_guard lock(mutex_);
    models_.push_back(model);
    return kept_ && model != *kept_;
  }
  void keep_only(std::string model) {
    std::lock_guard lock(mutex_);
    kept_ = std::move(model);
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return models_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> models_;
  std::optional<std::string> kept_;
};

// The Gemini API as Gemini CLI calls it, on loopback: a streamed turn that
// offers a team tool whose name ends in "send_message" makes the next of
// `sends`; one whose user asked for a file (kWriteFilePrompt) calls
// write_file until the call has an answer; every other request gets a
// short text. The first request that quotes `held_text` (when given) is
// never answered: it is held until the CLI goes away.
class GeminiApiStandIn {
 public:
  explicit GeminiApiStandIn(TeamSends sends, std::string held_text = {})
      : sends_(std::move(sends)),
        held_text_(std::move(held_text)),
        server_([this](int fd, const LoopbackHttpServer::Request& r) { answer(fd, r); }) {}

  std::string base_url() const { return server_.url(""); }
  std::vector<std::string> request_lines() const { return request_lines_of(server_); }
  ModelsAsked& models() { return models_; }
  // Called, on the request's own thread, before the answer that ends a
  // turn whose sends are all made; it may block to keep the turn going.
  void before_turn_end(std::function<void()> hold) { before_turn_end_ = std::move(hold); }
  // Whether the request quoting `held_text` has come.
  bool holding() const { return held_.load(); }
  // The body of the latest model request that quotes `text`; empty when
  // none did.
  std::string request_quoting(std::string_view text) const {
    std::lock_guard lock(bodies_mutex_);
    for (auto it = bodies_.rbegin(); it != bodies_.rend(); ++it)
      if (it->find(text) != std::string::npos) return *it;
    return {};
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

  // The file the conversation's latest ask wants written, while no tool
  // answer has come since; empty otherwise.
  static std::string file_to_write(const json& body) {
    std::string path;
    for (const auto& content : body.value("contents", json::array()))
      for (const auto& part : content.value("parts", json::array())) {
        if (part.contains("functionResponse")) path.clear();
        if (const std::string asked = path_asked_in(part.value("text", "")); !asked.empty())
          path = asked;
      }
    return path;
  }

  static std::size_t tool_answers(const json& body) {
    std::size_t n = 0;
    for (const auto& content : body.value("contents", json::array()))
      for (const auto& part : content.value("parts", json::array()))
        n += part.contains("functionResponse") ? 1 : 0;
    return n;
  }

  void answer(int fd, const LoopbackHttpServer::Request& r) {
    if (!held_text_.empty() && r.body.find(held_text_) != std::string::npos &&
        !held_.exchange(true)) {
      LoopbackHttpServer::wait_for_close(fd, kAgentLimit);
      return;
    }
    {
      std::lock_guard lock(bodies_mutex_);
      bodies_.push_back(r.body);
    }
    if (const auto stream = r.target.find(":streamGenerateContent"); stream != std::string::npos) {
      const auto name = r.target.rfind('/', stream);
      const std::string model = r.target.substr(name + 1, stream - name - 1);
      if (models_.asked(model)) {
        // The Gemini API's own answer for a model the key cannot use.
        const std::string refusal = json{
            {"error",
             {{"code", 404},
              {"message", "models/" + model +
                              " is not found for API version v1beta, or is not supported "
                              "for generateContent. Call ListModels to see the list of "
                              "available models and their supported methods."},
              {"status", "NOT_FOUND"}}}}.dump();
        LoopbackHttpServer::send_all(
            fd, LoopbackHttpServer::head(404, {"Content-Type: application/json"}, refusal.size()) +
                    refusal);
        return;
      }
    }
    const json body = json::parse(r.body, nullptr, false);
    std::string reply;
    if (r.target.find(":countTokens") != std::string::npos) {
      reply = json{{"totalTokens", 10}}.dump();
    } else {
      json part = {{"text", "Done."}};
      const std::string tool = body.is_object() ? send_tool(body) : std::string();
      const std::size_t done = body.is_object() ? tool_answers(body) : 0;
      const std::string file = body.is_object() ? file_to_write(body) : std::string();
      if (!file.empty()) {
        part = {{"functionCall",
                 {{"name", "write_file"},
                  {"args", {{"file_path", file}, {"content", kWrittenContent}}}}}};
      } else if (!tool.empty() && done < sends_.size()) {
        part = {{"functionCall",
                 {{"name", tool},
                  {"args", {{"to", sends_[done].to}, {"message", sends_[done].message}}}}}};
      } else if (!tool.empty() && before_turn_end_) {
        before_turn_end_();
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

  const TeamSends sends_;
  const std::string held_text_;
  std::function<void()> before_turn_end_;
  std::atomic<bool> held_{false};
  ModelsAsked models_;
  mutable std::mutex bodies_mutex_;
  std::vector<std::string> bodies_;
  LoopbackHttpServer server_;
};

// The OpenAI Responses API as Codex calls it, on loopback: a turn that
// offers the team's MCP tools (a namespace holding team_send_message) makes
// the next of `sends`; one whose user asked for a file (kWriteFilePrompt)
// adds it with apply_patch until the patch has an answer; any other request
// gets a short text. Streamed as server-sent events.
class CodexApiStandIn {
 public:
  explicit CodexApiStandIn(TeamSends sends)
      : sends_(std::move(sends)),
        server_([this](int fd, const LoopbackHttpServer::Request& r) { answer(fd, r); }) {}

  // The provider's base URL as Codex's config.toml names it.
  std::string base_url() const { return server_.url("/v1"); }
  std::vector<std::string> request_lines() const { return request_lines_of(server_); }
  ModelsAsked& models() { return models_; }
  // As GeminiApiStandIn::before_turn_end.
  void before_turn_end(std::function<void()> hold) { before_turn_end_ = std::move(hold); }

 private:
  static std::string team_namespace(const json& body) {
    for (const auto& tool : body.value("tools", json::array())) {
      if (tool.value("type", "") != "namespace") continue;
      for (const auto& inner : tool.value("tools", json::array()))
        if (inner.value("name", "") == "team_send_message") return tool.value("name", "");
    }
    return {};
  }

  // As GeminiApiStandIn::file_to_write, over the Responses API's input.
  static std::string file_to_write(const json& body) {
    std::string path;
    for (const auto& item : body.value("input", json::array())) {
      if (item.value("type", "") == "custom_tool_call_output") path.clear();
      if (item.value("role", "") != "user") continue;
      const json content = item.value("content", json());
      for (const auto& part : content.is_array() ? content : json::array())
        if (const std::string asked = path_asked_in(part.value("text", "")); !asked.empty())
          path = asked;
    }
    return path;
  }

  void answer(int fd, const LoopbackHttpServer::Request& r) {
    if (!r.head.starts_with("POST ")) {
      LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(404, {}, 0));
      return;
    }
    const json body = json::parse(r.body, nullptr, false);
    if (models_.asked(body.is_object() ? body.value("model", "") : std::string())) {
      // OpenAI's own answer for a model the key cannot use.
      const std::string refusal = json{
          {"error",
           {{"message", "The model `" + body.value("model", "") +
                            "` does not exist or you do not have access to it."},
            {"type", "invalid_request_error"},
            {"param", nullptr},
            {"code",
             "model_not_found"}}}}.dump();
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(404, {"Content-Type: application/json"}, refusal.size()) +
                  refusal);
      return;
    }
    std::size_t done = 0;
    for (const auto& item : body.value("input", json::array()))
      done += item.value("type", "") == "function_call_output" ? 1 : 0;
    const std::string ns = body.is_object() ? team_namespace(body) : std::string();
    const int n = count_++;
    json item = {
        {"type", "message"},
        {"role", "assistant"},
        {"id", "msg_" + std::to_string(n)},
        {"content",
         json::array(
             {{{"type", "output_text"}, {"text", "Done."}, {"annotations", json::array()}}})}};
    const std::string file = body.is_object() ? file_to_write(body) : std::string();
    if (!file.empty()) {
      item = {{"type", "custom_tool_call"},
              {"name", "apply_patch"},
              {"input", "*** Begin Patch\n*** Add File: " + file + "\n+" +
                            std::string(kWrittenContent) + "*** End Patch\n"},
              {"call_id", "call_" + std::to_string(n)},
              {"id", "ctc_" + std::to_string(n)}};
    } else if (!ns.empty() && done < sends_.size()) {
      item = {
          {"type", "function_call"},
          {"name", "team_send_message"},
          {"namespace", ns},
          {"arguments", json{{"to", sends_[done].to}, {"message", sends_[done].message}}.dump()},
          {"call_id", "call_" + std::to_string(n)},
          {"id", "fc_" + std::to_string(n)}};
    } else if (!ns.empty() && before_turn_end_) {
      before_turn_end_();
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

  const TeamSends sends_;
  std::function<void()> before_turn_end_;
  std::atomic<int> count_{0};
  ModelsAsked models_;
  LoopbackHttpServer server_;
};

class TeamRealAgents : public ChatFixture {
 protected:
  HttpResult post(const std::string& target, const json& body) {
    return call("POST", target, body.dump());
  }

  // Starts the server with the Gemini CLI of the test peers as the built-in
  // `gemini`, talking to `model` (everything else meets the closed proxy
  // port), trusting every folder through Gemini's own variable when
  // `trust_by_env`, and registers a scripted lead (a custom agent whose
  // turns end at once); the lead's id, with `ws_` listening. Empty after a
  // failure.
  std::string start_for_gemini(const GeminiApiStandIn& model, bool trust_by_env) {
    return start_for_gemini_at(model.base_url(), trust_by_env);
  }
  std::string start_for_gemini_at(const std::string& base_url, bool trust_by_env) {
    fs::create_directories(bin_);
    fs::create_symlink(kPeers / ".bin" / "gemini", bin_ / "gemini");
    std::optional<std::string> trust;
    if (trust_by_env) trust = "true";
    for (const auto& [var, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"GEMINI_API_KEY", "e2e-dummy"},
             {"GOOGLE_GEMINI_BASE_URL", base_url},
             {"GEMINI_CLI_TRUST_WORKSPACE", trust},
             {"NO_PROXY", "127.0.0.1,localhost"}})
      gemini_env_.push_back(std::make_unique<ScopedEnv>(var, value));
    script_agent(
        "lead-agent",
        {{"methods",
          {{"session/prompt",
            {{"default",
              json::array({{{"step", "respond"}, {"result", {{"stopReason", "end_turn"}}}}})}}}}}});
    start();
    if (HasFatalFailure()) return {};
    const std::string lead_agent = add_custom_agent("lead-agent");
    EXPECT_FALSE(lead_agent.empty());
    ws_.emplace(listen());
    return lead_agent;
  }

  // Gemini CLI registered as a user registers their own install: a custom
  // agent running its bundle with node (named by its path: a bare "node" is
  // the managed runtime). Its id (empty after a failure).
  std::string add_gemini_custom_agent() {
    const auto node = quroui::testkit::find_executable("node");
    EXPECT_TRUE(node.has_value());
    if (!node) return {};
    auto registered =
        post("/api/agents/custom",
             {{"name", "My Gemini"},
              {"command", node->string()},
              {"args",
               json::array({(kPeers / "@google" / "gemini-cli" / "bundle" / "gemini.js").string(),
                            "--experimental-acp"})}});
    EXPECT_EQ(registered.status, 200) << registered.body;
    return body_of(registered)["data"].value("id", "");
  }

  // The ids of a team made by start_gemini_mate_team.
  struct GeminiMateTeam {
    std::string team_id, lead_slot, mate_slot, mate_conversation;
  };

  // start_for_gemini, trusting by the variable, then a team of the scripted
  // lead and a Gemini teammate, read up to its session's ready from `ws_`.
  // Empty ids after a failure.
  GeminiMateTeam start_gemini_mate_team(const GeminiApiStandIn& model, const std::string& name) {
    const std::string lead_agent = start_for_gemini(model, true);
    if (lead_agent.empty()) return {};
    const json lead = {{"name", "Lead"},
                       {"role", "lead"},
                       {"backend", "acp"},
                       {"model", "m1"},
                       {"custom_agent_id", lead_agent}};
    const json mate = {
        {"name", "Mate"}, {"role", "teammate"}, {"backend", "gemini"}, {"model", "gemini-2.5-pro"}};
    auto created = post("/api/teams", {{"name", name}, {"agents", json::array({lead, mate})}});
    EXPECT_EQ(created.status, 201) << created.body;
    if (created.status != 201) return {};
    const json team = body_of(created)["data"];
    await_event(
        *ws_, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");
    return {.team_id = team.value("id", ""),
            .lead_slot = team["agents"][0].value("slot_id", ""),
            .mate_slot = team["agents"][1].value("slot_id", ""),
            .mate_conversation = team["agents"][1].value("conversation_id", "")};
  }

  // The pid of the agent process registered for conversation `id`; 0 when
  // there is none.
  pid_t registered_agent(const std::string& id) {
    std::ifstream in(data_ / "runtime" / "agent-process-registry.json");
    const json registry = json::parse(in, nullptr, false);
    if (!registry.is_object()) return 0;
    for (const auto& entry : registry.value("processes", json::array()))
      if (entry.value("conversation_id", "") == id) return entry.value("pid", 0);
    return 0;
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
  std::string add_codex_agent(const fs::path& cli, const std::string& base_url,
                              const std::string& home = "codex-home",
                              const std::string& name = "Codex") {
    const fs::path codex_home = dir_ / home;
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
        post("/api/agents/custom", {{"name", name}, {"command", cli.string()}, {"env", env}});
    EXPECT_EQ(registered.status, 200) << registered.body;
    return body_of(registered)["data"].value("id", "");
  }

  // Registers claude-code-acp (`cli`) as a custom agent that talks to the
  // Anthropic service at `base_url` only; its id (empty after a failure).
  std::string add_claude_agent(const fs::path& cli, const std::string& base_url) {
    auto registered =
        post("/api/agents/custom",
             {{"name", "Claude Code"},
              {"command", cli.string()},
              {"env", quroui::testkit::claude_code_loopback_env(base_url, home_dir_)}});
    EXPECT_EQ(registered.status, 200) << registered.body;
    return body_of(registered)["data"].value("id", "");
  }

  // Whatever the agents would still send off the machine meets a closed
  // loopback port.
  ScopedEnv proxy_[3] = {{"HTTPS_PROXY", "http://127.0.0.1:9"},
                         {"HTTP_PROXY", "http://127.0.0.1:9"},
                         {"NO_PROXY", std::nullopt}};
  ScopedEnv no_keys_[6] = {
      {"OPENAI_API_KEY", std::nullopt},          {"CODEX_API_KEY", std::nullopt},
      {"GOOGLE_API_KEY", std::nullopt},          {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
      {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt}, {"CLAUDE_CONFIG_DIR", std::nullopt}};
  std::vector<std::unique_ptr<ScopedEnv>> gemini_env_;
  std::optional<WsClient> ws_;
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
  if (!fs::exists(kPeers / ".bin" / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  GeminiApiStandIn model(TeamSends{{"Lead", "Ready for work."}});
  const GeminiMateTeam team = start_gemini_mate_team(model, "Gemini mate");
  const std::string &team_id = team.team_id, &lead_slot = team.lead_slot,
                    &mate_slot = team.mate_slot, &mate_conversation = team.mate_conversation;
  ASSERT_FALSE(team_id.empty());
  // The team runs the way a careful user sets it: every tool asks.
  auto moded = post("/api/teams/" + team_id + "/session-mode", {{"mode", "default"}});
  ASSERT_EQ(moded.status, 200) << moded.body;

  auto sent = post("/api/teams/" + team_id + "/agents/" + mate_slot + "/messages",
                   {{"content", "Tell the lead you are ready."}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string mail;
  EXPECT_TRUE(eventually(
      [&] {
        // Only the mate's own message: the idle notice that ends its turn
        // may already be stored beside it.
        mail = sql("SELECT content FROM mailbox WHERE from_agent_id = " + sql_text(mate_slot) +
                   " AND to_agent_id = " + sql_text(lead_slot) + " AND type = 'message';");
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

// A Gemini teammate whose first turn is cut short by a kill: its tip says
// that the agent ended and how, and its next message is answered (a
// session that never completed a turn is not resumed). Killed again after
// that, with the session lost on Gemini's side, it still answers.
TEST_F(TeamRealAgents, AGeminiSlotKilledInItsFirstTurnAnswersItsNextMessage) {
  if (!fs::exists(kPeers / ".bin" / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  const std::string held = "Think about this for a long while.";
  GeminiApiStandIn model(TeamSends{{"Lead", "Ready for work."}}, held);
  const GeminiMateTeam team = start_gemini_mate_team(model, "Cut short");
  const std::string &team_id = team.team_id, &lead_slot = team.lead_slot,
                    &mate_slot = team.mate_slot, &mate_conversation = team.mate_conversation;
  ASSERT_FALSE(team_id.empty());
  const std::string to_mate = "/api/teams/" + team_id + "/agents/" + mate_slot + "/messages";

  auto first = post(to_mate, {{"content", held}});
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(eventually([&] { return model.holding(); }, kAgentLimit))
      << json(model.request_lines()).dump() << "\n"
      << server_->out();
  const pid_t agent = registered_agent(mate_conversation);
  ASSERT_GT(agent, 0) << "no registered agent of " << mate_conversation;
  ASSERT_EQ(::kill(agent, SIGKILL), 0);

  // The failure tips of the mate's conversation, one line each.
  const auto tips_after = [&](std::size_t count) {
    std::vector<json> tips;
    EXPECT_TRUE(eventually(
        [&] {
          tips.clear();
          std::istringstream rows(
              sql("SELECT content FROM messages WHERE type = 'tips' AND status = 'error' AND "
                  "conversation_id = " +
                  sql_text(mate_conversation) + " ORDER BY created_at, rowid;"));
          for (std::string row; std::getline(rows, row);)
            tips.push_back(json::parse(row, nullptr, false));
          return tips.size() >= count;
        },
        kAgentLimit))
        << server_->out();
    return tips;
  };
  // The tip says that the agent ended, how, and what to do.
  const std::string ended =
      "The selected Agent process was ended by signal 9. Send your message again to restart it.";
  const auto first_tips = tips_after(1);
  ASSERT_EQ(first_tips.size(), 1u);
  EXPECT_EQ(first_tips[0].value("content", ""), ended) << first_tips[0].dump();

  // A message to the mate; the slot is busy until a cut turn is wound up.
  const auto send_to_mate = [&] {
    HttpResult sent;
    EXPECT_TRUE(eventually(
        [&] {
          sent = post(to_mate, {{"content", "Tell the lead you are ready."}});
          return sent.status != 409;
        },
        kAgentLimit));
    EXPECT_EQ(sent.status, 200) << sent.body;
  };
  // The mate's messages to the lead, joined by "|".
  const auto mail = [&] {
    return sql("SELECT group_concat(content, '|') FROM mailbox WHERE from_agent_id = " +
               sql_text(mate_slot) + " AND to_agent_id = " + sql_text(lead_slot) +
               " AND type = 'message';");
  };
  const auto mailed = [&](const std::string& expected) {
    EXPECT_TRUE(eventually([&] { return mail() == expected; }, kAgentLimit))
        << mail() << "\n"
        << json(model.request_lines()).dump() << "\n"
        << server_->out();
  };
  // The id of the session the mate's agent keeps, as stored.
  const auto stored_session = [&] {
    return sql("SELECT ifnull(session_id, '') FROM acp_session WHERE conversation_id = " +
               sql_text(mate_conversation) + ";");
  };
  EXPECT_EQ(stored_session(), "") << "a session that never completed a turn was stored";
  send_to_mate();
  mailed("Ready for work.");
  ASSERT_FALSE(HasFailure());
  // Stored once the turn has completed.
  ASSERT_TRUE(eventually([&] { return !stored_session().empty(); }, kAgentLimit)) << server_->out();

  // A session that completed a turn is resumed; once Gemini has lost it
  // (its chats are gone), it answers the load "Invalid session identifier"
  // and the mate goes on in a fresh session, which it is told. The message
  // that finds the idle agent gone starts it again and is answered.
  const pid_t second = registered_agent(mate_conversation);
  ASSERT_GT(second, 0);
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return registered_agent(mate_conversation) == 0; }, kAgentLimit));
  for (const auto& project : fs::directory_iterator(home_dir_ / ".gemini" / "tmp"))
    fs::remove_all(project.path() / "chats");
  const std::string twice = "Ready for work.|Ready for work.";
  send_to_mate();
  mailed(twice);
  EXPECT_EQ(tips_after(1).size(), 1u) << "the message that found the agent gone was refused";
  EXPECT_NE(server_->out().find("Invalid session identifier"), std::string::npos)
      << "the load was not refused\n"
      << server_->out();
  EXPECT_TRUE(eventually(
      [&] {
        return sql("SELECT count(*) FROM messages WHERE type = 'tips' AND conversation_id = " +
                   sql_text(mate_conversation) + " AND json_extract(content, '$.content') = " +
                   sql_text(kMemoryLostNotice) + ";") == "1";
      },
      kAgentLimit))
      << sql("SELECT content FROM messages WHERE type = 'tips';");

  // The mode shown is the one the agent is in: the slot's full-access mode,
  // then the one it was switched to (Gemini acknowledges a switch and
  // reports nothing).
  const std::string options = "/api/conversations/" + mate_conversation + "/config-options";
  const auto mode_in = [](const json& listed) {
    for (const auto& option : listed.value("config_options", json::array()))
      if (option.value("id", "") == "mode") return option.value("current_value", "");
    return std::string();
  };
  EXPECT_EQ(mode_in(success_data(call("GET", options))), "yolo");
  auto switched = call("PUT", options + "/mode", json{{"value", "autoEdit"}}.dump());
  EXPECT_EQ(mode_in(success_data(switched)), "autoEdit") << switched.body;
  EXPECT_EQ(mode_in(success_data(call("GET", options))), "autoEdit");
}

// Two Gemini teammates of a team the server gave a folder (no workspace
// chosen, nothing trusted by hand): each works, and after a server restart
// each resumes its own session, though the second one started beside the
// first before either had a turn.
// Two Gemini teammates in the team's automatic folder, nothing trusted by
// hand, as the built-in row and as a custom agent running Gemini CLI.
class TwoGeminiMates : public TeamRealAgents, public testing::WithParamInterface<bool> {};

TEST_P(TwoGeminiMates, InTheServersFolderWorkAndKeepTheirSessionsThroughARestart) {
  if (!fs::exists(kPeers / ".bin" / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  const bool custom = GetParam();
  GeminiApiStandIn model(TeamSends{{"Lead", "Ready for work."}});
  const std::string lead_agent = start_for_gemini(model, false);
  ASSERT_FALSE(lead_agent.empty());
  const std::string gemini_agent = custom ? add_gemini_custom_agent() : std::string();
  ASSERT_EQ(custom, !gemini_agent.empty());
  const json lead = {{"name", "Lead"},
                     {"role", "lead"},
                     {"backend", "acp"},
                     {"model", "m1"},
                     {"custom_agent_id", lead_agent}};
  json agents = json::array({lead});
  for (const char* name : {"Ann", "Bob"}) {
    json mate = {{"name", name}, {"role", "teammate"}, {"model", "gemini-2.5-pro"}};
    if (custom) {
      mate.update({{"backend", "acp"}, {"custom_agent_id", gemini_agent}});
    } else {
      mate["backend"] = "gemini";
    }
    agents.push_back(std::move(mate));
  }
  auto created = post("/api/teams", {{"name", "Two Geminis"}, {"agents", agents}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string team_id = team.value("id", "");
  const std::string lead_slot = team["agents"][0].value("slot_id", "");
  struct Mate {
    std::string slot, conversation, remembered, asked_later;
  };
  std::vector<Mate> mates;
  for (std::size_t i = 1; i <= 2; ++i) {
    const std::string name = team["agents"][i].value("name", "");
    mates.push_back({team["agents"][i].value("slot_id", ""),
                     team["agents"][i].value("conversation_id", ""),
                     name + " keeps the word " + (i == 1 ? "apricot" : "juniper") + ".",
                     name + ", which word do you keep?"});
  }
  // The team's creation opened both sessions before either had a turn: the
  // second Gemini process started beside the first one's empty session.
  const auto ready = await_event(
      *ws_, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");
  for (const auto& status : named(ready, "team.mcpStatus"))
    EXPECT_NE(status.value("phase", ""), "degraded") << status.dump();

  const auto to_mate = [&](const Mate& mate, const std::string& text) {
    HttpResult sent;
    EXPECT_TRUE(eventually(
        [&] {
          sent = post("/api/teams/" + team_id + "/agents/" + mate.slot + "/messages",
                      {{"content", text}});
          return sent.status != 409;
        },
        kAgentLimit));
    EXPECT_EQ(sent.status, 200) << sent.body;
  };
  const auto mail_of = [&](const Mate& mate) {
    return sql("SELECT count(*) FROM mailbox WHERE from_agent_id = " + sql_text(mate.slot) +
               " AND to_agent_id = " + sql_text(lead_slot) + " AND type = 'message';");
  };
  const auto stored_session = [&](const Mate& mate) {
    return sql("SELECT ifnull(session_id, '') FROM acp_session WHERE conversation_id = " +
               sql_text(mate.conversation) + ";");
  };
  for (const auto& mate : mates) {
    to_mate(mate, mate.remembered + " Tell the lead you are ready.");
    EXPECT_TRUE(eventually([&] { return mail_of(mate) == "1"; }, kAgentLimit))
        << mail_of(mate) << "\n"
        << json(model.request_lines()).dump() << "\n"
        << server_->out();
    ASSERT_TRUE(eventually([&] { return !stored_session(mate).empty(); }, kAgentLimit))
        << server_->out();
  }
  ASSERT_FALSE(HasFailure());

  const std::string before_restart = server_->out();
  server_->stop();
  server_.reset();
  start();
  ASSERT_FALSE(HasFatalFailure());
  for (const auto& mate : mates) {
    to_mate(mate, mate.asked_later);
    std::string asked;
    EXPECT_TRUE(eventually(
        [&] {
          asked = model.request_quoting(mate.asked_later);
          return !asked.empty();
        },
        kAgentLimit))
        << server_->out();
    EXPECT_NE(asked.find(mate.remembered), std::string::npos)
        << "the mate lost its earlier turn: " << asked.substr(0, 2000) << "\n"
        << before_restart;
  }
  EXPECT_EQ(server_->out().find("Invalid session identifier"), std::string::npos) << server_->out();
}

INSTANTIATE_TEST_SUITE_P(Registered, TwoGeminiMates, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AsACustomAgent" : "AsTheBuiltInRow";
                         });

// Two solo Gemini conversations on one folder the user chose, both opened
// before either had a turn: the second Gemini process's start-up removes
// the first one's empty session file, so the first conversation must not
// keep working in it.
// As the built-in row and as a custom agent running Gemini CLI.
class GeminiNeighbours : public TeamRealAgents, public testing::WithParamInterface<bool> {};

TEST_P(GeminiNeighbours, TwoWarmedUpConversationsOnOneFolderKeepTheirOwnSessionsThroughARestart) {
  if (!fs::exists(kPeers / ".bin" / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  const bool custom = GetParam();
  GeminiApiStandIn model(TeamSends{});
  ASSERT_FALSE(start_for_gemini(model, true).empty());
  const std::string gemini_agent = custom ? add_gemini_custom_agent() : std::string();
  ASSERT_EQ(custom, !gemini_agent.empty());
  const fs::path folder = dir_ / "project";
  fs::create_directories(folder);
  struct Chat {
    std::string id, remembered, asked_later;
  };
  std::vector<Chat> chats;
  for (const char* word : {"apricot", "juniper"}) {
    json extra = {{"model", "gemini-2.5-pro"}, {"workspace", folder.string()}};
    if (custom) {
      extra.update({{"backend", "custom"}, {"agent_id", gemini_agent}});
    } else {
      extra["backend"] = "gemini";
    }
    const std::string id = create_conversation(extra);
    ASSERT_FALSE(id.empty());
    chats.push_back({id, std::string("This chat keeps the word ") + word + ".",
                     std::string("Which word does this chat keep, ") + word + "?"});
  }
  for (const auto& chat : chats) {
    auto warmed = call("POST", "/api/conversations/" + chat.id + "/warmup");
    ASSERT_EQ(warmed.status, 200) << warmed.body << "\n" << server_->out();
  }
  const auto turn = [&](const Chat& chat, const std::string& text) {
    auto sent = send_text(chat.id, text);
    ASSERT_EQ(sent.status, 202) << sent.body;
    bool completed = false;
    read_turn(*ws_, chat.id, kAgentLimit, &completed);
    ASSERT_TRUE(completed) << server_->out();
  };
  const auto stored_session = [&](const Chat& chat) {
    return sql("SELECT ifnull(session_id, '') FROM acp_session WHERE conversation_id = " +
               sql_text(chat.id) + ";");
  };
  for (const auto& chat : chats) {
    turn(chat, chat.remembered);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return !stored_session(chat).empty(); }, kAgentLimit))
        << server_->out();
  }
  ASSERT_NE(stored_session(chats[0]), stored_session(chats[1]));

  const std::string before_restart = server_->out();
  server_->stop();
  server_.reset();
  start();
  ASSERT_FALSE(HasFatalFailure());
  ws_.emplace(listen());
  for (const auto& chat : chats) {
    turn(chat, chat.asked_later);
    ASSERT_FALSE(HasFatalFailure());
    const std::string asked = model.request_quoting(chat.asked_later);
    ASSERT_FALSE(asked.empty()) << json(model.request_lines()).dump();
    EXPECT_NE(asked.find(chat.remembered), std::string::npos)
        << "the conversation lost its earlier turn: " << asked.substr(0, 2000) << "\n"
        << before_restart << "\n"
        << server_->out();
    const auto& other = &chat == &chats[0] ? chats[1] : chats[0];
    EXPECT_EQ(asked.find(other.remembered), std::string::npos) << asked.substr(0, 2000);
  }
  EXPECT_EQ(server_->out().find("Invalid session identifier"), std::string::npos) << server_->out();
  // Each resumed its own session: no conversation was told it lost one.
  EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE type = 'tips' AND "
                "json_extract(content, '$.content') = " +
                sql_text(kMemoryLostNotice) + ";"),
            "0");
}

INSTANTIATE_TEST_SUITE_P(Registered, GeminiNeighbours, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "AsACustomAgent" : "AsTheBuiltInRow";
                         });

// The team's send tool as Claude Code names it.
constexpr std::string_view kClaudeTeamSend = "mcp__quroui-team__team_send_message";

// Whether an Anthropic Messages request offers the tool `name`.
bool offers_tool(const json& body, const std::string& name) {
  for (const auto& t : body.is_object() ? body.value("tools", json::array()) : json::array())
    if (t.value("name", "") == name) return true;
  return false;
}

// The Anthropic Messages API as Claude Code calls it, on loopback: a
// streamed request that offers the team's send tool makes the next of
// `sends` (counted by the tool results the conversation holds); side
// requests and every later turn get a short text.
ScriptedLlmServer::Route claude_sends(TeamSends sends,
                                      std::function<void()> before_turn_end = nullptr) {
  return [sends = std::move(sends),
          before_turn_end = std::move(before_turn_end)](const ScriptedLlmServer::Request& r) {
    using Reply = ScriptedLlmServer::Reply;
    const std::string tool(kClaudeTeamSend);
    const json& body = r.body;
    if (!offers_tool(body, tool)) return Reply::with_text("ok");
    std::size_t done = 0;
    for (const auto& message : body.value("messages", json::array())) {
      const json content = message.value("content", json());
      for (const auto& block : content.is_array() ? content : json::array())
        done += block.is_object() && block.value("type", "") == "tool_result" ? 1 : 0;
    }
    if (done >= sends.size()) {
      if (before_turn_end) before_turn_end();
      return Reply::with_text("All done.");
    }
    return Reply::with_tool_call("toolu_team_" + std::to_string(done), tool,
                                 {{"to", sends[done].to}, {"message", sends[done].message}});
  };
}

// The three agent CLIs in one team, each on its loopback model API.
enum class Cli { Claude, Codex, Gemini };

class MixedTeam : public TeamRealAgents {
 protected:
  const fs::path claude = kPeers / ".bin" / "claude-code-acp";
  const fs::path codex = kPeers / "@zed-industries" / "codex-acp-linux-x64" / "bin" / "codex-acp";
  const fs::path gemini = kPeers / ".bin" / "gemini";

  // The first of the three CLIs that is not installed; none when all are,
  // and Gemini CLI is then linked into the server's PATH as `gemini`.
  std::optional<fs::path> missing_cli() {
    for (const auto& cli : {claude, codex, gemini})
      if (!fs::exists(cli)) return cli;
    fs::create_directories(bin_);
    fs::create_symlink(gemini, bin_ / "gemini");
    return std::nullopt;
  }

  static std::string name_of(Cli cli) {
    switch (cli) {
      case Cli::Claude:
        return "Claude";
      case Cli::Codex:
        return "Coder";
      case Cli::Gemini:
        return "Mate";
    }
    return {};
  }

  // `lead` leads, the two others are teammates: the lead sends each of them
  // work in turn, each answers the lead once, and the run must complete with
  // both answers in the lead's mailbox and no question left for the user.
  void run_team_led_by(Cli lead) {
    if (auto missing = missing_cli())
      GTEST_SKIP() << "the test peers are not installed: " << *missing;

    std::vector<Cli> mates;
    for (Cli cli : {Cli::Claude, Cli::Codex, Cli::Gemini})
      if (cli != lead) mates.push_back(cli);
    const std::string lead_name = name_of(lead);
    const auto sends_of = [&](Cli cli) {
      if (cli == lead) {
        TeamSends work;
        for (Cli mate : mates) work.push_back({name_of(mate), name_of(mate) + ", report in."});
        return work;
      }
      return TeamSends{{lead_name, name_of(cli) + " reporting."}};
    };
    ScriptedLlmServer claude_model(ScriptedLlmServer::Format::Anthropic,
                                   claude_sends(sends_of(Cli::Claude)));
    CodexApiStandIn codex_model(sends_of(Cli::Codex));
    GeminiApiStandIn gemini_model(sends_of(Cli::Gemini));
    ScopedEnv gemini_env[4] = {{"GEMINI_API_KEY", "e2e-dummy"},
                               {"GOOGLE_GEMINI_BASE_URL", gemini_model.base_url()},
                               {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
                               {"NO_PROXY", "127.0.0.1,localhost"}};
    start();
    ASSERT_FALSE(HasFatalFailure());

    const std::string claude_id = add_claude_agent(claude, claude_model.base_url());
    ASSERT_FALSE(claude_id.empty());
    const std::string codex_id = add_codex_agent(codex, codex_model.base_url());
    ASSERT_FALSE(codex_id.empty());
    WsClient ws = listen();

    const auto slot = [&](Cli cli) {
      json out = {{"name", name_of(cli)}, {"role", cli == lead ? "lead" : "teammate"}};
      switch (cli) {
        case Cli::Claude:
          out.update(
              {{"backend", "acp"}, {"model", "claude-sonnet-4-5"}, {"custom_agent_id", claude_id}});
          break;
        case Cli::Codex:
          out.update({{"backend", "acp"}, {"model", "gpt-5"}, {"custom_agent_id", codex_id}});
          break;
        case Cli::Gemini:
          out.update({{"backend", "gemini"}, {"model", "gemini-2.5-pro"}});
          break;
      }
      return out;
    };
    auto created = post(
        "/api/teams",
        {{"name", "Mixed"}, {"agents", json::array({slot(lead), slot(mates[0]), slot(mates[1])})}});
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
                       << json(claude_model.request_lines()).dump() << "\n"
                       << json(codex_model.request_lines()).dump() << "\n"
                       << json(gemini_model.request_lines()).dump() << "\n"
                       << server_->out();
    EXPECT_EQ(events.back().name, "team.runCompleted") << events.back().data.dump();
    // The bound the run must keep; it takes a few seconds unloaded.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));

    // Both teammates answered the lead through the team.
    std::vector<std::string> answers;
    for (Cli mate : mates) answers.push_back(name_of(mate) + " reporting.");
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(sql("SELECT group_concat(content, '|') FROM (SELECT content FROM mailbox WHERE "
                  "to_agent_id = " +
                  sql_text(lead_slot) +
                  " AND type = 'message' AND from_agent_id != 'user' ORDER BY content);"),
              answers[0] + "|" + answers[1]);
    // Nobody was left waiting on a question for the user.
    for (const auto& agent : team["agents"]) {
      const std::string conversation = agent.value("conversation_id", "");
      EXPECT_EQ(success_data(call("GET", "/api/conversations/" + conversation + "/confirmations")),
                json::array())
          << agent.value("name", "");
    }
  }
};

TEST_F(MixedTeam, AClaudeCodeLeadDispatchesToCodexAndGeminiWhoAnswerThroughTheTeam) {
  run_team_led_by(Cli::Claude);
}

TEST_F(MixedTeam, ACodexLeadDispatchesToClaudeCodeAndGeminiWhoAnswerThroughTheTeam) {
  run_team_led_by(Cli::Codex);
}

TEST_F(MixedTeam, AGeminiLeadDispatchesToClaudeCodeAndCodexWhoAnswerThroughTheTeam) {
  run_team_led_by(Cli::Gemini);
}

// Keeps a lead's turn going: the answer that would end it waits until the
// test opens the gate (or the agent limit passes).
class TurnEndGate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, kAgentLimit, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A lead, of each of the three CLIs, hands work to every mate in one turn
// and stays in that turn until every mate's answer has reached it: the
// replies reach a busy lead, one wake each, and its next turn reads them
// all at once. The run must then complete. The mates are Codex (the
// lightest of the three to start), one custom agent on one loopback API.
class BusyLead : public MixedTeam {
 protected:
  void run_team(Cli lead, int mate_count) {
    if (auto missing = missing_cli())
      GTEST_SKIP() << "the test peers are not installed: " << *missing;

    TeamSends work;
    for (int i = 1; i <= mate_count; ++i) {
      const std::string mate = "Mate" + std::to_string(i);
      work.push_back({mate, mate + ", take part " + std::to_string(i) + "."});
    }
    auto gate = std::make_shared<TurnEndGate>();
    const auto hold = [gate] { gate->hold(); };
    ScriptedLlmServer claude_model(ScriptedLlmServer::Format::Anthropic,
                                   claude_sends(lead == Cli::Claude ? work : TeamSends{}, hold));
    CodexApiStandIn codex_lead_model(lead == Cli::Codex ? work : TeamSends{});
    codex_lead_model.before_turn_end(hold);
    GeminiApiStandIn gemini_model(lead == Cli::Gemini ? work : TeamSends{});
    gemini_model.before_turn_end(hold);
    CodexApiStandIn mates_model(TeamSends{{"Lead", "My part is done."}});
    // Opened however the test ends, before the stand-ins go.
    struct OpenAtEnd {
      std::shared_ptr<TurnEndGate> gate;
      ~OpenAtEnd() { gate->open(); }
    } open_at_end{gate};
    ScopedEnv gemini_env[4] = {{"GEMINI_API_KEY", "e2e-dummy"},
                               {"GOOGLE_GEMINI_BASE_URL", gemini_model.base_url()},
                               {"GEMINI_CLI_TRUST_WORKSPACE", "true"},
                               {"NO_PROXY", "127.0.0.1,localhost"}};
    start();
    ASSERT_FALSE(HasFatalFailure());

    const std::string mates_agent =
        add_codex_agent(codex, mates_model.base_url(), "codex-mates-home", "Codex mates");
    ASSERT_FALSE(mates_agent.empty());
    json lead_slot = {{"name", "Lead"}, {"role", "lead"}};
    switch (lead) {
      case Cli::Claude: {
        const std::string id = add_claude_agent(claude, claude_model.base_url());
        ASSERT_FALSE(id.empty());
        lead_slot.update(
            {{"backend", "acp"}, {"model", "claude-sonnet-4-5"}, {"custom_agent_id", id}});
        break;
      }
      case Cli::Codex: {
        const std::string id = add_codex_agent(codex, codex_lead_model.base_url());
        ASSERT_FALSE(id.empty());
        lead_slot.update({{"backend", "acp"}, {"model", "gpt-5"}, {"custom_agent_id", id}});
        break;
      }
      case Cli::Gemini:
        lead_slot.update({{"backend", "gemini"}, {"model", "gemini-2.5-pro"}});
        break;
    }
    json agents = json::array({lead_slot});
    for (int i = 1; i <= mate_count; ++i) {
      agents.push_back({{"name", "Mate" + std::to_string(i)},
                        {"role", "teammate"},
                        {"backend", "acp"},
                        {"model", "gpt-5"},
                        {"custom_agent_id", mates_agent}});
    }
    WsClient ws = listen();
    auto created = post("/api/teams", {{"name", "Busy"}, {"agents", agents}});
    ASSERT_EQ(created.status, 201) << created.body;
    const json team = body_of(created)["data"];
    const std::string team_id = team.value("id", "");
    const std::string lead_id = team["agents"][0].value("slot_id", "");
    await_event(
        ws, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");

    auto sent = post("/api/teams/" + team_id + "/messages", {{"content", "Share out the work."}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string run_id = body_of(sent)["data"].value("team_run_id", "");
    const auto ends_run = [&](const WsEvent& e) {
      return (e.name == "team.runCompleted" || e.name == "team.runFailed") &&
             e.data.value("team_run_id", "") == run_id;
    };
    // Every mate has answered and ended its turn, and each answer waits for
    // the lead, whose first turn alone still runs.
    const auto lead_wakes = [&](const WsEvent& e) -> std::uint64_t {
      for (const auto& work : e.data.value("slot_work", json::array()))
        if (work.value("slot_id", "") == lead_id) return work.value("pending_wake_count", 0u);
      return 0;
    };
    bool all_queued = false;
    auto events = read_events_until(
        ws,
        [&](const WsEvent& e) {
          return ends_run(e) ||
                 (e.name == "team.runUpdated" && e.data.value("active_child_count", 0) == 1 &&
                  e.data.value("starting_child_count", 0) == 0 &&
                  lead_wakes(e) >= static_cast<std::uint64_t>(mate_count));
        },
        kAgentLimit, &all_queued);
    ASSERT_TRUE(all_queued) << "the mates' answers never all waited for the busy lead\n"
                            << server_->out();
    ASSERT_FALSE(ends_run(events.back())) << events.back().data.dump();
    gate->open();

    bool ended = false;
    events = read_events_until(ws, ends_run, kAgentLimit, &ended);
    ASSERT_TRUE(ended) << "the run never ended\n"
                       << sql("SELECT to_agent_id, type, read FROM mailbox;") << "\n"
                       << server_->out();
    EXPECT_EQ(events.back().name, "team.runCompleted") << events.back().data.dump();
    EXPECT_EQ(events.back().data.value("pending_wake_count", 99u), 0u) << events.back().data.dump();

    // Every mate answered the lead, and the lead read every answer.
    EXPECT_EQ(sql("SELECT count(DISTINCT from_agent_id) || '/' || sum(read) FROM mailbox WHERE "
                  "to_agent_id = " +
                  sql_text(lead_id) + " AND type = 'message' AND from_agent_id != 'user';"),
              std::to_string(mate_count) + "/" + std::to_string(mate_count));
  }
};

TEST_F(BusyLead, AClaudeCodeLeadOfFiveEndsItsRunOnceEveryAnswerIsRead) { run_team(Cli::Claude, 4); }

TEST_F(BusyLead, ACodexLeadOfFiveEndsItsRunOnceEveryAnswerIsRead) { run_team(Cli::Codex, 4); }

TEST_F(BusyLead, AGeminiLeadOfFiveEndsItsRunOnceEveryAnswerIsRead) { run_team(Cli::Gemini, 4); }

TEST_F(BusyLead, AClaudeCodeLeadOfTenEndsItsRunOnceEveryAnswerIsRead) { run_team(Cli::Claude, 9); }

TEST_F(BusyLead, ACodexLeadOfTenEndsItsRunOnceEveryAnswerIsRead) { run_team(Cli::Codex, 9); }

TEST_F(BusyLead, AGeminiLeadOfTenEndsItsRunOnceEveryAnswerIsRead) { run_team(Cli::Gemini, 9); }

// The Anthropic Messages API for a lead that dispatches in rounds: the
// latest round (the first of a pair) that a user message names makes that
// round's sends, one per result of its own calls the conversation holds;
// every other request gets a short text.
ScriptedLlmServer::Route claude_rounds(std::vector<std::pair<std::string, TeamSends>> rounds) {
  return [rounds = std::move(rounds)](const ScriptedLlmServer::Request& r) {
    using Reply = ScriptedLlmServer::Reply;
    const std::string tool(kClaudeTeamSend);
    const json& body = r.body;
    if (!offers_tool(body, tool)) return Reply::with_text("ok");
    std::optional<std::size_t> round;
    std::vector<std::string> results;
    for (const auto& message : body.value("messages", json::array())) {
      const json content = message.value("content", json());
      const json blocks = content.is_string() ? json::array({{{"type", "text"}, {"text", content}}})
                          : content.is_array() ? content
                                               : json::array();
      for (const auto& block : blocks) {
        if (!block.is_object()) continue;
        if (block.value("type", "") == "tool_result")
          results.push_back(block.value("tool_use_id", ""));
        if (message.value("role", "") != "user" || block.value("type", "") != "text") continue;
        for (std::size_t i = 0; i < rounds.size(); ++i)
          if (block.value("text", "").find(rounds[i].first) != std::string::npos &&
              (!round || i > *round))
            round = i;
      }
    }
    if (!round) return Reply::with_text("All done.");
    const std::string prefix = "toolu_round_" + std::to_string(*round) + "_";
    const auto done = static_cast<std::size_t>(
        std::count_if(results.begin(), results.end(),
                      [&](const std::string& id) { return id.starts_with(prefix); }));
    const TeamSends& sends = rounds[*round].second;
    if (done >= sends.size()) return Reply::with_text("All done.");
    return Reply::with_tool_call(prefix + std::to_string(done), tool,
                                 {{"to", sends[done].to}, {"message", sends[done].message}});
  };
}

// A Claude Code lead and two teammates of Gemini CLI registered as a
// custom agent, in the team's own folder (no workspace, nothing trusted by
// hand): the lead's dispatch reaches each mate, who answers through the
// team, and after a server restart the next dispatch finds each mate with
// its own earlier turn.
TEST_F(TeamRealAgents, AClaudeCodeLeadsTwoCustomGeminiMatesWhoKeepTheirOwnTurnsThroughARestart) {
  const fs::path claude = kPeers / ".bin" / "claude-code-acp";
  for (const auto& cli : {claude, kPeers / ".bin" / "gemini"})
    if (!fs::exists(cli)) GTEST_SKIP() << "the test peers are not installed: " << cli;
  const std::string first_round = "Round one:";
  const std::string second_round = "Round two:";
  ScriptedLlmServer claude_model(
      ScriptedLlmServer::Format::Anthropic,
      claude_rounds(
          {{first_round,
            {{"Ann", "Ann, keep the word apricot."}, {"Bob", "Bob, keep the word juniper."}}},
           {second_round,
            {{"Ann", "Ann, which word do you keep?"}, {"Bob", "Bob, which word do you keep?"}}}}));
  // Each mate answers the lead once, in its first turn.
  GeminiApiStandIn gemini_model(TeamSends{{"Lead", "Ready."}});
  ASSERT_FALSE(start_for_gemini(gemini_model, false).empty());
  const std::string gemini_agent = add_gemini_custom_agent();
  ASSERT_FALSE(gemini_agent.empty());
  const std::string claude_id = add_claude_agent(claude, claude_model.base_url());
  ASSERT_FALSE(claude_id.empty());

  json agents = json::array({{{"name", "Lead"},
                              {"role", "lead"},
                              {"backend", "acp"},
                              {"model", "claude-sonnet-4-5"},
                              {"custom_agent_id", claude_id}}});
  for (const char* name : {"Ann", "Bob"}) {
    agents.push_back({{"name", name},
                      {"role", "teammate"},
                      {"backend", "acp"},
                      {"model", "gemini-2.5-pro"},
                      {"custom_agent_id", gemini_agent}});
  }
  auto created = post("/api/teams", {{"name", "Claude and two Geminis"}, {"agents", agents}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string team_id = team.value("id", "");
  const std::string lead_slot = team["agents"][0].value("slot_id", "");
  const auto ready = await_event(
      *ws_, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");
  for (const auto& status : named(ready, "team.mcpStatus"))
    EXPECT_NE(status.value("phase", ""), "degraded") << status.dump();

  // Sends the lead `content` and waits for the run to end; it must complete.
  const auto run = [&](const std::string& content) {
    auto sent = post("/api/teams/" + team_id + "/messages", {{"content", content}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    const std::string run_id = body_of(sent)["data"].value("team_run_id", "");
    const auto events = await_event(
        *ws_,
        [&](const WsEvent& e) {
          return (e.name == "team.runCompleted" || e.name == "team.runFailed") &&
                 e.data.value("team_run_id", "") == run_id;
        },
        "the end of the run");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "team.runCompleted")
        << events.back().data.dump() << "\n"
        << json(gemini_model.request_lines()).dump() << "\n"
        << server_->out();
  };
  // What the mates told the lead through the team, sorted, joined by "|".
  const auto answers = [&] {
    return sql(
        "SELECT group_concat(content, '|') FROM (SELECT content FROM mailbox WHERE "
        "to_agent_id = " +
        sql_text(lead_slot) +
        " AND type = 'message' AND from_agent_id != 'user' ORDER BY content);");
  };
  run(first_round + " give each mate a word to keep.");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(answers(), "Ready.|Ready.");

  server_->stop();
  server_.reset();
  start();
  ASSERT_FALSE(HasFatalFailure());
  ws_.emplace(listen());
  run(second_round + " ask each mate for its word.");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(answers(), "Ready.|Ready.");
  const std::pair<const char*, const char*> words[] = {{"Ann", "apricot"}, {"Bob", "juniper"}};
  for (const auto& [name, word] : words) {
    const std::string asked = gemini_model.request_quoting(std::string(name) + ", which word");
    ASSERT_FALSE(asked.empty()) << name << json(gemini_model.request_lines()).dump();
    EXPECT_NE(asked.find(word), std::string::npos)
        << name << " lost its earlier turn: " << asked.substr(0, 2000);
    const char* other = word == words[0].second ? words[1].second : words[0].second;
    EXPECT_EQ(asked.find(other), std::string::npos) << name << ": " << asked.substr(0, 2000);
  }
  EXPECT_EQ(server_->out().find("Invalid session identifier"), std::string::npos) << server_->out();
  EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE type = 'tips' AND "
                "json_extract(content, '$.content') = " +
                sql_text(kMemoryLostNotice) + ";"),
            "0");
}

// A key the model API refuses: the Gemini API answers 400 "API key not
// valid" (its real answer), which Gemini CLI passes on as its error's code
// and text. The user is told the provider refused the credentials, not
// that the agent failed.
TEST_F(TeamRealAgents, AGeminiKeyTheApiRefusesIsShownAsTheProvidersCredentialsFailure) {
  if (!fs::exists(kPeers / ".bin" / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  LoopbackHttpServer refusing([](int fd, const LoopbackHttpServer::Request&) {
    const std::string body =
        R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.",)"
        R"("status":"INVALID_ARGUMENT","details":[{"@type":"type.googleapis.com/google.rpc.)"
        R"(ErrorInfo","reason":"API_KEY_INVALID","domain":"googleapis.com","metadata":)"
        R"({"service":"generativelanguage.googleapis.com"}}]}})";
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(400, {"Content-Type: application/json"}, body.size()) + body);
  });
  ASSERT_FALSE(start_for_gemini_at(refusing.url(""), true).empty());
  const fs::path folder = dir_ / "project";
  fs::create_directories(folder);
  const std::string id = create_conversation(
      {{"backend", "gemini"}, {"model", "gemini-2.5-pro"}, {"workspace", folder.string()}});
  ASSERT_FALSE(id.empty());
  auto accepted = send_text(id, "hello");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  bool ended = false;
  const auto events = read_turn(*ws_, id, kAgentLimit, &ended);
  ASSERT_TRUE(ended) << json(request_lines_of(refusing)).dump() << server_->out();
  std::vector<json> errors;
  for (const auto& e : named(events, "message.stream"))
    if (e.value("type", "") == "error") errors.push_back(e["data"]);
  ASSERT_EQ(errors.size(), 1u) << json(errors).dump() << server_->out();
  EXPECT_EQ(errors[0].value("code", ""), "USER_LLM_PROVIDER_AUTH_FAILED") << errors[0].dump();
  EXPECT_EQ(errors[0].value("message", ""), "The model provider rejected the request");
  EXPECT_EQ(errors[0].value("ownership", ""), "user_llm_provider");
  EXPECT_EQ(errors[0]["resolution"].value("kind", ""), "check_provider_credentials");
}

// A Claude Code lead dispatches to a Claude Code worker; while the
// worker's model request is still out, the user removes the worker. The
// run does not wait for the turn the removal cut short, nor fail by it: the
// worker's turn ends as cancelled and the run completes, and the next
// message opens a run of its own that completes as well.
TEST_F(TeamRealAgents, RemovingAWorkingClaudeTeammateEndsItsTurnAndTheRunCompletes) {
  const fs::path claude = kPeers / ".bin" / "claude-code-acp";
  if (!fs::exists(claude)) GTEST_SKIP() << "the test peers are not installed: " << claude;
  ScriptedLlmServer lead_model(ScriptedLlmServer::Format::Anthropic,
                               claude_sends({{"Worker", "DISPATCH Worker: count the files."}}));
  // The worker's turn asks its model and is never answered.
  struct Held {
    std::mutex mutex;
    std::condition_variable arrived;
    bool out = false;
  };
  auto held = std::make_shared<Held>();
  ScriptedLlmServer worker_model(ScriptedLlmServer::Format::Anthropic,
                                 [held](const ScriptedLlmServer::Request& r) {
                                   using Reply = ScriptedLlmServer::Reply;
                                   if (!offers_tool(r.body, std::string(kClaudeTeamSend)))
                                     return Reply::with_text("ok");
                                   {
                                     std::lock_guard lock(held->mutex);
                                     held->out = true;
                                   }
                                   held->arrived.notify_all();
                                   return Reply::silent();
                                 });
  // The models are on loopback; everything else meets the closed proxy.
  ScopedEnv loopback_direct{"NO_PROXY", "127.0.0.1,localhost"};
  start();
  ASSERT_FALSE(HasFatalFailure());
  const auto add_claude = [&](const std::string& name, const ScriptedLlmServer& model) {
    auto registered =
        post("/api/agents/custom",
             {{"name", name},
              {"command", claude.string()},
              {"env", quroui::testkit::claude_code_loopback_env(model.base_url(), home_dir_)}});
    EXPECT_EQ(registered.status, 200) << registered.body;
    return body_of(registered)["data"].value("id", "");
  };
  const std::string lead_agent = add_claude("Claude Lead", lead_model);
  const std::string worker_agent = add_claude("Claude Worker", worker_model);
  ASSERT_FALSE(lead_agent.empty() || worker_agent.empty());
  ws_.emplace(listen());
  const auto slot = [](const char* name, const char* role, const std::string& agent) {
    return json{{"name", name},
                {"role", role},
                {"backend", "acp"},
                {"model", "claude-sonnet-4-5"},
                {"custom_agent_id", agent}};
  };
  auto created =
      post("/api/teams", {{"name", "Two Claudes"},
                          {"agents", json::array({slot("Lead", "lead", lead_agent),
                                                  slot("Worker", "teammate", worker_agent)})}});
  ASSERT_EQ(created.status, 201) << created.body;
  const json team = body_of(created)["data"];
  const std::string team_id = team.value("id", "");
  const std::string worker_slot = team["agents"][1].value("slot_id", "");
  await_event(
      *ws_, [](const WsEvent& e) { return is_phase(e, "session_ready"); }, "session ready");

  auto sent = post("/api/teams/" + team_id + "/messages",
                   {{"content", "DISPATCH Worker: count the files."}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string run_id = body_of(sent)["data"].value("team_run_id", "");
  {
    std::unique_lock lock(held->mutex);
    ASSERT_TRUE(held->arrived.wait_for(lock, kAgentLimit, [&] { return held->out; }))
        << "the worker never asked its model\n"
        << json(lead_model.request_lines()).dump() << "\n"
        << server_->out();
  }
  auto removed = call("DELETE", "/api/teams/" + team_id + "/agents/" + worker_slot);
  ASSERT_EQ(removed.status, 200) << removed.body;
  const auto events = await_event(
      *ws_,
      [&](const WsEvent& e) {
        return (e.name == "team.runCompleted" || e.name == "team.runFailed" ||
                e.name == "team.runCancelled") &&
               e.data.value("team_run_id", "") == run_id;
      },
      "the end of the run");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "team.runCompleted") << events.back().data.dump();
  bool worker_turn_ended = false;
  for (const auto& e : events) {
    if (e.name == "team.childTurnCancelled" && e.data.value("slot_id", "") == worker_slot)
      worker_turn_ended = true;
    EXPECT_FALSE(e.name == "team.childTurnCompleted" &&
                 e.data.value("slot_id", "") == worker_slot &&
                 e.data.value("status", "") == "failed")
        << e.data.dump();
  }
  EXPECT_TRUE(worker_turn_ended) << "the worker's turn never ended in the run";

  auto next = post("/api/teams/" + team_id + "/messages", {{"content", "Anything left?"}});
  ASSERT_EQ(next.status, 200) << next.body;
  const std::string next_run = body_of(next)["data"].value("team_run_id", "");
  EXPECT_NE(next_run, run_id);
  const auto after = await_event(
      *ws_,
      [&](const WsEvent& e) {
        return (e.name == "team.runCompleted" || e.name == "team.runFailed") &&
               e.data.value("team_run_id", "") == next_run;
      },
      "the end of the next run");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().name, "team.runCompleted") << after.back().data.dump();
}

// A test of one real CLI, Codex or Gemini CLI, on its loopback model API.
class OneCliOnItsModelApi : public TeamRealAgents, public testing::WithParamInterface<Cli> {
 protected:
  // Starts the server with the CLI on its stand-in and sets `extra` to a
  // conversation's with it in a project folder; skips the test when the
  // CLI is not installed. Fatal failures are the caller's to check.
  void start_with_cli(json& extra) {
    const fs::path claude = kPeers / ".bin" / "claude-code-acp";
    const fs::path codex = kPeers / "@zed-industries" / "codex-acp-linux-x64" / "bin" / "codex-acp";
    const fs::path program = GetParam() == Cli::Claude  ? claude
                             : GetParam() == Cli::Codex ? codex
                                                        : kPeers / ".bin" / "gemini";
    if (!fs::exists(program)) GTEST_SKIP() << "the test peers are not installed: " << program;
    const fs::path folder = dir_ / "project";
    fs::create_directories(folder);
    extra = {{"workspace", folder.string()}};
    if (GetParam() == Cli::Gemini) {
      ASSERT_FALSE(start_for_gemini(gemini_model_, true).empty());
      extra.update({{"backend", "gemini"}, {"model", "gemini-2.5-pro"}});
      return;
    }
    start();
    ASSERT_FALSE(HasFatalFailure());
    const bool is_claude = GetParam() == Cli::Claude;
    const std::string agent_id = is_claude ? add_claude_agent(claude, claude_model_.base_url())
                                           : add_codex_agent(codex, codex_model_.base_url());
    ASSERT_FALSE(agent_id.empty());
    extra.update({{"backend", is_claude ? "claude" : "custom"}, {"agent_id", agent_id}});
  }

  // The models the CLI's stand-in was asked for by its agent loop.
  ModelsAsked& models() {
    switch (GetParam()) {
      case Cli::Claude:
        return claude_models_;
      case Cli::Codex:
        return codex_model_.models();
      case Cli::Gemini:
        break;
    }
    return gemini_model_.models();
  }
  // Every request the stand-ins took, for a failure.
  std::string model_requests() {
    return json(claude_model_.request_lines()).dump() + json(gemini_model_.request_lines()).dump() +
           json(codex_model_.request_lines()).dump();
  }

  GeminiApiStandIn gemini_model_{TeamSends{}};
  CodexApiStandIn codex_model_{TeamSends{}};
  // The Anthropic Messages API as Claude Code calls it: its agent loop
  // (which offers Write) streams, and asks again without a stream when a
  // streamed request fails; a model the key cannot use is refused either
  // way with the API's own 404. Everything else gets a short text.
  ModelsAsked claude_models_;
  ScriptedLlmServer claude_model_{
      ScriptedLlmServer::Format::Anthropic, [this](const ScriptedLlmServer::Request& r) {
        const std::string model = r.body.is_object() ? r.body.value("model", "") : std::string();
        if (offers_tool(r.body, "Write") && claude_models_.asked(model)) {
          return ScriptedLlmServer::Reply::refused(
              404,
              json{{"type", "error"},
                   {"error", {{"type", "not_found_error"}, {"message", "model: " + model}}},
                   {"request_id", "req_011CSHoEeqs5C35K2UUqR7Fy"}}
                  .dump(),
              {"request-id: req_011CSHoEeqs5C35K2UUqR7Fy"});
        }
        return ScriptedLlmServer::Reply::with_text("Answered.");
      }};
  // The stand-ins are reached directly, past the closed proxy.
  ScopedEnv direct_to_loopback_{"NO_PROXY", "127.0.0.1,localhost"};
};

// A file write whose permission question is open when its turn is cut
// short (a cancel, the agent killed, the server restarted) shows as failed,
// not as a tool still running, in the stream and in the history: Gemini CLI
// (write_file) and Codex (apply_patch in its read-only mode) on their
// loopback APIs. Claude Code's case is in claude_code_acp_test.cpp.
class CutShortWrite : public OneCliOnItsModelApi {};

TEST_P(CutShortWrite, EndsAsFailedWhenItsQuestionIsOpen) {
  json extra;
  start_with_cli(extra);
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path folder = extra.value("workspace", std::string());

  const std::pair<const char*, TurnCut> cuts[] = {
      {"cancelled", TurnCut::Cancel}, {"killed", TurnCut::Kill}, {"restarted", TurnCut::Restart}};
  for (const auto& [name, cut] : cuts) {
    SCOPED_TRACE(name);
    if (!server_) start();
    ASSERT_FALSE(HasFatalFailure());
    ws_.emplace(listen());
    const std::string id = create_conversation(extra);
    ASSERT_FALSE(id.empty());
    const fs::path file = folder / (std::string(name) + ".txt");
    auto accepted = send_text(id, std::string(kWriteFilePrompt) + file.string());
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const std::string turn_id = body_of(accepted)["data"].value("turn_id", "");
    bool asked = false;
    read_events_until(*ws_, is_permission_question, kAgentLimit, &asked);
    ASSERT_TRUE(asked) << json(gemini_model_.request_lines()).dump()
                       << json(codex_model_.request_lines()).dump() << "\n"
                       << server_->out();

    cut_turn_short(cut, *ws_, id, turn_id, cut == TurnCut::Kill ? registered_agent(id) : 0,
                   kAgentLimit);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(fs::exists(file)) << "the write ran without being allowed";
    expect_no_tool_call_running(id);
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, CutShortWrite, testing::Values(Cli::Gemini, Cli::Codex),
                         [](const testing::TestParamInfo<Cli>& info) {
                           return info.param == Cli::Codex ? "Codex" : "GeminiCli";
                         });

namespace chosen_modes {

// The Anthropic Messages API as Claude Code calls it, on loopback: a
// streamed turn whose user last asked for a file (kWriteFilePrompt) calls
// Write for it until a result of that call comes back (Claude Code may put
// the next prompt after the results in the same message); everything else
// gets a short text.
ScriptedLlmServer::Route claude_writes() {
  return [](const ScriptedLlmServer::Request& r) {
    using Reply = ScriptedLlmServer::Reply;
    const json& body = r.body;
    if (!offers_tool(body, "Write")) return Reply::with_text("ok");
    const auto call_id = [](const std::string& path) {
      return "toolu_write_" + fs::path(path).stem().string();
    };
    std::string path;
    std::vector<std::string> results;
    for (const auto& message : body.value("messages", json::array())) {
      const json content = message.value("content", json());
      const json blocks = content.is_string() ? json::array({{{"text", content}}}) : content;
      for (const auto& block : blocks.is_array() ? blocks : json::array()) {
        if (!block.is_object()) continue;
        if (block.value("type", "") == "tool_result")
          results.push_back(block.value("tool_use_id", ""));
        if (auto asked = path_asked_in(block.value("text", "")); !asked.empty()) path = asked;
      }
    }
    if (path.empty() || std::find(results.begin(), results.end(), call_id(path)) != results.end())
      return Reply::with_text("Done.");
    return Reply::with_tool_call(call_id(path), "Write",
                                 {{"file_path", path}, {"content", std::string(kWrittenContent)}});
  };
}

// A mode of one CLI, chosen when the conversation is made or switched to
// afterwards, and whether a file write still asks in it.
struct ChosenMode {
  Cli cli;
  const char* mode;
  bool at_create;
  bool asks;
};

}  // namespace chosen_modes

// The mode the user chose is the mode the agent runs in, also once the
// agent was killed between turns, after a server restart and after the idle
// stop: a file write is asked about exactly as the mode says, every time.
// Each real CLI on its loopback model API; the stored mode and the one
// listed stay the chosen one.
class ChosenModeLasts : public TeamRealAgents {
 protected:
  void expect_mode_lasts(const chosen_modes::ChosenMode& chosen);
};

void ChosenModeLasts::expect_mode_lasts(const chosen_modes::ChosenMode& chosen) {
  const fs::path claude = kPeers / ".bin" / "claude-code-acp";
  const fs::path codex = kPeers / "@zed-industries" / "codex-acp-linux-x64" / "bin" / "codex-acp";
  const fs::path program = chosen.cli == Cli::Claude  ? claude
                           : chosen.cli == Cli::Codex ? codex
                                                      : kPeers / ".bin" / "gemini";
  if (!fs::exists(program)) GTEST_SKIP() << "the test peers are not installed: " << program;
  ScriptedLlmServer claude_model(ScriptedLlmServer::Format::Anthropic,
                                 chosen_modes::claude_writes());
  GeminiApiStandIn gemini_model(TeamSends{});
  CodexApiStandIn codex_model(TeamSends{});
  ScopedEnv direct_to_loopback{"NO_PROXY", "127.0.0.1,localhost"};
  const fs::path folder = dir_ / "project";
  fs::create_directories(folder);
  json extra = {{"workspace", folder.string()}};
  if (chosen.cli == Cli::Gemini) {
    ASSERT_FALSE(start_for_gemini(gemini_model, true).empty());
    extra.update({{"backend", "gemini"}, {"model", "gemini-2.5-pro"}});
  } else {
    start();
    ASSERT_FALSE(HasFatalFailure());
    const bool is_claude = chosen.cli == Cli::Claude;
    const std::string agent_id = is_claude ? add_claude_agent(claude, claude_model.base_url())
                                           : add_codex_agent(codex, codex_model.base_url());
    ASSERT_FALSE(agent_id.empty());
    extra.update({{"backend", is_claude ? "claude" : "custom"}, {"agent_id", agent_id}});
  }
  if (chosen.at_create) extra["session_mode"] = chosen.mode;
  ws_.emplace(listen());
  const std::string id = create_conversation(extra);
  ASSERT_FALSE(id.empty());
  if (!chosen.at_create) {
    // Switched as soon as the agent runs: the warm-up starts it.
    ASSERT_EQ(call("POST", "/api/conversations/" + id + "/warmup").status, 200);
    HttpResult switched;
    ASSERT_TRUE(eventually(
        [&] {
          switched = call("PUT", "/api/conversations/" + id + "/config-options/mode",
                          json{{"value", chosen.mode}}.dump());
          return switched.status != 404;
        },
        kAgentLimit))
        << server_->out();
    ASSERT_EQ(switched.status, 200) << switched.body << server_->out();
  }
  const auto listed_mode = [&] {
    const json listed = success_data(call("GET", "/api/conversations/" + id + "/config-options"));
    if (!listed.is_object()) return std::string("no options: ") + listed.dump();
    for (const auto& option : listed.value("config_options", json::array()))
      if (option.value("id", "") == "mode") return option.value("current_value", "");
    return std::string("no mode option: ") + listed.dump();
  };

  // Asks for `file` to be written; whether the agent asked first. A
  // question is answered by cancelling the turn.
  const auto asked_to_write = [&](const fs::path& file) {
    auto accepted = send_text(id, std::string(kWriteFilePrompt) + file.string());
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    const std::string turn_id = body_of(accepted)["data"].value("turn_id", "");
    bool stopped = false;
    const auto events = read_events_until(
        *ws_, [&](const WsEvent& e) { return is_permission_question(e) || turn_finished(e, id); },
        kAgentLimit, &stopped);
    EXPECT_TRUE(stopped) << "the turn never ended\n"
                         << json(claude_model.request_lines()).dump()
                         << json(gemini_model.request_lines()).dump()
                         << json(codex_model.request_lines()).dump() << "\n"
                         << server_->out();
    const bool asked = stopped && is_permission_question(events.back());
    if (asked) {
      EXPECT_EQ(cancel(id, turn_id).status, 200);
      bool ended = false;
      read_turn(*ws_, id, kAgentLimit, &ended);
      EXPECT_TRUE(ended) << server_->out();
    }
    EXPECT_EQ(fs::exists(file), !asked) << file << "\n" << server_->out();
    return asked;
  };

  // Waits until the idle scanner has stopped the conversation's agent for
  // the `count`th time and its processes are gone. The scans come as often
  // as the idle time, so the stop comes within seconds, far less than the
  // default minute between scans.
  const auto idle_stopped = [&](std::size_t count) {
    const std::string stop_line = "Killing ACP agent conversation_id=" + id + " reason=IdleTimeout";
    const auto stops_in = [&](const std::string& out) {
      std::size_t found = 0;
      for (auto at = out.find(stop_line); at != std::string::npos; at = out.find(stop_line, at + 1))
        ++found;
      return found;
    };
    EXPECT_TRUE(server_->wait_for_output(
        [&](const std::string& out) { return stops_in(out) >= count; }, std::chrono::seconds(30)))
        << server_->out();
    EXPECT_TRUE(eventually([&] { return registered_agent(id) == 0; }, kAgentLimit))
        << "the idle agent's process outlived its stop\n"
        << server_->out();
  };

  const std::string cuts[] = {"before", "killed", "restarted", "idle-stopped"};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut);
    if (cut == "killed") {
      const pid_t agent = registered_agent(id);
      ASSERT_GT(agent, 0);
      ASSERT_EQ(::kill(agent, SIGKILL), 0);
      const fs::path entry = "/proc/" + std::to_string(agent);
      ASSERT_TRUE(eventually([&] { return !fs::exists(entry); }, kAgentLimit));
    } else if (cut == "restarted") {
      server_->stop();
      server_.reset();
      start();
      ASSERT_FALSE(HasFatalFailure());
      ws_.emplace(listen());
    } else if (cut == "idle-stopped") {
      // A server that stops an agent idle for a second; the first write
      // gives its agent a finished turn, and the stop after it is the cut.
      server_->stop();
      server_.reset();
      {
        ScopedEnv quick_idle_stop{"QUROUI_AGENT_IDLE_TIMEOUT_SECS", "1"};
        start();
      }
      ASSERT_FALSE(HasFatalFailure());
      ws_.emplace(listen());
      EXPECT_EQ(asked_to_write(folder / "before-the-idle-stop.txt"), chosen.asks);
      idle_stopped(1);
      ASSERT_FALSE(HasFailure());
    }
    EXPECT_EQ(asked_to_write(folder / (cut + ".txt")), chosen.asks) << server_->out();
    if (cut != "idle-stopped") {
      EXPECT_EQ(listed_mode(), chosen.mode);
      continue;
    }
    // The agent of that write is stopped the same way, so the mode is
    // listed by the next one, started by the warm-up: an agent that has
    // not finished a turn is never idle. Its session is opened after the
    // start; the mode listed is the chosen one once the open is done.
    idle_stopped(2);
    ASSERT_EQ(call("POST", "/api/conversations/" + id + "/warmup").status, 200);
    std::string listed;
    EXPECT_TRUE(eventually([&] { return (listed = listed_mode()) == chosen.mode; }, kAgentLimit))
        << listed << "\n"
        << server_->out();
  }
}

// Claude Code (custom row), Gemini CLI (built-in row) and Codex (custom
// row), each in its modes that spare questions; Codex read-only asks.
TEST_F(ChosenModeLasts, ClaudeCodeInAcceptEditsSwitchedTo) {
  expect_mode_lasts({Cli::Claude, "acceptEdits", false, false});
}
TEST_F(ChosenModeLasts, ClaudeCodeInBypassPermissionsFromTheStart) {
  expect_mode_lasts({Cli::Claude, "bypassPermissions", true, false});
}
TEST_F(ChosenModeLasts, GeminiCliInAutoEditSwitchedTo) {
  expect_mode_lasts({Cli::Gemini, "autoEdit", false, false});
}
TEST_F(ChosenModeLasts, GeminiCliInYoloFromTheStart) {
  expect_mode_lasts({Cli::Gemini, "yolo", true, false});
}
TEST_F(ChosenModeLasts, CodexInFullAccessFromTheStart) {
  expect_mode_lasts({Cli::Codex, "full-access", true, false});
}
TEST_F(ChosenModeLasts, CodexInReadOnlySwitchedToStillAsks) {
  expect_mode_lasts({Cli::Codex, "read-only", false, true});
}

// A model the provider refuses does not stick: the user switches to a model
// the agent offers and the key cannot use, and the provider answers its own
// 404. The user is told the model was not found and can pick another; the
// model option is still listed while no agent runs, and switching back to
// the first model answers 200 at once, with no warm-up; the next message,
// also after a restart, is answered with that model (the refused one is
// never asked for again). Each real CLI on its loopback model API.
class RefusedModel : public OneCliOnItsModelApi {
 protected:
  // Starts the server with the CLI, answers a first turn, then switches to
  // another model the CLI offers, which the stand-in refuses from then on,
  // and sends a message. With `at_first_end` the refused turn is read only
  // up to its first turn.completed, the one that tells a client it may act
  // again. Fatal failures are the caller's to check.
  void refuse_a_switched_model(bool at_first_end) {
    start_with_cli(extra_);
    if (IsSkipped() || HasFatalFailure()) return;
    ws_.emplace(listen());
    id_ = create_conversation(extra_);
    ASSERT_FALSE(id_.empty());

    EXPECT_EQ(errors_of_turn("First question."), std::vector<json>{}) << lines();
    const auto first_models = models().all();
    ASSERT_FALSE(first_models.empty()) << lines();
    answered_model_ = first_models.back();
    const json option = model_option();
    first_value_ = option.value("current_value", "");
    // Another model than the one answered: an option value neither within
    // that model's id nor holding it (a model and its effort levels are one
    // model).
    for (const auto& offered : option.value("options", json::array())) {
      const std::string value = offered.value("value", "");
      if (!refused_value_.empty() || value == first_value_) continue;
      if (answered_model_.find(value) == std::string::npos &&
          value.find(answered_model_) == std::string::npos)
        refused_value_ = value;
    }
    ASSERT_FALSE(refused_value_.empty()) << option.dump();
    models().keep_only(answered_model_);

    auto switched = switch_model(refused_value_);
    ASSERT_EQ(switched.status, 200) << switched.body << lines();
    const auto refused = errors_of_turn("Second question.", at_first_end);
    ASSERT_EQ(refused.size(), 1u) << json(refused).dump() << lines();
    EXPECT_EQ(refused[0].value("code", ""), "USER_LLM_PROVIDER_MODEL_NOT_FOUND")
        << refused[0].dump();
    EXPECT_EQ(refused[0].value("message", ""),
              "The configured model was not found by the provider");
    EXPECT_EQ(refused[0]["resolution"].value("kind", ""), "change_model");
    std::string refused_model;
    for (const auto& asked : models().all())
      if (asked != answered_model_) refused_model = asked;
    ASSERT_FALSE(refused_model.empty()) << json(models().all()).dump();
  }

  std::string lines() {
    return model_requests() + "\nmodels asked: " + json(models().all()).dump() + "\n" +
           server_->out();
  }
  // Sends `text`; the error events of its turn, which must end: for good,
  // or, with `at_first_end`, as far as its first turn.completed.
  std::vector<json> errors_of_turn(const std::string& text, bool at_first_end = false) {
    std::vector<json> errors;
    auto accepted = send_text(id_, text);
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    if (accepted.status != 202) return errors;
    bool ended = false;
    const auto events = at_first_end ? read_events_until(
                                           *ws_,
                                           [&](const WsEvent& e) {
                                             return e.name == "turn.completed" &&
                                                    e.data.value("conversation_id", "") == id_;
                                           },
                                           kAgentLimit, &ended)
                                     : read_turn(*ws_, id_, kAgentLimit, &ended);
    EXPECT_TRUE(ended) << lines();
    for (const auto& e : named(events, "message.stream"))
      if (e.value("type", "") == "error") errors.push_back(e["data"]);
    return errors;
  }
  // The model option as the config-options route lists it.
  json model_option() {
    const json listed = success_data(call("GET", "/api/conversations/" + id_ + "/config-options"));
    if (!listed.is_object()) return json{{"listed", listed}};
    for (const auto& option : listed.value("config_options", json::array()))
      if (option.value("id", "") == "model") return option;
    return json{{"listed", listed}};
  }
  HttpResult switch_model(const std::string& value) {
    return call("PUT", "/api/conversations/" + id_ + "/config-options/model",
                json{{"value", value}}.dump());
  }
  // The models asked for since the first `from` were.
  std::vector<std::string> asked_since(std::size_t from) {
    const auto all = models().all();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  // Sends `text`, which must be answered, with the model answered first
  // and only that one.
  void expect_answered_with_the_first_model(const std::string& text) {
    const std::size_t seen = models().all().size();
    EXPECT_EQ(errors_of_turn(text), std::vector<json>{}) << lines();
    const auto asked = asked_since(seen);
    EXPECT_FALSE(asked.empty());
    for (const auto& model : asked) EXPECT_EQ(model, answered_model_) << lines();
  }
  void restart() {
    server_->stop();
    server_.reset();
    start();
    ASSERT_FALSE(HasFatalFailure());
    ws_.emplace(listen());
  }

  json extra_;
  std::string id_;
  std::string answered_model_;
  std::string first_value_;
  std::string refused_value_;
};

TEST_P(RefusedModel, IsToldAsNotFoundAndNeverSentAgainAndSwitchingBackWorksAtOnce) {
  refuse_a_switched_model(false);
  if (IsSkipped() || HasFatalFailure()) return;

  // The agent that failed is gone; its options are not, and the refused
  // model is no longer the current one.
  const json listed_after_error = model_option();
  EXPECT_TRUE(listed_after_error.contains("options")) << listed_after_error.dump() << lines();
  EXPECT_NE(listed_after_error.value("current_value", ""), refused_value_);
  // Switching back takes at once, with no agent running.
  auto switched = switch_model(first_value_);
  EXPECT_EQ(switched.status, 200) << switched.body << lines();
  EXPECT_EQ(model_option().value("current_value", ""), first_value_);

  // Whatever is asked after the refusal names the model answered before.
  expect_answered_with_the_first_model("Third question, on the first model.");
  restart();
  expect_answered_with_the_first_model("Fourth question, after a restart.");
}

// The user who does not pick another model: the next message, and the one
// after a restart, are answered by a model the key can use; the refused one
// is asked for by no path (the session's opening or load, a restart).
TEST_P(RefusedModel, StaysGoneForTheNextMessagesAndThroughARestart) {
  refuse_a_switched_model(false);
  if (IsSkipped() || HasFatalFailure()) return;
  expect_answered_with_the_first_model("Third question, no model chosen.");
  restart();
  expect_answered_with_the_first_model("Fourth question, after a restart.");
}

// The moment the refused turn tells a client it may act again, the options
// are listed without the refused model as current, and choosing the first
// model is taken then and there; the next message is answered with it.
TEST_P(RefusedModel, CanBeLeftForTheFirstModelAsSoonAsItsTurnSaysItEnded) {
  refuse_a_switched_model(true);
  if (IsSkipped() || HasFatalFailure()) return;
  const json listed = model_option();
  EXPECT_TRUE(listed.contains("options")) << listed.dump() << lines();
  EXPECT_NE(listed.value("current_value", ""), refused_value_) << listed.dump();
  auto switched = switch_model(first_value_);
  EXPECT_EQ(switched.status, 200) << switched.body << lines();
  // The rest of the refused turn.
  bool ended = false;
  read_turn(*ws_, id_, kAgentLimit, &ended);
  EXPECT_TRUE(ended) << lines();
  EXPECT_EQ(model_option().value("current_value", ""), first_value_);
  expect_answered_with_the_first_model("Third question, on the first model.");
}

INSTANTIATE_TEST_SUITE_P(Cli, RefusedModel, testing::Values(Cli::Claude, Cli::Codex, Cli::Gemini),
                         [](const testing::TestParamInfo<Cli>& info) {
                           return info.param == Cli::Claude  ? "ClaudeCode"
                                  : info.param == Cli::Codex ? "Codex"
                                                             : "GeminiCli";
                         });

}  // namespace team_real_agents
}  // namespace e2e
