// An AcpConnection for tests of the session code: it records every request
// ("set_mode plan", "set_model m1", "set_config_option effort=high") and
// answers from a script; anything unscripted succeeds (an option change
// with an empty list of options). Test code only.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "quroui_ai_agent/protocol/acp/connection.h"

namespace quroui::ai_agent::session_testing {

class FakeAcpConnection final : public acp::AcpConnection {
 public:
  using OptionAnswer = std::function<acp::AcpResult<acp::SetSessionConfigOptionResponse>(
      const acp::SetSessionConfigOptionRequest&)>;

  std::vector<std::string> calls;
  std::vector<acp::SetSessionConfigOptionRequest> option_requests;
  // Answers taken in order; once empty, success.
  std::deque<acp::AcpResult<acp::EmptyResponse>> mode_answers;
  std::deque<acp::AcpResult<acp::EmptyResponse>> model_answers;
  std::deque<acp::AcpResult<acp::SetSessionConfigOptionResponse>> option_answers;
  // Used when option_answers is empty.
  OptionAnswer option_answer;
  // Called when a mode or model change succeeds, before the answer: the
  // agent's own update reaching the session first.
  std::function<void(const std::string&)> on_set_mode;
  std::function<void(const std::string&)> on_set_model;

  base::Task<acp::AcpResult<acp::NewSessionResponse>> new_session(acp::NewSessionRequest) override {
    calls.push_back("new_session");
    co_return acp::NewSessionResponse{};
  }
  base::Task<acp::AcpResult<acp::LoadSessionResponse>> load_session(
      acp::LoadSessionRequest) override {
    calls.push_back("load_session");
    co_return acp::LoadSessionResponse{};
  }
  base::Task<acp::AcpResult<acp::PromptResponse>> prompt(acp::PromptRequest) override {
    calls.push_back("prompt");
    co_return std::unexpected(AcpError::not_connected());
  }
  base::Task<acp::AcpResult<acp::EmptyResponse>> set_mode(acp::SetSessionModeRequest r) override {
    calls.push_back("set_mode " + r.mode_id + " @" + r.session_id);
    auto answer = take(mode_answers);
    if (answer && on_set_mode) on_set_mode(r.mode_id);
    co_return answer;
  }
  base::Task<acp::AcpResult<acp::EmptyResponse>> set_model(acp::SetSessionModelRequest r) override {
    calls.push_back("set_model " + r.model_id + " @" + r.session_id);
    auto answer = take(model_answers);
    if (answer && on_set_model) on_set_model(r.model_id);
    co_return answer;
  }
  base::Task<acp::AcpResult<acp::SetSessionConfigOptionResponse>> set_config_option(
      acp::SetSessionConfigOptionRequest r) override {
    calls.push_back("set_config_option " + r.config_id + "=" +
                    (r.value.is_string() ? r.value.get<std::string>() : r.value.dump()) + " @" +
                    r.session_id);
    option_requests.push_back(r);
    if (!option_answers.empty()) co_return take(option_answers);
    if (option_answer) co_return option_answer(r);
    co_return acp::SetSessionConfigOptionResponse{};
  }
  void cancel(acp::CancelNotification) override { calls.push_back("cancel"); }
  std::expected<void, AcpError> ensure_connected() const override { return {}; }
  std::optional<acp::InitializeResponse> initialize_response() const override { return {}; }
  std::optional<std::vector<acp::AuthMethod>> auth_methods() const override { return {}; }
  std::optional<acp::AgentCapabilities> agent_capabilities() const override { return {}; }

 private:
  template <class T>
  static acp::AcpResult<T> take(std::deque<acp::AcpResult<T>>& answers) {
    if (answers.empty()) return T{};
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

}  // namespace quroui::ai_agent::session_testing
