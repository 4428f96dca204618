// The part of an ACP agent that owns its session state: the locked
// AcpSession, the channel its changes leave by, the connection its requests
// go through, and what the log lines name (the agent's catalogue row and the
// conversation). The agent manager embeds one; reconciliation, the event
// tracker and every writer of the session work on it.
//
//   auto core = std::make_shared<AcpSessionCore>(
//       std::move(initial), connection, agent_row, conversation_id,
//       [&sync](SessionEventReceiver rx) { sync.attach(conversation_id, std::move(rx)); });
//   {
//     auto session = co_await core->session.write();
//     session->mark_opened();
//     co_await commit_session_changes(*session, core->session_event_tx);
//   }
//
// Back-pressure and its trap: a writer commits while it holds the session
// write lock, and a commit waits for room in the channel (256 changes).
// Were nothing reading the channel, the 257th change would park that
// writer with the lock held; the tracker would then wait for the lock, stop
// reading the connection's updates, and the connection itself would stall
// behind them. The receiving end is therefore handed over in the
// constructor, before any writer exists: the build attaches the session sync
// service there (before the warm-up opens the session), and without a sync
// service the receiver is dropped, which closes the channel so that commits
// drop their changes instead of waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/queue.h"
#include "base/rw_lock.h"
#include "base/task.h"
#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_ai_agent/protocol/acp/connection.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

// How many committed changes may wait for the sync service.
inline constexpr std::size_t kSessionEventCapacity = 256;

using SessionEventSender = base::QueueSender<AcpSessionEvent>;
using SessionEventReceiver = base::QueueReceiver<AcpSessionEvent>;
// Takes the receiving end of the session-event channel and starts reading
// it (the session sync service's attach). Called once, from the core's
// constructor; it must not wait for anything the core's users hold.
using SessionEventAttach = std::function<void(SessionEventReceiver)>;

// Asks whatever reads `tx` (the session sync) to write the changes it holds
// now instead of after its pause, and returns once that write is done. At
// once when nothing reads the channel; early when the reader goes away
// first (what it held is then never written, by anyone); after
// kStoreNowLimit at the latest, when a receiver is held but not read.
inline constexpr std::chrono::milliseconds kStoreNowLimit{5000};
base::Task<void> store_session_changes_now(SessionEventSender& tx);

struct AcpSessionCore {
  // `attach_sync` receives the channel's receiving end before the
  // constructor returns; an empty one drops it (changes are then lost, the
  // session itself still follows the agent).
  AcpSessionCore(AcpSession initial, std::shared_ptr<acp::AcpConnection> connection,
                 api_types::AgentMetadata agent, std::string conversation_id,
                 const SessionEventAttach& attach_sync);
  AcpSessionCore(const AcpSessionCore&) = delete;
  AcpSessionCore& operator=(const AcpSessionCore&) = delete;

  base::AsyncRwLock<AcpSession> session;
  SessionEventSender session_event_tx;
  const std::shared_ptr<acp::AcpConnection> connection;
  // The agent's catalogue row: `backend` for log lines, `yolo_id` for modes.
  const api_types::AgentMetadata agent;
  const std::string conversation_id;
};

}  // namespace quroui::ai_agent
