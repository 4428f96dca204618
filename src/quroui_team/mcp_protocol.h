// What travels on a team session's MCP connections: the length-prefixed
// frame of the TCP endpoint and the JSON-RPC 2.0 records read and written on
// it. Pure code over bytes: the server (mcp_server.h) and the frame client of
// the tests drive it, and the fuzz target `team_mcp_frames` checks it.
//
// Frame: a 4-byte unsigned big-endian length, then that many bytes of one
// JSON text. A reader accepts 0 to kMaxFramePayload bytes; a larger header is
// refused before any payload byte is taken or any buffer is reserved, so a
// hostile header can never make the reader hold more than 10 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quroui::team::mcp {

inline constexpr std::size_t kMaxFramePayload = 10 * 1024 * 1024;
inline constexpr std::string_view kMcpProtocolVersion = "2024-11-05";
inline constexpr std::string_view kMcpServerName = "quroui-team-mcp";
inline constexpr std::string_view kMcpServerVersion = "1.0.0";
inline constexpr std::string_view kFrameTooLarge = "frame too large (>10MB)";

inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

// The 4 header bytes announcing `payload_size` (which must fit 32 bits; the
// writer applies no limit of its own).
std::string encode_frame_header(std::size_t payload_size);

// Cuts a byte stream into frame payloads, whatever segments the bytes come
// in. `feed` takes bytes up to the end of the current frame at most and says
// how many it took; once `ready`, `take` hands the payload over and the next
// frame begins. A header above the limit makes `feed` fail with
// kFrameTooLarge; the decoder is then dead (the position of the next header
// is unknown, so the stream must be abandoned).
class FrameDecoder {
 public:
  std::expected<std::size_t, std::string> feed(std::string_view bytes);
  bool ready() const { return ready_; }
  std::string take();
  // Some byte of a frame has arrived and the frame is not complete yet.
  bool mid_frame() const { return !ready_ && (header_len_ > 0 || reading_payload_); }

 private:
  unsigned char header_[4] = {};
  std::size_t header_len_ = 0;
  bool reading_payload_ = false;
  bool ready_ = false;
  bool failed_ = false;
  std::size_t expected_ = 0;
  std::string payload_;
};

// A request as the TCP endpoint reads it. `id` absent (or null) marks a
// notification.
struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<std::uint64_t> id;
  std::string method;
  std::optional<base::Json> params;  // null counts as absent
};

// Reads one payload as a request: an object with text `jsonrpc` and
// `method`, an `id` that is an unsigned integer or null, any `params`; other
// members are ignored. One of the four members given twice, a string,
// negative or fractional `id`, or a payload that is not a JSON object fails
// with the reader's message.
std::expected<JsonRpcRequest, std::string> read_request(std::string_view payload);

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
};

// Exactly one of `result` and `error` is set.
struct JsonRpcResponse {
  std::optional<std::uint64_t> id;
  std::optional<base::Json> result;
  std::optional<JsonRpcError> error;

  static JsonRpcResponse success(std::optional<std::uint64_t> id, base::Json result);
  static JsonRpcResponse failure(std::optional<std::uint64_t> id, std::int64_t code,
                                 std::string message);

  // Compact JSON, members in the order jsonrpc, id, result | error; the
  // error's members code, message. Never fails (invalid UTF-8 is replaced).
  std::string to_text() const;
};

// The `initialize` result: capabilities, protocol version, server info.
base::Json initialize_result();

}  // namespace quroui::team::mcp
