#include "base/json_rpc.h"

#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <vector>

#include "base/logging.h"
#include "base/surrogate_halves.h"

namespace base {

namespace asio = boost::asio;
using Outcome = std::expected<Json, RpcError>;

namespace {

// A dead pipe must be an EPIPE error of one write, not the end of the
// process; nothing in this process wants SIGPIPE's default action.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A copy, so that the handler runs without the lock held.
template <class Map>
typename Map::mapped_type copy_handler(std::mutex& mu, const Map& handlers,
                                       std::string_view method) {
  std::lock_guard lock(mu);
  auto it = handlers.find(method);
  return it == handlers.end() ? typename Map::mapped_type{} : it->second;
}

bool is_id(const Json& id) { return id.is_string() || id.is_number(); }

std::optional<RpcError> read_error_object(const Json& error) {
  if (!error.is_object()) return std::nullopt;
  auto code = error.find("code");
  auto message = error.find("message");
  if (code == error.end() || !code->is_number_integer()) return std::nullopt;
  if (message == error.end() || !message->is_string()) return std::nullopt;
  RpcError out{code->get<std::int64_t>(), message->get<std::string>(), std::nullopt};
  if (auto data = error.find("data"); data != error.end()) out.data = *data;
  return out;
}

void write_error_object(TextWriter& w, const RpcError& error) {
  w.begin_object();
  w.key("code");
  w.integer(error.code);
  w.key("message");
  w.string(error.message);
  if (error.data) {
    w.key("data");
    w.json(*error.data);
  }
  w.end_object();
}

// One message as a line: "jsonrpc" first, then the members in the order the
// protocol lists them.
// `params` is a Json (left out when null) or a RawJson.
template <class Params>
std::string request_line(const Json* id, std::string_view method, const Params& params) {
  std::string out;
  TextWriter w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  if (id) {
    w.key("id");
    w.json(*id);
  }
  w.key("method");
  w.string(method);
  if constexpr (std::is_same_v<Params, RawJson>) {
    w.key("params");
    w.raw(params.text);
  } else if (!params.is_null()) {
    w.key("params");
    w.json(params);
  }
  w.end_object();
  out.push_back('\n');
  return out;
}

std::string response_line(const Json& id, const std::expected<Json, RpcError>& outcome) {
  std::string out;
  TextWriter w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.json(id);
  if (outcome) {
    w.key("result");
    w.json(*outcome);
  } else {
    w.key("error");
    write_error_object(w, outcome.error());
  }
  w.end_object();
  out.push_back('\n');
  return out;
}

}  // namespace

RpcError response_never_received(std::string_view method) {
  return RpcError{
      kRpcInternalError, "Internal error",
      Json(fmt::format("the connection ended: the response to `{}` was never received", method))};
}

RpcError response_lost_in_long_line(std::string_view method, std::size_t max_line_bytes) {
  return RpcError{kRpcInternalError, "Internal error",
                  Json(fmt::format("a line longer than the limit of {} bytes was dropped: the "
                                   "response to `{}` may have been in it",
                                   max_line_bytes, method))};
}

std::optional<RpcMessage> parse_rpc_message(std::string_view line, LoneHalves halves) {
  auto parsed = parse_json(line);
  std::size_t replaced_halves = 0;
  bool kept_half_markers = false;
  if (!parsed) {
    // Rare: only a line the strict parser refuses pays for the second look.
    auto marked = mark_lone_surrogate_escapes(line);
    if (!marked) return std::nullopt;
    parsed = parse_json(*marked);
    if (!parsed) return std::nullopt;
    Json& value = parsed->value;
    const bool notification =
        value.is_object() && value.contains("method") && !value.contains("id");
    if (halves == LoneHalves::Replace || !notification) {
      replaced_halves = replace_half_markers(value);
    } else {
      kept_half_markers = true;
    }
  }
  const Json& v = parsed->value;
  if (!v.is_object()) return std::nullopt;
  auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") return std::nullopt;

  RpcMessage msg;
  msg.replaced_halves = replaced_halves;
  msg.kept_half_markers = kept_half_markers;
  auto id = v.find("id");
  if (id != v.end()) {
    if (!is_id(*id)) return std::nullopt;
    msg.id = *id;
  }
  if (auto method = v.find("method"); method != v.end()) {
    if (!method->is_string()) return std::nullopt;
    msg.method = method->get<std::string>();
    if (auto params = v.find("params"); params != v.end()) {
      if (!params->is_object() && !params->is_array()) return std::nullopt;
      msg.params = *params;
    }
    msg.kind = id != v.end() ? RpcMessage::Kind::Request : RpcMessage::Kind::Notification;
    return msg;
  }

  if (id == v.end()) return std::nullopt;
  auto result = v.find("result");
  auto error = v.find("error");
  if ((result == v.end()) == (error == v.end())) return std::nullopt;
  msg.kind = RpcMessage::Kind::Response;
  if (result != v.end()) {
    msg.outcome = *result;
  } else {
    auto rpc_error = read_error_object(*error);
    if (!rpc_error) return std::nullopt;
    msg.outcome = std::unexpected(std::move(*rpc_error));
  }
  return msg;
}

// One request waiting for its response. The channel lives in the awaiting
// coroutine's frame, so that whatever destroys the frame (its execution
// context going away included) takes the parked wait with it; the entry is
// erased, under the peer's mutex, before the channel dies. Sends happen under
// the same mutex and never resume the receiver inline.
using ResponseChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

struct JsonRpcPeer::Pending {
  std::string method;
  ResponseChannel* channel;
};

std::shared_ptr<JsonRpcPeer> JsonRpcPeer::create(std::unique_ptr<ByteReader> incoming,
                                                 std::unique_ptr<ByteWriter> outgoing) {
  return create(std::move(incoming), std::move(outgoing), Options{});
}

std::shared_ptr<JsonRpcPeer> JsonRpcPeer::create(std::unique_ptr<ByteReader> incoming,
                                                 std::unique_ptr<ByteWriter> outgoing,
                                                 Options options) {
  ignore_sigpipe_once();
  return std::shared_ptr<JsonRpcPeer>(
      new JsonRpcPeer(std::move(incoming), std::move(outgoing), std::move(options)));
}

JsonRpcPeer::JsonRpcPeer(std::unique_ptr<ByteReader> incoming, std::unique_ptr<ByteWriter> outgoing,
                         Options options)
    : incoming_(std::move(incoming)),
      outgoing_(std::move(outgoing)),
      options_(std::move(options)) {}

JsonRpcPeer::~JsonRpcPeer() = default;

void JsonRpcPeer::on_request(std::string method, RequestHandler handler) {
  std::lock_guard lock(mu_);
  request_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void JsonRpcPeer::on_notification(std::string method, NotificationHandler handler) {
  std::lock_guard lock(mu_);
  notification_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void JsonRpcPeer::on_notification(std::string method, AsyncNotificationHandler handler) {
  std::lock_guard lock(mu_);
  notification_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

bool JsonRpcPeer::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

std::optional<JsonRpcPeer::EndReason> JsonRpcPeer::end_reason() const {
  std::lock_guard lock(mu_);
  return end_reason_;
}

std::size_t JsonRpcPeer::pending_requests() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool JsonRpcPeer::enqueue(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || output_closing_) return false;
    queued_.append(line);
  }
  write_or_wake();
  return true;
}

void JsonRpcPeer::write_or_wake() {
  // Written here, a line costs no wake-up of the loop's thread: a prompt
  // reaches the agent while that thread is busy elsewhere.
  std::string chunk;
  {
    std::lock_guard lock(mu_);
    if (!writing_ && !ended_ && !queued_.empty()) {
      writing_ = true;
      chunk.swap(queued_);
    }
  }
  if (!chunk.empty()) {
    const std::size_t written = outgoing_->write_now(chunk);
    std::lock_guard lock(mu_);
    writing_ = false;
    if (written < chunk.size() && !ended_) {
      // What is left goes out before whatever was queued meanwhile.
      queued_.insert(0, std::string_view(chunk).substr(written));
    } else if (queued_.empty() && !output_closing_) {
      return;
    }
  }
  writer_wakeup_.notify();
}

void JsonRpcPeer::end(std::string_view why) {
  std::size_t failed = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    end_reason_ = EndReason{std::string(why),
                            why.starts_with("read failed") || why.starts_with("write failed")};
    queued_.clear();
    queued_.shrink_to_fit();
    failed = pending_.size();
    for (auto& [id, pending] : pending_) {
      pending->channel->try_send(boost::system::error_code{},
                                 std::unexpected(response_never_received(pending->method)));
    }
    pending_.clear();
  }
  log::debug(options_.log_target, "json-rpc peer ended",
             {{"reason", why}, {"failed_requests", failed}});
  writer_wakeup_.notify();
}

void JsonRpcPeer::fail_waiting_for_long_line(std::size_t length) {
  std::size_t failed = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    failed = pending_.size();
    for (auto& [id, pending] : pending_) {
      pending->channel->try_send(
          boost::system::error_code{},
          std::unexpected(response_lost_in_long_line(pending->method, options_.max_line_bytes)));
    }
    pending_.clear();
  }
  log::warn(options_.log_target, "json-rpc line over the limit dropped; waiting requests failed",
            {{"length", length},
             {"max_line_bytes", options_.max_line_bytes},
             {"failed_requests", failed}});
}

