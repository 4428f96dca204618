// A real agent CLI end to end: claude-code-acp from the test peers,
// registered as a custom agent, talks to a loopback Anthropic Messages
// service of ours instead of the network. Three whole turns through the
// conversation API on one agent process: two streamed answers, then a
// Write tool call whose permission question the test answers through the
// confirmation route, the file the tool wrote, and the answer that follows
// the tool's result.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "anthropic_messages.h"
#include "chat_fixture.h"
#include "claude_code_env.h"
#include "providers/scripted_llm_server.h"
#include "sqlite_cli.h"
#include "support/process_table.h"
#include "support/scoped_env.h"

namespace e2e {
namespace claude_code_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ScopedEnv;
using quroui::testkit::ScriptedLlmServer;
using sqlite::sql_text;
using std::chrono::seconds;

// Well past the CLI's start (a second or two) and a model round trip or
// two.
constexpr auto kTurnLimit = seconds(60);

constexpr std::string_view kFirstPrompt = "First question: what is a turn?";
constexpr std::string_view kFirstAnswer =
    "A turn is one message of yours and the whole answer to it, streamed in pieces.";
constexpr std::string_view kSecondPrompt = "Second question: who answers this one?";
constexpr std::string_view kSecondAnswer = "The same agent process answers the second question.";
constexpr std::string_view kToolPrompt = "Please write the notes file.";
constexpr std::string_view kToolUseId = "toolu_e2e_write_1";
constexpr std::string_view kFileContent = "written by the Write tool\n";
constexpr std::string_view kAfterTool = "The notes file is written.";
// Followed by a file name: a Write tool call that writes kFileContent to
// that file of the workspace.
constexpr std::string_view kWriteFilePrompt = "Please write the file named ";
// A first turn the model never answers, cut short by the test.
constexpr std::string_view kUnansweredPrompt = "A question the model never answers.";
// Asked of an agent that was killed between turns, then after a restart.
constexpr std::string_view kAfterKillPrompt = "Third question: are you back after the kill?";
constexpr std::string_view kAfterKillAnswer = "Back, and I remember the first question.";
constexpr std::string_view kAfterRestartPrompt = "Fourth question: and after the restart?";
constexpr std::string_view kAfterRestartAnswer = "Still here after the restart.";
// A Bash tool call that leaves a process running in the background, and
// the answer after the tool's result.
constexpr std::string_view kBackgroundPrompt = "Please start the long job in the background.";
constexpr std::string_view kBashToolUseId = "toolu_e2e_bash_background";
constexpr std::string_view kAfterBackground = "The long job runs in the background.";

// The id of the Write call that writes the file `name`.
std::string write_call_id(std::string name) {
  std::replace(name.begin(), name.end(), '.', '_');
  return "toolu_e2e_file_" + name;
}

class ClaudeCodeAcp : public ChatFixture {
 protected:
  void SetUp() override {
    ChatFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists(cli_)) GTEST_SKIP() << "the test peers are not installed: " << cli_;
    fs::create_directories(workspace_);
  }

  void TearDown() override {
    // The server stops its agent (the CLI does not end at the end of its
    // input, so a killed server would leave it behind), and both go before
    // the model service they talk to.
    if (server_) server_->stop();
    server_.reset();
    // What the CLI asked that the script had no answer for, to find new
    // side requests of a newer CLI.
    std::lock_guard lock(unscripted_mutex_);
    for (const auto& line : model_.request_lines())
      if (!line.starts_with("POST /v1/messages")) unscripted_.push_back(line);
    for (const auto& what : unscripted_)
      std::cerr << "[loopback model] unscripted: " << what << "\n";
  }

