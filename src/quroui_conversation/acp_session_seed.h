// The ACP session row of a new conversation: which catalogue agent it runs
// (backend, source, id) and the runtime state its first session starts
// from (the mode and model the extra document names).
//
// The catalogue lookup is asynchronous and the row is written inside
// creation's write transaction, so the step comes in two halves:
//
//   auto seed = co_await prepare_acp_session_seed(*agent_metadata_repo, id, extra);
//   if (!seed) co_return std::unexpected(seed.error());
//   ... inside the transaction, after the conversation row:
//   if (auto made = create_acp_session_row(tx, *seed); !made) return made.error();
#pragma once

#include <string>

#include "base/json.h"
#include "base/task.h"
#include "quroui_conversation/error.h"
#include "quroui_db/repository/acp_session_repository.h"
#include "quroui_db/repository/agent_metadata_repository.h"
#include "quroui_db/repository/conversation_repository.h"

namespace quroui::conversation {

// What create_acp_session_row writes.
struct AcpSessionSeed {
  // conversation_id; agent_backend: the extra's string "backend", else "";
  // agent_source: its string "agent_source", else "builtin"; agent_id: the
  // resolved agent id, possibly "".
  db::AcpSessionRowInput row;
  // Sets current_mode_id / current_model_id to the extra's non-empty string
  // of the same name (as given, blanks included); every other member is
  // left unchanged and nothing is ever removed.
  db::PersistedSessionStateUpdate runtime;

  // True when `runtime` sets anything.
  bool seeds_runtime() const;
};

// The agent id of the session row for an extra document: its "agent_id"
// when that is a non-empty string naming a catalogue row (bad request
// naming the id when no row has it); else,
// when "backend" is a non-empty string and "agent_source" (a non-string
// counting as "builtin") is exactly "builtin", the id of the catalogue's
// built-in row for that backend, "" without one; else "". Internal
// "agent_metadata lookup: {db error}" when the lookup fails.
base::Task<ConversationResult<std::string>> resolve_session_agent_id(
    db::IAgentMetadataRepository& agent_metadata_repo, const base::Json& extra);

// The row values and runtime seed for `extra` (an object; anything else
// reads as having no keys) with an agent id already resolved.
AcpSessionSeed acp_session_seed(std::string conversation_id, const base::Json& extra,
                                std::string agent_id);

// resolve_session_agent_id, then acp_session_seed. `extra` must stay valid
// until the task completes.
base::Task<ConversationResult<AcpSessionSeed>> prepare_acp_session_seed(
    db::IAgentMetadataRepository& agent_metadata_repo, std::string conversation_id,
    const base::Json& extra);

// Inserts the session row (idle, no session id, session_config "{}",
// last_active_at now) and, when the seed sets anything, writes the runtime
// object {"runtime":{"current_mode_id":…,"current_model_id":…}} into it.
// Logs "Creating acp_session row" at DEBUG first. Internal "Failed to
// create acp_session row: {db error}" (a row for the conversation already
// there included: the duplicate-record text) or "Failed to seed
// acp_session runtime state: {db error}".
ConversationResult<void> create_acp_session_row(db::ConversationTx& tx, const AcpSessionSeed& seed);

}  // namespace quroui::conversation
