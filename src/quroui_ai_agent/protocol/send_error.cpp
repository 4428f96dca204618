#include "quroui_ai_agent/protocol/send_error.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "quroui_ai_agent/protocol/sanitize.h"
#include "quroui_runtime/failure_text.h"

namespace quroui::ai_agent {

// Named so that a unity batch of this component keeps these apart from
// other files' helpers; the public functions below open it locally.
namespace send_error_rules {
namespace {

using api_types::AgentErrorCode;
using api_types::AgentErrorOwnership;
using api_types::AgentErrorResolutionKind;
using api_types::AgentErrorResolutionTarget;
using runtime::failure_text_contains_any;

constexpr std::int32_t kJsonRpcInternalError = -32603;

constexpr ErrorClassification user_agent(std::string_view message, AgentErrorCode code,
                                         bool retryable, bool feedback,
                                         AgentErrorResolutionKind kind,
                                         AgentErrorResolutionTarget target) {
  return {message, code, kind, target, AgentErrorOwnership::UserAgent, retryable, feedback};
}

// Provider failures never ask for feedback: the user's provider account or
// configuration is at fault, not this system or the agent.
constexpr ErrorClassification provider(std::string_view message, AgentErrorCode code,
                                       bool retryable, AgentErrorResolutionKind kind,
                                       std::optional<AgentErrorResolutionTarget> target) {
  return {message, code, kind, target, AgentErrorOwnership::UserLlmProvider, retryable, false};
}

constexpr ErrorClassification quroui(std::string_view message, AgentErrorCode code, bool retryable,
                                     bool feedback, AgentErrorResolutionKind kind,
                                     AgentErrorResolutionTarget target) {
  return {message, code, kind, target, AgentErrorOwnership::Quroui, retryable, feedback};
}

using Code = AgentErrorCode;
using Fix = AgentErrorResolutionKind;
using Place = AgentErrorResolutionTarget;

constexpr ErrorClassification kFallback = {"The upstream Agent failed while handling the request",
                                           Code::UnknownUpstreamError,
                                           Fix::SendFeedback,
                                           Place::Feedback,
                                           AgentErrorOwnership::UnknownUpstream,
                                           true,
                                           true};

// The protocol error variants.
constexpr auto kSpawnFailed =
    user_agent("The selected Agent executable could not be started", Code::UserAgentNotInstalled,
               false, false, Fix::CheckAgentInstallation, Place::AgentSettings);
constexpr auto kStartupFailed =
    user_agent("The selected Agent failed to start", Code::UserAgentStartupFailed, true, false,
               Fix::CheckAgentInstallation, Place::AgentSettings);
constexpr auto kDisconnected =
    user_agent("The selected Agent disconnected", Code::UserAgentDisconnected, true, false,
               Fix::ReconnectAgent, Place::AgentSettings);
constexpr auto kAuthRequired =
    user_agent("The selected Agent requires authentication", Code::UserAgentAuthRequired, false,
               false, Fix::CheckAgentLogin, Place::AgentSettings);
constexpr auto kSessionNotFound =
    user_agent("The Agent session was not found", Code::UserAgentSessionNotFound, true, false,
               Fix::StartNewSession, Place::NewConversation);
constexpr auto kUnsupportedMethod = user_agent("The selected Agent does not support this operation",
                                               Code::UserAgentUnsupportedMethod, false, false,
                                               Fix::CheckAgentVersion, Place::AgentSettings);
constexpr auto kInvalidParams =
    user_agent("The selected Agent rejected the request parameters", Code::UserAgentInvalidParams,
               false, true, Fix::SendFeedback, Place::Feedback);
// The conversation names an agent that was deleted since: retrying cannot
// help, another agent in a new conversation does.
constexpr auto kAgentDeleted = user_agent(
    "The selected Agent was deleted; choose another Agent in a new conversation",
    Code::UserAgentNotInstalled, false, false, Fix::StartNewSession, Place::NewConversation);
constexpr auto kNotConnected =
    user_agent("QuroUI lost its Agent protocol connection", Code::UserAgentDisconnected, true,
               false, Fix::ReconnectAgent, Place::AgentSettings);

// The agent-layer error variants without a protocol counterpart.
constexpr auto kBlockedByQuroui =
    quroui("QuroUI blocked the request before it reached the Agent", Code::QurouiPermissionError,
           false, true, Fix::SendFeedback, Place::Feedback);
constexpr auto kWorkspacePathUnavailable = quroui(
    "Current Agent failed to run in this workspace path", Code::WorkspacePathRuntimeUnavailable,
    false, false, Fix::StartNewSession, Place::NewConversation);
constexpr auto kQurouiInternal =
    quroui("QuroUI failed while sending the message", Code::QurouiInternalError, true, true,
           Fix::SendFeedback, Place::Feedback);
constexpr auto kBusy = quroui("The current response is still running", Code::QurouiConversationBusy,
                              true, false, Fix::WaitForCurrentResponse, Place::NewConversation);

// A missing platform build of the agent: reinstalling fixes it, retrying
// does not.
constexpr auto kBinaryMissing =
    user_agent("The selected Agent failed to start", Code::UserAgentStartupFailed, false, false,
               Fix::CheckAgentInstallation, Place::AgentSettings);

constexpr auto kProviderTimeout =
    provider("The model provider did not respond in time", Code::UserLlmProviderTimeout, true,
             Fix::Retry, std::nullopt);
constexpr auto kProviderRateLimited =
    provider("The model provider rate limited the request", Code::UserLlmProviderRateLimited, true,
             Fix::Retry, std::nullopt);

constexpr auto kModelNotFound =
    provider("The configured model was not found by the provider",
             Code::UserLlmProviderModelNotFound, false, Fix::ChangeModel, Place::ProviderSettings);

// One text rule: it holds when the text contains any of `any` (or, for a
// rule with `holds`, when that says so) and every one of `all`.
struct TextRule {
  std::initializer_list<std::string_view> any;
  std::initializer_list<std::string_view> all;
  ErrorClassification result;
  bool (*holds)(std::string_view lower) = nullptr;
};

// "session not found", or a session named missing by its id ("Session
// <id> not found", as agents built on the ACP SDK's example throw it).
bool says_session_missing(std::string_view lower) {
  return lower.find("session not found") != std::string_view::npos ||
         names_missing_session_id(lower);
}

template <std::size_t N>
std::optional<ErrorClassification> first_rule(const TextRule (&rules)[N], std::string_view lower) {
  for (const TextRule& rule : rules) {
    if (rule.holds ? !rule.holds(lower) : !failure_text_contains_any(lower, rule.any)) continue;
    bool all = true;
    for (std::string_view needle : rule.all) all = all && lower.find(needle) != lower.npos;
    if (all) return rule.result;
  }
  return std::nullopt;
}

// What an agent says about its own process and session, in order.
const TextRule kLifecycleRules[] = {
    // A team slot whose agent dropped the team's MCP server or refused the
    // mode it needs to run unattended. First: the text names cause and fix
    // in our own words, then quotes the agent's, which may read like any
    // rule below.
    {{"team slot cannot work unattended"},
     {},
     user_agent("The selected Agent cannot work in the team", Code::UserAgentStartupFailed, false,
                false, Fix::CheckAgentInstallation, Place::AgentSettings)},
    {{"agent process exited before initialize handshake completed"},
     {},
     user_agent("The selected Agent exited before it finished starting",
                Code::UserAgentHandshakeFailed, true, false, Fix::CheckAgentInstallation,
                Place::AgentSettings)},
    {{"process exited with code"},
     {},
     user_agent("The selected Agent process exited unexpectedly", Code::UserAgentDisconnected, true,
                false, Fix::ReconnectAgent, Place::AgentSettings)},
    {{"initialize handshake timed out"},
     {},
     user_agent("The selected Agent did not finish starting in time",
                Code::UserAgentHandshakeTimeout, true, false, Fix::ReconnectAgent,
                Place::AgentSettings)},
    {{"cli found but acp initialization failed", "找到 cli 但 acp 初始化失败"},
     {},
     user_agent("The selected Agent CLI was found but could not initialize ACP",
                Code::UserAgentAcpInitFailed, false, false, Fix::CheckAgentInstallation,
                Place::AgentSettings)},
    {{"protocol mismatch", "max reconnect attempts"},
     {},
     user_agent("The selected Agent protocol is incompatible", Code::UserAgentProtocolMismatch,
                false, false, Fix::CheckAgentVersion, Place::AgentSettings)},
    {{"no previous sessions found"},
     {},
     user_agent("No previous Agent session was found for this project",
                Code::UserAgentNoPreviousSession, true, false, Fix::StartNewSession,
                Place::NewConversation)},
    {{"failed to connect mcp"},
     {},
     user_agent("The selected Agent disconnected from an MCP server", Code::UserAgentDisconnected,
                true, false, Fix::ReconnectAgent, Place::AgentSettings)},
    {{}, {}, kSessionNotFound, says_session_missing},
    {{"native binary not found"}, {}, kBinaryMissing},
    {{"managed"}, {"platform binary missing"}, kBinaryMissing},
    {{"command not found"},
     {},
     user_agent("The selected Agent command was not found", Code::UserAgentCommandNotFound, false,
                false, Fix::CheckLocalCommand, Place::AgentSettings)},
    {{"missing environment variable"},
     {},
     user_agent("The selected Agent is missing a required environment variable",
                Code::UserAgentMissingEnv, false, false, Fix::CheckAgentInstallation,
                Place::AgentSettings)},
};

// What a model provider answered, as the agent relays it, in order. The
// needles are plain substrings: "402" also matches inside "4023".
const TextRule kProviderRules[] = {
    // The not-found sentences of Claude Code and of OpenAI (which names the
    // model between "The model" and "does not exist") come first: the
    // agents quote them with the request's URL, whose port may hold any
    // status number below.
    {{"issue with the selected model"}, {}, kModelNotFound},
    {{"does not exist or you do not have access to it"}, {"the model "}, kModelNotFound},
    {{"402", "insufficient balance", "insufficient account balance", "credit balance is too low",
      "add credits", "update billing", "account entitlement is exhausted", "purchase credits",
      "plans & billing", "plans and billing"},
     {},
     provider("The model provider account requires billing attention",
              Code::UserLlmProviderBillingRequired, false, Fix::CheckProviderBilling,
              Place::ProviderSettings)},
    {{"403", "forbidden", "permission denied"},
     {},
     provider("The model provider denied access to the request",
              Code::UserLlmProviderPermissionDenied, false, Fix::CheckProviderCredentials,
              Place::ProviderSettings)},
    {{"401", "unauthorized", "invalid api key", "invalid_api_key", "invalid x-api-key",
      "invalid authentication credentials", "api key not valid", "api_key_invalid"},
     {},
     provider("The model provider rejected the request", Code::UserLlmProviderAuthFailed, false,
              Fix::CheckProviderCredentials, Place::ProviderSettings)},
    {{"signable request", "canonical request", "signature", "access key", "secret key", "base url",
      "base_url"},
     {},
     provider("The model provider configuration is invalid", Code::UserLlmProviderConfigError,
              false, Fix::CheckProviderBaseUrl, Place::ProviderSettings)},
    {{"function calling is not enabled", "function calling disabled", "unsupported model"},
     {},
     provider("The configured model does not support this request",
              Code::UserLlmProviderUnsupportedModel, false, Fix::ChangeModel,
              Place::ProviderSettings)},
    {{"context window exceeds", "context length", "context too large", "maximum context",
      "prompt is too long"},
     {},
     provider("The request is too large for the configured model context window",
              Code::UserLlmProviderContextTooLarge, false, Fix::ReduceContext, std::nullopt)},
    {{"invalid schema", "schema for function", "tool schema", "function schema"},
     {},
     provider("The model provider rejected an internal tool schema",
              Code::UserLlmProviderInvalidToolSchema, true, Fix::Retry, std::nullopt)},
    {{"model not found", "model does not exist", "unknown model", "invalid model",
      "model_not_found", "model identifier is invalid", "is not found for api version"},
     {},
     kModelNotFound},
    {{"404", "not found"},
     {},
     provider("The model provider endpoint was not found", Code::UserLlmProviderEndpointNotFound,
              false, Fix::CheckProviderBaseUrl, Place::ProviderSettings)},
    {{"429", "rate limit", "rate_limit", "quota"}, {}, kProviderRateLimited},
    {{"empty response from llm", "empty response", "response body was empty"},
     {},
     provider("The model provider returned an empty response", Code::UserLlmProviderEmptyResponse,
              true, Fix::Retry, std::nullopt)},
    {{"504", "timeout", "deadline exceeded", "gateway timeout"}, {}, kProviderTimeout},
    {{"dns", "connection refused", "connection reset", "tls", "certificate", "connection error",
      "connect error", "error decoding response body", "decoding response body",
      "error sending request"},
     {},
     provider("The model provider could not be reached", Code::UserLlmProviderNetworkError, true,
              Fix::CheckProviderBaseUrl, Place::ProviderSettings)},
    {{"invalid request", "invalid_request", "invalid_request_error", "invalid assistant message",
      "content is required", "invalid input"},
     {},
     provider("The model provider rejected the request", Code::UserLlmProviderInvalidRequest, false,
              Fix::SendFeedback, Place::Feedback)},
    {{"500", "502", "503", "bad gateway", "service unavailable"},
     {},
     provider("The model provider returned a server error", Code::UserLlmProviderGatewayError, true,
              Fix::Retry, std::nullopt)},
    {{"provider error"},
     {},
     provider("The model provider returned an error", Code::UserLlmProviderGatewayError, true,
              Fix::Retry, std::nullopt)},
};

// A second turn sent while the first is still streaming.
std::optional<ErrorClassification> classify_busy(std::string_view lower) {
  if (lower.find("conversation is already processing") != std::string_view::npos) return kBusy;
  return std::nullopt;
}

// The text rules in their order of precedence: what the agent process says
// about itself is more specific than the provider texts it relays (a
// "Session not found" must not read as a provider's "not found").
std::optional<ErrorClassification> classify_text(std::string_view text) {
  const std::string lower = runtime::failure_text_lowercase(text);
  if (auto c = classify_agent_lifecycle(lower)) return c;
  if (auto c = classify_provider_text(lower)) return c;
  return classify_busy(lower);
}

AgentSendError from_classification(const ErrorClassification& c,
                                   std::optional<std::string_view> detail) {
  return AgentSendError::make(std::string(c.message), c.code, c.ownership, detail, c.retryable,
                              c.feedback_recommended, {c.resolution_kind, c.resolution_target});
}

// An error code that is an HTTP error status: agents such as Gemini CLI
// pass the model API's status on as the JSON-RPC code (400, 429, 500).
bool is_http_error_status(std::int32_t code) { return code >= 400 && code <= 599; }

// What the agent said about an internal error in its own words: its data's
// texts, then its message unless that is only the JSON-RPC standard one.
std::vector<std::string> agent_internal_texts(const AcpError& error) {
  std::vector<std::string> texts;
  if (error.data()) collect_acp_data_texts(*error.data(), texts);
  const std::string_view message = base::trim_unicode(error.text());
  if (!message.empty() && !is_standard_jsonrpc_message(message)) texts.emplace_back(message);
  return texts;
}

ErrorClassification classify_agent_internal(const AcpError& error) {
  const bool http_status = is_http_error_status(error.code());
  if (error.code() != kJsonRpcInternalError && !http_status) return kFallback;
  for (const std::string& text : agent_internal_texts(error)) {
    if (auto c = classify_text(text)) return *c;
  }
  // Texts that name nothing known: the status still says whose fault it is.
  // An agent that passes the model API's own status on has reached that
  // API, and its 404 is for the model the request named.
  if (error.code() == 404) return kModelNotFound;
  if (http_status) {
    if (auto c = classify_provider_text(std::to_string(error.code()))) return *c;
  }
  return kFallback;
}

ErrorClassification classify_acp_error(const AcpError& error) {
  switch (error.kind()) {
    case AcpError::Kind::SpawnFailed:
      return kSpawnFailed;
    case AcpError::Kind::StartupCrash:
    case AcpError::Kind::InitTimeout:
      return kStartupFailed;
    case AcpError::Kind::Disconnected:
    case AcpError::Kind::LineTooLong:
      return kDisconnected;
    case AcpError::Kind::AuthRequired:
      return kAuthRequired;
    case AcpError::Kind::SessionNotFound:
      return kSessionNotFound;
    case AcpError::Kind::MethodNotFound:
      return kUnsupportedMethod;
    case AcpError::Kind::InvalidParams:
      return kInvalidParams;
    case AcpError::Kind::NotConnected:
      return kNotConnected;
    case AcpError::Kind::AgentInternal:
      return classify_agent_internal(error);
  }
  return kFallback;
}

ErrorClassification classify_agent_error(const AgentError& error) {
  const std::string& text = error.text();
  switch (error.kind()) {
    case AgentError::Kind::BadRequest:
      // A bad request that quotes a protocol error's display text stands for
      // that protocol error.
      if (text.find("Method not supported") != std::string::npos) return kUnsupportedMethod;
      if (text.find("Invalid parameters") != std::string::npos) return kInvalidParams;
      return kFallback;
    case AgentError::Kind::Unauthorized:
      return kAuthRequired;
    case AgentError::Kind::Forbidden:
      return kBlockedByQuroui;
    case AgentError::Kind::NotFound:
      if (error.is_agent_deleted()) return kAgentDeleted;
      return text.starts_with("Session not found") ? kSessionNotFound : kFallback;
    case AgentError::Kind::Conflict:
    case AgentError::Kind::ConversationArchived:
      return kFallback;
    case AgentError::Kind::BadGateway:
      return classify_text(text).value_or(kFallback);
    case AgentError::Kind::Timeout:
      return kProviderTimeout;
    case AgentError::Kind::RateLimited:
      return kProviderRateLimited;
    case AgentError::Kind::WorkspacePathRuntimeUnavailable:
      return kWorkspacePathUnavailable;
    case AgentError::Kind::Internal:
      return kQurouiInternal;
    case AgentError::Kind::Acp:
      break;  // classified by the protocol error it carries
  }
  return kFallback;
}

}  // namespace
}  // namespace send_error_rules

AgentSendError AgentSendError::from_process_exit(std::optional<int> exit_code,
                                                 std::optional<int> signal,
                                                 std::string_view detail) {
  std::string how = "ended";
  if (signal) {
    how = fmt::format("was ended by signal {}", *signal);
  } else if (exit_code) {
    how = fmt::format("exited with status {}", *exit_code);
  }
  return make(
      fmt::format("The selected Agent process {}. Send your message again to restart it.", how),
      api_types::AgentErrorCode::UserAgentDisconnected, api_types::AgentErrorOwnership::UserAgent,
      detail, true, false, {api_types::AgentErrorResolutionKind::Retry, std::nullopt});
}

AgentSendError AgentSendError::make(std::string message, api_types::AgentErrorCode code,
                                    api_types::AgentErrorOwnership ownership,
                                    std::optional<std::string_view> detail, bool retryable,
                                    bool feedback_recommended,
                                    api_types::AgentErrorResolution resolution) {
  AgentSendError out;
  out.stream_error.message = std::move(message);
  out.stream_error.code = code;
  out.stream_error.ownership = ownership;
  if (detail) out.stream_error.detail = sanitize_error_detail(*detail);
  out.stream_error.retryable = retryable;
  out.stream_error.feedback_recommended = feedback_recommended;
  out.stream_error.resolution = resolution;
  return out;
}

AgentSendError AgentSendError::from_agent_error(AgentError error) {
  return from_agent_error_ref(error);
}

AgentSendError AgentSendError::from_agent_error_ref(const AgentError& error) {
  using namespace send_error_rules;
  if (error.kind() == AgentError::Kind::Acp && error.acp_error()) {
    return from_acp_error_ref(*error.acp_error());
  }
  AgentSendError out = from_classification(classify_agent_error(error), error.public_message());
  if (error.kind() == AgentError::Kind::WorkspacePathRuntimeUnavailable) {
    // The path itself, unsanitised, so that the UI can name and open it.
    out.stream_error.workspace_path = error.text();
  }
  return out;
}

namespace {

// Whether `line` (trimmed) reports an error the way JavaScript runtimes
// print one: "Error: …", "TypeError: …", "Error [ERR_MODULE_NOT_FOUND]: …".
bool is_error_line(std::string_view line) {
  std::size_t name_end = 0;
  while (name_end < line.size() && std::isalpha(static_cast<unsigned char>(line[name_end]))) {
    ++name_end;
  }
  if (!line.substr(0, name_end).ends_with("Error")) return false;
  std::string_view rest = line.substr(name_end);
  if (rest.starts_with(" [")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    rest = rest.substr(close + 1);
  }
  return rest.starts_with(":");
}

// Whether `line` (trimmed) is only the version a runtime prints as its
// last words after an uncaught error ("Node.js v20.20.2", "Bun v1.1.3").
bool is_runtime_banner(std::string_view line) {
  for (std::string_view runtime : {"Node.js v", "Bun v", "Deno v"}) {
    if (!line.starts_with(runtime)) continue;
    const std::string_view version = line.substr(runtime.size());
    return !version.empty() && version.find_first_not_of("0123456789.") == std::string_view::npos;
  }
  return false;
}

// The number of a signal written "signal:<n>", as exit statuses are
// decoded for the protocol errors; none for any other text.
std::optional<int> signal_number(const std::optional<std::string>& signal) {
  constexpr std::string_view kPrefix = "signal:";
  if (!signal || !signal->starts_with(kPrefix)) return std::nullopt;
  const std::string_view digits = std::string_view(*signal).substr(kPrefix.size());
  int number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// The trimmed lines of `text` holding more than white space, last first.
std::vector<std::string_view> lines_last_first(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find_last_of('\n');
    const std::string_view line =
        base::trim_unicode(nl == std::string_view::npos ? text : text.substr(nl + 1));
    if (!line.empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return lines;
}

// The stderr line that says why an agent ended at start: the last error
// line, else the last line that is not a runtime's version banner.
std::string_view failure_stderr_line(std::string_view text) {
  const auto lines = lines_last_first(text);
  for (const std::string_view line : lines) {
    if (is_error_line(line)) return line;
  }
  for (const std::string_view line : lines) {
    if (!is_runtime_banner(line)) return line;
  }
  return {};
}

}  // namespace

AgentSendError AgentSendError::from_acp_error_ref(const AcpError& error) {
  using namespace send_error_rules;
  if (error.kind() == AcpError::Kind::AgentInternal) {
    // The agent's own words go beside the sentence: they often name what
    // the sentence can only guess at. The detail is sanitised, so that
    // credentials and query strings they quote stay out; a key header they
    // quote redacts the whole text, and the code is then kept in front.
    const std::string code = fmt::format("Agent internal error (code {})", error.code());
    std::string detail = code;
    const std::vector<std::string> texts = agent_internal_texts(error);
    std::vector<std::string_view> said;
    for (const std::string& text : texts) {
      const std::string_view trimmed = base::trim_unicode(text);
      if (trimmed.empty() || std::find(said.begin(), said.end(), trimmed) != said.end()) continue;
      detail += said.empty() ? ": " : " / ";
      detail += trimmed;
      said.push_back(trimmed);
    }
    detail = sanitize_error_detail(detail);
    if (!detail.starts_with(code)) detail = code + ": " + detail;
    AgentSendError out = from_classification(classify_agent_internal(error), std::nullopt);
    out.stream_error.detail = std::move(detail);
    return out;
  }
  if (error.kind() == AcpError::Kind::LineTooLong) {
    // The limit goes into the sentence: it is what the user can act on
    // (ask the agent for less at once).
    return make(fmt::format("The selected Agent sent a message longer than the {} limit of one "
                            "line; it was dropped. Send your message again, asking for less at "
                            "once.",
                            byte_size_text(error.limit_bytes())),
                api_types::AgentErrorCode::UserAgentDisconnected,
                api_types::AgentErrorOwnership::UserAgent, error.to_string(), true, false,
                {api_types::AgentErrorResolutionKind::Retry, std::nullopt});
  }
  if (error.kind() == AcpError::Kind::Disconnected && (error.exit_code() || error.signal())) {
    // An agent that ended while a request to it was out (its session
    // opening): told as the end of a prompted agent is, with what it said
    // last on stderr.
    const std::string_view said = failure_stderr_line(error.text());
    const CloseReason reason =
        CloseReason::process_exited(error.exit_code(), error.signal(), std::string(said));
    return from_process_exit(error.exit_code(), signal_number(error.signal()),
                             reason.user_facing_message());
  }
  std::string detail = error.to_string();
  if (error.kind() == AcpError::Kind::StartupCrash) {
    // An agent that ends at start says why on stderr: an uncaught error's
    // line ("Error: Cannot find module …", followed by its stack and the
    // runtime's version), or its last words (a settings file it cannot
    // read, with the file and position). That line is what the user can act
    // on. The detail is sanitised below.
    if (const auto said = failure_stderr_line(error.text()); !said.empty()) {
      detail = fmt::format("{}: {}", detail, said);
    }
  }
  return from_classification(classify_acp_error(error), detail);
}

std::optional<ErrorClassification> classify_agent_lifecycle(std::string_view lower) {
  return send_error_rules::first_rule(send_error_rules::kLifecycleRules, lower);
}

std::optional<ErrorClassification> classify_provider_text(std::string_view lower) {
  return send_error_rules::first_rule(send_error_rules::kProviderRules, lower);
}

}  // namespace quroui::ai_agent
