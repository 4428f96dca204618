#include "quroui_ai_agent/registry/catalog_sync.h"

#include <fmt/format.h>

#include <utility>

#include "base/logging.h"
#include "quroui_ai_agent/manager/acp/config_option_catalog.h"
#include "quroui_ai_agent/registry/agent_registry.h"
#include "quroui_db/repository/agent_metadata_repository.h"

namespace quroui::ai_agent {
namespace catalog_sync_detail {

constexpr std::string_view kCatalogConsumerTarget = "quroui_ai_agent::registry";

// A reported value as its column's new text; an unreported one keeps the
// column. The compact writer never fails (bad UTF-8 is replaced), so there
// is no encoding error to report.
base::Patch<std::string> column_text(const std::optional<base::Json>& value) {
  if (!value) return {};
  return base::dump_compact(*value);
}

}  // namespace catalog_sync_detail

base::Task<std::expected<void, AgentError>> apply_catalog_report(AgentRegistry& registry,
                                                                 CatalogSyncMessage report) {
  namespace cs = catalog_sync_detail;
  api_types::AgentHandshake handshake = std::move(report.handshake);
  if (handshake.config_options) {
    // Agents often report only the options that changed; folding them into
    // the stored list keeps the others.
    auto read = registry.stored_config_options(report.agent_id);
    auto stored = co_await std::move(read);
    if (auto merged = merge_config_option_values(stored, *handshake.config_options)) {
      handshake.config_options = std::move(*merged);
    }
  }
  handshake = enrich_handshake_with_config_option_catalog(handshake);

  db::AgentHandshakeUpdate update{
      .agent_capabilities = cs::column_text(handshake.agent_capabilities),
      .auth_methods = cs::column_text(handshake.auth_methods),
      .config_options = cs::column_text(handshake.config_options),
      .available_modes = cs::column_text(handshake.available_modes),
      .available_models = cs::column_text(handshake.available_models),
      .available_commands = cs::column_text(handshake.available_commands),
  };
  auto write = registry.repository().apply_handshake(report.agent_id, std::move(update));
  auto stored_row = co_await std::move(write);
  if (!stored_row) {
    co_return std::unexpected(
        AgentError::internal(fmt::format("apply_handshake: {}", stored_row.error().message())));
  }
  // A report for an agent whose row is gone (a deleted custom agent).
  if (!*stored_row) co_return std::expected<void, AgentError>{};

  if (auto decoded = decode_agent_row(**stored_row)) {
    auto replace = registry.replace_entry(std::move(decoded->entry));
    co_await std::move(replace);
  }
  co_return std::expected<void, AgentError>{};
}

base::Task<void> run_catalog_consumer(base::QueueReceiver<CatalogSyncMessage> reports,
                                      std::weak_ptr<AgentRegistry> registry) {
  namespace cs = catalog_sync_detail;
  for (;;) {
    auto next = co_await reports.recv();
    if (!next) break;
    auto owner = registry.lock();
    if (!owner) continue;
    std::string agent_id = next->agent_id;
    auto apply = apply_catalog_report(*owner, std::move(*next));
    auto applied = co_await std::move(apply);
    if (!applied) {
      base::log::warn(cs::kCatalogConsumerTarget, "Catalog sync: apply_handshake failed",
                      {{"agent_metadata_id", agent_id}, {"error", applied.error().to_string()}});
    }
  }
  base::log::debug(cs::kCatalogConsumerTarget,
                   "Catalog sync consumer task exiting — all senders dropped");
}

}  // namespace quroui::ai_agent
