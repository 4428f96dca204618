// The built-in engine's two outlets into the backend: BackendOutputSink
// turns what the engine streams (text, thinking, tool calls and their
// results) into AgentStreamEvents on the agent's event channel, and
// BackendProtocolSink turns the engine's tool-approval requests into
// permission questions the user answers like an ACP agent's, and its
// denials into failed tool calls.
//
//   AgentRuntime runtime(conversation_id, workspace, AgentRuntime::kEngineEventCapacity);
//   auto pending = std::make_shared<PendingConfirmations>();
//   engine.output = std::make_shared<BackendOutputSink>(runtime);
//   engine.set_protocol_writer(std::make_shared<BackendProtocolSink>(runtime, pending));
//
// Both send through AgentRuntime::send: a lossless subscriber (the turn's
// stream relay) that is full holds the engine back until it has room, so
// no engine event is lost to it; lossy subscribers skip. Events go straight
// onto the channel, outside the once-per-turn rule of emit_finish. Every
// operation may be called from several engine tasks at once. Log target
// "quroui_ai_agent::protocol::engine_sinks".
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quro_agent/output.h"
#include "quro_protocol/events.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_common/types.h"

namespace quroui::ai_agent {

// The engine's open tool-approval questions, shared by the protocol sink
// (which adds and drops them) and the engine agent manager (which lists and
// answers them). Every operation takes the lock only for itself, never
// across a wait or a send.
class PendingConfirmations {
 public:
  void add(common::Confirmation confirmation);
  // Drops every question of the engine call `call_id`.
  void remove_call(std::string_view call_id);
  void clear();
  // A copy, in the order the questions came.
  std::vector<common::Confirmation> snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<common::Confirmation> items_;
};

// The backend's call id of an engine tool_use id: the id without
// surrounding Unicode white space, after "qurors-". None when nothing is
// left.
std::optional<std::string> qurors_call_id(std::string_view tool_use_id);

class BackendOutputSink final : public quro::agent::OutputSink {
 public:
  explicit BackendOutputSink(AgentRuntime runtime);

  base::Task<void> emit_text_delta(std::string_view text, std::string_view msg_id) override;
  base::Task<void> emit_thinking(std::string_view text, std::string_view msg_id) override;
  base::Task<void> emit_tool_call(std::string_view id, std::string_view name,
                                  std::string_view input_json) override;
  base::Task<void> emit_tool_result(std::string_view id, std::string_view name, bool is_error,
                                    std::string_view content) override;
  base::Task<void> emit_stream_start(std::string_view msg_id) override;
  base::Task<void> emit_stream_end() override;
  base::Task<void> emit_error(std::string_view text) override;
  base::Task<void> emit_info(std::string_view text) override;

 private:
  AgentRuntime runtime_;
};

class BackendProtocolSink final : public quro::protocol::ProtocolEmitter {
 public:
  BackendProtocolSink(AgentRuntime runtime, std::shared_ptr<PendingConfirmations> pending);

  // Always succeeds. A tool-approval request records a Confirmation and
  // sends it as `acp_permission`; a denial drops the call's questions and
  // sends a failed `tool_call`; every other event is ignored.
  base::Task<std::expected<void, std::string>> emit(quro::protocol::ProtocolEvent event) override;

 private:
  AgentRuntime runtime_;
  std::shared_ptr<PendingConfirmations> pending_;
};

}  // namespace quroui::ai_agent