void JsonRpcPeer::forget(std::uint64_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

Task<std::expected<Json, RpcError>> JsonRpcPeer::request(std::string method, Json params) {
  return request_with(std::move(method),
                      [params = std::move(params)](const Json& id, std::string_view m) {
                        return request_line(&id, m, params);
                      });
}

Task<std::expected<Json, RpcError>> JsonRpcPeer::request(std::string method, RawJson params) {
  return request_with(std::move(method),
                      [params = std::move(params)](const Json& id, std::string_view m) {
                        return request_line(&id, m, params);
                      });
}

template <class MakeLine>
Task<std::expected<Json, RpcError>> JsonRpcPeer::request_with(std::string method, MakeLine line) {
  auto self = shared_from_this();  // the peer outlives this request's frame
  // Declared before `forget`, so that the entry is gone before the channel.
  ResponseChannel channel(co_await asio::this_coro::executor, 1);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (ended_) co_return std::unexpected(response_never_received(method));
    id = next_id_++;
    // Queued under the same lock as the id is taken, so ids go out in order.
    const Json wire_id(id);
    queued_.append(line(wire_id, method));
    pending_.emplace(id, std::make_shared<Pending>(Pending{method, &channel}));
  }
  write_or_wake();

  // Leaves no entry behind however this coroutine ends: answered,
  // cancelled, or destroyed while suspended.
  struct Forget {
    JsonRpcPeer* peer;
    std::uint64_t id;
    ~Forget() { peer->forget(id); }
  } forget{this, id};

  auto [ec, outcome] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(outcome);
}

