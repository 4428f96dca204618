#include "quroui_ai_agent/protocol/acp/acp_protocol.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "base/logging.h"
#include "base/surrogate_halves.h"
#include "base/within.h"
#include "quroui_ai_agent/protocol/acp/wire_log.h"
#include "quroui_ai_agent/protocol/events/translate.h"

namespace quroui::ai_agent::acp {

namespace asio = boost::asio;
using base::Json;
using base::RpcError;

constexpr std::string_view kTarget = kWireLogTarget;
constexpr std::string_view kUpdate = "session/update";
constexpr std::string_view kPermission = "session/request_permission";

// What the connection task, the handlers and the AcpProtocol share.
struct AcpProtocol::Shared {
  std::atomic<bool> connected{true};
  std::atomic<bool> suppress_updates{false};

  mutable std::mutex mu;
  std::shared_ptr<base::JsonRpcPeer> peer;  // reset when the connection ends
  AcpChannels channels;                     // released when the connection ends
  // Per session and chunk kind ("<session>\n<kind>"): a character whose
  // UTF-16 halves the agent split between two chunks is joined here. Used
  // by the reader loop and by a prompt's end, hence the lock.
  std::map<std::string, base::SurrogateJoiner, std::less<>> joiners;
  // joiners.size(), written under `mu` with every change: the reader loop,
  // the only one that adds joiners, skips the settling of a strictly read
  // update while it is 0 without taking the lock.
  std::atomic<std::size_t> joiner_count{0};

