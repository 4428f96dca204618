#include "quroui_ai_agent/protocol/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace quroui::ai_agent {
namespace {

base::Json json(std::string_view text) { return base::parse_json(text).value().value; }

TEST(AcpError, DisplayTexts) {
  struct Case {
    AcpError error;
    const char* display;
  };
  const Case cases[] = {
      {AcpError::spawn_failed("No such file or directory (os error 2)"),
       "Failed to spawn agent process: No such file or directory (os error 2)"},
      // The stderr is kept for the failure report, never displayed.
      {AcpError::startup_crash(1, std::nullopt, "boom"),
       "Agent process exited before initialize handshake completed (exit code 1)"},
      {AcpError::startup_crash(std::nullopt, "SIGSEGV", ""),
       "Agent process exited before initialize handshake completed (SIGSEGV)"},
      {AcpError::disconnected(std::nullopt, std::nullopt, "trace"), "Agent process disconnected"},
      {AcpError::disconnected(-1, "SIGKILL", ""),
       "Agent process disconnected (exit code -1, SIGKILL)"},
      {AcpError::auth_required(), "Authentication required"},
      {AcpError::session_not_found("s-1"), "Session not found: s-1"},
      {AcpError::method_not_found("session/set_mode"), "Method not supported: session/set_mode"},
      {AcpError::invalid_params("missing cwd"), "Invalid parameters: missing cwd"},
      {AcpError::not_connected(), "ACP protocol not connected"},
      {AcpError::init_timeout(30), "Initialize handshake timed out after 30s"},
      {AcpError::init_timeout(18446744073709551615ull),
       "Initialize handshake timed out after 18446744073709551615s"},
      {AcpError::line_too_long(16 * 1024 * 1024),
       "Agent wrote a line longer than the 16 MiB limit; it was dropped"},
      {AcpError::line_too_long(1000),
       "Agent wrote a line longer than the 1000 bytes limit; it was dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.display);
  EXPECT_EQ(AcpError::startup_crash(1, std::nullopt, "boom").text(), "boom");
}

// An agent's internal error shows its own words when it has any; an empty
// message or the bare JSON-RPC name of the code shows the code instead.
TEST(AcpError, AgentInternalDisplay) {
  struct Case {
    const char* message;
    std::int32_t code;
    std::optional<base::Json> data;
    const char* display;
  };
  const Case cases[] = {
      {"  Internal ERROR \t", -32603, std::nullopt, "Agent internal error (code -32603)"},
      {"internal error", -32603, std::nullopt, "Agent internal error (code -32603)"},
      {"Parse error", -32700, std::nullopt, "Agent internal error (code -32700)"},
      {"INVALID REQUEST", -32600, std::nullopt, "Agent internal error (code -32600)"},
      {"Method not found", 12, std::nullopt, "Agent internal error (code 12)"},
      {"invalid Params", -1, std::nullopt, "Agent internal error (code -1)"},
      {"", 7, base::Json(5), "Agent internal error (code 7) (5)"},
      // Unicode white space (NBSP, ideographic space) counts as blank.
      {"\u00a0\u3000", 7, std::nullopt, "Agent internal error (code 7)"},
      {"\u00a0 Model overloaded \u3000", -32603, std::nullopt, "Model overloaded"},
      {"internal error.", -32603, std::nullopt, "internal error."},
      {"internal  error", -32603, std::nullopt, "internal  error"},
      {"Rate limit", 429, json(R"({"retry":{"after":3},"a":[1,null]})"),
       R"(Rate limit ({"a":[1,null],"retry":{"after":3}}))"},
      {"x", 1, base::Json(nullptr), "x (null)"},
      {"x", 1, base::Json("text"), R"(x ("text"))"},
      // Invalid UTF-8 in the data does not stop the display.
      {"x", 1, base::Json(std::string("\xff")), "x (\"\xef\xbf\xbd\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcpError::agent_internal(c.message, c.code, c.data).to_string(), c.display)
        << c.message;
  }
}

TEST(AcpError, FromSdkMapsByCode) {
  const base::Json session_object = json(R"({"error":"Session not found: abc-123  "})");
  const base::Json session_text = base::Json(session_object.dump());
  struct Case {
    JsonRpcErrorObject error;
    AcpError expected;
  };
  const std::vector<Case> cases = {
      {{-32601, "Method not found", std::nullopt}, AcpError::method_not_found("session/set_mode")},
      {{-32602, "bad cwd", std::nullopt}, AcpError::invalid_params("bad cwd")},
      {{-32602, "bad cwd", session_object}, AcpError::session_not_found("abc-123")},
      {{-32000, "Authentication required", std::nullopt}, AcpError::auth_required()},
      // Authentication wins over a session hidden in the data.
      {{-32000, "x", session_object}, AcpError::auth_required()},
      {{-32002, "Resource not found", std::nullopt},
       AcpError::session_not_found("session/set_mode")},
      {{-32001, "", session_object}, AcpError::session_not_found("session/set_mode")},
      {{-32603, "Internal error", session_object}, AcpError::session_not_found("abc-123")},
      {{-32603, "Internal error", session_text}, AcpError::session_not_found("abc-123")},
      {{-32603, "boom", base::Json(3)}, AcpError::agent_internal("boom", -32603, base::Json(3))},
      {{-32700, "Parse error", std::nullopt},
       AcpError::agent_internal("Parse error", -32700, std::nullopt)},
      {{-32600, "bad", std::nullopt}, AcpError::agent_internal("bad", -32600, std::nullopt)},
      {{42, "odd", session_text}, AcpError::session_not_found("abc-123")},
      // claude-code-acp: a thrown "Session not found", in the details.
      {{-32603, "Internal error", json(R"({"details":"Session not found"})")},
       AcpError::session_not_found("session/set_mode")},
      {{-32602, "Session not found", std::nullopt},
       AcpError::session_not_found("session/set_mode")},
      {{404, "Session not found for this folder", std::nullopt},
       AcpError::session_not_found("session/set_mode")},
      {{-32603, "Internal error", json(R"({"details":"Model not found"})")},
       AcpError::agent_internal("Internal error", -32603,
                                json(R"({"details":"Model not found"})"))},
      {{42, "odd", json(R"({"error":"session not found: abc"})")},
       AcpError::agent_internal("odd", 42, json(R"({"error":"session not found: abc"})"))},
      // An agent built on the SDK's example: a thrown "Session <id> not
      // found", in the details.
      {{-32603, "Internal error", json(R"({"details":"Session 9f2c-41 not found"})")},
       AcpError::session_not_found("session/set_mode")},
      {{-32603, "Session \"9f2c\" not found", std::nullopt},
       AcpError::session_not_found("session/set_mode")},
  };
  for (const auto& c : cases) {
    const AcpError got = AcpError::from_sdk(c.error, "session/set_mode");
    EXPECT_EQ(got, c.expected) << c.error.code << " " << got.to_string();
  }
  EXPECT_EQ(AcpError::from_sdk({-32601, "", std::nullopt}, "session/set_mode").to_string(),
            "Method not supported: session/set_mode");
}

TEST(AcpError, NamesMissingSessionId) {
  struct Case {
    const char* text;
    bool names;
  };
  const Case cases[] = {
      {"Session 9f2c-41 not found", true},
      {"Error: Session \"abc\" not found in this process", true},
      {"session  abc   NOT FOUND", true},
      {"Session was not found", true},
      {"(session abc not found)", true},
      // Not one word between "session" and "not found".
      {"Session not found", false},
      {"Session a b not found", false},
      {"Session abc\tnot found", false},
      {"Session abc not", false},
      {"Session abc notfound", false},
      // "session" inside a word, or glued to the id.
      {"Subsession abc not found", false},
      {"session/prompt not found", false},
      {"Model gpt-x not found", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_missing_session_id(c.text), c.names) << c.text;
}

TEST(AcpError, ExtractSessionNotFound) {
  struct Case {
    std::optional<base::Json> data;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {json(R"({"error":"Session not found: s1"})"), "s1"},
      {json(R"({"error":"Session not found:   s1 \n","other":1})"), "s1"},
      {json(R"({"error":"Session not found: \u00a0s1\u3000"})"), "s1"},
      {json(R"({"error":"Session not found: a b"})"), "a b"},
      {base::Json(R"({"error":"Session not found: s2"})"), "s2"},
      // The prefix must match exactly and be followed by an id.
      {json(R"({"error":"session not found: s1"})"), std::nullopt},
      {json(R"({"error":"Session not found:s1"})"), std::nullopt},
      {json(R"({"error":" Session not found: s1"})"), std::nullopt},
      {json(R"({"error":"Session not found: "})"), std::nullopt},
      {json(R"({"error":"Session not found:    "})"), std::nullopt},
      {json(R"({"error":"Session not found"})"), std::nullopt},
      // Anything but an object with a string "error" member.
      {json(R"({"error":{"message":"Session not found: s1"}})"), std::nullopt},
      {json(R"({"message":"Session not found: s1"})"), std::nullopt},
      {json(R"(["Session not found: s1"])"), std::nullopt},
      {base::Json("Session not found: s1"), std::nullopt},
      {base::Json(R"({"error":"Session not found: s1")"), std::nullopt},
      {base::Json(R"("{\"error\":\"Session not found: s1\"}")"), std::nullopt},
      {base::Json(""), std::nullopt},
      {base::Json(5), std::nullopt},
      {base::Json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_session_not_found(c.data), c.id) << (c.data ? c.data->dump() : "none");
  }
}

TEST(CloseReason, UserFacingMessages) {
  using common::AgentKillReason;
  struct Case {
    CloseReason reason;
    const char* sentence;
  };
  const Case cases[] = {
      {CloseReason::cancelled(), "Conversation cancelled"},
      {CloseReason::killed(std::nullopt), "Agent killed"},
      {CloseReason::killed(AgentKillReason::IdleTimeout), "Agent killed: idle timeout"},
      {CloseReason::killed(AgentKillReason::AgentErrorRecovery), "Agent killed: error recovery"},
      {CloseReason::killed(AgentKillReason::TeamMcpRebuild), "Agent killed: team MCP rebuild"},
      {CloseReason::killed(AgentKillReason::TeamDeleted), "Agent killed: team deleted"},
      {CloseReason::killed(AgentKillReason::ConversationDeleted),
       "Agent killed: conversation deleted"},
      {CloseReason::killed(AgentKillReason::UserCancelTimeout),
       "Conversation cancelled; agent restarted"},
      {CloseReason::process_exited(137, std::nullopt, ""), "Agent process exited (exit code 137)"},
      {CloseReason::process_exited(std::nullopt, "SIGTERM", "out of memory"),
       "Agent process exited (SIGTERM): out of memory"},
      {CloseReason::process_exited(2, "SIGABRT", "x"),
       "Agent process exited (exit code 2, SIGABRT): x"},
      {CloseReason::process_exited(std::nullopt, std::nullopt, ""), "Agent process exited"},
      {CloseReason::other("Workspace removed"), "Workspace removed"},
      {CloseReason::other(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason.user_facing_message(), c.sentence);
}

}  // namespace
}  // namespace quroui::ai_agent
