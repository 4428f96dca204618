// AgentRuntime: what every running agent (an ACP agent process or the
// built-in engine) has in common: which conversation and workspace it
// serves, the status of its task, when its last turn started, and the
// channel on which it streams its events to whoever listens (the turn's
// stream relay, scheduled jobs, chat channels).
//
// It also owns the rule that a turn ends exactly once: of all the finish
// and error events that the turn's own code, a cancel and a kill may try to
// send for one turn, only the first goes out. The status doubles as that
// rule's flag: `Finished` means the current turn's end was sent, and a new
// turn re-arms the rule by setting `Running`.
//
//   AgentRuntime runtime(conversation_id, workspace, AgentRuntime::kAcpEventCapacity);
//   auto relay = runtime.subscribe(base::Delivery::Lossless);
//   runtime.set_status(common::ConversationStatus::Running);   // a turn starts
//   co_await runtime.send(events::AgentStreamEvent::content("hi"));
//   runtime.emit_finish(session_id);                           // sent
//   runtime.emit_error_data(error);                            // too late: dropped
//
// Copies are cheap and share everything; the event channel closes (ending
// every subscriber's stream once it has read what was sent) when the last
// copy goes. Every member may be called from any thread; no lock is held
// while an event is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/broadcast.h"
#include "base/task.h"
#include "quroui_ai_agent/protocol/events/stream_event.h"
#include "quroui_api_types/agent_error.h"
#include "quroui_common/enums.h"

namespace quroui::ai_agent {

class AgentRuntime {
 public:
  using EventChannel = base::Broadcast<events::AgentStreamEvent>;
  using EventReceiver = EventChannel::Receiver;

  // Event channel capacities of the two kinds of agent.
  static constexpr std::size_t kAcpEventCapacity = 256;
  static constexpr std::size_t kEngineEventCapacity = 128;

  // A runtime with no status yet, its last activity now, and an event
  // channel of `capacity` events that nobody listens to yet: what is sent
  // before the first subscription is lost.
  AgentRuntime(std::string conversation_id, std::string workspace, std::size_t capacity);

  const std::string& conversation_id() const;
  const std::string& workspace() const;

  // The task's status; nothing until something sets it.
  std::optional<common::ConversationStatus> status() const;
  // Sets the status. Setting Running at the start of a turn re-arms the
  // once-per-turn end (see the file comment).
  void set_status(common::ConversationStatus status);
  // Sets Pending when no status is set yet (an agent whose construction is
  // complete); any status already set, a turn's Finished included, stays.
  void mark_pending();

  // The last turn start (initially the creation time) on the monotonic
  // clock (common::steady_ms), so that a set wall clock neither stretches
  // nor cuts an idle limit. Read and written without a lock.
  std::int64_t last_activity_at() const;
  void set_last_activity_at(std::int64_t ms);
  // Sets it to now.
  void touch();

  // Ends the current turn with a `finish` event carrying `session_id` (null
  // when absent), unless the turn has already ended; either way the status
  // is Finished afterwards. Never waits: the event goes out even to a
  // lossless subscriber that is full (the channel keeps one slot for it),
  // and ahead of ordinary sends still waiting for room. Without subscribers
  // the event is dropped silently.
  void emit_finish(std::optional<std::string> session_id);
  // The same with an `error` event carrying `error` unchanged.
  void emit_error_data(api_types::AgentStreamErrorData error);

  // Sends an ordinary event, waiting while a lossless subscriber has no
  // room (lossy ones never hold it back). See base::Broadcast::send for the
  // outcomes; NoReceivers is not a failure.
  base::Task<base::SendStatus> send(events::AgentStreamEvent event);
  // The same without waiting: Full when a lossless subscriber has no room,
  // and the event is then delivered to nobody.
  base::SendStatus try_send(events::AgentStreamEvent event);

  // A new receiver of every event sent from now on. A lossless one holds
  // senders back when it falls `capacity` events behind; a lossy one loses
  // the oldest and is told how many.
  EventReceiver subscribe(base::Delivery delivery = base::Delivery::Lossy);
  std::size_t subscriber_count() const;

 private:
  struct Shared;
  // Marks the turn ended; true when it was not already.
  bool claim_turn_end();
  void send_turn_end(events::AgentStreamEvent event);

  std::shared_ptr<Shared> shared_;
};

}  // namespace quroui::ai_agent