  std::shared_ptr<base::JsonRpcPeer> peer_now() const {
    std::lock_guard lock(mu);
    return peer;
  }
  // The peer while the connection is up. The peer learns of the agent's end
  // before the connection task does, so both are asked.
  std::shared_ptr<base::JsonRpcPeer> live_peer() const {
    if (!connected.load(std::memory_order_acquire)) return nullptr;
    auto p = peer_now();
    if (!p || p->ended()) return nullptr;
    return p;
  }
  std::optional<AgentRuntime> events_now() const {
    std::lock_guard lock(mu);
    return channels.events;
  }
  base::QueueSender<PermissionRequest> permissions_now() const {
    std::lock_guard lock(mu);
    return channels.permissions;
  }
  base::QueueSender<SessionNotification> notifications_now() const {
    std::lock_guard lock(mu);
    return channels.notifications;
  }
  void release() {
    std::shared_ptr<base::JsonRpcPeer> gone_peer;
    AcpChannels gone;
    {
      std::lock_guard lock(mu);
      gone_peer = std::move(peer);
      gone = std::move(channels);
    }
  }
};

bool may_carry_session_state(const SessionUpdate& update) {
  const auto& kinds = static_cast<const SessionUpdate::variant&>(update);
  return std::holds_alternative<AvailableCommandsUpdate>(kinds) ||
         std::holds_alternative<CurrentModeUpdate>(kinds) ||
         std::holds_alternative<ConfigOptionUpdate>(kinds) ||
         std::holds_alternative<UsageUpdate>(kinds);
}

namespace {

JsonRpcErrorObject to_error_object(const RpcError& e) {
  const auto code = static_cast<std::int32_t>(std::clamp<std::int64_t>(
      e.code, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  return {code, e.message, e.data};
}

// Reads a response record; an agent may answer the empty responses with
// null.
template <class Response>
std::expected<Response, RpcError> read_response(std::string_view method, const Json& result) {
  auto read = base::read_value<Response>(result.is_null() ? Json::object() : result);
  if (read) return std::move(*read);
  return std::unexpected(
      RpcError{base::kRpcInternalError, "Internal error",
               Json(fmt::format("the response to `{}` could not be read: {} at `{}`", method,
                                read.error().message, read.error().path))});
}

// The connection task: runs the peer until it ends or the AcpProtocol is
// dropped, then marks the connection closed and lets go of the channels.
base::Task<void> run_connection(std::shared_ptr<AcpProtocol::Shared> shared,
                                std::shared_ptr<base::JsonRpcPeer> peer,
                                base::OneshotReceiver<bool> shutdown) {
  using namespace asio::experimental::awaitable_operators;
  {
    auto race = peer->run() || shutdown.recv();
    co_await std::move(race);
  }
  shared->connected.store(false);
  const auto reason = peer->end_reason();
  if (reason && reason->failed) {
    base::log::warn(kTarget, "ACP SDK connection closed with error", {{"error", reason->text}});
  } else {
    base::log::debug(kTarget, "ACP SDK connection closed normally");
  }
  shared->release();
}

bool is_chunk_kind(std::string_view kind) {
  return kind == "agent_message_chunk" || kind == "agent_thought_chunk" ||
         kind == "user_message_chunk";
}

std::string joiner_key(std::string_view session_id, std::string_view kind) {
  return fmt::format("{}\n{}", session_id, kind);
}

// Settles the lone surrogate halves the reader kept as markers: a text
// chunk's go through its stream's joiner, every other one becomes U+FFFD.
// True when the chunk's whole text is a half held for the next chunk.
bool settle_lone_halves(AcpProtocol::Shared& shared, Json& params) {
  std::size_t replaced = 0;
  bool held_whole = false;
  const std::string* session_id = base::string_member(params, "sessionId");
  const std::string session = session_id ? *session_id : std::string();
  auto update = params.find("update");
  if (session_id && update != params.end() && update->is_object()) {
    const std::string* kind = base::string_member(*update, "sessionUpdate");
    auto content = update->find("content");
    if (kind && is_chunk_kind(*kind) && content != update->end() &&
        base::string_member(*content, "text") != nullptr) {
      Json& text = (*content)["text"];
      const std::string& before = text.get_ref<const std::string&>();
      std::lock_guard lock(shared.mu);
      auto found = shared.joiners.find(joiner_key(*session_id, *kind));
      if (found != shared.joiners.end() || base::has_half_marker(before)) {
        if (found == shared.joiners.end()) {
          found =
              shared.joiners.emplace(joiner_key(*session_id, *kind), base::SurrogateJoiner{}).first;
        }
        std::string joined = found->second.join(before, replaced);
        held_whole = joined.empty() && !before.empty();
        if (!found->second.holds_half()) shared.joiners.erase(found);
        shared.joiner_count.store(shared.joiners.size(), std::memory_order_release);
        text = std::move(joined);
      }
    }
  }
  replaced += base::replace_half_markers(params);
  if (replaced > 0) {
    base::log::warn(kTarget,
                    "ACP session/update held lone UTF-16 surrogate halves: replaced by U+FFFD",
                    {{"session_id", session}, {"replaced", replaced}});
  }
  return held_whole;
}

// `kept_half_markers`: the reader kept lone halves of the line as markers.
// A line the strict parser read holds none, and while no stream holds a
// half for its next chunk there is nothing to settle.
base::Task<void> handle_session_notification(std::weak_ptr<AcpProtocol::Shared> weak, Json params,
                                             bool kept_half_markers) {
  auto shared = weak.lock();
  if (!shared) co_return;
  const bool settle =
      kept_half_markers || shared->joiner_count.load(std::memory_order_acquire) > 0;
  const bool held_whole = settle && settle_lone_halves(*shared, params);
  auto read = base::read_value<SessionNotification>(params);
  if (!read) {
    base::log::debug(
        kTarget, "ACP session/update skipped: not a readable notification",
        {{"length", params.dump(-1, ' ', false, Json::error_handler_t::replace).size()}});
    co_return;
  }
  SessionNotification& note = *read;

  // The tracker gets every update of session state, history replays
  // included; a full queue holds the agent back rather than losing one.
  // The rest (the chunks of a reply above all) never reach it.
  if (may_carry_session_state(note.update)) {
    if (auto notifications = shared->notifications_now(); !notifications.is_closed()) {
      auto sending = notifications.send(note);
      (void)co_await std::move(sending);
    }
  }
  if (shared->suppress_updates.load(std::memory_order_acquire) || held_whole) co_return;

  const std::string_view kind = session_update_kind(note.update);
  if (wire_log_enabled(WireDirection::AgentNotify, kUpdate, kind)) {
    log_agent_notify(kUpdate, json_str(note));
  }
  // An update gives at most one event.
  auto event = events::session_notification_to_event(note);
  if (!event) co_return;
  auto runtime = shared->events_now();
  if (!runtime) co_return;
  auto sending = runtime->send(std::move(*event));
  const base::SendStatus status = co_await std::move(sending);
  if (status == base::SendStatus::NoReceivers || status == base::SendStatus::Closed) {
    base::log::debug(
        kTarget, "Dropping ACP event: no active broadcast receivers",
        {{"error", status == base::SendStatus::Closed ? "channel closed" : "no receivers"}});
  }
}

base::Task<std::expected<Json, RpcError>> handle_permission_request(
    std::weak_ptr<AcpProtocol::Shared> weak, Json params) {
  const Json cancelled =
      base::to_value(RequestPermissionResponse{.outcome = PermissionCancelled{}, .meta = {}});
  auto read = base::read_value<RequestPermissionRequest>(params);
  if (!read) {
    base::log::debug(
        kTarget, "ACP permission request refused: not a readable request",
        {{"length", params.dump(-1, ' ', false, Json::error_handler_t::replace).size()}});
    co_return std::unexpected(RpcError{-32602, "Invalid params", Json(read.error().message)});
  }
  log_agent_request(kPermission, json_str(*read));
  auto shared = weak.lock();
  base::QueueSender<PermissionRequest> permissions;
  if (shared) permissions = shared->permissions_now();
  shared.reset();  // the wait for the user must not keep the connection alive

  auto [reply, decision_rx] = base::oneshot<PermissionDecision>();
  auto sending =
      permissions.send(PermissionRequest{.request = std::move(*read), .reply = std::move(reply)});
  auto sent = co_await std::move(sending);
  if (!sent) {
    base::log::warn(kTarget, "Permission channel closed, cancelling request");
    co_return cancelled;
  }
  auto receiving = decision_rx.recv();
  auto decision = co_await std::move(receiving);
  RequestPermissionResponse response{.outcome = PermissionCancelled{}, .meta = {}};
  if (decision && decision->kind == PermissionDecision::Kind::Selected) {
    response.outcome = PermissionSelected{.option_id = decision->option_id, .meta = {}};
  }
  log_client_response(kPermission, json_str(response));
  co_return base::to_value(response);
}

// A text chunk of `kind` holding U+FFFD for each stream of the session whose
// high half is still held, sent as the agent's own chunk would be.
base::Task<void> send_unpaired_halves(std::shared_ptr<AcpProtocol::Shared> shared,
                                      std::string session_id) {
  std::vector<std::pair<std::string, std::string>> unpaired;  // kind, text
  {
    std::lock_guard lock(shared->mu);
    const std::string prefix = joiner_key(session_id, "");
    for (auto it = shared->joiners.lower_bound(prefix);
         it != shared->joiners.end() && it->first.starts_with(prefix);) {
      if (auto text = it->second.take_pending()) {
        unpaired.emplace_back(it->first.substr(prefix.size()), std::move(*text));
      }
      it = shared->joiners.erase(it);
    }
    shared->joiner_count.store(shared->joiners.size(), std::memory_order_release);
  }
  for (auto& [kind, text] : unpaired) {
    base::log::warn(kTarget, "ACP chunk ended in a lone UTF-16 surrogate half: replaced by U+FFFD",
                    {{"session_id", session_id}, {"update_kind", kind}});
    Json params = {
        {"sessionId", session_id},
        {"update", {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}}};
    auto read = base::read_value<SessionNotification>(params);
    if (!read || shared->suppress_updates.load(std::memory_order_acquire)) continue;
    auto event = events::session_notification_to_event(*read);
    auto runtime = shared->events_now();
    if (!event || !runtime) continue;
    auto sending = runtime->send(std::move(*event));
    (void)co_await std::move(sending);
  }
}

// True when `error` is the failure the peer gives a request whose response
// can no longer come because the connection ended.
bool is_lost_response(const RpcError& error, std::string_view method) {
  return error == base::response_never_received(method);
}

}  // namespace

base::Task<AcpResult<std::shared_ptr<AcpProtocol>>> AcpProtocol::connect(
    std::unique_ptr<base::ByteWriter> to_agent, std::unique_ptr<base::ByteReader> from_agent,
    AcpChannels channels, AcpProtocolOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>();
  shared->channels = std::move(channels);
  auto peer = base::JsonRpcPeer::create(std::move(from_agent), std::move(to_agent),
                                        {.max_line_bytes = kMaxAgentLineBytes,
                                         .fail_waiting_at_long_line = true,
                                         .log_target = std::string(kTarget),
                                         .lone_halves = base::LoneHalves::KeepInNotifications});
  shared->peer = peer;
  std::weak_ptr<Shared> weak = shared;
  peer->on_notification(
      std::string(kUpdate),
      base::JsonRpcPeer::AsyncNotificationHandler(
          [weak](Json params, bool kept_half_markers) -> base::Task<void> {
            return handle_session_notification(weak, std::move(params), kept_half_markers);
          }));
  peer->on_request(std::string(kPermission), [weak](Json params) {
    return handle_permission_request(weak, std::move(params));
  });

  auto [shutdown_tx, shutdown_rx] = base::oneshot<bool>();
  // The connection's reader races the shutdown signal: both run on one
  // strand, so that the winner's cancellation of the loser never meets the
  // loser's pipe read on another thread.
  asio::co_spawn(asio::make_strand(executor), run_connection(shared, peer, std::move(shutdown_rx)),
                 asio::detached);

  std::string request = json_str(initialize_request());
  log_client_request("initialize", request);
  auto asking = base::within(peer->request("initialize", base::RawJson{std::move(request)}),
                             options.initialize_timeout);
  auto outcome = co_await std::move(asking);
  if (!outcome) {
    co_return std::unexpected(AcpError::init_timeout(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(options.initialize_timeout).count())));
  }
  log_agent_response("initialize", json_or_err(*outcome));
  if (!*outcome) {
    if (peer->ended() && is_lost_response(outcome->error(), "initialize")) {
      co_return std::unexpected(
          AcpError::disconnected(std::nullopt, std::nullopt, "Init channel dropped"));
    }
    co_return std::unexpected(AcpError::from_sdk(to_error_object(outcome->error()), "initialize"));
  }
  auto init = read_response<InitializeResponse>("initialize", **outcome);
  if (!init)
    co_return std::unexpected(AcpError::from_sdk(to_error_object(init.error()), "initialize"));
  if (!shared->connected.load(std::memory_order_acquire)) {
    co_return std::unexpected(AcpError::not_connected());
  }
  co_return std::make_shared<AcpProtocol>(std::move(shared), std::move(shutdown_tx),
                                          std::move(*init), options);
}

AcpProtocol::AcpProtocol(std::shared_ptr<Shared> shared, base::OneshotSender<bool> shutdown,
                         InitializeResponse init, AcpProtocolOptions options)
    : shared_(std::move(shared)),
      shutdown_(std::move(shutdown)),
      init_response_(std::move(init)),
      options_(options) {}

AcpProtocol::~AcpProtocol() { (void)shutdown_.send(true); }

void AcpProtocol::end_connection() {
  std::lock_guard lock(shutdown_mu_);
  (void)shutdown_.send(true);
}

void AcpProtocol::close_agent_input() {
  // Nothing new goes out from here on; what was queued still does.
  shared_->connected.store(false, std::memory_order_release);
  if (auto peer = shared_->peer_now()) peer->close_output();
}

template <class Response>
base::Task<AcpResult<Response>> AcpProtocol::call(std::string_view method, std::string params,
                                                  std::optional<std::chrono::milliseconds> limit) {
  auto peer = shared_->live_peer();
  if (!peer) co_return std::unexpected(AcpError::not_connected());
  if (wire_log_enabled(WireDirection::ClientRequest, method)) log_client_request(method, params);

  std::expected<Json, RpcError> outcome;
  if (limit) {
    auto asking =
        base::within(peer->request(std::string(method), base::RawJson{std::move(params)}), *limit);
    auto answered = co_await std::move(asking);
    outcome =
        answered
            ? std::move(*answered)
            : std::expected<Json, RpcError>(std::unexpected(base::response_never_received(method)));
  } else {
    auto asking = peer->request(std::string(method), base::RawJson{std::move(params)});
    outcome = co_await std::move(asking);
  }
  if (wire_log_enabled(WireDirection::AgentResponse, method)) {
    log_agent_response(method, json_or_err(outcome));
  }
  if (!outcome) {
    if (outcome.error() == base::response_lost_in_long_line(method, kMaxAgentLineBytes)) {
      co_return std::unexpected(AcpError::line_too_long(kMaxAgentLineBytes));
    }
    co_return std::unexpected(AcpError::from_sdk(to_error_object(outcome.error()), method));
  }
  if constexpr (std::is_same_v<Response, Json>) {
    co_return std::move(*outcome);
  } else {
    auto read = read_response<Response>(method, *outcome);
    if (!read) co_return std::unexpected(AcpError::from_sdk(to_error_object(read.error()), method));
    co_return std::move(*read);
  }
}

base::Task<AcpResult<NewSessionResponse>> AcpProtocol::new_session(NewSessionRequest request) {
  constexpr std::string_view m = "session/new";
  return call<NewSessionResponse>(m, base::write_json(request), options_.control_request_timeout);
}

base::Task<AcpResult<LoadSessionResponse>> AcpProtocol::load_session(LoadSessionRequest request) {
  constexpr std::string_view m = "session/load";
  // Updates that arrive while the load runs replay the session's history:
  // the tracker takes them, the conversation must not see them again.
  struct Suppress {
    std::shared_ptr<Shared> shared;
    explicit Suppress(std::shared_ptr<Shared> s) : shared(std::move(s)) {
      shared->suppress_updates.store(true, std::memory_order_release);
    }
    ~Suppress() { shared->suppress_updates.store(false, std::memory_order_release); }
  } suppress(shared_);
  auto loading =
      call<LoadSessionResponse>(m, base::write_json(request), options_.control_request_timeout);
  co_return co_await std::move(loading);
}

base::Task<AcpResult<PromptResponse>> AcpProtocol::prompt(PromptRequest request) {
  constexpr std::string_view m = "session/prompt";
  const std::string session_id = request.session_id;
  auto asking = call<PromptResponse>(m, base::write_json(request), std::nullopt);
  auto answer = co_await std::move(asking);
  // Every update of the turn came before its answer: a high half still held
  // has no partner coming.
  auto flushing = send_unpaired_halves(shared_, session_id);
  co_await std::move(flushing);
  co_return answer;
}

base::Task<AcpResult<SetSessionModeResponse>> AcpProtocol::set_mode(SetSessionModeRequest request) {
  constexpr std::string_view m = "session/set_mode";
  return call<SetSessionModeResponse>(m, base::write_json(request),
                                      options_.control_request_timeout);
}

base::Task<AcpResult<SetSessionModelResponse>> AcpProtocol::set_model(
    SetSessionModelRequest request) {
  constexpr std::string_view m = "session/set_model";
  return call<SetSessionModelResponse>(m, base::write_json(request),
                                       options_.control_request_timeout);
}

base::Task<AcpResult<SetSessionConfigOptionResponse>> AcpProtocol::set_config_option(
    SetSessionConfigOptionRequest request) {
  constexpr std::string_view m = "session/set_config_option";
  return call<SetSessionConfigOptionResponse>(m, base::write_json(request),
                                              options_.control_request_timeout);
}

base::Task<AcpResult<Json>> AcpProtocol::send_request(std::string method, Json params) {
  auto calling = call<Json>(method, base::dump_compact(params), std::nullopt);
  co_return co_await std::move(calling);
}

void AcpProtocol::cancel(CancelNotification notification) {
  auto peer = shared_->live_peer();
  if (!peer) return;
  std::string text = json_str(notification);
  log_client_notify("session/cancel", text);
  (void)peer->notify("session/cancel", base::RawJson{std::move(text)});
}

std::expected<void, AcpError> AcpProtocol::ensure_connected() const {
  if (!shared_->live_peer()) return std::unexpected(AcpError::not_connected());
  return {};
}

std::optional<InitializeResponse> AcpProtocol::initialize_response() const {
  return init_response_;
}

std::optional<std::vector<AuthMethod>> AcpProtocol::auth_methods() const {
  return init_response_.auth_methods.items;
}

std::optional<AgentCapabilities> AcpProtocol::agent_capabilities() const {
  return init_response_.agent_capabilities;
}

}  // namespace quroui::ai_agent::acp
