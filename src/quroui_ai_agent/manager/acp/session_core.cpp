#include "quroui_ai_agent/manager/acp/session_core.h"

#include <utility>

namespace quroui::ai_agent {

AcpSessionCore::AcpSessionCore(AcpSession initial, std::shared_ptr<acp::AcpConnection> conn,
                               api_types::AgentMetadata agent_row, std::string conversation,
                               const SessionEventAttach& attach_sync)
    : session(std::move(initial)),
      connection(std::move(conn)),
      agent(std::move(agent_row)),
      conversation_id(std::move(conversation)) {
  auto [tx, rx] = base::bounded_queue<AcpSessionEvent>(kSessionEventCapacity);
  session_event_tx = std::move(tx);
  // Dropping the receiver (no sync service) closes the channel for every
  // commit to come.
  if (attach_sync) attach_sync(std::move(rx));
}

base::Task<void> store_session_changes_now(SessionEventSender& tx) {
  auto [stored, answer] = base::oneshot<std::monostate>();
  auto sending = tx.send(AcpSessionEvent::store_requested(std::move(stored)));
  if (!co_await std::move(sending)) co_return;
  auto waiting = answer.recv();
  (void)co_await std::move(waiting);
}

}  // namespace quroui::ai_agent
