#include "quroui_ai_agent/protocol/acp/wire_log.h"

#include <fmt/format.h>

#include <algorithm>

namespace quroui::ai_agent::acp {
namespace {

using base::Json;
using base::log::Level;

std::string_view direction_name(WireDirection d) {
  switch (d) {
    case WireDirection::ClientRequest:
      return "client_request";
    case WireDirection::AgentResponse:
      return "agent_response";
    case WireDirection::ClientNotify:
      return "client_notify";
    case WireDirection::AgentNotify:
      return "agent_notify";
    case WireDirection::AgentRequest:
      return "agent_request";
    case WireDirection::ClientResponse:
      return "client_response";
  }
  return "";
}

// Every message but the client request's names its method after "$".
std::string message_text(WireDirection d, std::string_view method) {
  switch (d) {
    case WireDirection::ClientRequest:
      return "[ACP] ->";
    case WireDirection::ClientNotify:
    case WireDirection::ClientResponse:
      return fmt::format("[ACP] -> ${}", method);
    case WireDirection::AgentResponse:
    case WireDirection::AgentNotify:
    case WireDirection::AgentRequest:
      return fmt::format("[ACP] <- ${}", method);
  }
  return {};
}

bool is_chatty_update(std::string_view kind) {
  static constexpr std::string_view kChatty[] = {"agent_message_chunk", "agent_thought_chunk",
                                                 "user_message_chunk",  "tool_call",
                                                 "tool_call_update",    "plan"};
  return std::find(std::begin(kChatty), std::end(kChatty), kind) != std::end(kChatty);
}

std::optional<Json> parse_payload(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  Json value = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The string at a pointer of plain object keys ("/update/sessionUpdate"),
// walked by hand: no exception for values of other shapes on the way.
std::optional<std::string> string_at(const Json& value, std::string_view pointer) {
  const Json* at = &value;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the "/"
    const std::size_t end = pointer.find('/');
    const std::string_view key = pointer.substr(0, end);
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
    pointer = end == std::string_view::npos ? std::string_view() : pointer.substr(end);
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

void emit(WireDirection d, std::string_view method, std::string_view payload) {
  std::optional<std::string> camel_kind;
  Level level;
  if (d == WireDirection::AgentNotify) {
    if (method == "session/update") {
      if (auto value = parse_payload(payload))
        camel_kind = string_at(*value, "/update/sessionUpdate");
    }
    level = wire_log_level(d, method, camel_kind);
  } else {
    level = wire_log_level(d, method);
  }
  if (!base::log::enabled(level, kWireLogTarget)) return;
  const AcpLogSummary summary = AcpLogSummary::from_payload(payload);
  const std::string message = message_text(d, method);
  const std::string session = summary.session_id.value_or("none");
  if (d == WireDirection::AgentNotify) {
    base::log::emit(level, kWireLogTarget, message,
                    {{"direction", direction_name(d)},
                     {"method", method},
                     {"payload_bytes", summary.payload_bytes},
                     {"payload_json", summary.payload_json},
                     {"session_id", session},
                     {"session_update_kind", summary.session_update_kind.value_or("none")}});
  } else {
    base::log::emit(level, kWireLogTarget, message,
                    {{"direction", direction_name(d)},
                     {"method", method},
                     {"payload_bytes", summary.payload_bytes},
                     {"payload_json", summary.payload_json},
                     {"session_id", session}});
  }
}

}  // namespace

AcpLogSummary AcpLogSummary::from_payload(std::string_view payload) {
  AcpLogSummary s;
  s.payload_bytes = payload.size();
  auto value = parse_payload(payload);
  if (!value) return s;
  s.payload_json = true;
  s.session_id = string_pointer(*value, "/sessionId", "/session_id");
  s.session_update_kind = string_pointer(*value, "/update/sessionUpdate", "/update/session_update");
  return s;
}

std::optional<std::string> string_pointer(const Json& value, std::string_view first,
                                          std::string_view second) {
  if (auto s = string_at(value, first)) return s;
  return string_at(value, second);
}

std::string json_or_err(const std::expected<Json, base::RpcError>& outcome) {
  if (outcome) return outcome->dump(-1, ' ', false, Json::error_handler_t::replace);
  const auto& e = outcome.error();
  return fmt::format(
      "Error {{ code: {}, message: {:?}, data: {} }}", e.code, e.message,
      e.data ? e.data->dump(-1, ' ', false, Json::error_handler_t::replace) : std::string("None"));
}

Level wire_log_level(WireDirection d, std::string_view method,
                     std::optional<std::string_view> update_kind) {
  switch (d) {
    case WireDirection::ClientRequest:
    case WireDirection::AgentResponse:
      return method == "session/prompt" ? Level::Debug : Level::Info;
    case WireDirection::AgentNotify:
      return method == "session/update" && update_kind && is_chatty_update(*update_kind)
                 ? Level::Debug
                 : Level::Info;
    case WireDirection::ClientNotify:
    case WireDirection::AgentRequest:
    case WireDirection::ClientResponse:
      return Level::Info;
  }
  return Level::Info;
}

bool wire_log_enabled(WireDirection d, std::string_view method,
                      std::optional<std::string_view> update_kind) {
  return base::log::enabled(wire_log_level(d, method, update_kind), kWireLogTarget);
}

void log_client_request(std::string_view method, std::string_view payload) {
  emit(WireDirection::ClientRequest, method, payload);
}
void log_agent_response(std::string_view method, std::string_view payload) {
  emit(WireDirection::AgentResponse, method, payload);
}
void log_client_notify(std::string_view method, std::string_view payload) {
  emit(WireDirection::ClientNotify, method, payload);
}
void log_agent_notify(std::string_view method, std::string_view payload) {
  emit(WireDirection::AgentNotify, method, payload);
}
void log_agent_request(std::string_view method, std::string_view payload) {
  emit(WireDirection::AgentRequest, method, payload);
}
void log_client_response(std::string_view method, std::string_view payload) {
  emit(WireDirection::ClientResponse, method, payload);
}

}  // namespace quroui::ai_agent::acp
