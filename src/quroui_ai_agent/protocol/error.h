// Failures of an agent process and of the ACP connection to it, and why an
// agent was stopped.
//
// The ACP client maps every JSON-RPC error that an agent answers to one of
// our requests with AcpError::from_sdk and the method it sent:
//
//   auto err = AcpError::from_sdk({.code = -32602, .message = "bad"}, "session/prompt");
//   log_line(err.to_string());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "quroui_common/enums.h"

namespace quroui::ai_agent {

// A JSON-RPC error object as an agent answered it.
struct JsonRpcErrorObject {
  std::int32_t code = 0;
  std::string message;
  std::optional<base::Json> data;
};

class AcpError {
 public:
  enum class Kind {
    SpawnFailed,      // message
    StartupCrash,     // exit_code, signal, stderr
    Disconnected,     // exit_code, signal, stderr
    AuthRequired,     // -
    SessionNotFound,  // session_id (in text())
    MethodNotFound,   // method (in text())
    InvalidParams,    // message
    AgentInternal,    // message, code, data
    NotConnected,     // -
    InitTimeout,      // timeout_secs
    LineTooLong,      // limit_bytes
  };

  static AcpError spawn_failed(std::string message);
  static AcpError startup_crash(std::optional<std::int32_t> exit_code,
                                std::optional<std::string> signal, std::string stderr_text);
  static AcpError disconnected(std::optional<std::int32_t> exit_code,
                               std::optional<std::string> signal, std::string stderr_text);
  static AcpError auth_required();
  static AcpError session_not_found(std::string session_id);
  static AcpError method_not_found(std::string method);
  static AcpError invalid_params(std::string message);
  static AcpError agent_internal(std::string message, std::int32_t code,
                                 std::optional<base::Json> data);
  static AcpError not_connected();
  static AcpError init_timeout(std::uint64_t timeout_secs);
  // The agent wrote a line longer than the connection reads (`limit_bytes`)
  // while the request waited: its answer may have been that line.
  static AcpError line_too_long(std::uint64_t limit_bytes);

  // The error an agent's JSON-RPC answer to `method` stands for: -32601 is
  // MethodNotFound(method); -32000 AuthRequired; -32002 and -32001
  // SessionNotFound carrying `method` (the only text at hand); -32602 a
  // "Session not found: <id>" in the data, else InvalidParams; any other
  // code a "Session not found" in the data, else AgentInternal. Before the
  // last two, "Session not found" (case as written), or a session named
  // missing by its id (names_missing_session_id), anywhere in the message
  // or the data's texts (collect_acp_data_texts) is SessionNotFound carrying
  // `method`, whatever the code.
  static AcpError from_sdk(JsonRpcErrorObject error, std::string_view method);

  Kind kind() const { return kind_; }
  // The single text of the variant: message, session id or method; the
  // stderr for StartupCrash and Disconnected; empty otherwise.
  const std::string& text() const { return text_; }
  const std::optional<std::int32_t>& exit_code() const { return exit_code_; }
  const std::optional<std::string>& signal() const { return signal_; }
  std::int32_t code() const { return code_; }
  const std::optional<base::Json>& data() const { return data_; }
  std::uint64_t timeout_secs() const { return timeout_secs_; }
  std::uint64_t limit_bytes() const { return limit_bytes_; }

  // The display text ("Failed to spawn agent process: …", "Agent process
  // disconnected (exit code 1)", "Agent internal error (code -32603)", …).
  std::string to_string() const;

  friend bool operator==(const AcpError&, const AcpError&) = default;

 private:
  explicit AcpError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<std::int32_t> exit_code_;
  std::optional<std::string> signal_;
  std::int32_t code_ = 0;
  std::optional<base::Json> data_;
  std::uint64_t timeout_secs_ = 0;
  std::uint64_t limit_bytes_ = 0;
};

// The session id of a "Session not found: <id>" answer hidden in a JSON-RPC
// error's data: an object (or a JSON string holding one) whose "error"
// member begins with exactly that prefix; the rest, trimmed, is the id.
// None for anything else, malformed text included.
std::optional<std::string> extract_session_not_found(const std::optional<base::Json>& data);

// True when `text` names a session missing by its id, as agents built on
// the ACP SDK's example throw it: "Session <id> not found" ("session", one
// or more spaces, an id of one or more characters other than white space,
// one or more spaces, "not found"), ASCII case ignored, "session" not
// preceded by a letter or digit.
bool names_missing_session_id(std::string_view text);

// A size in bytes as people read it: "16 MiB" for a whole number of MiB,
// "16384 bytes" otherwise.
std::string byte_size_text(std::uint64_t bytes);

// True when `message` is only the standard name of a JSON-RPC error ("Parse
// error", "Invalid request", "Method not found", "Invalid params", "Internal
// error"), ASCII letter case ignored: such a message says nothing its code
// does not.
bool is_standard_jsonrpc_message(std::string_view message);

// Appends the texts an agent put into a JSON-RPC error's data, depth first:
// a string itself; an array's elements in order; an object's "error", then
// "details", then "message" members (no other member); nothing for other
// values.
void collect_acp_data_texts(const base::Json& value, std::vector<std::string>& texts);

// " (exit code 1, SIGKILL)", " (exit code 1)", " (SIGKILL)" or "".
std::string process_suffix(const std::optional<std::int32_t>& exit_code,
                           const std::optional<std::string>& signal);

// Why an agent was stopped; the cause of a kill is the task manager's
// AgentKillReason.
class CloseReason {
 public:
  enum class Kind { Cancelled, Killed, ProcessExited, Other };

  static CloseReason cancelled();
  static CloseReason killed(std::optional<common::AgentKillReason> cause);
  static CloseReason process_exited(std::optional<std::int32_t> exit_code,
                                    std::optional<std::string> signal, std::string detail);
  static CloseReason other(std::string message);

  Kind kind() const { return kind_; }
  const std::optional<common::AgentKillReason>& cause() const { return cause_; }

  // The sentence shown when a turn ends because its agent went away
  // ("Conversation cancelled", "Agent killed: idle timeout", "Agent process
  // exited (exit code 137)", …).
  std::string user_facing_message() const;

 private:
  explicit CloseReason(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::optional<common::AgentKillReason> cause_;
  std::optional<std::int32_t> exit_code_;
  std::optional<std::string> signal_;
  std::string text_;  // detail of ProcessExited, message of Other
};

}  // namespace quroui::ai_agent
