#include "quroui_ai_agent/registry/catalog_sender.h"

#include <utility>

#include "base/logging.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kCatalogSyncTarget = "quroui_ai_agent::registry";

}  // namespace

void CatalogSender::send_partial(std::string agent_id, api_types::AgentHandshake partial) {
  auto sent = queue_.try_send({std::move(agent_id), std::move(partial)});
  if (sent) return;
  using Kind = base::QueueSendError<CatalogSyncMessage>::Kind;
  if (sent.error().kind == Kind::Full) {
    base::log::warn(kCatalogSyncTarget, "Catalog sync channel full; dropping handshake update");
  } else {
    base::log::debug(kCatalogSyncTarget, "Catalog sync channel closed; consumer already shut down");
  }
}

CatalogChannel make_catalog_channel(std::size_t capacity) {
  auto [tx, rx] = base::bounded_queue<CatalogSyncMessage>(capacity);
  return {CatalogSender(std::move(tx)), std::move(rx)};
}

}  // namespace quroui::ai_agent
