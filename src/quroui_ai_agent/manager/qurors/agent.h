// QurorsAgentManager: the built-in engine as the agent of one conversation.
// It runs one user turn at a time on the engine, ends every turn with
// exactly one `finish` or `error` on the agent's event channel, stops a
// running turn on request, and answers the engine's tool-approval questions
// with the user's decisions. What the engine streams reaches the channel
// through the BackendOutputSink and BackendProtocolSink it is built with.
//
//   auto made = co_await QurorsAgentManager::create(std::move(params));
//   if (!made) co_return std::unexpected(made.error());
//   AgentInstance agent(std::shared_ptr<IEngineAgent>(*made));
//
// The agent has no process of its own: `kill` and `cancel` only stop the
// running turn, and the agent stays usable; it ends when its last holder
// drops it (which drops the engine and closes its MCP connections). Log
// target "quroui_ai_agent::manager::qurors::agent".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "quro_agent/session.h"
#include "quro_config/config.h"
#include "quroui_ai_agent/agent_instance.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/factory/qurors_provider.h"

namespace quro::providers {
class LlmProvider;
}

namespace quroui::ai_agent {

class QurorsAgentManager final : public IEngineAgent,
                                 public std::enable_shared_from_this<QurorsAgentManager> {
 public:
  // What the engine agent build assembled for this agent.
  struct Params {
    std::string conversation_id;
    std::string workspace;
    // The caller's overrides for the engine configuration (provider kind,
    // key, base URL, model, system prompt, project directory = workspace,
    // output-token and turn limits, auto-approval).
    quro::config::CliArgs cli;
    // Replaces the resolved Bedrock settings, none included.
    std::optional<quro::config::BedrockConfig> bedrock;
    // Where the engine saves its session (enabled in every case).
    std::filesystem::path session_dir;
    QurorsCompatOverrides compat;
    // Added to the configured MCP servers, replacing those of the same name.
    std::map<std::string, quro::config::McpServerConfig> mcp_servers;
    // The saved session to continue; none: a new session whose id is the
    // conversation id.
    std::optional<quro::agent::Session> resume;
    // The initial approval mode: "yolo", "auto_edit", anything else is
    // default; none keeps the manager's initial mode.
    std::optional<std::string> session_mode;
  };

  // Resolves the configuration, builds the engine (with `provider` when
  // given, else the provider the configuration names), creates or resumes
  // its session and hooks the sinks and the approval manager in. Errors:
  // Internal "Config resolve failed: …" and "Agent bootstrap failed: …".
  static base::Task<std::expected<std::shared_ptr<QurorsAgentManager>, AgentError>> create(
      Params params, std::shared_ptr<const quro::providers::LlmProvider> provider = nullptr);

  ~QurorsAgentManager() override;

  // IAgentTask
  common::AgentType agent_type() const override;
  const std::string& conversation_id() const override;
  const std::string& workspace() const override;
  base::Task<std::expected<void, AgentSendError>> send_message(SendMessageData data) override;
  std::int64_t last_activity_at() const override;
  std::expected<void, AgentError> kill(std::optional<common::AgentKillReason> reason) override;
  base::Task<std::expected<void, AgentError>> cancel() override;
  std::optional<common::ConversationStatus> status() const override;
  AgentRuntime::EventReceiver subscribe(base::Delivery delivery = base::Delivery::Lossy) override;

  // IEngineAgent
  base::Task<void> kill_and_wait(std::optional<common::AgentKillReason> reason) override;
  bool check_approval(std::string_view action) const override;
  std::vector<common::Confirmation> get_confirmations() const override;
  // Only "proceed_once" and "proceed_always" approve; any other value, or
  // none, denies with "User denied the tool request". Never fails.
  std::expected<void, AgentError> confirm(std::string_view call_id, const base::Json& data,
                                          bool always_allow) override;
  base::Task<std::vector<api_types::SlashCommandItem>> get_slash_commands() override;
  std::string approval_mode() const override;
  // Logs "Qurors session mode switched" (from, to).
  void set_approval_mode(quro::protocol::SessionMode mode) override;

  // Empties the pending questions and, when a turn is running, wakes it to
  // stop. Returns whether a turn was running.
  bool request_stop(std::optional<common::AgentKillReason> reason, std::string_view operation);

  struct State;

 private:
  friend struct QurorsAgentTestAccess;

  explicit QurorsAgentManager(std::shared_ptr<State> state);
  // How long kill_and_wait waits for the stopped turn (5 s); tests shorten it.
  void set_kill_wait_limit(std::chrono::milliseconds limit);

  std::shared_ptr<State> state_;
};

// The error of a failed engine turn: "Qurors agent error: <engine_message>",
// a BadGateway when its ASCII-lower-cased text contains "provider error",
// "provider:" or "api error:" (the upstream's fault), else Internal.
AgentError qurors_engine_error(std::string_view engine_message);

}  // namespace quroui::ai_agent
