// A local-mode server with the real claude-code-acp of the test peers
// registered as a custom agent that talks to a loopback Anthropic stand-in,
// for the end-to-end tests of whether a folder's Claude Code project
// settings take effect: the tests' hooks and MCP servers touch marker
// files, and the project-settings question is read off /ws.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic_messages.h"
#include "chat_fixture.h"
#include "claude_code_env.h"
#include "providers/scripted_llm_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace e2e {

class ClaudeProjectFixture : public ChatFixture {
 protected:
  using Reply = quroui::testkit::ScriptedLlmServer::Reply;
  using Request = quroui::testkit::ScriptedLlmServer::Request;

  static constexpr std::chrono::seconds kTurnLimit{90};
  static constexpr std::string_view kQuestionId = "claude-project-settings";
  static constexpr std::string_view kTrust = "trust-folder";
  static constexpr std::string_view kOwnSettings = "use-own-settings";
  static constexpr std::string_view kPlainPrompt = "Just answer, please.";
  static constexpr std::string_view kPlainAnswer = "Here is the plain answer.";

  void SetUp() override {
    ChatFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto own = quroui::testkit::find_private_scratch_root(kPreferredRoot); !own)
      GTEST_SKIP() << own.error();
    if (!std::filesystem::exists(cli_))
      GTEST_SKIP() << "the test peers are not installed: " << cli_;
    std::filesystem::create_directories(markers_);
  }

  void TearDown() override {
    if (server_) server_->stop();
    server_.reset();
  }

  // The model's reply: kPlainAnswer to the agent's own requests.
  virtual Reply answer(const Request& request) {
    if (!from_agent_loop(request)) return Reply::with_text("Side answer");
    return Reply::with_text(std::string(kPlainAnswer)).in_deltas(8);
  }

  // Whether `request` is one of the agent's loop, counted in
  // agent_loop_requests_: side requests (titles, summaries) offer no tools.
  bool from_agent_loop(const Request& request) {
    const nlohmann::json& body = request.body;
    const nlohmann::json& messages =
        body.is_object() ? body.value("messages", nlohmann::json()) : nlohmann::json();
    if (!messages.is_array() || messages.empty() || !request_offers_tool(body, "Bash"))
      return false;
    agent_loop_requests_ += 1;
    return true;
  }

  // The tool call id of a streamed permission question.
  static std::string question_call_id(const WsEvent& e) {
    return e.data["data"]["tool_call"].value("tool_call_id", "");
  }

  // Registers the CLI once and makes a conversation with it and `extra`.
  std::string claude_conversation(nlohmann::json extra) {
    if (agent_id_.empty()) {
      const nlohmann::json env = quroui::testkit::claude_code_loopback_env(
          model_.base_url(), home_dir_,
          {{"HTTPS_PROXY", "http://127.0.0.1:9"}, {"NO_PROXY", "127.0.0.1,localhost"}});
      auto created = call(
          "POST", "/api/agents/custom",
          nlohmann::json{{"name", "Claude Code"}, {"command", cli_.string()}, {"env", env}}.dump());
      EXPECT_EQ(created.status, 200) << created.body << server_->out();
      agent_id_ = body_of(created)["data"].value("id", "");
      if (agent_id_.empty()) return {};
    }
    extra["backend"] = "claude";
    extra["agent_id"] = agent_id_;
    return create_conversation(extra);
  }
  // The same in `folder`.
  std::string claude_chat(const std::filesystem::path& folder) {
    return claude_conversation({{"workspace", folder.string()}});
  }

  // Sends `content` and reads until a permission question or the end of
  // the turn; the events read (the last one is the question, if any).
  std::vector<WsEvent> until_asked_or_done(WsClient& ws, const std::string& id,
                                           std::string_view content) {
    auto accepted = send_text(id, std::string(content));
    EXPECT_EQ(accepted.status, 202) << accepted.body;
    return more_until_asked_or_done(ws, id);
  }
  std::vector<WsEvent> more_until_asked_or_done(WsClient& ws, const std::string& id) {
    bool stopped = false;
    auto events = read_events_until(
        ws, [&](const WsEvent& e) { return is_permission_question(e) || turn_finished(e, id); },
        kTurnLimit, &stopped);
    EXPECT_TRUE(stopped) << "neither a question nor the end of the turn\n" << server_->out();
    return events;
  }

  // Answers the question `e` with the option `option_id`.
  void answer_question(const std::string& id, const WsEvent& e, std::string_view option_id) {
    auto confirmed = call(
        "POST", "/api/conversations/" + id + "/confirmations/" + question_call_id(e) + "/confirm",
        nlohmann::json{{"msg_id", e.data.value("msg_id", "")}, {"data", std::string(option_id)}}
            .dump());
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  }

  // The markers touched so far, by name.
  std::vector<std::string> markers() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(markers_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static int questions_in(const std::vector<WsEvent>& events) {
    int count = 0;
    for (const auto& e : events) count += is_permission_question(e) ? 1 : 0;
    return count;
  }

  const std::filesystem::path cli_ = std::filesystem::path(QUROUI_SOURCE_DIR) / ".node-peers" /
                                     "node_modules" / ".bin" / "claude-code-acp";
  // Folders of the user's own, as a real project's are: Claude Code reads
  // project files from every folder above a session's too, so none is used
  // below the system's temporary folder, where anybody may add some.
  inline static const std::filesystem::path kPreferredRoot =
      std::filesystem::path(QUROUI_SOURCE_DIR) / ".cache";
  // Without such a folder the test is skipped (SetUp) and this one unused.
  const quroui::testkit::TempDir own_{"claude-project",
                                      quroui::testkit::find_private_scratch_root(kPreferredRoot)
                                          .value_or(std::filesystem::temp_directory_path())};
  const std::filesystem::path markers_ = dir_ / "markers";
  std::string agent_id_;
  std::atomic<int> agent_loop_requests_{0};
  quroui::testkit::ScopedEnv no_keys_[4] = {{"ANTHROPIC_API_KEY", std::nullopt},
                                            {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                                            {"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt},
                                            {"CLAUDE_CONFIG_DIR", std::nullopt}};
  quroui::testkit::ScriptedLlmServer model_{quroui::testkit::ScriptedLlmServer::Format::Anthropic,
                                            [this](const Request& r) { return answer(r); }};
};

}  // namespace e2e
