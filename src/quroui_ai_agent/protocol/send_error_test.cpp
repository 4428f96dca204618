#include "quroui_ai_agent/protocol/send_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"

namespace quroui::ai_agent::send_error_test {
namespace {

using api_types::AgentErrorCode;
using api_types::AgentErrorOwnership;
using api_types::AgentErrorResolutionKind;
using api_types::AgentErrorResolutionTarget;
using api_types::AgentStreamErrorData;
using Code = AgentErrorCode;
using Owner = AgentErrorOwnership;
using Fix = AgentErrorResolutionKind;
using Place = AgentErrorResolutionTarget;

base::Json json(std::string_view text) { return base::parse_json(text).value().value; }

// One expected record; the written JSON is compared so that a failure shows
// every field by name.
struct Expected {
  const char* message;
  Code code;
  Owner owner;
  bool retryable;
  bool feedback;
  Fix kind;
  std::optional<Place> target;
  std::string detail;
};

std::string written(const Expected& e) {
  AgentStreamErrorData data;
  data.message = e.message;
  data.code = e.code;
  data.ownership = e.owner;
  data.detail = e.detail;
  data.retryable = e.retryable;
  data.feedback_recommended = e.feedback;
  data.resolution = api_types::AgentErrorResolution{e.kind, e.target};
  return base::write_json(data);
}

const Expected kFallback = {"The upstream Agent failed while handling the request",
                            Code::UnknownUpstreamError,
                            Owner::UnknownUpstream,
                            true,
                            true,
                            Fix::SendFeedback,
                            Place::Feedback,
                            ""};

Expected fallback(std::string detail) {
  Expected e = kFallback;
  e.detail = std::move(detail);
  return e;
}

Expected with_detail(Expected e, std::string detail) {
  e.detail = std::move(detail);
  return e;
}

const Expected kAuthRequired = {"The selected Agent requires authentication",
                                Code::UserAgentAuthRequired,
                                Owner::UserAgent,
                                false,
                                false,
                                Fix::CheckAgentLogin,
                                Place::AgentSettings,
                                ""};
const Expected kSessionNotFound = {"The Agent session was not found",
                                   Code::UserAgentSessionNotFound,
                                   Owner::UserAgent,
                                   true,
                                   false,
                                   Fix::StartNewSession,
                                   Place::NewConversation,
                                   ""};
const Expected kUnsupported = {"The selected Agent does not support this operation",
                               Code::UserAgentUnsupportedMethod,
                               Owner::UserAgent,
                               false,
                               false,
                               Fix::CheckAgentVersion,
                               Place::AgentSettings,
                               ""};
const Expected kInvalidParams = {"The selected Agent rejected the request parameters",
                                 Code::UserAgentInvalidParams,
                                 Owner::UserAgent,
                                 false,
                                 true,
                                 Fix::SendFeedback,
                                 Place::Feedback,
                                 ""};
const Expected kRateLimited = {"The model provider rate limited the request",
                               Code::UserLlmProviderRateLimited,
                               Owner::UserLlmProvider,
                               true,
                               false,
                               Fix::Retry,
                               std::nullopt,
                               ""};
const Expected kBilling = {"The model provider account requires billing attention",
                           Code::UserLlmProviderBillingRequired,
                           Owner::UserLlmProvider,
                           false,
                           false,
                           Fix::CheckProviderBilling,
                           Place::ProviderSettings,
                           ""};
const Expected kProviderAuth = {"The model provider rejected the request",
                                Code::UserLlmProviderAuthFailed,
                                Owner::UserLlmProvider,
                                false,
                                false,
                                Fix::CheckProviderCredentials,
                                Place::ProviderSettings,
                                ""};
const Expected kModelNotFound = {"The configured model was not found by the provider",
                                 Code::UserLlmProviderModelNotFound,
                                 Owner::UserLlmProvider,
                                 false,
                                 false,
                                 Fix::ChangeModel,
                                 Place::ProviderSettings,
                                 ""};
const Expected kGateway = {"The model provider returned a server error",
                           Code::UserLlmProviderGatewayError,
                           Owner::UserLlmProvider,
                           true,
                           false,
                           Fix::Retry,
                           std::nullopt,
                           ""};
const Expected kBusy = {"The current response is still running",
                        Code::QurouiConversationBusy,
                        Owner::Quroui,
                        true,
                        false,
                        Fix::WaitForCurrentResponse,
                        Place::NewConversation,
                        ""};

TEST(AgentSendError, FromAcpError) {
  const std::string internal = "Agent internal error (code -32603)";
  struct Case {
    const char* name;
    AcpError error;
    Expected expected;
  };
  const Case cases[] = {
      {"spawn failed",
       AcpError::spawn_failed("No such file"),
       {"The selected Agent executable could not be started", Code::UserAgentNotInstalled,
        Owner::UserAgent, false, false, Fix::CheckAgentInstallation, Place::AgentSettings,
        "Failed to spawn agent process: No such file"}},
      // The agent's own last words name what to fix.
      {"startup crash",
       AcpError::startup_crash(52, std::nullopt,
                               "Loading settings\nError in /home/u/.gemini/settings.json: "
                               "Unexpected token } at position 42\n  \n"),
       {"The selected Agent failed to start", Code::UserAgentStartupFailed, Owner::UserAgent, true,
        false, Fix::CheckAgentInstallation, Place::AgentSettings,
        "Agent process exited before initialize handshake completed (exit code 52): Error in "
        "/home/u/.gemini/settings.json: Unexpected token } at position 42"}},
      // Node's report of an uncaught error: the error's line, not the
      // stack under it nor the version banner it ends with.
      {"startup crash, a missing module",
       AcpError::startup_crash(1, std::nullopt,
                               "node:internal/modules/cjs/loader:1228\n  throw err;\n  ^\n\n"
                               "Error: Cannot find module 'left-pad'\nRequire stack:\n"
                               "- /opt/agent/main.js\n    at Module._resolveFilename "
                               "(node:internal/modules/cjs/loader:1225:15) {\n"
                               "  code: 'MODULE_NOT_FOUND'\n}\n\nNode.js v20.20.2\n"),
       {"The selected Agent failed to start", Code::UserAgentStartupFailed, Owner::UserAgent, true,
        false, Fix::CheckAgentInstallation, Place::AgentSettings,
        "Agent process exited before initialize handshake completed (exit code 1): Error: Cannot "
        "find module 'left-pad'"}},
      {"startup crash, an ES module's error code",
       AcpError::startup_crash(1, std::nullopt,
                               "Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'zod'\n"
                               "    at packageResolve (node:internal/modules/esm/resolve:854:9)"
                               "\n\nNode.js v22.1.0"),
       {"The selected Agent failed to start", Code::UserAgentStartupFailed, Owner::UserAgent, true,
        false, Fix::CheckAgentInstallation, Place::AgentSettings,
        "Agent process exited before initialize handshake completed (exit code 1): Error "
        "[ERR_MODULE_NOT_FOUND]: Cannot find package 'zod'"}},
      {"startup crash, no error line: the last words before the banner",
       AcpError::startup_crash(3, std::nullopt, "Fatal: the cache is locked\n\nNode.js v20.20.2"),
       {"The selected Agent failed to start", Code::UserAgentStartupFailed, Owner::UserAgent, true,
        false, Fix::CheckAgentInstallation, Place::AgentSettings,
        "Agent process exited before initialize handshake completed (exit code 3): Fatal: the "
        "cache is locked"}},
      {"startup crash, silent",
       AcpError::startup_crash(1, std::nullopt, "\n"),
       {"The selected Agent failed to start", Code::UserAgentStartupFailed, Owner::UserAgent, true,
        false, Fix::CheckAgentInstallation, Place::AgentSettings,
        "Agent process exited before initialize handshake completed (exit code 1)"}},
      {"init timeout",
       AcpError::init_timeout(30),
       {"The selected Agent failed to start", Code::UserAgentStartupFailed, Owner::UserAgent, true,
        false, Fix::CheckAgentInstallation, Place::AgentSettings,
        "Initialize handshake timed out after 30s"}},
      {"disconnected",
       AcpError::disconnected(std::nullopt, std::nullopt, "Init channel dropped"),
       {"The selected Agent disconnected", Code::UserAgentDisconnected, Owner::UserAgent, true,
        false, Fix::ReconnectAgent, Place::AgentSettings, "Agent process disconnected"}},
      // An agent that exited while a request was out (its session opening)
      // is told as one that exited during a prompt, with its last words.
      {"disconnected by an exit",
       AcpError::disconnected(3, std::nullopt,
                              "Loading\nError: the session store is locked\n\nNode.js v22.1.0\n"),
       {"The selected Agent process exited with status 3. Send your message again to restart it.",
        Code::UserAgentDisconnected, Owner::UserAgent, true, false, Fix::Retry, std::nullopt,
        "Agent process exited (exit code 3): Error: the session store is locked"}},
      {"disconnected by a signal",
       AcpError::disconnected(std::nullopt, "signal:9", ""),
       {"The selected Agent process was ended by signal 9. Send your message again to restart it.",
        Code::UserAgentDisconnected, Owner::UserAgent, true, false, Fix::Retry, std::nullopt,
        "Agent process exited (signal:9)"}},
      {"a line over the limit",
       AcpError::line_too_long(16 * 1024 * 1024),
       {"The selected Agent sent a message longer than the 16 MiB limit of one line; it was "
        "dropped. Send your message again, asking for less at once.",
        Code::UserAgentDisconnected, Owner::UserAgent, true, false, Fix::Retry, std::nullopt,
        "Agent wrote a line longer than the 16 MiB limit; it was dropped"}},
      {"auth required", AcpError::auth_required(),
       with_detail(kAuthRequired, "Authentication required")},
      {"session not found", AcpError::session_not_found("s-1"),
       with_detail(kSessionNotFound, "Session not found: s-1")},
      {"method not found", AcpError::method_not_found("session/set_mode"),
       with_detail(kUnsupported, "Method not supported: session/set_mode")},
      {"invalid params", AcpError::invalid_params("cwd"),
       with_detail(kInvalidParams, "Invalid parameters: cwd")},
      {"not connected",
       AcpError::not_connected(),
       {"QuroUI lost its Agent protocol connection", Code::UserAgentDisconnected, Owner::UserAgent,
        true, false, Fix::ReconnectAgent, Place::AgentSettings, "ACP protocol not connected"}},
      // Internal errors: only -32603 and HTTP error statuses are searched;
      // the agent's own words follow the code in the detail, sanitised.
      {"internal, bare standard message", AcpError::agent_internal(" Internal ERROR ", -32603, {}),
       fallback(internal)},
      {"internal, message classified", AcpError::agent_internal("Rate limit reached", -32603, {}),
       with_detail(kRateLimited, internal + ": Rate limit reached")},
      {"internal, other code never classified but shown",
       AcpError::agent_internal("rate limit", 1, json(R"({"error":"402"})")),
       fallback("Agent internal error (code 1): 402 / rate limit")},
      {"internal, words naming nothing are still shown",
       AcpError::agent_internal("Internal error", -32603,
                                json(R"({"details":"Tool registry was closed  "})")),
       fallback(internal + ": Tool registry was closed")},
      {"internal, the same words once, a key in them redacted",
       AcpError::agent_internal("request with sk-live-123 failed", -32603,
                                json(R"({"message":"request with sk-live-123 failed"})")),
       fallback(internal + ": request with <redacted> failed")},
      {"internal, a quoted key header redacts the words but keeps the code",
       AcpError::agent_internal("sent x-api-key: abc123 upstream", 1, {}),
       fallback("Agent internal error (code 1): <redacted header>")},
      // Gemini CLI passes the model API's status on as the code, with the
      // API's own words.
      {"status 400, the API's wrong-key answer",
       AcpError::agent_internal("API key not valid. Please pass a valid API key.", 400, {}),
       with_detail(kProviderAuth,
                   "Agent internal error (code 400): API key not valid. Please "
                   "pass a valid API key.")},
      {"status 429, the agent's quota words",
       AcpError::agent_internal("Rate limit exceeded. Try again later.", 429, {}),
       with_detail(kRateLimited,
                   "Agent internal error (code 429): Rate limit exceeded. Try again later.")},
      {"status 404, an unknown model",
       AcpError::agent_internal("models/gemini-9 is not found for API version v1beta, or is not "
                                "supported for generateContent.",
                                404, {}),
       with_detail(kModelNotFound,
                   "Agent internal error (code 404): models/gemini-9 is not found for API "
                   "version v1beta, or is not supported for generateContent.")},
      {"status 404, words that name nothing: the model the request named",
       AcpError::agent_internal("Something odd happened", 404, {}),
       with_detail(kModelNotFound, "Agent internal error (code 404): Something odd happened")},
      // The providers' real answers for a model the key cannot use, as the
      // CLIs pass them on.
      {"Claude Code's unknown model",
       AcpError::agent_internal("There's an issue with the selected model (claude-opus-4-6). It "
                                "may not exist or you may not have access to it.",
                                -32603, {}),
       with_detail(kModelNotFound,
                   internal + ": There's an issue with the selected model (claude-opus-4-6). It "
                              "may not exist or you may not have access to it.")},
      {"OpenAI's unknown model",
       AcpError::agent_internal(
           "Internal error", -32603,
           json(
               R"({"message":"The model `gpt-5.5` does not exist or you do not have access to it."})")),
       with_detail(kModelNotFound, internal + ": The model `gpt-5.5` does not exist or you do not "
                                              "have access to it.")},
      {"status 503, words that name nothing: the status does",
       AcpError::agent_internal("Something odd happened", 503, {}),
       with_detail(kGateway, "Agent internal error (code 503): Something odd happened")},
      {"status 400, words that name nothing",
       AcpError::agent_internal("Something odd happened", 400, {}),
       fallback("Agent internal error (code 400): Something odd happened")},
      {"code 600 is no HTTP status", AcpError::agent_internal("rate limit", 600, {}),
       fallback("Agent internal error (code 600): rate limit")},
      {"internal, -32602 never classified", AcpError::agent_internal("rate limit", -32602, {}),
       fallback("Agent internal error (code -32602): rate limit")},
      {"internal, data before message",
       AcpError::agent_internal("rate limit", -32603,
                                json(R"({"error":{"message":"Insufficient balance"}})")),
       with_detail(kBilling, internal + ": Insufficient balance / rate limit")},
      {"internal, unmatched data falls through to the message",
       AcpError::agent_internal("rate limit", -32603, json(R"(["nothing here"])")),
       with_detail(kRateLimited, internal + ": nothing here / rate limit")},
      {"internal, unvisited data member",
       AcpError::agent_internal("", -32603, json(R"({"reason":"rate limit"})")),
       fallback(internal)},
      {"internal, busy", AcpError::agent_internal("Conversation is ALREADY processing", -32603, {}),
       with_detail(kBusy, internal + ": Conversation is ALREADY processing")},
      // A standard message is skipped, not classified ("Invalid request" is
      // also a provider needle).
      {"internal, standard message skipped",
       AcpError::agent_internal("Invalid request", -32603, {}), fallback(internal)},
  };
  for (const auto& c : cases) {
    const AgentSendError out = AgentSendError::from_acp_error_ref(c.error);
    EXPECT_EQ(base::write_json(out.stream_error), written(c.expected)) << c.name;
    EXPECT_EQ(out.to_string(), c.expected.message) << c.name;
  }
}

TEST(AgentSendError, FromAgentError) {
  struct Case {
    const char* name;
    AgentError error;
    Expected expected;
  };
  const Case cases[] = {
      {"bad request quoting an unsupported method",
       AgentError::bad_request("x: Method not supported: m"),
       with_detail(kUnsupported, "x: Method not supported: m")},
      {"bad request quoting invalid parameters", AgentError::bad_request("Invalid parameters: p"),
       with_detail(kInvalidParams, "Invalid parameters: p")},
      {"bad request matched exactly", AgentError::bad_request("method not supported"),
       fallback("method not supported")},
      {"unauthorized", AgentError::unauthorized("login"), with_detail(kAuthRequired, "login")},
      {"forbidden",
       AgentError::forbidden("blocked path"),
       {"QuroUI blocked the request before it reached the Agent", Code::QurouiPermissionError,
        Owner::Quroui, false, true, Fix::SendFeedback, Place::Feedback, "blocked path"}},
      {"not found, session prefix", AgentError::not_found("Session not found: s"),
       with_detail(kSessionNotFound, "Session not found: s")},
      {"not found, prefix in lower case", AgentError::not_found("session not found: s"),
       fallback("session not found: s")},
      {"not found, the conversation's agent deleted",
       AgentError::agent_deleted("a1b2c3d4"),
       {"The selected Agent was deleted; choose another Agent in a new conversation",
        Code::UserAgentNotInstalled, Owner::UserAgent, false, false, Fix::StartNewSession,
        Place::NewConversation,
        "the conversation's agent a1b2c3d4 no longer exists; choose another agent and start a "
        "new conversation with it"}},
      {"conflict", AgentError::conflict("rate limit"), fallback("rate limit")},
      {"archived", AgentError::conversation_archived("c"), fallback("c")},
      // Lifecycle rules win over the provider's "not found".
      {"bad gateway, session", AgentError::bad_gateway("Upstream: Session not found"),
       with_detail(kSessionNotFound, "Upstream: Session not found")},
      {"bad gateway, a session by its id, not a provider endpoint",
       AgentError::bad_gateway("Session 9f2c-41 not found"),
       with_detail(kSessionNotFound, "Session 9f2c-41 not found")},
      {"bad gateway, 402 inside 4023", AgentError::bad_gateway("error 4023 from upstream"),
       with_detail(kBilling, "error 4023 from upstream")},
      {"bad gateway, busy", AgentError::bad_gateway("CONVERSATION IS ALREADY PROCESSING"),
       with_detail(kBusy, "CONVERSATION IS ALREADY PROCESSING")},
      {"bad gateway, nothing matched", AgentError::bad_gateway("odd"), fallback("odd")},
      {"bad gateway, detail sanitised", AgentError::bad_gateway("<p>quota</p> sk-abc"),
       with_detail(kRateLimited, "quota <redacted>")},
      {"timeout",
       AgentError::timeout("60s"),
       {"The model provider did not respond in time", Code::UserLlmProviderTimeout,
        Owner::UserLlmProvider, true, false, Fix::Retry, std::nullopt, "60s"}},
      {"rate limited", AgentError::rate_limited(), with_detail(kRateLimited, "Rate limited")},
      {"internal",
       AgentError::internal("db"),
       {"QuroUI failed while sending the message", Code::QurouiInternalError, Owner::Quroui, true,
        true, Fix::SendFeedback, Place::Feedback, "db"}},
      {"acp", AgentError::acp(AcpError::auth_required()),
       with_detail(kAuthRequired, "Authentication required")},
      {"acp internal", AgentError::acp(AcpError::agent_internal("429", -32603, {})),
       with_detail(kRateLimited, "Agent internal error (code -32603): 429")},
  };
  for (const auto& c : cases) {
    const AgentSendError out = AgentSendError::from_agent_error_ref(c.error);
    EXPECT_EQ(base::write_json(out.stream_error), written(c.expected)) << c.name;
    EXPECT_EQ(out.to_string(), c.expected.message) << c.name;
    EXPECT_EQ(AgentSendError::from_agent_error(c.error).stream_error, out.stream_error) << c.name;
  }
}

// The only record with a workspace path: the detail is sanitised, the path
// is kept as it is so that the UI can name it.
TEST(AgentSendError, WorkspacePathRecord) {
  const std::string path = "/home/u/my   project/<x>";
  const AgentSendError out =
      AgentSendError::from_agent_error(AgentError::workspace_path_runtime_unavailable(path));
  EXPECT_EQ(base::write_json(out.stream_error),
            R"({"message":"Current Agent failed to run in this workspace path",)"
            R"("code":"WORKSPACE_PATH_RUNTIME_UNAVAILABLE","ownership":"quroui",)"
            R"("detail":"/home/u/my project/","workspacePath":"/home/u/my   project/<x>",)"
            R"("retryable":false,"feedback_recommended":false,)"
            R"("resolution":{"kind":"start_new_session","target":"new_conversation"}})");
}

// An agent that ended under a turn: the sentence says how it ended (the
// signal before the exit status) and what to do.
TEST(AgentSendError, FromProcessExit) {
  struct Case {
    std::optional<int> code;
    std::optional<int> signal;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, 9,
       "The selected Agent process was ended by signal 9. Send your message again to restart it."},
      {137, 9,
       "The selected Agent process was ended by signal 9. Send your message again to restart it."},
      {1, std::nullopt,
       "The selected Agent process exited with status 1. Send your message again to restart it."},
      {std::nullopt, std::nullopt,
       "The selected Agent process ended. Send your message again to restart it."},
  };
  for (const auto& c : cases) {
    const AgentSendError out =
        AgentSendError::from_process_exit(c.code, c.signal, "Agent process exited  (signal:9)");
    EXPECT_EQ(out.to_string(), c.message);
    EXPECT_EQ(base::write_json(out.stream_error),
              std::string(R"({"message":")") + c.message +
                  R"(","code":"USER_AGENT_DISCONNECTED","ownership":"user_agent",)"
                  R"x("detail":"Agent process exited (signal:9)","retryable":true,)x"
                  R"("feedback_recommended":false,"resolution":{"kind":"retry"}})");
  }
}