std::expected<void, RpcError> JsonRpcPeer::notify(std::string_view method, const Json& params) {
  return notify_line(method, request_line(nullptr, method, params));
}

std::expected<void, RpcError> JsonRpcPeer::notify(std::string_view method, const RawJson& params) {
  return notify_line(method, request_line(nullptr, method, params));
}

std::expected<void, RpcError> JsonRpcPeer::notify_line(std::string_view method, std::string line) {
  if (!enqueue(std::move(line))) {
    return std::unexpected(RpcError{kRpcInternalError, "Internal error",
                                    Json(fmt::format("the connection ended: the notification "
                                                     "`{}` was not sent",
                                                     method))});
  }
  return {};
}

void JsonRpcPeer::answer(const Json& id, const std::expected<Json, RpcError>& outcome) {
  // An answer after the end has nowhere to go; dropping it is all there is.
  (void)enqueue(response_line(id, outcome));
}

void JsonRpcPeer::complete(const Json& id, std::expected<Json, RpcError> outcome) {
  // Our ids are positive integers; anything else matches nothing.
  if (id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() > 0)) {
    std::lock_guard lock(mu_);
    if (auto it = pending_.find(id.get<std::uint64_t>()); it != pending_.end()) {
      it->second->channel->try_send(boost::system::error_code{}, std::move(outcome));
      pending_.erase(it);
      return;
    }
  }
  // A response to a request given up (cancelled) or never made.
  log::debug(options_.log_target, "json-rpc response matches no pending request");
}

std::optional<Task<void>> JsonRpcPeer::dispatch(RpcMessage msg, bool& awaited) {
  awaited = false;
  switch (msg.kind) {
    case RpcMessage::Kind::Response:
      complete(msg.id, std::move(msg.outcome));
      return std::nullopt;
    case RpcMessage::Kind::Notification: {
      auto handler = copy_handler(mu_, notification_handlers_, msg.method);
      if (auto* async = std::get_if<AsyncNotificationHandler>(&handler); async && *async) {
        awaited = true;
        return [](std::string log_target, AsyncNotificationHandler handler,
                  RpcMessage msg) -> Task<void> {
          try {
            co_await handler(std::move(msg.params), msg.kept_half_markers);
          } catch (const boost::system::system_error& e) {
            // Cancellation of the reader ends the wait; it is no failure.
            if (e.code() == asio::error::operation_aborted) throw;
            log::warn(log_target, "json-rpc notification handler failed",
                      {{"method", msg.method}, {"error", e.what()}});
          } catch (const std::exception& e) {
            log::warn(log_target, "json-rpc notification handler failed",
                      {{"method", msg.method}, {"error", e.what()}});
          }
        }(options_.log_target, std::move(*async), std::move(msg));
      }
      auto* sync = std::get_if<NotificationHandler>(&handler);
      if (sync == nullptr || !*sync) return std::nullopt;
      try {
        (*sync)(msg.params);
      } catch (const std::exception& e) {
        log::warn(options_.log_target, "json-rpc notification handler failed",
                  {{"method", msg.method}, {"error", e.what()}});
      }
      return std::nullopt;
    }
    case RpcMessage::Kind::Request: {
      RequestHandler handler = copy_handler(mu_, request_handlers_, msg.method);
      if (!handler) {
        answer(msg.id,
               std::unexpected(RpcError{kRpcMethodNotFound, "Method not found", Json(msg.method)}));
        return std::nullopt;
      }
      return [](std::shared_ptr<JsonRpcPeer> self, RequestHandler handler,
                RpcMessage msg) -> Task<void> {
        std::expected<Json, RpcError> outcome;
        try {
          outcome = co_await handler(std::move(msg.params));
        } catch (const std::exception& e) {
          outcome = std::unexpected(RpcError{kRpcInternalError, "Internal error", Json(e.what())});
        }
        self->answer(msg.id, outcome);
      }(shared_from_this(), std::move(handler), std::move(msg));
    }
  }
  return std::nullopt;
}

