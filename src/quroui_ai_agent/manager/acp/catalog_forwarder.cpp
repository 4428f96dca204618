#include "quroui_ai_agent/manager/acp/catalog_forwarder.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "base/logging.h"
#include "quroui_common/case_convert.h"

namespace quroui::ai_agent {
namespace {

constexpr std::string_view kForwarderTarget = "quroui_ai_agent::manager::acp::catalog_forwarder";

base::Json snake_case_copy(const base::Json& value) {
  base::Json copy = value;
  common::normalize_keys_to_snake_case(copy);
  return copy;
}

}  // namespace

std::optional<api_types::AgentHandshake> catalog_partial_from_event(
    const events::AgentStreamEvent& event) {
  using events::EventType;
  api_types::AgentHandshake partial;
  if (const auto* models = event.get_if<EventType::AcpModelInfo>()) {
    partial.available_models = snake_case_copy(*models);
  } else if (const auto* modes = event.get_if<EventType::AcpModeInfo>()) {
    partial.available_modes = snake_case_copy(*modes);
  } else if (const auto* options = event.get_if<EventType::AcpConfigOption>()) {
    partial.config_options = snake_case_copy(*options);
  } else if (const auto* commands = event.get_if<EventType::AvailableCommands>()) {
    // The command list is already held as JSON, so there is no conversion
    // that could fail here.
    partial.available_commands = snake_case_copy(commands->commands);
  } else {
    return std::nullopt;
  }
  return partial;
}

base::Task<void> CatalogForwarder::run(std::string agent_id, AgentRuntime::EventReceiver events,
                                       CatalogSender sender) {
  for (;;) {
    auto next = co_await events.recv();
    if (next) {
      if (auto partial = catalog_partial_from_event(*next)) {
        sender.send_partial(agent_id, std::move(*partial));
      }
      continue;
    }
    if (next.error().kind == base::RecvError::Kind::Lagged) continue;
    break;
  }
  base::log::debug(kForwarderTarget, "CatalogForwarder exiting", {{"agent_id", agent_id}});
}

void CatalogForwarder::spawn(const boost::asio::any_io_executor& executor, std::string agent_id,
                             AgentRuntime::EventReceiver events, CatalogSender sender) {
  boost::asio::co_spawn(executor, run(std::move(agent_id), std::move(events), std::move(sender)),
                        boost::asio::detached);
}

}  // namespace quroui::ai_agent
