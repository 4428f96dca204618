#include "quroui_ai_agent/manager/acp/agent_event_tracker.h"

#include <utility>

#include "base/record.h"
#include "quroui_ai_agent/manager/acp/config_option_catalog.h"
#include "quroui_ai_agent/protocol/acp/acp_protocol.h"
#include "quroui_ai_agent/protocol/events/translate.h"

namespace quroui::ai_agent {

using events::AgentStreamEvent;
using events::EventType;

base::Task<void> commit_session_changes(AcpSession& session, SessionEventSender& tx) {
  auto changes = session.take_pending_events();
  for (auto& change : changes) {
    // Named first (GCC 12 may destroy a temporary owning resources twice
    // inside a co_await expression). A refused change is simply dropped.
    auto sending = tx.send(std::move(change));
    (void)co_await std::move(sending);
  }
}

bool is_session_state_event(const AgentStreamEvent& event) {
  switch (event.type()) {
    case EventType::AcpConfigOption:
    case EventType::AcpContextUsage:
    case EventType::AvailableCommands:
    case EventType::AcpModelInfo:
    case EventType::AcpModeInfo:
      return true;
    default:
      return false;
  }
}

void apply_session_state_event(AcpSession& session, const AgentStreamEvent& event) {
  switch (event.type()) {
    case EventType::AcpConfigOption:
      if (auto options =
              extract_config_options_from_value(*event.get_if<EventType::AcpConfigOption>())) {
        session.apply_advertised_config_options(std::move(*options));
      }
      return;
    case EventType::AcpContextUsage:
      if (auto usage =
              base::read_value<acp::UsageUpdate>(*event.get_if<EventType::AcpContextUsage>())) {
        session.apply_context_usage(std::move(*usage));
      }
      return;
    case EventType::AvailableCommands:
      if (auto commands = base::read_value<std::vector<acp::AvailableCommand>>(
              event.get_if<EventType::AvailableCommands>()->commands)) {
        session.apply_advertised_commands(std::move(*commands));
      }
      return;
    case EventType::AcpModelInfo:
      if (auto models =
              base::read_value<acp::SessionModelState>(*event.get_if<EventType::AcpModelInfo>())) {
        session.apply_advertised_models(std::move(*models));
      }
      return;
    case EventType::AcpModeInfo: {
      const base::Json& data = *event.get_if<EventType::AcpModeInfo>();
      if (auto modes = base::read_value<acp::SessionModeState>(data)) {
        session.apply_advertised_modes(std::move(*modes));
      } else if (data.is_object()) {
        // A bare current_mode_update carries only the new id.
        auto current = data.find("currentModeId");
        if (current != data.end() && current->is_string()) {
          session.apply_observed_mode(current->get<std::string>());
        }
      }
      return;
    }
    default:
      return;
  }
}

base::Task<void> start_session_event_tracker(
    std::shared_ptr<AcpSessionCore> core,
    base::QueueReceiver<acp::SessionNotification> notifications) {
  for (;;) {
    auto receiving = notifications.recv();
    auto note = co_await std::move(receiving);
    if (!note) break;
    if (!acp::may_carry_session_state(note->update)) continue;
    for (const auto& event : events::session_notification_to_events(*note)) {
      if (!is_session_state_event(event)) continue;
      auto session = co_await core->session.write();
      apply_session_state_event(*session, event);
      co_await commit_session_changes(*session, core->session_event_tx);
    }
  }
}

}  // namespace quroui::ai_agent
