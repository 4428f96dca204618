#include "quroui_realtime/handler.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/wakeup.h"
#include "quroui_api_types/websocket.h"
#include "quroui_common/error.h"
#include "quroui_common/origin.h"
#include "quroui_realtime/outbound_queue.h"

namespace quroui::realtime {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kHandlerTarget = "quroui_realtime::handler";

bool ascii_ieq(std::string_view a, std::string_view b) { return base::http::iequals(a, b); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Tab or printable ASCII only.
bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

template <class F>
void for_each_comma_item(std::string_view list, F&& f) {
  for (;;) {
    auto comma = list.find(',');
    f(trim_blanks(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool header_has_token(const base::http::Headers& headers, std::string_view name,
                      std::string_view token) {
  bool found = false;
  for (auto value : headers.get_all(name)) {
    for_each_comma_item(value,
                        [&](std::string_view item) { found = found || ascii_ieq(item, token); });
  }
  return found;
}

// Completion of the spawned send loop, awaited by the connection task.
struct SendLoopDone {
  std::atomic<bool> done{false};
  base::Wakeup wakeup;
};

base::Task<void> send_loop(std::shared_ptr<base::http::WebSocket> socket,
                           std::shared_ptr<OutboundReceiver> queue,
                           std::shared_ptr<const ClientSession> session, ConnectionId id) {
  const OutboundItem gap_notice = backpressure_notice();
  // Whatever waits is taken out of the queue in one go, so that the queue
  // has room again while the batch is written (a burst that only just
  // outruns the socket is not cut), and is written as one batch: the
  // frames go out together instead of a packet each.
  std::vector<OutboundItem> batch;
  bool open = true;
  while (open) {
    auto first = co_await queue->pop();
    if (!first) break;
    batch.clear();
    batch.push_back(std::move(*first));
    while (batch.size() < kOutboundQueueCapacity) {
      auto next = queue->try_pop();
      if (!next) break;
      batch.push_back(std::move(*next));
    }
    for (const auto& item : batch) {
      if (item == gap_notice) {
        base::log::debug(kHandlerTarget, "backpressure notice sent",
                         {{"conn_id", id.to_string()},
                          {"code", "REALTIME_BACKPRESSURE"},
                          {"dropped", queue->dropped_in_last_gap()}});
      }
    }
    if (!co_await socket->write_texts(batch)) {
      base::log::debug(kHandlerTarget, "send loop: socket write failed, exiting",
                       {{"conn_id", id.to_string()}});
      open = false;
    }
  }
  // Further pushes now find the queue closed, which removes the connection.
  queue->close();
  // The manager closed the queue because the session ended (a logout, a
  // new signing secret): the client learns it as a refused token, and the
  // receive loop ends with the close handshake.
  if (open && session->ended) {
    co_await send_realtime_error_and_close(*socket, "session ended",
                                           RealtimeError::Kind::AuthExpired);
  }
}

// Ends the session of the socket once its token has lapsed by itself,
// which no logout announces. Rechecked a second later while the token
// still verifies at the deadline (the two clocks need not agree to the
// millisecond); cancelled through `timer` when the socket closes first.
base::Task<void> end_at_lapse(std::shared_ptr<asio::steady_timer> timer,
                              std::shared_ptr<const ClientSession> session,
                              std::shared_ptr<WebSocketManager> manager,
                              std::chrono::system_clock::time_point lapses_at) {
  for (;;) {
    timer->expires_after(std::max(std::chrono::system_clock::duration::zero(),
                                  lapses_at - std::chrono::system_clock::now()));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!session->still_valid()) {
      manager->end_lapsed_sessions();
      co_return;
    }
    lapses_at = std::chrono::system_clock::now() + std::chrono::seconds(1);
  }
}

base::Task<void> recv_loop(base::http::WebSocket& socket, ConnectionId id,
                           const WsHandlerState& state) {
  for (;;) {
    auto message = co_await socket.read();
    if (!message) {
      // The socket layer reports a close frame, a read error and an
      // oversize message alike, by ending the stream.
      base::log::debug(kHandlerTarget, "recv loop ended, closing", {{"conn_id", id.to_string()}});
      co_return;
    }
    if (message->binary) continue;
    handle_text_message(id, message->data, state);
  }
}

void reply_error(const WsHandlerState& state, ConnectionId id, RealtimeError error) {
  state.manager->send_to(id, error.into_event());
}

api_types::WsMessage show_open_reply(const base::Json& data) {
  std::string request_id;
  base::Json properties = base::Json::array();
  if (data.is_object()) {
    if (auto it = data.find("id"); it != data.end() && it->is_string()) {
      request_id = it->get<std::string>();
    }
    if (auto inner = data.find("data"); inner != data.end() && inner->is_object()) {
      if (auto p = inner->find("properties"); p != inner->end() && p->is_array()) properties = *p;
    }
  }
  bool open_file = false;
  bool open_directory = false;
  for (const auto& p : properties) {
    if (!p.is_string()) continue;
    const auto& s = p.get_ref<const std::string&>();
    open_file = open_file || s == "openFile";
    open_directory = open_directory || s == "openDirectory";
  }
  base::Json reply = base::Json::object();
  reply["id"] = std::move(request_id);
  reply["isFileMode"] = open_file && !open_directory;
  reply["properties"] = std::move(properties);
  return api_types::WsMessage::make("show-open-request", std::move(reply));
}

}  // namespace

std::optional<base::HttpResponse> check_websocket_handshake(const base::http::Request& req) {
  if (req.method != "GET") return base::text_response(405, "Request method must be `GET`");
  if (req.version < 11) return base::text_response(426, "Connection cannot be upgraded");
  if (!header_has_token(req.headers, "connection", "upgrade")) {
    return base::text_response(400, "Connection header did not include 'upgrade'");
  }
  auto upgrade = req.headers.get("upgrade");
  if (!upgrade || !ascii_ieq(*upgrade, "websocket")) {
    return base::text_response(400, "`Upgrade` header did not include 'websocket'");
  }
  auto version = req.headers.get("sec-websocket-version");
  if (!version || *version != "13") {
    return base::text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!req.headers.contains("sec-websocket-key")) {
    return base::text_response(400, "`Sec-WebSocket-Key` header missing");
  }
  return std::nullopt;
}

bool NoopMessageRouter::route(ConnectionId id, std::string_view name, base::Json) {
  base::log::debug(kHandlerTarget, "no router registered, message discarded",
                   {{"conn_id", id.to_string()}, {"message_name", name}});
  return false;
}

bool origin_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> host,
                    const OriginPolicy& policy) {
  if (policy.local_mode) return common::is_allowed_origin(origin, policy.allowed_origins);
  return common::is_allowed_remote_origin(origin, host, policy.own_scheme, policy.allowed_origins);
}

std::optional<std::string> select_subprotocol(const base::http::Headers& headers) {
  auto first = headers.get("sec-websocket-protocol");
  if (!first || !is_visible_ascii(*first)) return std::nullopt;
  bool requested = false;
  for (auto value : headers.get_all("sec-websocket-protocol")) {
    for_each_comma_item(value,
                        [&](std::string_view item) { requested = requested || item == *first; });
  }
  if (!requested) return std::nullopt;
  return std::string(*first);
}

void handle_text_message(ConnectionId id, std::string_view text, const WsHandlerState& state) {
  auto envelope = base::read_json<api_types::WsMessage>(text);
  if (!envelope) return reply_error(state, id, RealtimeError::Kind::InvalidMessage);
  if (base::trim_unicode(envelope->name).empty()) {
    return reply_error(state, id, RealtimeError::Kind::InvalidMessage);
  }
  const std::string& name = envelope->name;
  if (name == "pong") return;
  if (name == "subscribe-show-open") {
    if (text.size() > kMaxShowOpenRequestBytes) {
      return reply_error(state, id, RealtimeError::Kind::InvalidMessage);
    }
    state.manager->send_to(id, show_open_reply(envelope->data));
    return;
  }
  if (!state.router || !state.router->route(id, name, std::move(envelope->data))) {
    reply_error(state, id, RealtimeError::Kind::UnsupportedMessage);
  }
}

base::Task<void> send_realtime_error_and_close(base::http::WebSocket& socket,
                                               std::string_view reason, RealtimeError error) {
  std::optional<std::string> text;
  try {
    text = base::write_json(error.into_event());
  } catch (const std::exception&) {
  }
  if (text) co_await socket.write_text(std::move(*text));
  co_await socket.close(1008, std::string(reason));
}

base::Task<void> handle_socket(std::shared_ptr<base::http::WebSocket> socket,
                               std::shared_ptr<const WsHandlerState> state,
                               std::vector<std::string> tokens) {
  if (tokens.empty()) {
    co_await send_realtime_error_and_close(*socket, "authentication required",
                                           RealtimeError::Kind::AuthMissing);
    co_return;
  }
  const auto accepted =
      state->verify_token
          ? std::ranges::find_if(tokens,
                                 [&](const std::string& t) { return state->verify_token(t); })
          : tokens.end();
  if (accepted == tokens.end()) {
    co_await send_realtime_error_and_close(*socket, "authentication failed",
                                           RealtimeError::Kind::AuthExpired);
    co_return;
  }

  auto session = std::make_shared<ClientSession>();
  session->still_valid = [verify = state->verify_token, token = *accepted] {
    return verify(token);
  };
  auto [sender, receiver] =
      make_outbound_queue(kOutboundQueueCapacity, backpressure_notice(), kOutboundQueueBytes);
  auto queue = std::make_shared<OutboundReceiver>(std::move(receiver));
  const ConnectionId id = state->manager->add_client(std::move(sender), session);
  base::log::info(kHandlerTarget, "websocket connection established",
                  {{"conn_id", id.to_string()}});
  socket->set_read_limit(kMaxMessageBytes);
  socket->set_unsent_limit(kSocketUnsentBytes);

  auto executor = co_await asio::this_coro::executor;
  auto done = std::make_shared<SendLoopDone>();
  asio::cancellation_signal stop_send;
  asio::co_spawn(executor, send_loop(socket, queue, session, id),
                 asio::bind_cancellation_slot(stop_send.slot(), [done](std::exception_ptr) {
                   done->done = true;
                   done->wakeup.notify();
                 }));

  std::shared_ptr<asio::steady_timer> lapse_timer;
  if (state->session_lapses_at) {
    if (auto lapses_at = state->session_lapses_at(*accepted)) {
      lapse_timer = std::make_shared<asio::steady_timer>(executor);
      asio::co_spawn(executor, end_at_lapse(lapse_timer, session, state->manager, *lapses_at),
                     asio::detached);
    }
  }

  co_await recv_loop(*socket, id, *state);

  // Teardown: stop the send loop (queued items are dropped), deregister,
  // then log.
  if (lapse_timer) lapse_timer->cancel();
  stop_send.emit(asio::cancellation_type::terminal);
  while (!done->done) co_await done->wakeup.wait();
  queue->close();
  state->manager->remove_client(id);
  base::log::info(kHandlerTarget, "websocket connection closed", {{"conn_id", id.to_string()}});
}

base::http::Handler ws_upgrade_handler(std::shared_ptr<const WsHandlerState> state) {
  return [state = std::move(state)](base::http::Request& req) -> base::Task<base::HttpResponse> {
    if (auto refused = check_websocket_handshake(req)) co_return std::move(*refused);
    const auto& policy = state->origin_policy;
    const auto host = req.headers.get("host");
    const bool host_ok = policy.host_allowed
                             ? policy.host_allowed(host)
                             : (!policy.local_mode || common::is_allowed_host(host));
    // Refusals say why in the log only (the answer says "Forbidden."): a
    // proxy that rewrites the Host or drops its port shows up here.
    if (!host_ok) {
      base::log::warn(kHandlerTarget, "websocket host refused",
                      {{"host", host ? std::string(*host) : std::string("(none)")},
                       {"peer", req.peer.address}});
      co_return common::ApiError::Forbidden("WebSocket request for a host that is not served")
          .into_response();
    }
    if (!origin_allowed(req.headers.get("origin"), host, policy)) {
      base::log::warn(kHandlerTarget, "websocket origin refused",
                      {{"origin", std::string(*req.headers.get("origin"))},
                       {"host", host ? std::string(*host) : std::string("(none)")},
                       {"peer", req.peer.address}});
      co_return common::ApiError::Forbidden("WebSocket origin not allowed").into_response();
    }

    std::vector<std::string> tokens;
    if (state->extract_token) tokens = state->extract_token(req.headers);

    base::HttpResponse res;
    res.status = 101;
    if (auto protocol = select_subprotocol(req.headers)) {
      res.headers.emplace_back("sec-websocket-protocol", std::move(*protocol));
    }
    res.upgrade = [state, tokens = std::move(tokens)](std::shared_ptr<base::http::WebSocket> ws) {
      return handle_socket(std::move(ws), state, tokens);
    };
    co_return res;
  };
}

}  // namespace quroui::realtime