void JsonRpcPeer::close_output() {
  {
    std::lock_guard lock(mu_);
    output_closing_ = true;
  }
  writer_wakeup_.notify();
}

Task<void> JsonRpcPeer::write_loop() {
  for (;;) {
    std::string chunk;
    bool close_now = false;
    {
      std::lock_guard lock(mu_);
      if (ended_) co_return;
      // A write of write_or_wake under way has the stream; it wakes this
      // loop again when it leaves something to do.
      if (!writing_) {
        chunk.swap(queued_);
        close_now = chunk.empty() && output_closing_;
        writing_ = !chunk.empty();
      }
    }
    if (close_now) {
      // Nothing is queued and nothing can be any more, so no write of
      // write_or_wake can start: dropping the writer closes the stream.
      outgoing_.reset();
      co_return;
    }
    if (chunk.empty()) {
      if (!co_await writer_wakeup_.wait()) co_return;
      continue;
    }
    auto written = co_await outgoing_->write_all(chunk);
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    if (!written) {
      end(fmt::format("write failed: {}", written.error().message()));
      co_return;
    }
  }
}

Task<void> JsonRpcPeer::run() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  // Whatever stops the reader (end of file, an error, cancellation, the
  // frame being destroyed) ends the peer.
  struct EndOnExit {
    JsonRpcPeer* peer;
    ~EndOnExit() { peer->end("reader stopped"); }
  } end_on_exit{this};

  asio::co_spawn(
      executor, [self]() { return self->write_loop(); }, asio::detached);

  LineDecoder decoder(options_.max_line_bytes);
  std::vector<char> buffer(64 * 1024);
  // A message read, or (no message) a line over the limit, in stream order.
  struct Incoming {
    std::optional<RpcMessage> message;
    std::size_t skipped_length = 0;
  };
  std::vector<Incoming> messages;
  for (;;) {
    auto n = co_await incoming_->read_some(buffer);
    if (!n) {
      // A read given up because `run` was cancelled is no failure.
      end(n.error() == std::errc::operation_canceled
              ? std::string("reader stopped")
              : fmt::format("read failed: {}", n.error().message()));
      co_return;
    }
    if (*n == 0) {
      end("end of file");
      co_return;
    }
    decoder.feed(
        std::string_view(buffer.data(), *n),
        [&](std::string_view line) {
          if (auto msg = parse_rpc_message(line, options_.lone_halves)) {
            if (msg->replaced_halves > 0) {
              log::warn(options_.log_target,
                        "json-rpc line held lone UTF-16 surrogate halves: replaced by U+FFFD",
                        {{"method", msg->method}, {"replaced", msg->replaced_halves}});
            }
            messages.push_back({std::move(*msg), 0});
          } else if (line.find_first_not_of(" \t") != std::string_view::npos) {
            log::debug(options_.log_target, "json-rpc line skipped: not a JSON-RPC message",
                       {{"length", line.size()}});
          }
        },
        [&](std::size_t length) {
          log::debug(options_.log_target, "json-rpc line skipped: longer than the limit",
                     {{"length", length}});
          if (options_.fail_waiting_at_long_line) messages.push_back({std::nullopt, length});
        });
    for (auto& incoming : messages) {
      if (!incoming.message) {
        fail_waiting_for_long_line(incoming.skipped_length);
        continue;
      }
      bool awaited = false;
      auto task = dispatch(std::move(*incoming.message), awaited);
      if (!task) continue;
      if (awaited) {
        co_await std::move(*task);
      } else {
        asio::co_spawn(executor, std::move(*task), asio::detached);
      }
    }
    messages.clear();
  }
}

}  // namespace base
