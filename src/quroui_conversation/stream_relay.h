// The stream relay of one prompt cycle of a turn: it takes every event the
// agent streams for the prompt, in order, forwards it to the UI as a
// "message.stream" event, groups text chunks and thinking into segments
// with their own message ids, stores what is kept as message rows (through
// its StreamPersistenceAdapter), and at the end finalises the reply (think
// tags removed, cron commands run) and completes the conversation.
//
//   auto events = agent.subscribe(base::Delivery::Lossless);   // before the send
//   auto [send_tx, send_rx] = base::oneshot<ai_agent::AgentSendError>();
//   spawn(send_prompt(agent, std::move(send_tx)));    // drops send_tx when done
//   StreamRelay relay = StreamRelay(conversation_id, msg_id, turn_id, user_id,
//                                   repo, bus, cron)
//                           .with_runtime_state(state)
//                           .with_persistence(RuntimePersistenceCoordinator(state));
//   RelayOutcome outcome = co_await StreamRelay::consume_with_send_error(
//       std::move(relay), std::move(events), std::move(send_rx));
//
// The relay should hold a lossless subscription: the agent then waits
// while the relay cannot keep up, and no event is ever lost; a lossy one
// works too, and a lag is logged and skipped.
//
// Rows are written by a writer of the relay's own, in event order, a
// transaction per batch of what is queued; a full queue (64 writes) holds
// the relay back. Finalisation waits until every queued write is done.
//
// The relay never waits on an agent side that is gone. The send task
// drops its end of the one-shot channel only after send_message returned,
// and by then every event of the turn is in the channel; so once the
// channel is closed or the send task has ended, a stream that has no
// terminal event left to read is broken: the relay injects an `error`
// event with code QUROUI_STREAM_BROKEN and ends the cycle with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/oneshot.h"
#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/protocol/events/stream_event.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "quroui_api_types/agent_error.h"
#include "quroui_conversation/response_middleware.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_conversation/runtime_state.h"
#include "quroui_conversation/stream_persistence.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::conversation {

// The log target of the relay's lines.
inline constexpr std::string_view kStreamRelayTarget = "quroui_conversation::stream_relay";

// How a prompt cycle's stream ended.
struct RelayFinished {
  friend bool operator==(const RelayFinished&, const RelayFinished&) = default;
};
struct RelayError {
  std::optional<bool> retryable;
  std::optional<api_types::AgentErrorCode> code;
  // The whole error as its event carried it (what the user was shown).
  api_types::AgentStreamErrorData error;
  friend bool operator==(const RelayError&, const RelayError&) = default;
};
struct RelayChannelClosed {
  friend bool operator==(const RelayChannelClosed&, const RelayChannelClosed&) = default;
};
using RelayOutcomeKind = std::variant<RelayFinished, RelayError, RelayChannelClosed>;

// The result of one consumption.
struct RelayOutcome {
  // The cron system responses of finalisation, in the order the commands
  // ran; empty when finalisation did not run or ran none.
  std::vector<std::string> system_responses;
  RelayOutcomeKind kind;

  bool is_error() const { return std::holds_alternative<RelayError>(kind); }
  friend bool operator==(const RelayOutcome&, const RelayOutcome&) = default;
};

// The error the relay injects when the agent side is gone without a
// terminal event: code QUROUI_STREAM_BROKEN, ownership the backend's,
// retryable.
api_types::AgentStreamErrorData stream_broken_error();

class StreamRelay {
 public:
  using Event = ai_agent::events::AgentStreamEvent;
  using EventReceiver = ai_agent::AgentRuntime::EventReceiver;
  using SendErrorReceiver = base::OneshotReceiver<ai_agent::AgentSendError>;

  // A relay with no runtime state and no write gate; `complete_on_end` set.
  StreamRelay(std::string conversation_id, std::string msg_id, std::string turn_id,
              std::string user_id, std::shared_ptr<db::IConversationRepository> repository,
              std::shared_ptr<realtime::EventBroadcaster> broadcaster,
              std::shared_ptr<ICronService> cron_service);

  StreamRelay(StreamRelay&&) = default;
  StreamRelay& operator=(StreamRelay&&) = default;

  // The runtime state that `is_deleting` consults.
  StreamRelay with_runtime_state(std::shared_ptr<ConversationRuntimeStateService> state) &&;
  // The write gate, for the relay and its adapter alike.
  StreamRelay with_persistence(RuntimePersistenceCoordinator coordinator) &&;

  // The entry the turn awaits: the event loop with the send task's
  // one-shot channel watched.
  static base::Task<RelayOutcome> consume_with_send_error(StreamRelay relay, EventReceiver events,
                                                          SendErrorReceiver send_error);
  // The event loop; without a send-error receiver it reads events alone.
  static base::Task<RelayOutcome> consume_inner(StreamRelay relay, EventReceiver events,
                                                std::optional<SendErrorReceiver> send_error);

  // The variant name of the event ("Text" for content, "ToolCall", …).
  static std::string_view event_kind(const Event& event);

  // Whether the conversation is being deleted; false without runtime state.
  bool is_deleting() const;

  // The relay's own id for the first segment of the cycle, a fresh short id
  // for every later one.
  static std::string mint_segment_msg_id(bool& first_taken, const std::string& base_msg_id);

  // Forwards an agent event as "message.stream" under the relay's msg_id,
  // or under `msg_id`: {conversation_id, data, hidden: false, msg_id,
  // turn_id, type} with every key of the event in snake_case.
  void forward_to_websocket(const Event& event) const;
  void forward_to_websocket_with_msg_id(const std::string& msg_id, const Event& event) const;
  // Adds the relay's turn_id to an object that has none and broadcasts it
  // as "message.stream".
  void broadcast_stream_payload(base::Json payload) const;
  // The end of a thinking block: a `thinking` event {content "", duration,
  // status "done", subject null} under the block's id.
  void send_thinking_done(const std::string& msg_id, std::uint64_t duration_ms) const;
  // A correction of an already streamed message: type "content", data
  // {content}, `hidden`, replace true.
  void send_final_text_override(const std::string& msg_id, const std::string& content,
                                bool hidden) const;
  // One hidden "system" message per response, each under a fresh id.
  void send_system_responses(const std::vector<std::string>& responses) const;

  const std::string& conversation_id() const { return conversation_id_; }
  const std::string& msg_id() const { return msg_id_; }
  const std::string& turn_id() const { return turn_id_; }
  const StreamPersistenceAdapter& persistence() const { return persistence_; }

 private:
  struct Consumption;

  // Think tags, cron commands, the final text over the segments, the
  // overrides and the system responses; or the error tip of an error
  // without text.
  base::Task<RelayOutcome> finalize(const Event& terminal, const std::string& full_text,
                                    const std::vector<PersistedTextSegment>& persisted_segments,
                                    RelayOutcomeKind outcome_kind);
  base::Task<MiddlewareResult> process_final_text(const std::string& full_text);

  std::string conversation_id_;
  std::string msg_id_;
  std::string turn_id_;
  std::string user_id_;
  StreamPersistenceAdapter persistence_;
  std::shared_ptr<realtime::EventBroadcaster> broadcaster_;
  std::shared_ptr<ICronService> cron_service_;
  std::shared_ptr<ConversationRuntimeStateService> runtime_state_;
  std::optional<RuntimePersistenceCoordinator> persistence_coordinator_;
  bool complete_on_end_ = true;
};

}  // namespace quroui::conversation