TEST(AgentSendError, MakeSanitisesAGivenDetailOnly) {
  const api_types::AgentErrorResolution resolution{Fix::Retry, std::nullopt};
  const AgentSendError with =
      AgentSendError::make("m", Code::UserLlmProviderTimeout, Owner::UserLlmProvider,
                           "token=abc  late", true, false, resolution);
  EXPECT_EQ(with.stream_error.detail, "<redacted> late");
  EXPECT_EQ(base::write_json(with.stream_error),
            R"({"message":"m","code":"USER_LLM_PROVIDER_TIMEOUT","ownership":"user_llm_provider",)"
            R"("detail":"<redacted> late","retryable":true,"feedback_recommended":false,)"
            R"("resolution":{"kind":"retry"}})");

  const AgentSendError without =
      AgentSendError::make("m", Code::UserLlmProviderTimeout, Owner::UserLlmProvider, std::nullopt,
                           true, false, resolution);
  EXPECT_FALSE(without.stream_error.detail.has_value());
  EXPECT_FALSE(without.stream_error.workspace_path.has_value());

  // An empty detail is present and empty.
  const AgentSendError empty = AgentSendError::from_agent_error_ref(AgentError::conflict(""));
  EXPECT_EQ(empty.stream_error.detail, "");
}

ErrorClassification agent_rule(std::string_view message, Code code, bool retryable, Fix kind,
                               Place target) {
  return {message, code, kind, target, Owner::UserAgent, retryable, false};
}

