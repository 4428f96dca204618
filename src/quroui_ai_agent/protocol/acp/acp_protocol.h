// The client end of the Agent Client Protocol over one agent process's
// standard streams, for the whole life of that process.
//
//   auto [perm_tx, perm_rx] = base::bounded_queue<PermissionRequest>(32);
//   auto [note_tx, note_rx] = base::bounded_queue<acp::SessionNotification>(256);
//   auto connected = co_await AcpProtocol::connect(
//       std::move(to_agent), std::move(from_agent),
//       {.events = runtime, .permissions = perm_tx, .notifications = note_tx});
//   if (!connected) ...                     // AcpError: InitTimeout, Disconnected, …
//   auto opened = co_await (*connected)->new_session({.cwd = workspace});
//
// `connect` performs the initialize handshake (at most 30 s). From then on
// the connection serves the agent's two methods:
//  - "session/update": a copy of one that may carry session state
//    (may_carry_session_state) goes to the notification queue (waiting
//    for room: the agent is held back rather than an update lost); unless a
//    "session/load" is outstanding (its replayed history must not reach the
//    conversation), the update is then logged, translated into stream
//    events and sent on the event channel, in the agent's order. A
//    lossless subscriber of that channel that is full makes it wait too.
//  - "session/request_permission": handed to the permission queue with a
//    one-shot reply; answered "selected" with the chosen option, or
//    "cancelled" when the router is gone or drops the reply. The wait for
//    the user holds up nothing else.
// Every other request from the agent is answered -32601 (the file-system and
// terminal methods were never offered).
//
// Requests to the agent: "session/prompt" has no time limit (the agent's
// exit ends it at once, and so does a line too long to read,
// kMaxAgentLineBytes); the control requests (new, load, set_mode,
// set_model, set_config_option) fail after 30 s as if their response had
// been lost, so a wedged agent cannot hang a caller forever.
//
// Dropping the AcpProtocol ends the connection: the pipes close, the queues
// close for their readers. A connection that ended is never reopened; every
// request then fails with NotConnected without touching the wire.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_rpc.h"
#include "base/oneshot.h"
#include "base/queue.h"
#include "base/task.h"
#include "quroui_ai_agent/agent_runtime.h"
#include "quroui_ai_agent/protocol/acp/connection.h"
#include "quroui_ai_agent/protocol/acp/schema.h"
#include "quroui_ai_agent/protocol/events/stream_event.h"

namespace quroui::ai_agent::acp {

// The answer to a permission request.
struct PermissionDecision {
  enum class Kind { Selected, Cancelled };
  Kind kind = Kind::Cancelled;
  std::string option_id;  // Selected

  static PermissionDecision selected(std::string option_id) {
    return {Kind::Selected, std::move(option_id)};
  }
  static PermissionDecision cancelled() { return {Kind::Cancelled, {}}; }
};

// A permission request of the agent, as the permission router receives it:
// the request exactly as received, and the reply it answers at most once
// (dropping it counts as cancelled).
struct PermissionRequest {
  RequestPermissionRequest request;
  base::OneshotSender<PermissionDecision> reply;
};

// Where the connection hands on what it receives: translated events to the
// agent's runtime (its event channel), copies of the updates that may carry
// session state and permission requests to the two queues. All three are
// held until the connection ends, which closes the queues for their readers.
struct AcpChannels {
  std::optional<AgentRuntime> events;
  base::QueueSender<PermissionRequest> permissions;
  base::QueueSender<SessionNotification> notifications;
};

// Whether an update can carry session state (the commands, the mode, the
// configuration options, the context usage): the updates the notification
// queue gets. The stream of message chunks and tool calls cannot.
bool may_carry_session_state(const SessionUpdate& update);

// The longest line read from an agent (16 MiB). A longer one is dropped,
// and every request waiting at that moment fails with
// AcpError::LineTooLong: the line may have been its answer, which would
// otherwise never come. The connection reads on.
inline constexpr std::size_t kMaxAgentLineBytes = 16 * 1024 * 1024;

struct AcpProtocolOptions {
  std::chrono::milliseconds initialize_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds control_request_timeout{std::chrono::seconds(30)};
};

class AcpProtocol final : public AcpConnection {
 public:
  struct Shared;

  // Starts the connection over the agent's stdin (`to_agent`) and stdout
  // (`from_agent`) and performs "initialize". Fails with InitTimeout when no
  // answer comes within the limit, Disconnected ("Init channel dropped")
  // when the agent's output ends first, or the agent's error answer.
  static base::Task<AcpResult<std::shared_ptr<AcpProtocol>>> connect(
      std::unique_ptr<base::ByteWriter> to_agent, std::unique_ptr<base::ByteReader> from_agent,
      AcpChannels channels, AcpProtocolOptions options = {});

  // Ends the connection (the agent sees its stdin close).
  ~AcpProtocol() override;
  AcpProtocol(const AcpProtocol&) = delete;
  AcpProtocol& operator=(const AcpProtocol&) = delete;

  base::Task<AcpResult<NewSessionResponse>> new_session(NewSessionRequest request) override;
  base::Task<AcpResult<LoadSessionResponse>> load_session(LoadSessionRequest request) override;
  base::Task<AcpResult<PromptResponse>> prompt(PromptRequest request) override;
  base::Task<AcpResult<SetSessionModeResponse>> set_mode(SetSessionModeRequest request) override;
  base::Task<AcpResult<SetSessionModelResponse>> set_model(SetSessionModelRequest request) override;
  base::Task<AcpResult<SetSessionConfigOptionResponse>> set_config_option(
      SetSessionConfigOptionRequest request) override;
  void cancel(CancelNotification notification) override;

  // Any other request, by method name, with no time limit: the result as
  // the agent sent it.
  base::Task<AcpResult<base::Json>> send_request(std::string method, base::Json params);

  // Closes the agent's standard input once the messages queued so far are
  // written: the polite way to ask an agent to exit. Answers to requests
  // already sent are still read; new requests fail with NotConnected.
  void close_agent_input();

  // Ends the connection now, as the end of the agent's output would: every
  // waiting request fails as a lost response, later ones with NotConnected.
  // For an agent that has exited while something it started still holds
  // its output open, so that no end of file will come.
  void end_connection();

  std::expected<void, AcpError> ensure_connected() const override;
  std::optional<InitializeResponse> initialize_response() const override;
  std::optional<std::vector<AuthMethod>> auth_methods() const override;
  std::optional<AgentCapabilities> agent_capabilities() const override;

  // Private: made by `connect`.
  AcpProtocol(std::shared_ptr<Shared> shared, base::OneshotSender<bool> shutdown,
              InitializeResponse init, AcpProtocolOptions options);

 private:
  template <class Response>
  // Sends `params` (compact JSON text) and reads the answer as Response;
  // `limit` bounds the wait as if the response had been lost.
  base::Task<AcpResult<Response>> call(std::string_view method, std::string params,
                                       std::optional<std::chrono::milliseconds> limit);

  std::shared_ptr<Shared> shared_;
  std::mutex shutdown_mu_;
  base::OneshotSender<bool> shutdown_;
  const InitializeResponse init_response_;
  const AcpProtocolOptions options_;
};

}  // namespace quroui::ai_agent::acp