  // The model's side of the conversation, chosen by what the request asks
  // rather than by its place: the CLI may add requests of its own.
  ScriptedLlmServer::Reply answer(const ScriptedLlmServer::Request& request) {
    using Reply = ScriptedLlmServer::Reply;
    const Json& body = request.body;
    const Json& messages = body.is_object() ? body.value("messages", Json()) : Json();
    if (!messages.is_array() || messages.empty()) return unscripted(request, "no messages");
    if (body.value("stream", false) != true || !request_offers_tool(body, "Write")) {
      return unscripted(request, "side request");
    }
    const Json& last = messages.back();
    if (carries_tool_result(last, kBashToolUseId)) {
      return Reply::with_text(std::string(kAfterBackground));
    }
    if (message_text(last).find(kBackgroundPrompt) != std::string::npos) {
      return Reply::with_tool_call(std::string(kBashToolUseId), "Bash",
                                   {{"command", background_command()},
                                    {"description", "Start the long job in the background"}})
          .in_deltas(8);
    }
    if (carries_tool_result(last, kToolUseId)) {
      return Reply::with_text(std::string(kAfterTool)).in_deltas(6);
    }
    const std::string text = message_text(last);
    {
      std::lock_guard lock(seen_mutex_);
      seen_.push_back({text, body.value("model", ""), messages.dump()});
    }
    if (text.find(kAfterKillPrompt) != std::string::npos) {
      return Reply::with_text(std::string(kAfterKillAnswer)).in_deltas(5);
    }
    if (text.find(kAfterRestartPrompt) != std::string::npos) {
      return Reply::with_text(std::string(kAfterRestartAnswer)).in_deltas(5);
    }
    if (text.find(kFirstPrompt) != std::string::npos) {
      return Reply::with_text(std::string(kFirstAnswer)).in_deltas(9);
    }
    if (text.find(kSecondPrompt) != std::string::npos) {
      return Reply::with_text(std::string(kSecondAnswer)).in_deltas(7);
    }
    // The latest file the user asked for: its call, or once the call's
    // result came back, the closing text (the CLI may or may not send the
    // prompt again with the result).
    std::string asked_file;
    bool answered = false;
    for (const auto& message : messages) {
      const std::string said = message_text(message);
      if (const auto at = said.rfind(kWriteFilePrompt); at != std::string::npos) {
        asked_file = said.substr(at + kWriteFilePrompt.size());
        answered = false;
      }
      if (!asked_file.empty() && carries_tool_result(message, write_call_id(asked_file)))
        answered = true;
    }
    if (!asked_file.empty()) {
      if (answered) return Reply::with_text(std::string(kAfterTool));
      return Reply::with_tool_call(write_call_id(asked_file), "Write",
                                   {{"file_path", (workspace_ / asked_file).string()},
                                    {"content", std::string(kFileContent)}})
          .in_deltas(16);
    }
    if (text.find(kUnansweredPrompt) != std::string::npos) {
      unanswered_asked_ = true;
      return ScriptedLlmServer::Reply::silent();
    }
    if (text.find(kToolPrompt) != std::string::npos) {
      return Reply::with_tool_call(
                 std::string(kToolUseId), "Write",
                 {{"file_path", notes_file_.string()}, {"content", std::string(kFileContent)}})
          .in_deltas(16);
    }
    return unscripted(request, "unknown prompt");
  }

  ScriptedLlmServer::Reply unscripted(const ScriptedLlmServer::Request& request,
                                      std::string_view why) {
    std::lock_guard lock(unscripted_mutex_);
    unscripted_.push_back(std::string(why) + ": POST " + request.target + " " +
                          request.body.dump().substr(0, 300));
    return ScriptedLlmServer::Reply::with_text("Unscripted");
  }

  // Registers the CLI as a custom agent that talks to our model service
  // only, and makes a conversation with it working in `workspace_`.
  std::string claude_chat(const Json& extra = Json::object()) {
    const Json env = quroui::testkit::claude_code_loopback_env(
        model_.base_url(), home_dir_,
        {// Whatever would still leave the machine meets a closed port. The
         // CLI sends plain http through that proxy too, so the loopback
         // service is exempted.
         {"HTTPS_PROXY", "http://127.0.0.1:9"},
         {"NO_PROXY", "127.0.0.1,localhost"}});
    auto created =
        call("POST", "/api/agents/custom",
             Json{{"name", "Claude Code"}, {"command", cli_.string()}, {"env", env}}.dump());
    EXPECT_EQ(created.status, 200) << created.body << server_->out();
    const std::string agent_id = body_of(created)["data"].value("id", "");
    if (agent_id.empty()) return {};
    Json conversation = extra;
    conversation.update(
        {{"backend", "claude"}, {"agent_id", agent_id}, {"workspace", workspace_.string()}});
    return create_conversation(conversation);
  }

  // The current value of the conversation's option "mode" as the
  // config-options route lists it.
  std::string listed_mode(const std::string& id) {
    const Json listed = success_data(call("GET", "/api/conversations/" + id + "/config-options"));
    for (const auto& option : listed.value("config_options", Json::array()))
      if (option.value("id", "") == "mode") return option.value("current_value", "");
    ADD_FAILURE() << "no mode option: " << listed.dump();
    return {};
  }

