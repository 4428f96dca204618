// The frames of the Lark/Feishu long connection: every binary WebSocket
// message is one protocol-buffers `PbFrame` (fields 1-9, headers as nested
// `PbHeader`s). The codec is written by hand for these two messages: the
// encoder sizes its output exactly and writes it once, the decoder follows
// the standard wire rules (unknown fields skipped, last scalar wins, string
// fields UTF-8, nesting at most 100 deep) and names where it failed the way
// the platform's own SDK does ("failed to decode Protobuf message:
// PbHeader.key: PbFrame.headers: invalid string value: ...").
//
// Also here: the ping and acknowledgement frames, the service id of a
// connection address, control frames (pong with the next ping interval) and
// the reassembly of a payload sent in several data frames.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quroui::channel::lark {

struct PbHeader {
  std::string key;
  std::string value;
  friend bool operator==(const PbHeader&, const PbHeader&) = default;
};

struct PbFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 0 control, 1 data
  std::vector<PbHeader> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;  // bytes
  std::string log_id_new;
  friend bool operator==(const PbFrame&, const PbFrame&) = default;
};

inline constexpr std::int32_t kLarkControlFrame = 0;
inline constexpr std::int32_t kLarkDataFrame = 1;
// Nesting limit of the decoder (groups inside unknown fields count).
inline constexpr int kLarkDecodeDepth = 100;

// The frame, or the decoder's error text.
std::expected<PbFrame, std::string> decode_frame(std::string_view bytes);
// Exactly `encoded_frame_size(frame)` bytes. What the platform's schema
// (proto2) marks required is always written, zero or empty: `seq_id`,
// `log_id`, `service`, `method`, and each header's key and value; the
// optional strings and the payload only when not empty.
std::string encode_frame(const PbFrame& frame);
std::size_t encoded_frame_size(const PbFrame& frame);

// The value of the first header named `key`.
std::optional<std::string_view> frame_header(const PbFrame& frame, std::string_view key);

PbFrame build_ping_frame(std::int32_t service_id);
// Method 1 with the frame's ids and service, its "type", "message_id" and
// "trace_id" headers in their order plus "biz_rt" "0", payload
// {"code":200}.
PbFrame build_ack_frame(const PbFrame& received);

// The first "service_id" query value that reads as a decimal int32; 0
// without one.
std::int32_t extract_service_id(std::string_view url);

// A pong's PingInterval in seconds (0 included: the caller keeps its
// interval then); nothing for a ping, a pong without a readable payload
// (all four keys are required) or another type.
std::optional<std::uint64_t> handle_control_frame(const PbFrame& frame);

// A "sum" or "seq" header: an unsigned decimal with an optional "+";
// `fallback` when absent, empty or unreadable.
std::uint64_t fragment_number(std::optional<std::string_view> text, std::uint64_t fallback);

// Joins the parts of payloads split over several data frames, keyed by
// message id. Bounded: a "sum" above `kLarkMaxFragments`, or a part that
// would take the held bytes beyond `kLarkMaxFragmentBytes`, is dropped with
// a WARN (the frame is still acknowledged by the caller).
inline constexpr std::uint64_t kLarkMaxFragments = 1024;
inline constexpr std::size_t kLarkMaxFragmentBytes = std::size_t{16} << 20;
// Parts older than this are discarded at the next `evict_expired`.
inline constexpr std::chrono::seconds kLarkFragmentMaxAge{300};

class FragmentCache {
 public:
  using Clock = std::chrono::steady_clock;

  // The whole payload once every slot of the message is filled (at once
  // for sum 1, empty for sum 0); nothing while parts are missing, or when
  // the part was dropped.
  std::optional<std::string> push(const std::string& message_id, std::uint64_t sum,
                                  std::uint64_t seq, std::string_view data,
                                  Clock::time_point now = Clock::now());
  // Removes the entries created `kLarkFragmentMaxAge` or longer before now.
  void evict_expired(Clock::time_point now = Clock::now());

  std::size_t entries() const { return entries_.size(); }
  std::size_t held_bytes() const { return held_bytes_; }

 private:
  struct Entry {
    std::vector<std::optional<std::string>> parts;
    Clock::time_point created_at;
    std::size_t bytes = 0;
  };
  std::unordered_map<std::string, Entry> entries_;
  std::size_t held_bytes_ = 0;
};

}  // namespace quroui::channel::lark
