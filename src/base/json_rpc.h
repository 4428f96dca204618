// JSON-RPC 2.0 between this process and another one over a pair of byte
// streams (typically a child's standard output and input), one message per
// line.
//
//   auto peer = base::JsonRpcPeer::create(std::move(from_child), std::move(to_child));
//   peer->on_notification("session/update", [](const base::Json& params) { ... });
//   peer->on_request("session/request_permission", [](base::Json params) -> base::Task<...> {...});
//   co_spawn(executor, peer->run(), detached);        // the reader loop
//   auto answer = co_await peer->request("initialize", params);
//
// Wire order is kept on both sides: outgoing messages go out whole, one after
// the other, in the order they were issued; incoming lines are handled one at
// a time in the order they arrive. A notification's handler runs on the
// reader loop itself, so it has finished before any later response completes
// its request; an asynchronous one is awaited there, so while it waits (for
// room in a full queue) nothing more is read and the other process is held
// back by its full pipe. A request handler runs as a task of its own, so a
// slow one (waiting for a user's decision) never holds up the responses
// behind it.
//
// The peer ends at end of file or a read error on the incoming stream, at a
// failed write (the other process is gone: EPIPE), or when `run` is cancelled.
// Every request still waiting then fails at once with -32603 and a data text
// that names its method and says that its response was never received; later
// requests fail the same way without being written.
//
// SIGPIPE: the first peer created sets SIGPIPE to be ignored for the whole
// process (once), so that writing to a process that has gone away is an EPIPE
// error of that write instead of the end of this process.
//
// Every member may be called from any thread and from several tasks at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "base/wakeup.h"

namespace base {

// The incoming half of a byte stream (a pipe end).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `buffer.size()` bytes; 0 at end of file.
  virtual Task<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) = 0;
};

// The outgoing half of a byte stream (a pipe end).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Everything in `bytes`, or the first error (EPIPE when the reader is gone).
  virtual Task<std::expected<void, std::error_code>> write_all(std::string_view bytes) = 0;
  // As much of `bytes` as the stream takes at once, without waiting, on the
  // calling thread (never while a write_all is under way): the count
  // written; 0 when it takes nothing now, fails, or cannot write this way
  // (then write_all is used, and reports a failure).
  virtual std::size_t write_now(std::string_view bytes) {
    (void)bytes;
    return 0;
  }
};

// Params given as ready compact JSON text (a record written by
// base::write_json): they go on the wire byte for byte, fields in the
// record's own order. The text must be one complete JSON value.
struct RawJson {
  std::string text;
};

// A JSON-RPC error object.
struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

inline constexpr std::int64_t kRpcMethodNotFound = -32601;
inline constexpr std::int64_t kRpcInternalError = -32603;

// The failure of a request to `method` whose response can no longer come:
// -32603 "Internal error" with a data text naming the method.
RpcError response_never_received(std::string_view method);

// The failure of a request to `method` that was waiting when an incoming
// line longer than `max_line_bytes` was dropped (see
// JsonRpcPeer::Options::fail_waiting_at_long_line): -32603 "Internal error"
// with a data text naming the method and the limit.
RpcError response_lost_in_long_line(std::string_view method, std::size_t max_line_bytes);

// Cuts a byte stream into lines at "\n", dropping one "\r" before it. A line
// longer than `max_line_bytes` (terminator excluded) is never held whole: its
// bytes are dropped as they come and the line is reported as skipped, with
// its full length, once its end arrives. Bytes after the last "\n" wait for
// the next feed.
class LineDecoder {
 public:
  explicit LineDecoder(std::size_t max_line_bytes) : max_(max_line_bytes) {}