  // The last agent-loop request whose newest message holds `prompt`: the
  // model it asked for and all its messages as JSON text.
  struct SeenRequest {
    std::string last_text;
    std::string model;
    std::string messages;
  };
  std::optional<SeenRequest> request_for(std::string_view prompt) {
    std::lock_guard lock(seen_mutex_);
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it)
      if (it->last_text.find(prompt) != std::string::npos) return *it;
    return std::nullopt;
  }

  // Switches the conversation's mode; the modes the answer lists as current.
  std::string switch_mode(const std::string& id, const std::string& mode) {
    auto switched = call("PUT", "/api/conversations/" + id + "/config-options/mode",
                         Json{{"value", mode}}.dump());
    const Json answer = success_data(switched);
    for (const auto& option : answer.value("config_options", Json::array()))
      if (option.value("id", "") == "mode") return option.value("current_value", "");
    ADD_FAILURE() << "no mode option: " << switched.body;
    return {};
  }

  // Answers the permission question `question` (an acp_permission stream
  // event) with its allow-once option and reads the rest of the turn.
  std::vector<WsEvent> allow_once(WsClient& ws, const std::string& id, const Json& question) {
    std::string option;
    for (const auto& offered : question["data"].value("options", Json::array()))
      if (offered.value("kind", "") == "allow_once") option = offered.value("option_id", "");
    EXPECT_FALSE(option.empty()) << question.dump();
    const std::string call_id = question["data"]["tool_call"].value("tool_call_id", "");
    auto confirmed =
        call("POST", "/api/conversations/" + id + "/confirmations/" + call_id + "/confirm",
             Json{{"msg_id", question.value("msg_id", "")}, {"data", option}}.dump());
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    bool finished = false;
    auto rest = read_turn(ws, id, kTurnLimit, &finished);
    EXPECT_TRUE(finished) << server_->out();
    return rest;
  }

  // The agent processes the server registered for conversation `id`.
  std::vector<Json> registered_agents(const std::string& id) {
    std::ifstream in(data_ / "runtime" / "agent-process-registry.json");
    const Json registry = Json::parse(in, nullptr, false);
    std::vector<Json> found;
    if (!registry.is_object() || !registry.value("processes", Json()).is_array()) return found;
    for (const auto& entry : registry["processes"])
      if (entry.value("conversation_id", "") == id) found.push_back(entry);
    return found;
  }

  // The one live agent process of conversation `id` (0, after a failure,
  // when there is not exactly one).
  // Whether one of Claude Code's session transcripts holds `text`.
  bool transcript_holds(std::string_view text) const {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_dir_ / ".claude" / "projects", ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".jsonl") continue;
      std::ifstream in(it->path());
      const std::string transcript{std::istreambuf_iterator<char>(in), {}};
      if (transcript.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pid_t the_agent(const std::string& id) {
    const auto agents = registered_agents(id);
    EXPECT_EQ(agents.size(), 1u) << Json(agents).dump();
    if (agents.size() != 1) return 0;
    const pid_t pid = agents[0].value("pid", 0);
    EXPECT_TRUE(quroui::testkit::process_live(pid)) << pid;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string args{std::istreambuf_iterator<char>(cmdline), {}};
    EXPECT_NE(args.find("claude-code-acp"), std::string::npos) << args;
    return pid;
  }

  // Sends `content` and reads /ws until `stop` holds for an event or the
  // turn ends for good; the events read, or nothing after a failure.
  std::vector<WsEvent> turn(WsClient& ws, const std::string& id, std::string_view content,
                            const std::function<bool(const WsEvent&)>& stop = {}) {
    auto accepted = send_text(id, std::string(content));
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    if (accepted.status != 202) return {};
    bool stopped = false;
    auto events = read_events_until(
        ws, [&](const WsEvent& e) { return (stop && stop(e)) || turn_finished(e, id); }, kTurnLimit,
        &stopped);
    EXPECT_TRUE(stopped) << "no end of the turn within the limit\n" << server_->out();
    if (!stopped) return {};
    return events;
  }

  // The pieces of assistant text the events streamed.
  static std::vector<std::string> streamed_text(const std::vector<WsEvent>& events) {
    std::vector<std::string> pieces;
    for (const Json& e : named(events, "message.stream")) {
      if (e.value("type", "") == "content" && !e.value("replace", false)) {
        const std::string piece = e["data"].value("content", "");
        if (!piece.empty()) pieces.push_back(piece);
      }
    }
    return pieces;
  }

  // The server's ERROR lines so far.
  std::string error_lines() {
    std::string found;
    std::istringstream log(server_->out());
    for (std::string line; std::getline(log, line);)
      if (line.find(" ERROR ") != std::string::npos) found += line + "\n";
    return found;
  }

  // The text rows the agent wrote to conversation `id`, oldest first.
  std::string agent_texts(const std::string& id) {
    return sql("SELECT json_extract(content, '$.content') FROM messages WHERE conversation_id = " +
               sql_text(id) +
               " AND type = 'text' AND position = 'left' ORDER BY created_at, rowid;");
  }

  // Expects the turn `events` to have streamed `answer` in more than one
  // piece, and a stored text row to hold it whole.
  void expect_streamed_and_stored(const std::vector<WsEvent>& events, const std::string& id,
                                  std::string_view answer) {
    const auto pieces = streamed_text(events);
    std::string whole;
    for (const auto& p : pieces) whole += p;
    EXPECT_EQ(whole, answer) << server_->out();
    EXPECT_GT(pieces.size(), 1u) << "the answer came in one piece";
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE conversation_id = " + sql_text(id) +
                  " AND type = 'text' AND position = 'left' AND status = 'finish' AND "
                  "json_extract(content, '$.content') = " +
                  sql_text(answer) + ";"),
              "1")
        << agent_texts(id);
  }

  // A sleep nobody else runs: its length names this test process.
  const std::string sleep_marker_ = "sleep " + std::to_string(900000000 + ::getpid());
  std::string background_command() const { return "nohup " + sleep_marker_ + " >/dev/null 2>&1 &"; }
  // Their /proc stat lines and the agents' registry, for a failure.
  std::string where_the_sleeps_are() const {
    std::string text;
    for (const pid_t pid : background_sleeps()) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      text += std::string(std::istreambuf_iterator<char>(stat), {}) + "\n";
    }
    std::ifstream registry(data_ / "runtime" / "agent-process-registry.json");
    return text + std::string(std::istreambuf_iterator<char>(registry), {}) + "\n";
  }
  // The live processes running that sleep.
  std::vector<pid_t> background_sleeps() const {
    std::vector<pid_t> found;
    for (const auto& p : quroui::testkit::list_processes())
      if (p.live && p.cmdline == sleep_marker_ + " ") found.push_back(p.pid);
    return found;
  }

  const fs::path cli_ =
      fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin" / "claude-code-acp";
  const fs::path workspace_ = dir_ / "workspace";
  const fs::path notes_file_ = workspace_ / "notes.txt";
  // Credentials of whoever runs the tests stay out of the agent's reach.
  ScopedEnv no_keys_[4] = {{"ANTHROPIC_API_KEY", std::nullopt},
                           {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                           {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
                           {"CLAUDE_CONFIG_DIR", std::nullopt}};
  std::atomic<bool> unanswered_asked_{false};
  std::mutex seen_mutex_;
  std::vector<SeenRequest> seen_;
  std::mutex unscripted_mutex_;
  std::vector<std::string> unscripted_;
  // Last of the members its route uses, first to go.
  ScriptedLlmServer model_{ScriptedLlmServer::Format::Anthropic,
                           [this](const ScriptedLlmServer::Request& r) { return answer(r); }};
};

TEST_F(ClaudeCodeAcp, ThreeTurnsOnOneProcessWithAPermittedWriteToolCall) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = claude_chat();
  ASSERT_FALSE(id.empty());
  auto ws = listen();

  // 1. A streamed answer, stored whole.
  const auto first = turn(ws, id, kFirstPrompt);
  ASSERT_FALSE(first.empty());
  expect_streamed_and_stored(first, id, kFirstAnswer);
  const pid_t agent = the_agent(id);
  ASSERT_GT(agent, 0);

  // 2. The next turn on the same process.
  const auto second = turn(ws, id, kSecondPrompt);
  ASSERT_FALSE(second.empty());
  expect_streamed_and_stored(second, id, kSecondAnswer);
  EXPECT_EQ(the_agent(id), agent) << "the agent was started again";

  // 3. A tool call the user must allow.
  const auto until_asked = turn(ws, id, kToolPrompt, [&](const WsEvent& e) {
    return e.name == "message.stream" && e.data.value("type", "") == "acp_permission";
  });
  ASSERT_FALSE(until_asked.empty());
  ASSERT_EQ(until_asked.back().data.value("type", ""), "acp_permission")
      << "the turn ended without a permission question\n"
      << agent_texts(id) << server_->out();
  EXPECT_FALSE(fs::exists(notes_file_)) << "the tool ran before it was allowed";
  // The question names the call and what it would write; the user allows
  // it once.
  const Json question = until_asked.back().data;
  const Json& asked_call = question["data"]["tool_call"];
  EXPECT_EQ(asked_call.value("tool_call_id", ""), kToolUseId) << question.dump();
  EXPECT_EQ(asked_call["raw_input"],
            (Json{{"file_path", notes_file_.string()}, {"content", kFileContent}}))
      << question.dump();
  Json pending;
  ASSERT_TRUE(eventually([&] {
    pending = success_data(call("GET", "/api/conversations/" + id + "/confirmations"));
    return pending.is_array() && !pending.empty();
  })) << pending.dump();
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0].value("call_id", ""), kToolUseId) << pending.dump();
  std::string allow_once_id;
  for (const auto& option : question["data"].value("options", Json::array()))
    if (option.value("kind", "") == "allow_once") allow_once_id = option.value("option_id", "");
  std::vector<std::string> offered;
  for (const auto& option : pending[0].value("options", Json::array()))
    offered.push_back(option.value("value", ""));
  EXPECT_NE(std::find(offered.begin(), offered.end(), allow_once_id), offered.end())
      << pending.dump();
  // The option's label is no answer: refused, naming the values, and the
  // question is still asked.
  std::string allow_label;
  for (const auto& option : pending[0].value("options", Json::array()))
    if (option.value("value", "") == allow_once_id) allow_label = option.value("label", "");
  ASSERT_FALSE(allow_label.empty()) << pending.dump();
  ASSERT_EQ(std::find(offered.begin(), offered.end(), allow_label), offered.end());
  const auto by_label = call(
      "POST", "/api/conversations/" + id + "/confirmations/" + std::string(kToolUseId) + "/confirm",
      Json{{"msg_id", pending[0]["id"]}, {"data", allow_label}}.dump());
  EXPECT_EQ(by_label.status, 400) << by_label.body;
  for (const auto& value : offered)
    EXPECT_NE(body_of(by_label).value("error", "").find(value), std::string::npos) << by_label.body;
  EXPECT_EQ(success_data(call("GET", "/api/conversations/" + id + "/confirmations")).size(), 1u);
  EXPECT_FALSE(fs::exists(notes_file_)) << "a label was taken as an answer";

  const auto rest = allow_once(ws, id, question);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(named(rest, "confirmation.remove"),
            (std::vector<Json>{{{"conversation_id", id}, {"id", pending[0]["id"]}}}));

  std::ifstream written(notes_file_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), kFileContent);
  auto third = until_asked;
  third.insert(third.end(), rest.begin(), rest.end());
  expect_streamed_and_stored(third, id, kAfterTool);
  // One row for the call, holding its whole input however often the CLI
  // reported it.
  const std::string call_rows =
      sql("SELECT status || '|' || content FROM messages WHERE conversation_id = " + sql_text(id) +
          " AND type = 'acp_tool_call' AND msg_id = " + sql_text(kToolUseId) + ";");
  ASSERT_EQ(call_rows.find('\n'), std::string::npos) << call_rows;
  EXPECT_TRUE(call_rows.starts_with("finish|")) << call_rows;
  const Json stored_call = Json::parse(call_rows.substr(call_rows.find('|') + 1), nullptr, false);
  EXPECT_EQ(stored_call["update"]["raw_input"],
            (Json{{"file_path", notes_file_.string()}, {"content", kFileContent}}))
      << call_rows;
  EXPECT_EQ(error_lines(), "");
  EXPECT_EQ(the_agent(id), agent) << "the agent was started again";
  EXPECT_EQ(success_data(call("GET", "/api/conversations/" + id + "/confirmations")),
            Json::array());
}

