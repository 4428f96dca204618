// The catalogue-sync channel: how running agents report what they
// advertise (capabilities, authentication methods, configuration options,
// modes, models, commands) to the agent registry, which merges each report
// into the agent's catalogue row.
//
//   auto [sender, reports] = make_catalog_channel();        // held by the registry
//   sender.send_partial("claude", {.available_models = models});  // never waits
//   while (auto report = co_await reports.recv()) ...        // the registry's consumer
//
// Senders never wait and never see a failure: a report that finds the
// queue full, or the consumer gone, is dropped with a log line, and the
// catalogue keeps what it held. Reporting is best effort by design: an
// agent must never be slowed down by the catalogue.
#pragma once

#include <cstddef>
#include <string>

#include "base/queue.h"
#include "quroui_api_types/agent_metadata.h"

namespace quroui::ai_agent {

// One report: the catalogue row it is for, and the handshake values the
// agent reported (each of the six present only when reported).
struct CatalogSyncMessage {
  std::string agent_id;
  api_types::AgentHandshake handshake;
};

// The sending half of the catalogue-sync queue. Copies share the queue;
// the consumer sees the end once every copy is gone. A default-constructed
// sender belongs to no queue and drops every report as if the consumer had
// shut down.
class CatalogSender {
 public:
  CatalogSender() = default;
  explicit CatalogSender(base::QueueSender<CatalogSyncMessage> queue) : queue_(std::move(queue)) {}

  // Queues the report for `agent_id` without waiting. A full queue drops it
  // with the WARN "Catalog sync channel full; dropping handshake update"; a
  // queue whose consumer is gone drops it with the DEBUG "Catalog sync
  // channel closed; consumer already shut down". Any thread.
  void send_partial(std::string agent_id, api_types::AgentHandshake partial);

 private:
  base::QueueSender<CatalogSyncMessage> queue_;
};

// How many reports may wait for the consumer before new ones are dropped.
inline constexpr std::size_t kCatalogChannelCapacity = 256;

struct CatalogChannel {
  CatalogSender sender;
  base::QueueReceiver<CatalogSyncMessage> receiver;
};

// A new catalogue-sync queue of `capacity` reports.
CatalogChannel make_catalog_channel(std::size_t capacity = kCatalogChannelCapacity);

}  // namespace quroui::ai_agent
