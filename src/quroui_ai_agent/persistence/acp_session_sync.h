// Keeping a conversation's `acp_session` row in step with its ACP agent.
//
// An ACP agent records every change of its session as an AcpSessionEvent on
// a bounded channel. The sync service runs one consumer per conversation at
// the other end: a newly assigned session id is written at once; mode,
// model, configuration selections and context usage are folded into one
// pending update that is written when the changes pause for the debounce
// delay (500 ms), when the channel closes, or at once when a store is
// requested (AcpSessionEvent::StoreRequested, answered once the write is
// done). A burst of changes thus costs one row write, and the stored state
// lets the next agent of the conversation resume where this one left off.
//
//   auto sync = std::make_shared<AcpSessionSyncService>(repo, executor);
//   auto core = std::make_shared<AcpSessionCore>(..., conversation_id,
//                                                sync->attacher(conversation_id));
//
// A later attach for the same conversation stops the older consumer for
// good: its pending, unwritten changes are lost, and its receiving end is
// dropped, which closes the older channel for its senders.
//
// Failures never stop a consumer: a missing row turns writes into no-ops
// (DEBUG), a database error loses that one write (WARN); nothing is retried.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_ai_agent/manager/acp/session_core.h"
#include "quroui_db/repository/acp_session_repository.h"

namespace quroui::ai_agent {

// How long the runtime changes must pause before they are written.
inline constexpr std::chrono::milliseconds kSessionSyncDebounce{500};

// The runtime changes of one consumer not yet written. Each member is
// absent while untouched, else the text to store.
struct PendingUpdate {
  std::optional<std::string> current_mode_id;
  std::optional<std::string> current_model_id;
  // A JSON object text: option id -> selected value id, in the map's order.
  std::optional<std::string> config_selections;
  // The usage JSON text exactly as the event carries it.
  std::optional<std::string> context_usage;

  // Folds `event` in: a later event of a kind replaces the earlier value of
  // that kind only. True for the four runtime kinds (observed mode, model,
  // configuration, context usage); every other kind changes nothing.
  bool merge_from_domain_event(const AcpSessionEvent& event);

  // Whether every member is untouched.
  bool empty() const;

  // The repository's form: touched members set, untouched ones left as
  // stored.
  db::PersistedSessionStateUpdate to_repository_update() const;

  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

// Writes `pending` for the conversation with save_runtime_state; nothing
// when it is empty. A missing row logs DEBUG "session sync: acp_session row
// missing; update dropped", a database error WARN "session sync:
// save_runtime_state failed" (field `error`); both carry `conversation_id`.
// Never fails and never retries.
base::Task<void> flush_pending_update(db::IAcpSessionRepository& repository,
                                      const std::string& conversation_id, PendingUpdate pending);

struct AcpSessionSyncOptions {
  // The pause after the last runtime change before it is written.
  std::chrono::milliseconds debounce = kSessionSyncDebounce;
};

class AcpSessionSyncService {
 public:
  // Consumers run on `executor` (each on a strand of its own) and write
  // through `repository`, which they share with the service.
  AcpSessionSyncService(std::shared_ptr<db::IAcpSessionRepository> repository,
                        boost::asio::any_io_executor executor, AcpSessionSyncOptions options = {});
  ~AcpSessionSyncService();
  AcpSessionSyncService(const AcpSessionSyncService&) = delete;
  AcpSessionSyncService& operator=(const AcpSessionSyncService&) = delete;

  // Starts the consumer of `conversation_id` on `events` and returns at
  // once; it never waits (it is called from inside an agent's
  // construction). An older consumer of that conversation is aborted. The
  // consumer ends after its final flush when the channel closes (every
  // sender gone, everything read).
  void attach(const std::string& conversation_id, SessionEventReceiver events);

  // attach() for `conversation_id`, in the shape an agent's session core
  // takes. The callback keeps the service's consumers alive, not the
  // service object, so it may outlive it.
  SessionEventAttach attacher(std::string conversation_id);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quroui::ai_agent