// A first turn that never ends on its own: the agent is killed, or the
// server restarted, while the model has not answered yet. Claude Code has
// saved nothing of that session, so the next message must not try to
// resume it: it is answered in a fresh session, and the history stays.
TEST_F(ClaudeCodeAcp, AFirstTurnCutShortByAKillOrARestartIsFollowedByAnAnsweredTurn) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "server restarted" : "agent killed");
    unanswered_asked_ = false;
    if (!server_) start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = claude_chat();
    ASSERT_FALSE(id.empty());
    auto ws = listen();

    auto accepted = send_text(id, std::string(kUnansweredPrompt));
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    ASSERT_TRUE(eventually([&] { return unanswered_asked_.load(); }, kTurnLimit)) << server_->out();
    if (restart) {
      server_->stop();
      server_.reset();
      start();
      ASSERT_FALSE(HasFatalFailure());
      ws = listen();
    } else {
      const pid_t agent = the_agent(id);
      ASSERT_GT(agent, 0);
      ASSERT_EQ(::kill(agent, SIGKILL), 0);
      bool ended = false;
      const auto cut = read_turn(ws, id, kTurnLimit, &ended);
      ASSERT_TRUE(ended) << server_->out();
      // The tip says that the agent ended, how, and what to do.
      const auto errors = named(cut, "message.stream");
      const auto error = std::find_if(errors.begin(), errors.end(),
                                      [](const Json& e) { return e.value("type", "") == "error"; });
      ASSERT_NE(error, errors.end()) << Json(errors).dump();
      EXPECT_EQ((*error)["data"].value("message", ""),
                "The selected Agent process was ended by signal 9. Send your message again to "
                "restart it.")
          << error->dump();
    }

    const auto next = turn(ws, id, kSecondPrompt);
    ASSERT_FALSE(next.empty());
    expect_streamed_and_stored(next, id, kSecondAnswer);
    // The cut turn's question is still in the history.
    EXPECT_EQ(sql("SELECT count(*) FROM messages WHERE conversation_id = " + sql_text(id) +
                  " AND position = 'right' AND json_extract(content, '$.content') = " +
                  sql_text(kUnansweredPrompt) + ";"),
              "1");
  }
}