TEST(ClassifyAgentLifecycle, RulesInOrder) {
  const auto startup_failed =
      agent_rule("The selected Agent failed to start", Code::UserAgentStartupFailed, false,
                 Fix::CheckAgentInstallation, Place::AgentSettings);
  const auto session = agent_rule("The Agent session was not found", Code::UserAgentSessionNotFound,
                                  true, Fix::StartNewSession, Place::NewConversation);
  struct Case {
    const char* lower;
    std::optional<ErrorClassification> expected;
  };
  const Case cases[] = {
      {"agent process exited before initialize handshake completed (exit code 1)",
       agent_rule("The selected Agent exited before it finished starting",
                  Code::UserAgentHandshakeFailed, true, Fix::CheckAgentInstallation,
                  Place::AgentSettings)},
      {"child process exited with code 3",
       agent_rule("The selected Agent process exited unexpectedly", Code::UserAgentDisconnected,
                  true, Fix::ReconnectAgent, Place::AgentSettings)},
      {"initialize handshake timed out after 30s",
       agent_rule("The selected Agent did not finish starting in time",
                  Code::UserAgentHandshakeTimeout, true, Fix::ReconnectAgent,
                  Place::AgentSettings)},
      {"找到 cli 但 acp 初始化失败",
       agent_rule("The selected Agent CLI was found but could not initialize ACP",
                  Code::UserAgentAcpInitFailed, false, Fix::CheckAgentInstallation,
                  Place::AgentSettings)},
      {"max reconnect attempts reached",
       agent_rule("The selected Agent protocol is incompatible", Code::UserAgentProtocolMismatch,
                  false, Fix::CheckAgentVersion, Place::AgentSettings)},
      {"no previous sessions found for /p",
       agent_rule("No previous Agent session was found for this project",
                  Code::UserAgentNoPreviousSession, true, Fix::StartNewSession,
                  Place::NewConversation)},
      {"failed to connect mcp server x",
       agent_rule("The selected Agent disconnected from an MCP server", Code::UserAgentDisconnected,
                  true, Fix::ReconnectAgent, Place::AgentSettings)},
      {"team slot cannot work unattended: the agent does not trust the folder /w, so it "
       "disabled its mcp servers (no previous sessions found; session not found)",
       agent_rule("The selected Agent cannot work in the team", Code::UserAgentStartupFailed, false,
                  Fix::CheckAgentInstallation, Place::AgentSettings)},
      // An earlier rule wins over a later one in the same text.
      {"session not found; command not found", session},
      // A session named by its id, as agents built on the ACP SDK's example
      // say it; before the provider's "not found".
      {"session 9f2c-41 not found", session},
      {"error: session \"abc\" not found; command not found", session},
      {"native binary not found", startup_failed},
      {"managed install: platform binary missing", startup_failed},
      {"platform binary missing", std::nullopt},
      {"codex: command not found",
       agent_rule("The selected Agent command was not found", Code::UserAgentCommandNotFound, false,
                  Fix::CheckLocalCommand, Place::AgentSettings)},
      {"missing environment variable: key",
       agent_rule("The selected Agent is missing a required environment variable",
                  Code::UserAgentMissingEnv, false, Fix::CheckAgentInstallation,
                  Place::AgentSettings)},
      // The rules expect lower case; upper case is the caller's job.
      {"Session not found", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = classify_agent_lifecycle(c.lower);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.lower;
    if (got) {
      EXPECT_EQ(got->message, c.expected->message) << c.lower;
    }
    EXPECT_EQ(got, c.expected) << c.lower;
  }
}

ErrorClassification provider_rule(std::string_view message, Code code, bool retryable, Fix kind,
                                  std::optional<Place> target) {
  return {message, code, kind, target, Owner::UserLlmProvider, retryable, false};
}

TEST(ClassifyProviderText, RulesInOrder) {
  const auto billing = provider_rule("The model provider account requires billing attention",
                                     Code::UserLlmProviderBillingRequired, false,
                                     Fix::CheckProviderBilling, Place::ProviderSettings);
  const auto permission = provider_rule("The model provider denied access to the request",
                                        Code::UserLlmProviderPermissionDenied, false,
                                        Fix::CheckProviderCredentials, Place::ProviderSettings);
  const auto model = provider_rule("The configured model was not found by the provider",
                                   Code::UserLlmProviderModelNotFound, false, Fix::ChangeModel,
                                   Place::ProviderSettings);
  const auto timeout = provider_rule("The model provider did not respond in time",
                                     Code::UserLlmProviderTimeout, true, Fix::Retry, std::nullopt);
  const auto server =
      provider_rule("The model provider returned a server error", Code::UserLlmProviderGatewayError,
                    true, Fix::Retry, std::nullopt);
  struct Case {
    const char* lower;
    std::optional<ErrorClassification> expected;
  };
  const Case cases[] = {
      {"status 4023", billing},
      {"visit plans & billing", billing},
      {"402 forbidden", billing},
      {"permission denied; 401", permission},
      {"invalid x-api-key",
       provider_rule("The model provider rejected the request", Code::UserLlmProviderAuthFailed,
                     false, Fix::CheckProviderCredentials, Place::ProviderSettings)},
      {"the request signature we calculated does not match",
       provider_rule("The model provider configuration is invalid",
                     Code::UserLlmProviderConfigError, false, Fix::CheckProviderBaseUrl,
                     Place::ProviderSettings)},
      {"function calling is not enabled for this model",
       provider_rule("The configured model does not support this request",
                     Code::UserLlmProviderUnsupportedModel, false, Fix::ChangeModel,
                     Place::ProviderSettings)},
      {"prompt is too long: 300000 tokens",
       provider_rule("The request is too large for the configured model context window",
                     Code::UserLlmProviderContextTooLarge, false, Fix::ReduceContext,
                     std::nullopt)},
      {"invalid schema for function 'x'",
       provider_rule("The model provider rejected an internal tool schema",
                     Code::UserLlmProviderInvalidToolSchema, true, Fix::Retry, std::nullopt)},
      // "model not found" is found before the endpoint's "not found".
      {"model not found", model},
      {"the model identifier is invalid", model},
      {"there's an issue with the selected model (claude-opus-4-6). it may not exist or you may "
       "not have access to it.",
       model},
      {"the model `gpt-5.5` does not exist or you do not have access to it.", model},
      // As Codex quotes it, with a URL whose port holds "403".
      {"unexpected status 404 not found: the model `gpt-5.4` does not exist or you do not have "
       "access to it., url: http://127.0.0.1:40373/v1/responses",
       model},
      // The same words about something else than a model are no model's.
      {"the file does not exist or you do not have access to it.", std::nullopt},
      {"404 page not found", provider_rule("The model provider endpoint was not found",
                                           Code::UserLlmProviderEndpointNotFound, false,
                                           Fix::CheckProviderBaseUrl, Place::ProviderSettings)},
      {"quota used up",
       provider_rule("The model provider rate limited the request",
                     Code::UserLlmProviderRateLimited, true, Fix::Retry, std::nullopt)},
      {"empty response from llm",
       provider_rule("The model provider returned an empty response",
                     Code::UserLlmProviderEmptyResponse, true, Fix::Retry, std::nullopt)},
      {"deadline exceeded", timeout},
      {"504 bad gateway", timeout},
      {"connection refused",
       provider_rule("The model provider could not be reached", Code::UserLlmProviderNetworkError,
                     true, Fix::CheckProviderBaseUrl, Place::ProviderSettings)},
      {"invalid_request_error: content is required",
       provider_rule("The model provider rejected the request", Code::UserLlmProviderInvalidRequest,
                     false, Fix::SendFeedback, Place::Feedback)},
      {"503 service unavailable", server},
      {"provider error",
       provider_rule("The model provider returned an error", Code::UserLlmProviderGatewayError,
                     true, Fix::Retry, std::nullopt)},
      {"RATE LIMIT", std::nullopt},
      {"all good", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = classify_provider_text(c.lower);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.lower;
    if (got) {
      EXPECT_EQ(got->message, c.expected->message) << c.lower;
    }
    EXPECT_EQ(got, c.expected) << c.lower;
  }
}

TEST(CollectAcpDataTexts, VisitsErrorDetailsMessageDepthFirst) {
  struct Case {
    const char* data;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {R"("plain")", {"plain"}},
      {R"(["a", 1, null, ["b"], {"message": "c"}])", {"a", "b", "c"}},
      // Object members in the order error, details, message, whatever the
      // order of the text; other members are not visited.
      {R"({"message": "m", "details": "d", "other": "o", "error": {"message": "em", "code": "x"}})",
       {"em", "d", "m"}},
      {R"({"details": [{"error": "x"}, "y"]})", {"x", "y"}},
      {R"(42)", {}},
      {R"({"error": 5, "message": true})", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> texts = {"kept"};
    collect_acp_data_texts(json(c.data), texts);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(texts, expected) << c.data;
  }
}

}  // namespace
}  // namespace quroui::ai_agent::send_error_test
