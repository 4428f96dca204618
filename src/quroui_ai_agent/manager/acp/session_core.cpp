#include "quroui_ai_agent/manager/acp/session_core.h"

#include <string>
#include <utility>

#include "base/logging.h"
#include "base/within.h"

namespace quroui::ai_agent {

namespace {
constexpr std::string_view kSessionCoreTarget = "quroui_ai_agent::manager::acp::session";
}  // namespace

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
  // The sync answers once its write is done, milliseconds; a receiver that
  // is held but no longer read must not hold the stop for good.
  auto waiting = base::within(answer.recv(), kStoreNowLimit);
  if (!co_await std::move(waiting)) {
    base::log::warn(kSessionCoreTarget, "session changes were not stored before the stop's limit",
                    {{"limit_ms", std::to_string(kStoreNowLimit.count())}});
  }
}

}  // namespace quroui::ai_agent