// A write whose permission question is open when its turn is cut short (a
// cancel, the agent killed, the server restarted) shows as failed, not as a
// tool still running, in the stream of a live turn and in the history.
TEST_F(ClaudeCodeAcp, AToolCallAskedAboutWhenItsTurnIsCutShortEndsAsFailed) {
  const std::pair<const char*, TurnCut> cuts[] = {{"cancelled", TurnCut::Cancel},
                                                  {"agent killed", TurnCut::Kill},
                                                  {"server restarted", TurnCut::Restart}};
  for (const auto& [name, cut] : cuts) {
    SCOPED_TRACE(name);
    if (!server_) start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = claude_chat();
    ASSERT_FALSE(id.empty());
    auto ws = listen();
    const std::string file = std::string(name).substr(0, 5) + ".txt";
    auto accepted = send_text(id, std::string(kWriteFilePrompt) + file);
    ASSERT_EQ(accepted.status, 202) << accepted.body;
    const std::string turn_id = body_of(accepted)["data"].value("turn_id", "");
    bool asked = false;
    read_events_until(ws, is_permission_question, kTurnLimit, &asked);
    ASSERT_TRUE(asked) << agent_texts(id) << server_->out();

    cut_turn_short(cut, ws, id, turn_id, cut == TurnCut::Kill ? the_agent(id) : 0, kTurnLimit);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(fs::exists(workspace_ / file)) << "the write ran without being allowed";
    expect_no_tool_call_running(id);
  }
}

