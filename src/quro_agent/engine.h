// The built-in agent engine: the in-process agent of one engine
// conversation. It owns the history, the tools, the model settings, the
// compaction and plan-mode state and the optional saved session, and shares
// the provider, the output sink, the tool confirmer, the approval manager
// and the protocol writer with their other holders.
//
//   auto built = co_await AgentBootstrap(config, cwd, sink).build();
//   AgentEngine& engine = built->engine;
//   engine.set_approval_manager(manager);
//   engine.set_protocol_writer(writer);
//   auto result = co_await engine.run("hello", "msg-1");
//
// One turn at a time: every operation except `slash_command_list` needs the
// engine to itself. A running turn is cancelled by cancelling the coroutine
// that awaits `run` (its cancellation slot): every wait inside (provider
// stream, approval, tool batch, hook, command) stops with it and nothing
// further is appended or saved; the caller then closes unanswered tool calls
// with `abort_current_turn`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quro_agent/agent_error.h"
#include "quro_agent/cache_diagnostics.h"
#include "quro_agent/commands/registry.h"
#include "quro_agent/confirm.h"
#include "quro_agent/output.h"
#include "quro_agent/plan/state.h"
#include "quro_agent/session.h"
#include "quro_compact/level.h"
#include "quro_config/config.h"
#include "quro_config/hooks.h"
#include "quro_providers/provider.h"
#include "quro_tools/registry.h"
#include "quro_types/message.h"
#include "quro_types/types.h"

namespace quro::protocol {
class ToolApprovalManager;
class ProtocolEmitter;
}  // namespace quro::protocol

namespace quro::agent {

// Compaction bookkeeping of one engine.
struct CompactState {
  // The token watermark of the last request.
  std::uint64_t last_input_tokens = 0;
  // Summarising compactions that failed in a row.
  std::uint32_t consecutive_failures = 0;
};

// The exact plan-mode instructions appended to the system prompt while plan
// mode is on (1,475 characters, no final line feed).
extern const std::string_view kPlanModeInstructions;

class AgentEngine {
 public:
  static AgentEngine new_with_provider(std::shared_ptr<const providers::LlmProvider> provider,
                                       config::Config config, tools::ToolRegistry tools,
                                       std::shared_ptr<OutputSink> output,
                                       std::filesystem::path cwd);
  static AgentEngine resume_with_provider(std::shared_ptr<const providers::LlmProvider> provider,
                                          config::Config config, tools::ToolRegistry tools,
                                          std::shared_ptr<OutputSink> output, Session session,
                                          std::filesystem::path cwd);

  AgentEngine(AgentEngine&&) noexcept = default;
  AgentEngine& operator=(AgentEngine&&) noexcept = default;

  // Creates the engine's session when sessions are enabled; the store's
  // error otherwise comes back and the engine keeps none.
  base::Task<std::expected<void, SessionError>> init_session(
      std::string provider, std::string cwd, std::optional<std::string> id = std::nullopt);
  // Writes the history and totals to the session and its index entry;
  // failures go to the sink as errors.
  base::Task<void> save_session();
  // One user turn.
  base::Task<std::expected<AgentResult, AgentError>> run(std::string input, std::string msg_id);
  // Closes the tool calls that a stopped turn left unanswered, with `text`
  // as their error result.
  base::Task<void> abort_current_turn(std::string text);
  // (name, description) of every command, in registry order.
  std::vector<std::pair<std::string, std::string>> slash_command_list() const;

  void set_protocol_writer(std::shared_ptr<protocol::ProtocolEmitter> writer);
  void set_approval_manager(std::shared_ptr<protocol::ToolApprovalManager> manager);
  void set_plan_active_flag(std::shared_ptr<std::atomic<bool>> flag);

  // Applies tool-requested changes in list order; absent entries are skipped.
  void apply_context_modifiers(const std::vector<std::optional<types::ContextModifier>>& modifiers);

  // The automatic compaction; true when the history was just replaced by
  // the compacted one.
  base::Task<bool> run_compaction();

  // The session id, or empty without a session.
  std::string session_id() const { return session ? session->id : std::string(); }

  // The engine's state: a plain record. Only the engine's own operations,
  // its commands and its compaction change it, one at a time.
  std::optional<std::uint64_t> max_turns;
  CacheBreakDetector cache_detector;
  tools::ToolRegistry tools;
  std::vector<types::Message> messages;
  std::string system_prompt;
  std::string model;
  std::string current_msg_id;
  std::vector<std::string> allowed_tools;
  config::CompactConfig compact_config;
  PlanState plan_state;
  CommandRegistry commands;
  config::ProviderCompat compat;
  std::optional<config::HookEngine> hooks;
  std::optional<SessionManager> session_manager;
  std::optional<Session> session;
  std::optional<std::string> reasoning_effort;
  std::optional<types::ThinkingConfig> thinking;
  std::shared_ptr<const providers::LlmProvider> provider;
  std::shared_ptr<ToolConfirmer> confirmer;
  std::shared_ptr<OutputSink> output;
  types::TokenUsage total_usage;
  std::shared_ptr<protocol::ToolApprovalManager> approval_manager;
  std::shared_ptr<protocol::ProtocolEmitter> protocol_writer;
  CompactState compact_state;
  std::shared_ptr<std::atomic<bool>> plan_active_flag;
  std::uint32_t max_tokens = 0;
  bool toon = false;
  compact::CompactionLevel compaction_level = compact::CompactionLevel::Safe;

 private:
  AgentEngine() = default;
};

}  // namespace quro::agent
