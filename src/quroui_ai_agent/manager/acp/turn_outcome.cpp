#include "quroui_ai_agent/manager/acp/turn_outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"
#include "quroui_ai_agent/factory/acp_session_params.h"
#include "quroui_ai_agent/manager/acp/config_option_catalog.h"
#include "quroui_ai_agent/manager/acp/mode_normalize.h"
#include "quroui_ai_agent/manager/acp/stderr_error_extractor.h"

namespace quroui::ai_agent {
namespace {

// The sentence an AcpError shows when the agent's own message said nothing
// beyond its JSON-RPC code.
constexpr std::string_view kGenericInternalErrorPrefix = "Agent internal error (code ";

// Recorded option ids that already stand for a thought level: a saved
// choice under any of them outranks the conversation's preference.
constexpr std::array<std::string_view, 5> kRecordedThoughtLevelKeys = {
    "effort", "thinking", "thought_level", "thinking_budget", "reasoning_effort"};

events::TipsEventData empty_turn_tip(events::TipType type, std::string code) {
  return events::TipsEventData{std::string(), type, std::move(code), std::nullopt};
}

events::TipsEventData default_empty_turn_tip(acp::StopReason stop_reason) {
  switch (stop_reason) {
    case acp::StopReason::MaxTokens:
      return empty_turn_tip(events::TipType::Warning, "ACP_EMPTY_TURN_MAX_TOKENS");
    case acp::StopReason::MaxTurnRequests:
      return empty_turn_tip(events::TipType::Warning, "ACP_EMPTY_TURN_MAX_TURN_REQUESTS");
    case acp::StopReason::Refusal:
      return empty_turn_tip(events::TipType::Warning, "ACP_EMPTY_TURN_REFUSAL");
    case acp::StopReason::EndTurn:
    case acp::StopReason::Cancelled:
      break;
  }
  return empty_turn_tip(events::TipType::Info, "ACP_EMPTY_TURN");
}

// Whether `error` carries the generic internal-error sentence, which tells
// the user nothing, so that stderr is worth reading instead. The sentence
// arrives two ways: wrapped by the conversation layer as a bad gateway
// ("Bad gateway: Agent internal error (code -32603)"), or as the prompt's
// own AcpError, whose display text is the bare sentence.
bool carries_generic_internal_error(const AgentError& error) {
  std::string sentence;
  if (error.kind() == AgentError::Kind::BadGateway) {
    sentence = error.text();
  } else if (error.kind() == AgentError::Kind::Acp && error.acp_error()) {
    sentence = error.acp_error()->to_string();
  } else {
    return false;
  }
  return sentence.starts_with(kGenericInternalErrorPrefix) && sentence.ends_with(')');
}

// The end of the first word of `text` (which starts with no white space):
// the offset of its first Unicode white space, or the whole length.
std::size_t first_word_end(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8_decode(text, pos);
    if (cp && base::is_unicode_whitespace(*cp)) return start;
  }
  return text.size();
}

// The trimmed value of a conversation preference, when it is set and not
// blank.
std::optional<std::string> preference(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = base::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

PromptOutcome PromptOutcome::completed(std::string session_id) {
  return PromptOutcome{Kind::Completed, std::move(session_id), {}, {}};
}

PromptOutcome PromptOutcome::cancelled(std::string session_id) {
  return PromptOutcome{Kind::Cancelled, std::move(session_id), {}, {}};
}

PromptOutcome PromptOutcome::empty_response(std::string session_id, events::TipsEventData tip) {
  return PromptOutcome{Kind::EmptyResponse, std::move(session_id), std::move(tip), {}};
}

PromptOutcome PromptOutcome::empty_turn_error(std::string session_id,
                                              api_types::AgentStreamErrorData error) {
  return PromptOutcome{Kind::EmptyTurnError, std::move(session_id), {}, std::move(error)};
}

AgentSendError AcpSendFailure::to_agent_send_error() const {
  if (const auto* agent = std::get_if<AgentError>(&failure)) {
    return AgentSendError::from_agent_error_ref(*agent);
  }
  return AgentSendError::from_acp_error_ref(std::get<AcpError>(failure));
}

AgentError AcpSendFailure::as_agent_error() const {
  if (const auto* agent = std::get_if<AgentError>(&failure)) return *agent;
  return AgentError::acp(std::get<AcpError>(failure));
}

bool is_visible_turn_event(events::EventType type) {
  using events::EventType;
  switch (type) {
    case EventType::Content:
    case EventType::ToolCall:
    case EventType::AcpToolCall:
    case EventType::ToolGroup:
    case EventType::Thinking:
    case EventType::Plan:
    case EventType::Permission:
    case EventType::AcpPermission:
      return true;
    default:
      return false;
  }
}

bool is_empty_turn(AgentRuntime::EventReceiver& events) {
  while (auto next = events.try_recv()) {
    if (!next->has_value()) {
      // A receiver that fell behind missed events it cannot judge; a turn
      // that busy was not empty.
      return next->error().kind != base::RecvError::Kind::Lagged;
    }
    if (is_visible_turn_event((*next)->type())) return false;
  }
  return true;
}

PromptOutcome prompt_outcome_from_stop_reason(std::string session_id, acp::StopReason stop_reason,
                                              bool empty,
                                              const api_types::SlashCommandItem* matched) {
  if (stop_reason == acp::StopReason::Cancelled) {
    return PromptOutcome::cancelled(std::move(session_id));
  }
  if (!empty) return PromptOutcome::completed(std::move(session_id));
  if (matched && matched->empty_turn_tip_code) {
    events::TipsEventData tip =
        empty_turn_tip(events::TipType::Info, *matched->empty_turn_tip_code);
    tip.params = matched->empty_turn_tip_params;
    return PromptOutcome::empty_response(std::move(session_id), std::move(tip));
  }
  events::TipsEventData tip = default_empty_turn_tip(stop_reason);
  if (matched && matched->completion_behavior ==
                     api_types::SlashCommandCompletionBehavior::NeutralTipOnEmpty) {
    tip.type = events::TipType::Info;
  }
  return PromptOutcome::empty_response(std::move(session_id), std::move(tip));
}

api_types::AgentStreamErrorData classify_empty_turn_stderr_error(std::string message) {
  return AgentSendError::from_agent_error(AgentError::bad_gateway(std::move(message))).stream_error;
}

std::string user_facing_message(const AgentError& error) {
  std::string text = error.to_string();
  const auto separator = text.find(": ");
  if (separator == std::string::npos) return text;
  return text.substr(separator + 2);
}

CloseReason close_reason_for_failure(const AgentError& error,
                                     const std::optional<runtime::ExitStatus>& exit,
                                     std::string_view stderr_tail) {
  if (exit) {
    auto decoded = decode_exit_status(exit);
    return CloseReason::process_exited(decoded.exit_code, std::move(decoded.signal),
                                       extract_error_message(stderr_tail).value_or(std::string()));
  }
  if (carries_generic_internal_error(error)) {
    if (auto message = extract_error_message(stderr_tail)) {
      return CloseReason::other(std::move(*message));
    }
  }
  return CloseReason::other(user_facing_message(error));
}

DecodedExit decode_exit_status(const std::optional<runtime::ExitStatus>& status) {
  DecodedExit decoded;
  if (!status) return decoded;
  if (status->code) {
    decoded.exit_code = *status->code;
  } else if (status->signal) {
    decoded.signal = fmt::format("signal:{}", *status->signal);
  }
  return decoded;
}

api_types::SlashCommandItem slash_command_item(const acp::AvailableCommand& command) {
  static const base::Json kNoMeta;
  return api_types::SlashCommandItem::from_advertised(command.name, command.description,
                                                      command.meta ? *command.meta : kNoMeta);
}

std::vector<api_types::SlashCommandItem> slash_command_items(
    const std::vector<acp::AvailableCommand>& commands) {
  std::vector<api_types::SlashCommandItem> items;
  items.reserve(commands.size());
  for (const auto& command : commands) items.push_back(slash_command_item(command));
  return items;
}

std::optional<api_types::SlashCommandItem> matched_slash_command(
    std::string_view message, const std::vector<acp::AvailableCommand>& commands) {
  const std::string_view rest = base::trim_start_unicode(message);
  const std::string_view word = rest.substr(0, first_word_end(rest));
  if (word.size() < 2 || word.front() != '/') return std::nullopt;
  const std::string_view name = word.substr(1);
  const auto it = std::find_if(commands.begin(), commands.end(),
                               [name](const acp::AvailableCommand& c) { return c.name == name; });
  if (it == commands.end()) return std::nullopt;
  return slash_command_item(*it);
}

std::optional<std::string> initial_mode_from_params(const AcpSessionParams& params) {
  const std::optional<std::string>* requested = &params.extra.session_mode;
  if (params.persisted_state && params.persisted_state->current_mode_id) {
    requested = &params.persisted_state->current_mode_id;
  }
  if (!*requested) return std::nullopt;
  std::string mode = normalize_requested_mode(params.agent, **requested);
  if (mode.empty()) return std::nullopt;
  return mode;
}

void seed_startup_config_preferences(AcpSession& session, const AcpSessionParams& params,
                                     const ConfigSelections& recorded) {
  const auto& extra = params.extra;
  if (auto mode = preference(extra.session_mode); mode && !recorded.contains("mode")) {
    session.seed_pending_startup_config(std::string(kCategoryMode), std::move(*mode));
  }
  if (auto model = preference(extra.current_model_id); model && !recorded.contains("model")) {
    session.seed_pending_startup_config(std::string(kCategoryModel), std::move(*model));
  }
  const bool thought_level_recorded =
      std::any_of(kRecordedThoughtLevelKeys.begin(), kRecordedThoughtLevelKeys.end(),
                  [&](std::string_view key) { return recorded.contains(std::string(key)); });
  if (auto level = preference(extra.thought_level); level && !thought_level_recorded) {
    session.seed_pending_startup_config(std::string(kCategoryThoughtLevel), std::move(*level));
  }
}

}  // namespace quroui::ai_agent