// The mode shown is the mode the agent is in, and it decides whether a
// write is asked: created with "yolo" (Claude Code's bypassPermissions),
// then switched to default (asked) and to acceptEdits (not asked).
TEST_F(ClaudeCodeAcp, TheModeShownIsTheAgentsAndDecidesWhetherAWriteIsAsked) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = claude_chat({{"session_mode", "yolo"}});
  ASSERT_FALSE(id.empty());
  auto ws = listen();

  struct Step {
    const char* mode;    // switched to before the write; nullptr: as created
    const char* listed;  // the mode the agent is in
    bool asked;
  };
  const Step steps[] = {
      {nullptr, "bypassPermissions", false},
      {"default", "default", true},
      {"acceptEdits", "acceptEdits", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.listed);
    if (step.mode) {
      EXPECT_EQ(switch_mode(id, step.mode), step.listed);
      EXPECT_EQ(listed_mode(id), step.listed);
    }
    const std::string name = std::string(step.listed) + ".txt";
    auto events = turn(ws, id, std::string(kWriteFilePrompt) + name, is_permission_question);
    ASSERT_FALSE(events.empty());
    const bool asked = is_permission_question(events.back());
    EXPECT_EQ(asked, step.asked) << agent_texts(id);
    if (asked) {
      EXPECT_FALSE(fs::exists(workspace_ / name)) << "the tool ran before it was allowed";
      allow_once(ws, id, events.back().data);
      ASSERT_FALSE(HasFailure());
    }
    std::ifstream written(workspace_ / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), kFileContent);
    EXPECT_EQ(listed_mode(id), step.listed);
  }
  // The mode the agent is in is what is stored for the conversation.
  EXPECT_TRUE(eventually([&] {
    return sql("SELECT json_extract(session_config, '$.runtime.current_mode_id') FROM "
               "acp_session WHERE conversation_id = " +
               sql_text(id) + ";") == "acceptEdits";
  })) << sql("SELECT session_config FROM acp_session;");
}

