#include "quroui_ai_agent/protocol/error.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/http.h"
#include "base/utf8.h"

namespace quroui::ai_agent {

namespace {

constexpr std::string_view kSessionNotFoundPrefix = "Session not found: ";

// Agents that only echo the JSON-RPC standard name of their error say
// nothing the code does not; those are shown as the code instead.
constexpr std::array<std::string_view, 5> kStandardJsonRpcMessages = {
    "parse error", "invalid request", "method not found", "invalid params", "internal error"};

std::string agent_internal_text(const std::string& message, std::int32_t code,
                                const std::optional<base::Json>& data) {
  const std::string_view trimmed = base::trim_unicode(message);
  std::string out = trimmed.empty() || is_standard_jsonrpc_message(trimmed)
                        ? fmt::format("Agent internal error (code {})", code)
                        : std::string(trimmed);
  if (data) {
    std::string data_text;
    try {
      data_text = base::dump_compact(*data);
    } catch (...) {
      data_text = "<unserializable data>";
    }
    out += fmt::format(" ({})", data_text);
  }
  return out;
}

// Whether the error's message or a text of its data says "Session not
// found", as claude-code-acp and agents like it throw it.
bool says_session_not_found(std::string_view message, const std::optional<base::Json>& data) {
  std::vector<std::string> texts{std::string(message)};
  if (data) collect_acp_data_texts(*data, texts);
  for (const std::string& text : texts) {
    if (text.find("Session not found") != std::string::npos) return true;
    if (names_missing_session_id(text)) return true;
  }
  return false;
}

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of the run of ASCII spaces (just ' ') at the start of `text`.
std::size_t spaces_at(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] == ' ') ++n;
  return n;
}

}  // namespace

bool names_missing_session_id(std::string_view text) {
  constexpr std::string_view kSession = "session";
  constexpr std::string_view kNotFound = "not found";
  for (std::size_t at = 0; at + kSession.size() <= text.size(); ++at) {
    if (!base::http::iequals(text.substr(at, kSession.size()), kSession)) continue;
    if (at > 0 && is_ascii_alnum(text[at - 1])) continue;
    std::string_view rest = text.substr(at + kSession.size());
    const std::size_t before_id = spaces_at(rest);
    if (before_id == 0) continue;
    rest.remove_prefix(before_id);
    std::size_t id_length = 0;
    while (id_length < rest.size() && !is_ascii_space(rest[id_length])) ++id_length;
    if (id_length == 0) continue;
    rest.remove_prefix(id_length);
    const std::size_t after_id = spaces_at(rest);
    if (after_id == 0) continue;
    rest.remove_prefix(after_id);
    if (rest.size() >= kNotFound.size() &&
        base::http::iequals(rest.substr(0, kNotFound.size()), kNotFound)) {
      return true;
    }
  }
  return false;
}

std::string byte_size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

void collect_acp_data_texts(const base::Json& value, std::vector<std::string>& texts) {
  if (value.is_string()) {
    texts.push_back(value.get<std::string>());
  } else if (value.is_array()) {
    for (const base::Json& element : value) collect_acp_data_texts(element, texts);
  } else if (value.is_object()) {
    for (std::string_view key : {"error", "details", "message"}) {
      if (auto it = value.find(key); it != value.end()) collect_acp_data_texts(*it, texts);
    }
  }
}

bool is_standard_jsonrpc_message(std::string_view message) {
  for (std::string_view standard : kStandardJsonRpcMessages) {
    if (base::http::iequals(message, standard)) return true;
  }
  return false;
}

AcpError AcpError::spawn_failed(std::string message) {
  return AcpError(Kind::SpawnFailed, std::move(message));
}

AcpError AcpError::startup_crash(std::optional<std::int32_t> exit_code,
                                 std::optional<std::string> signal, std::string stderr_text) {
  AcpError e(Kind::StartupCrash, std::move(stderr_text));
  e.exit_code_ = exit_code;
  e.signal_ = std::move(signal);
  return e;
}

AcpError AcpError::disconnected(std::optional<std::int32_t> exit_code,
                                std::optional<std::string> signal, std::string stderr_text) {
  AcpError e = startup_crash(exit_code, std::move(signal), std::move(stderr_text));
  e.kind_ = Kind::Disconnected;
  return e;
}

AcpError AcpError::auth_required() { return AcpError(Kind::AuthRequired); }

AcpError AcpError::session_not_found(std::string session_id) {
  return AcpError(Kind::SessionNotFound, std::move(session_id));
}

AcpError AcpError::method_not_found(std::string method) {
  return AcpError(Kind::MethodNotFound, std::move(method));
}

AcpError AcpError::invalid_params(std::string message) {
  return AcpError(Kind::InvalidParams, std::move(message));
}

AcpError AcpError::agent_internal(std::string message, std::int32_t code,
                                  std::optional<base::Json> data) {
  AcpError e(Kind::AgentInternal, std::move(message));
  e.code_ = code;
  e.data_ = std::move(data);
  return e;
}

AcpError AcpError::not_connected() { return AcpError(Kind::NotConnected); }

AcpError AcpError::init_timeout(std::uint64_t timeout_secs) {
  AcpError e(Kind::InitTimeout);
  e.timeout_secs_ = timeout_secs;
  return e;
}

AcpError AcpError::line_too_long(std::uint64_t limit_bytes) {
  AcpError e(Kind::LineTooLong);
  e.limit_bytes_ = limit_bytes;
  return e;
}