  // `on_line(std::string_view)` for each complete line that fits,
  // `on_skipped(std::size_t length)` for each that does not, in stream
  // order. A line view is valid only during its call.
  template <class OnLine, class OnSkipped>
  void feed(std::string_view bytes, OnLine&& on_line, OnSkipped&& on_skipped) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      const std::string_view part = bytes.substr(0, nl);
      if (!skipping_ && buffer_.size() + part.size() > max_ + 1) {
        // One byte of slack: a "\r" that will turn out to end the line.
        skipping_ = true;
        skipped_ = buffer_.size();
        buffer_.clear();
        buffer_.shrink_to_fit();
      }
      if (skipping_) {
        skipped_ += part.size();
      } else {
        buffer_.append(part);
      }
      if (nl == std::string_view::npos) return;
      bytes.remove_prefix(nl + 1);
      if (skipping_) {
        skipping_ = false;
        on_skipped(skipped_);
        continue;
      }
      std::string_view line = buffer_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_) {
        on_skipped(buffer_.size());
      } else {
        on_line(line);
      }
      buffer_.clear();
    }
  }

  // Bytes held for the line not yet ended.
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t max_;
  std::string buffer_;
  bool skipping_ = false;
  std::size_t skipped_ = 0;
};

// One JSON-RPC message read from a line.
struct RpcMessage {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Notification;
  Json id;                                // Request and Response: a string or a number
  std::string method;                     // Request and Notification
  Json params;                            // Request and Notification: null when absent
  std::expected<Json, RpcError> outcome;  // Response: the result or the error
  // Lone UTF-16 surrogate halves of the line that became U+FFFD.
  std::size_t replaced_halves = 0;
  // A notification's params hold lone halves as markers
  // (LoneHalves::KeepInNotifications); false for every line that the strict
  // parser read, which holds none.
  bool kept_half_markers = false;
};

// What becomes of lone surrogate half escapes ("\ud83d" with no partner,
// valid JSON that the strict parser refuses) in a line read: either every
// one is U+FFFD, or a notification's params keep them as the markers of
// base/surrogate_halves.h, for a reader that joins halves split between two
// notifications (requests and responses still get U+FFFD).
enum class LoneHalves { Replace, KeepInNotifications };

// The message on `line`, or nothing when the line is not a JSON-RPC 2.0
// message: not JSON, not an object, no "jsonrpc":"2.0", a method that is not
// a string, params that are neither object nor array, an id that is neither
// string nor number, a response without exactly one of result and error, an
// error object without an integer code and a string message. Batches are not
// read (no process this talks to sends them). A line refused only for lone
// surrogate half escapes is read as `halves` says.
std::optional<RpcMessage> parse_rpc_message(std::string_view line,
                                            LoneHalves halves = LoneHalves::Replace);

class JsonRpcPeer : public std::enable_shared_from_this<JsonRpcPeer> {
 public:
  struct Options {
    // Longer incoming lines are skipped.
    std::size_t max_line_bytes = 16 * 1024 * 1024;
    // A skipped line may have been the response to any request waiting at
    // that moment, which would then wait for good. Set, every request
    // waiting when a line is skipped for its length fails with
    // response_lost_in_long_line (a response that still comes for it is
    // dropped); the peer reads on. Lines before the long one are handled
    // first, so a response that arrived ahead of it still completes its
    // request.
    bool fail_waiting_at_long_line = false;
    // The logger target of this peer's lines.
    std::string log_target = "base::json_rpc";
    // Lone surrogate halves in incoming lines (each replaced one is logged).
    LoneHalves lone_halves = LoneHalves::Replace;
  };

  // The answer to an incoming request: its result, or the error sent back.
  using RequestHandler = std::function<Task<std::expected<Json, RpcError>>(Json params)>;
  using NotificationHandler = std::function<void(const Json& params)>;
  // `kept_half_markers` as the message's (RpcMessage::kept_half_markers).
  using AsyncNotificationHandler = std::function<Task<void>(Json params, bool kept_half_markers)>;

  static std::shared_ptr<JsonRpcPeer> create(std::unique_ptr<ByteReader> incoming,
                                             std::unique_ptr<ByteWriter> outgoing);
  static std::shared_ptr<JsonRpcPeer> create(std::unique_ptr<ByteReader> incoming,
                                             std::unique_ptr<ByteWriter> outgoing, Options options);
  ~JsonRpcPeer();
  JsonRpcPeer(const JsonRpcPeer&) = delete;
  JsonRpcPeer& operator=(const JsonRpcPeer&) = delete;