// A model switch takes at once and lasts: the answer lists the new model,
// the next request asks for it, and so do the requests after the agent was
// killed between turns and after a server restart. The message that finds
// the agent dead is answered by an agent that remembers the first turn.
TEST_F(ClaudeCodeAcp, AModelSwitchLastsThroughAKillBetweenTurnsAndARestart) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = claude_chat();
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  expect_streamed_and_stored(turn(ws, id, kFirstPrompt), id, kFirstAnswer);
  const auto first = request_for(kFirstPrompt);
  ASSERT_TRUE(first);

  // Another model than the current one, as the options list them.
  const Json listed = success_data(call("GET", "/api/conversations/" + id + "/config-options"));
  std::string current;
  std::string chosen;
  for (const auto& option : listed.value("config_options", Json::array())) {
    if (option.value("id", "") != "model") continue;
    current = option.value("current_value", "");
    for (const auto& value : option.value("options", Json::array()))
      if (chosen.empty() && value.value("value", "") != current) chosen = value.value("value", "");
  }
  ASSERT_FALSE(chosen.empty()) << listed.dump();
  auto switched = call("PUT", "/api/conversations/" + id + "/config-options/model",
                       Json{{"value", chosen}}.dump());
  ASSERT_EQ(switched.status, 200) << switched.body;
  EXPECT_EQ(success_data(switched).value("confirmation", ""), "command_ack") << switched.body;
  const auto listed_model = [&] {
    const Json now = success_data(call("GET", "/api/conversations/" + id + "/config-options"));
    for (const auto& option : now.value("config_options", Json::array()))
      if (option.value("id", "") == "model") return option.value("current_value", "");
    return std::string();
  };
  EXPECT_EQ(listed_model(), chosen);

  expect_streamed_and_stored(turn(ws, id, kSecondPrompt), id, kSecondAnswer);
  const auto second = request_for(kSecondPrompt);
  ASSERT_TRUE(second);
  EXPECT_NE(second->model, first->model) << "the switch did not reach the model requests";

  // Killed between turns: the next message starts it again and is answered.
  // Claude Code writes its transcript a little after a turn ends (in
  // batches); what a kill before that cuts off was never the agent's to
  // resume, so the kill waits until both turns are written.
  ASSERT_TRUE(eventually([&] { return transcript_holds(kSecondAnswer); }, kTurnLimit))
      << "Claude Code never wrote the second turn to its transcript";
  ASSERT_TRUE(transcript_holds(kFirstPrompt));
  const pid_t agent = the_agent(id);
  ASSERT_GT(agent, 0);
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  // Gone from the process table: the server reaped it, so it knows.
  const fs::path proc_entry = "/proc/" + std::to_string(agent);
  ASSERT_TRUE(eventually([&] { return !fs::exists(proc_entry); }, kTurnLimit));
  expect_streamed_and_stored(turn(ws, id, kAfterKillPrompt), id, kAfterKillAnswer);
  const auto after_kill = request_for(kAfterKillPrompt);
  ASSERT_TRUE(after_kill);
  EXPECT_NE(after_kill->messages.find(kFirstPrompt), std::string::npos)
      << "the resumed agent forgot the first turn: " << after_kill->messages;
  EXPECT_EQ(after_kill->model, second->model) << server_->out();

  // After a restart the stored choice is applied again.
  server_->stop();
  server_.reset();
  start();
  ASSERT_FALSE(HasFatalFailure());
  ws = listen();
  expect_streamed_and_stored(turn(ws, id, kAfterRestartPrompt), id, kAfterRestartAnswer);
  const auto after_restart = request_for(kAfterRestartPrompt);
  ASSERT_TRUE(after_restart);
  EXPECT_EQ(after_restart->model, second->model)
      << sql("SELECT session_config FROM acp_session;") << "\n"
      << server_->out();
  EXPECT_EQ(listed_model(), chosen);
  EXPECT_EQ(error_lines(), "");
}