AcpError AcpError::from_sdk(JsonRpcErrorObject error, std::string_view method) {
  switch (error.code) {
    case -32601:
      return method_not_found(std::string(method));
    case -32000:
      return auth_required();
    case -32002:
    case -32001:
      // These answers name no session; the method is the only text at hand
      // and the readers look at the kind alone.
      return session_not_found(std::string(method));
    default:
      break;
  }
  // Agents report an unknown session under whatever code their SDK picks;
  // the data's text is what gives it away.
  if (auto session_id = extract_session_not_found(error.data)) {
    return session_not_found(std::move(*session_id));
  }
  // Others only say so in words: claude-code-acp answers -32603 with the
  // data {"details": "Session not found"}, naming no id; an agent built on
  // the SDK's example throws "Session <id> not found", which the SDK sends
  // as -32603 with those words in `data.details`.
  if (says_session_not_found(error.message, error.data)) {
    return session_not_found(std::string(method));
  }
  if (error.code == -32602) return invalid_params(std::move(error.message));
  return agent_internal(std::move(error.message), error.code, std::move(error.data));
}

std::string AcpError::to_string() const {
  switch (kind_) {
    case Kind::SpawnFailed:
      return fmt::format("Failed to spawn agent process: {}", text_);
    case Kind::StartupCrash:
      return "Agent process exited before initialize handshake completed" +
             process_suffix(exit_code_, signal_);
    case Kind::Disconnected:
      return "Agent process disconnected" + process_suffix(exit_code_, signal_);
    case Kind::AuthRequired:
      return "Authentication required";
    case Kind::SessionNotFound:
      return fmt::format("{}{}", kSessionNotFoundPrefix, text_);
    case Kind::MethodNotFound:
      return fmt::format("Method not supported: {}", text_);
    case Kind::InvalidParams:
      return fmt::format("Invalid parameters: {}", text_);
    case Kind::AgentInternal:
      return agent_internal_text(text_, code_, data_);
    case Kind::NotConnected:
      return "ACP protocol not connected";
    case Kind::InitTimeout:
      return fmt::format("Initialize handshake timed out after {}s", timeout_secs_);
    case Kind::LineTooLong:
      return fmt::format("Agent wrote a line longer than the {} limit; it was dropped",
                         byte_size_text(limit_bytes_));
  }
  return {};
}

std::optional<std::string> extract_session_not_found(const std::optional<base::Json>& data) {
  if (!data) return std::nullopt;
  // Some agents send the error object itself as JSON text.
  std::optional<base::Json> reparsed;
  const base::Json* value = &*data;
  if (data->is_string()) {
    auto parsed = base::parse_json(data->get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    reparsed = std::move(parsed->value);
    value = &*reparsed;
  }
  if (!value->is_object()) return std::nullopt;
  const auto member = value->find("error");
  if (member == value->end() || !member->is_string()) return std::nullopt;
  std::string_view text = member->get_ref<const std::string&>();
  if (!text.starts_with(kSessionNotFoundPrefix)) return std::nullopt;
  const std::string_view id = base::trim_unicode(text.substr(kSessionNotFoundPrefix.size()));
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::string process_suffix(const std::optional<std::int32_t>& exit_code,
                           const std::optional<std::string>& signal) {
  if (exit_code && signal) return fmt::format(" (exit code {}, {})", *exit_code, *signal);
  if (exit_code) return fmt::format(" (exit code {})", *exit_code);
  if (signal) return fmt::format(" ({})", *signal);
  return {};
}

CloseReason CloseReason::cancelled() { return CloseReason(Kind::Cancelled); }

CloseReason CloseReason::killed(std::optional<common::AgentKillReason> cause) {
  CloseReason r(Kind::Killed);
  r.cause_ = cause;
  return r;
}

CloseReason CloseReason::process_exited(std::optional<std::int32_t> exit_code,
                                        std::optional<std::string> signal, std::string detail) {
  CloseReason r(Kind::ProcessExited, std::move(detail));
  r.exit_code_ = exit_code;
  r.signal_ = std::move(signal);
  return r;
}

CloseReason CloseReason::other(std::string message) {
  return CloseReason(Kind::Other, std::move(message));
}

std::string CloseReason::user_facing_message() const {
  switch (kind_) {
    case Kind::Cancelled:
      return "Conversation cancelled";
    case Kind::Killed:
      if (!cause_) return "Agent killed";
      switch (*cause_) {
        case common::AgentKillReason::IdleTimeout:
          return "Agent killed: idle timeout";
        case common::AgentKillReason::AgentErrorRecovery:
          return "Agent killed: error recovery";
        case common::AgentKillReason::TeamMcpRebuild:
          return "Agent killed: team MCP rebuild";
        case common::AgentKillReason::TeamDeleted:
          return "Agent killed: team deleted";
        case common::AgentKillReason::ConversationDeleted:
          return "Agent killed: conversation deleted";
        case common::AgentKillReason::UserCancelTimeout:
          // The user asked to stop; the restart is a detail of how.
          return "Conversation cancelled; agent restarted";
      }
      return "Agent killed";
    case Kind::ProcessExited: {
      std::string out = "Agent process exited" + process_suffix(exit_code_, signal_);
      if (!text_.empty()) out += fmt::format(": {}", text_);
      return out;
    }
    case Kind::Other:
      return text_;
  }
  return {};
}

}  // namespace quroui::ai_agent
