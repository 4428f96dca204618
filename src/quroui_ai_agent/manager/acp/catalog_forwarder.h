// Keeping an agent's catalogue row current with what its session
// advertises.
//
// Models, modes, configuration options and slash commands are not known
// when an ACP agent is built: the session reports them later as events on
// the agent's stream. The catalogue forwarder is a small task per agent
// that watches that stream and hands each such report to the registry's
// catalogue-sync channel as a partial handshake, so the row is updated
// without the agent ever waiting for it.
//
//   CatalogForwarder::spawn(executor, agent_id, runtime.subscribe(), catalog_sender);
//
// Its subscription is lossy on purpose: the forwarder must never hold the
// agent back, and a lost report is superseded by the next one of its kind.
// Because it stays subscribed for the agent's whole life, the agent's event
// channel always has at least one receiver while the agent lives (which the
// permission router relies on to keep questions pending).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>

#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/protocol/events/stream_event.h"
#include "quroui_ai_agent/registry/catalog_sender.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

// The catalogue report an event carries, if any: exactly one of
// available_models (acp_model_info), available_modes (acp_mode_info),
// config_options (acp_config_option) or available_commands
// (available_commands), holding a copy of the event's JSON with every
// object key, at any depth, in snake_case. Every other event: nothing.
std::optional<api_types::AgentHandshake> catalog_partial_from_event(
    const events::AgentStreamEvent& event);

class CatalogForwarder {
 public:
  // Runs until the agent's event channel closes (every holder of its sender
  // is gone): each event that carries a report is sent with `agent_id` on
  // `sender`, in event order. Events lost to lagging are skipped, not
  // recovered. Logs DEBUG "CatalogForwarder exiting" (agent_id) at the end.
  static base::Task<void> run(std::string agent_id, AgentRuntime::EventReceiver events,
                              CatalogSender sender);

  // Starts run() detached on `executor`.
  static void spawn(const boost::asio::any_io_executor& executor, std::string agent_id,
                    AgentRuntime::EventReceiver events, CatalogSender sender);
};

}  // namespace quroui::ai_agent
