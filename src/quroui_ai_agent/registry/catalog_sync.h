// The receiving end of the catalogue queue: what the registry does with
// each handshake report that running agents send through `CatalogSender`.
//
// One consumer per registry applies reports strictly one after another, so
// two reports of one agent reach the table in the order they were queued.
// A report first goes to the agent_metadata row (only the columns it
// carries change), then the entry in memory is rebuilt from the row as
// stored, so memory never holds what the table does not.
#pragma once

#include <expected>
#include <memory>

#include "base/queue.h"
#include "base/task.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/registry/catalog_sender.h"

namespace quroui::ai_agent {

class AgentRegistry;

// Applies one report to the table and then to the registry:
//   - reported config_options are merged into the ones the entry stores
//     (options the report leaves out are kept), and the mode and model
//     lists they imply are derived;
//   - the values present are written to their columns, the others keep
//     theirs (updated_at moves);
//   - the row as stored replaces the entry in memory.
// A report for an id without a row changes nothing and logs nothing. A
// storage failure is Internal "apply_handshake: {db error}" and changes
// nothing.
base::Task<std::expected<void, AgentError>> apply_catalog_report(AgentRegistry& registry,
                                                                 CatalogSyncMessage report);

// Applies every report of `reports` in arrival order; a failed one logs WARN
// "Catalog sync: apply_handshake failed" (agent_metadata_id, error) and the
// next one follows. Returns when every sender is gone and the queue is
// drained, after DEBUG "Catalog sync consumer task exiting — all senders
// dropped". Reports that arrive after the registry is gone are dropped:
// the consumer does not keep the registry alive, so that a registry and its
// consumer never hold each other.
base::Task<void> run_catalog_consumer(base::QueueReceiver<CatalogSyncMessage> reports,
                                      std::weak_ptr<AgentRegistry> registry);

}  // namespace quroui::ai_agent