  // Registers the handler of an incoming method (replacing an earlier one).
  // Register before `run` so that no early message misses its handler: an
  // incoming request without one is answered with -32601 "Method not found"
  // (the method as data); a notification without one is dropped.
  void on_request(std::string method, RequestHandler handler);
  void on_notification(std::string method, NotificationHandler handler);
  // A handler the reader loop awaits before it reads on.
  void on_notification(std::string method, AsyncNotificationHandler handler);

  // Reads and dispatches incoming lines and writes outgoing messages until
  // the peer ends (see above); returns then. Request handlers run as tasks
  // spawned on the executor `run` runs on. Call it once.
  Task<void> run();

  // Sends a request (ids 1, 2, 3, …) and waits for its response: the result,
  // or the error the other side answered with, or -32603 when the peer ended
  // first. When the awaiting coroutine is cancelled, the request is forgotten
  // (a late response is dropped) and boost::system::system_error with
  // operation_aborted is thrown.
  Task<std::expected<Json, RpcError>> request(std::string method, Json params);
  Task<std::expected<Json, RpcError>> request(std::string method, RawJson params);

  // Queues a notification (params omitted when null); fails only when the
  // peer has already ended.
  std::expected<void, RpcError> notify(std::string_view method, const Json& params);
  std::expected<void, RpcError> notify(std::string_view method, const RawJson& params);

  // Closes the outgoing stream once every message queued so far is written
  // (the other side reads end of file after them); later messages are
  // refused as if the peer had ended. Incoming messages are still read and
  // dispatched, so answers to requests already sent still arrive. Does
  // nothing more when called again.
  void close_output();

  // Whether the peer has ended.
  bool ended() const;
  // Why it ended, once it has: "end of file", "reader stopped" (cancelled), or the failed
  // read or write ("read failed: …", "write failed: …"; `failed` set).
  struct EndReason {
    std::string text;
    bool failed = false;
  };
  std::optional<EndReason> end_reason() const;
  // Requests waiting for their response.
  std::size_t pending_requests() const;

 private:
  struct Pending;
  JsonRpcPeer(std::unique_ptr<ByteReader> incoming, std::unique_ptr<ByteWriter> outgoing,
              Options options);

  Task<void> write_loop();
  // Dispatches one incoming message; returns the task of a request handler,
  // which the reader loop spawns, or of an asynchronous notification
  // handler, which it awaits (`awaited` set).
  std::optional<Task<void>> dispatch(RpcMessage msg, bool& awaited);
  void complete(const Json& id, std::expected<Json, RpcError> outcome);
  void answer(const Json& id, const std::expected<Json, RpcError>& outcome);
  // Queues one serialised message; false when the peer has ended.
  bool enqueue(std::string line);
  void end(std::string_view why);
  // Fails every waiting request for an incoming line of `length` bytes that
  // was over the limit (fail_waiting_at_long_line).
  void fail_waiting_for_long_line(std::size_t length);
  // Queues a request line built by `line(id)` and waits for its response.
  template <class MakeLine>
  Task<std::expected<Json, RpcError>> request_with(std::string method, MakeLine line);
  std::expected<void, RpcError> notify_line(std::string_view method, std::string line);
  void forget(std::uint64_t id);
  // After lines were queued: writes them at once when no write is under
  // way and the stream takes them all without waiting; else (or for what
  // is left) wakes the write loop.
  void write_or_wake();

  std::unique_ptr<ByteReader> incoming_;
  std::unique_ptr<ByteWriter> outgoing_;
  Options options_;

  mutable std::mutex mu_;
  bool ended_ = false;
  std::optional<EndReason> end_reason_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_;
  std::string queued_;    // whole lines not yet handed to the writer
  bool writing_ = false;  // a write of the loop or of write_or_wake is under way
  bool output_closing_ = false;
  Wakeup writer_wakeup_;
  std::map<std::string, RequestHandler, std::less<>> request_handlers_;
  std::map<std::string, std::variant<NotificationHandler, AsyncNotificationHandler>, std::less<>>
      notification_handlers_;
};

}  // namespace base
