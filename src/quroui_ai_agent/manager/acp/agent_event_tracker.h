// Keeping the session state current and durable.
//
// The session event tracker is a task per agent that reads every
// session/update notification the agent sends and applies the parts that
// describe session state (modes, models, configuration options, commands,
// context usage) to the AcpSession. commit_session_changes is what every
// writer of the session calls before it releases the write lock: it hands
// the changes the session queued, in order, to the session sync service.
//
//   co_spawn(executor, start_session_event_tracker(core, std::move(updates)), detached);
#pragma once

#include <memory>

#include "base/queue.h"
#include "base/task.h"
#include "quroui_ai_agent/manager/acp/session_core.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_ai_agent/protocol/events/stream_event.h"

namespace quroui::ai_agent {

// Takes every queued change out of `session` (write-locked by the caller)
// and sends each, in order, on `tx`, waiting for room while the channel is
// full. A change the closed channel refuses is dropped and the next one is
// tried. Never fails.
base::Task<void> commit_session_changes(AcpSession& session, SessionEventSender& tx);

// Whether the tracker applies events of this type.
bool is_session_state_event(const events::AgentStreamEvent& event);

// Applies one event to `session` (write-locked by the caller); data that
// does not read is skipped and changes nothing:
//   acp_config_option  options found by extract_config_options_from_value
//   acp_context_usage  an ACP UsageUpdate
//   available_commands the command list
//   acp_model_info     an ACP SessionModelState
//   acp_mode_info      an ACP SessionModeState, else a string "currentModeId"
void apply_session_state_event(AcpSession& session, const events::AgentStreamEvent& event);

// The tracker: until `notifications` ends, translates each notification as
// the ACP client does for the UI and applies each session-state event
// under the session write lock and commits before releasing it. A
// notification without session state does not take the lock. It must keep
// reading: a full notification queue holds up the connection's handling of
// session updates.
base::Task<void> start_session_event_tracker(
    std::shared_ptr<AcpSessionCore> core,
    base::QueueReceiver<acp::SessionNotification> notifications);

}  // namespace quroui::ai_agent