// What the agent's tools started outlives neither the server's stop nor,
// once it is started again, a server killed without one: a Bash tool call
// leaves a sleep running in the background; the server is killed with
// SIGKILL (the sleep survives that), and the next start ends it. Then the
// same with a plain stop, which ends it at once.
TEST_F(ClaudeCodeAcp, ABackgroundProcessOfAToolEndsWithTheServerOrAtItsNextStart) {
  // Whatever a failure leaves running goes with the test.
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } kill_all{[this] {
    for (const pid_t pid : background_sleeps()) ::kill(pid, SIGKILL);
  }};
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
    start();
    ASSERT_FALSE(HasFatalFailure());
    const std::string id = claude_chat({{"session_mode", "yolo"}});
    ASSERT_FALSE(id.empty());
    auto ws = listen();
    const auto events = turn(ws, id, kBackgroundPrompt);
    ASSERT_FALSE(events.empty());
    ASSERT_TRUE(eventually([&] { return !background_sleeps().empty(); }, kTurnLimit))
        << agent_texts(id) << server_->out();

    const pid_t agent = the_agent(id);
    ASSERT_GT(agent, 0);
    server_->stop(signal);
    server_.reset();
    if (signal == SIGKILL) {
      // Nothing ends it by itself: it is still there once the agent itself
      // is gone.
      ASSERT_TRUE(eventually([&] { return !quroui::testkit::process_live(agent); }, kTurnLimit));
      ASSERT_FALSE(background_sleeps().empty()) << "the kill alone ended the background job";
      start();
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_TRUE(eventually([&] { return background_sleeps().empty(); }, kTurnLimit))
        << where_the_sleeps_are() << (server_ ? server_->out() : "");
    for (const pid_t pid : background_sleeps()) ::kill(pid, SIGKILL);
    if (server_) {
      server_->stop();
      server_.reset();
    }
  }
}

// A conversation whose session Claude Code no longer has (its own clean-up
// removes session files after 30 days): the next message is answered in a
// new session, with the tip that the agent forgot the earlier turns, and
// so is the one after it.
TEST_F(ClaudeCodeAcp, ASessionTheCliRemovedIsAnsweredInANewSessionWithTheTip) {
  constexpr std::string_view kMemoryLostNotice =
      "The agent could not resume its earlier session and starts again without its memory of "
      "the earlier turns. The conversation's history stays as it is.";
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::string id = claude_chat();
  ASSERT_FALSE(id.empty());
  auto ws = listen();
  expect_streamed_and_stored(turn(ws, id, kFirstPrompt), id, kFirstAnswer);
  const auto stored_session = [&] {
    return sql("SELECT session_id FROM acp_session WHERE conversation_id = " + sql_text(id) + ";");
  };
  std::string session;
  ASSERT_TRUE(eventually([&] {
    session = stored_session();
    return !session.empty();
  }));

  server_->stop();
  server_.reset();
  std::size_t removed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home_dir_ / ".claude" / "projects")) {
    if (entry.path().filename() == session + ".jsonl") removed += fs::remove(entry.path());
  }
  ASSERT_EQ(removed, 1u) << "no session file of " << session;
  start();
  ASSERT_FALSE(HasFatalFailure());
  ws = listen();

  const auto after = turn(ws, id, kSecondPrompt);
  ASSERT_FALSE(after.empty());
  expect_streamed_and_stored(after, id, kSecondAnswer);
  const auto notices = [&] {
    return sql("SELECT count(*) FROM messages WHERE conversation_id = " + sql_text(id) +
               " AND type = 'tips' AND json_extract(content, '$.content') = " +
               sql_text(kMemoryLostNotice) + ";");
  };
  EXPECT_TRUE(eventually([&] { return notices() == "1"; })) << agent_texts(id) << server_->out();
  expect_streamed_and_stored(turn(ws, id, kAfterRestartPrompt), id, kAfterRestartAnswer);
  EXPECT_EQ(notices(), "1");
  EXPECT_TRUE(eventually([&] { return stored_session() != session; })) << stored_session();
  EXPECT_EQ(error_lines(), "");
}

}  // namespace claude_code_e2e
}  // namespace e2e
