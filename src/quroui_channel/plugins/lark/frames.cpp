#include "quroui_channel/plugins/lark/frames.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"

namespace quroui::channel::lark {
namespace {

constexpr std::string_view kLarkFramesLog = "quroui_channel::plugins::lark::plugin";

// Wire types, named as the decoder's error texts name them.
enum class PbWire : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view pb_wire_name(PbWire w) {
  switch (w) {
    case PbWire::Varint:
      return "Varint";
    case PbWire::SixtyFourBit:
      return "SixtyFourBit";
    case PbWire::LengthDelimited:
      return "LengthDelimited";
    case PbWire::StartGroup:
      return "StartGroup";
    case PbWire::EndGroup:
      return "EndGroup";
    case PbWire::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  return "Varint";
}

// A decode failure: the innermost message.field pairs first, then the
// description.
struct PbFault {
  std::vector<std::pair<std::string_view, std::string_view>> stack;
  std::string description;

  PbFault&& at(std::string_view message, std::string_view field) && {
    stack.emplace_back(message, field);
    return std::move(*this);
  }
  std::string text() const {
    std::string out = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : stack) out += fmt::format("{}.{}: ", message, field);
    out += description;
    return out;
  }
};

template <class T>
using PbResult = std::expected<T, PbFault>;

std::unexpected<PbFault> pb_fail(std::string description) {
  return std::unexpected(PbFault{{}, std::move(description)});
}

class PbReader {
 public:
  explicit PbReader(std::string_view bytes) : data_(bytes) {}

  bool empty() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  PbResult<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= data_.size()) return pb_fail("invalid varint");
      const auto byte = static_cast<std::uint8_t>(data_[pos_++]);
      // The tenth byte may only hold the 64th bit.
      if (i == 9 && byte > 1) return pb_fail("invalid varint");
      value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return pb_fail("invalid varint");
  }

  // (field number, wire type)
  PbResult<std::pair<std::uint32_t, PbWire>> key() {
    auto raw = varint();
    if (!raw) return std::unexpected(std::move(raw.error()));
    if (*raw > std::numeric_limits<std::uint32_t>::max()) {
      return pb_fail(fmt::format("invalid key value: {}", *raw));
    }
    const auto wire = *raw & 7;
    if (wire > 5) return pb_fail(fmt::format("invalid wire type value: {}", wire));
    const auto tag = static_cast<std::uint32_t>(*raw >> 3);
    if (tag < 1) return pb_fail("invalid tag value: 0");
    return std::pair{tag, static_cast<PbWire>(wire)};
  }

  PbResult<std::string_view> length_delimited() {
    auto len = varint();
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len > remaining()) return pb_fail("buffer underflow");
    auto out = data_.substr(pos_, static_cast<std::size_t>(*len));
    pos_ += static_cast<std::size_t>(*len);
    return out;
  }

  PbResult<void> skip(std::size_t n) {
    if (n > remaining()) return pb_fail("buffer underflow");
    pos_ += n;
    return {};
  }

  // Skips an unknown field of wire type `wire`; groups nest, each level
  // counted against the depth limit.
  PbResult<void> skip_field(PbWire wire, std::uint32_t tag, int depth) {
    switch (wire) {
      case PbWire::Varint: {
        auto v = varint();
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      case PbWire::SixtyFourBit:
        return skip(8);
      case PbWire::ThirtyTwoBit:
        return skip(4);
      case PbWire::LengthDelimited: {
        auto v = length_delimited();
        if (!v) return std::unexpected(std::move(v.error()));
        return {};
      }
      case PbWire::StartGroup: {
        if (depth <= 0) return pb_fail("recursion limit reached");
        for (;;) {
          if (empty()) return pb_fail("buffer underflow");
          auto inner = key();
          if (!inner) return std::unexpected(std::move(inner.error()));
          if (inner->second == PbWire::EndGroup) {
            if (inner->first != tag) return pb_fail("unexpected end group tag");
            return {};
          }
          auto skipped = skip_field(inner->second, inner->first, depth - 1);
          if (!skipped) return skipped;
        }
      }
      case PbWire::EndGroup:
        return pb_fail("unexpected end group tag");
    }
    return {};
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

PbResult<void> pb_expect_wire(PbWire got, PbWire expected) {
  if (got == expected) return {};
  return pb_fail(fmt::format("invalid wire type: {} (expected {})", pb_wire_name(got),
                             pb_wire_name(expected)));
}

PbResult<std::string> pb_string_field(PbReader& in, PbWire wire) {
  if (auto ok = pb_expect_wire(wire, PbWire::LengthDelimited); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto bytes = in.length_delimited();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!base::is_valid_utf8(*bytes))
    return pb_fail("invalid string value: data is not UTF-8 encoded");
  return std::string(*bytes);
}

PbResult<std::uint64_t> pb_varint_field(PbReader& in, PbWire wire) {
  if (auto ok = pb_expect_wire(wire, PbWire::Varint); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return in.varint();
}

PbResult<PbHeader> pb_decode_header(std::string_view bytes, int depth) {
  PbReader in(bytes);
  PbHeader header;
  while (!in.empty()) {
    auto key = in.key();
    if (!key) return std::unexpected(std::move(key.error()));
    const auto [tag, wire] = *key;
    if (tag == 1 || tag == 2) {
      auto text = pb_string_field(in, wire);
      if (!text)
        return std::unexpected(std::move(text.error()).at("PbHeader", tag == 1 ? "key" : "value"));
      (tag == 1 ? header.key : header.value) = std::move(*text);
      continue;
    }
    auto skipped = in.skip_field(wire, tag, depth);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
  }
  return header;
}

constexpr std::string_view kPbFrameFieldNames[] = {
    "",        "seq_id",           "log_id",       "service", "method",
    "headers", "payload_encoding", "payload_type", "payload", "log_id_new",
};

PbResult<void> pb_decode_frame_field(PbReader& in, std::uint32_t tag, PbWire wire, PbFrame& frame,
                                     int depth) {
  switch (tag) {
    case 1:
    case 2:
    case 3:
    case 4: {
      auto v = pb_varint_field(in, wire);
      if (!v) return std::unexpected(std::move(v.error()));
      if (tag == 1) frame.seq_id = *v;
      if (tag == 2) frame.log_id = *v;
      // int32 fields keep the low 32 bits, as every protobuf reader does.
      if (tag == 3) frame.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
      if (tag == 4) frame.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
      return {};
    }
    case 5: {
      if (auto ok = pb_expect_wire(wire, PbWire::LengthDelimited); !ok) return ok;
      if (depth <= 0) return pb_fail("recursion limit reached");
      auto bytes = in.length_delimited();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      auto header = pb_decode_header(*bytes, depth - 1);
      if (!header) return std::unexpected(std::move(header.error()));
      frame.headers.push_back(std::move(*header));
      return {};
    }
    case 8: {
      if (auto ok = pb_expect_wire(wire, PbWire::LengthDelimited); !ok) return ok;
      auto bytes = in.length_delimited();
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      frame.payload.assign(bytes->data(), bytes->size());
      return {};
    }
    case 6:
    case 7:
    case 9: {
      auto text = pb_string_field(in, wire);
      if (!text) return std::unexpected(std::move(text.error()));
      (tag == 6   ? frame.payload_encoding
       : tag == 7 ? frame.payload_type
                  : frame.log_id_new) = std::move(*text);
      return {};
    }
    default:
      return in.skip_field(wire, tag, depth);
  }
}

std::size_t pb_varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A negative int32 is written sign-extended to 64 bits (10 bytes).
std::uint64_t pb_int32_wire(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

std::size_t pb_bytes_size(std::size_t len) { return 1 + pb_varint_size(len) + len; }

// The platform's schema marks a header's key and value required: both are
// written, empty ones too.
std::size_t pb_header_size(const PbHeader& h) {
  return pb_bytes_size(h.key.size()) + pb_bytes_size(h.value.size());
}

void pb_put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void pb_put_required_bytes(std::string& out, char key, std::string_view bytes) {
  out.push_back(key);
  pb_put_varint(out, bytes.size());
  out.append(bytes);
}

void pb_put_bytes(std::string& out, char key, std::string_view bytes) {
  if (bytes.empty()) return;
  pb_put_required_bytes(out, key, bytes);
}

void pb_put_required_scalar(std::string& out, char key, std::uint64_t v) {
  out.push_back(key);
  pb_put_varint(out, v);
}

}  // namespace

std::expected<PbFrame, std::string> decode_frame(std::string_view bytes) {
  PbReader in(bytes);
  PbFrame frame;
  while (!in.empty()) {
    auto key = in.key();
    if (!key) return std::unexpected(key.error().text());
    const auto [tag, wire] = *key;
    auto field = pb_decode_frame_field(in, tag, wire, frame, kLarkDecodeDepth);
    if (!field) {
      if (tag >= 1 && tag <= 9) {
        return std::unexpected(
            std::move(field.error()).at("PbFrame", kPbFrameFieldNames[tag]).text());
      }
      return std::unexpected(field.error().text());
    }
  }
  return frame;
}

std::size_t encoded_frame_size(const PbFrame& f) {
  std::size_t n = 0;
  n += 1 + pb_varint_size(f.seq_id);
  n += 1 + pb_varint_size(f.log_id);
  n += 1 + pb_varint_size(pb_int32_wire(f.service));
  n += 1 + pb_varint_size(pb_int32_wire(f.method));
  for (const auto& h : f.headers) n += pb_bytes_size(pb_header_size(h));
  if (!f.payload_encoding.empty()) n += pb_bytes_size(f.payload_encoding.size());
  if (!f.payload_type.empty()) n += pb_bytes_size(f.payload_type.size());
  if (!f.payload.empty()) n += pb_bytes_size(f.payload.size());
  if (!f.log_id_new.empty()) n += pb_bytes_size(f.log_id_new.size());
  return n;
}

std::string encode_frame(const PbFrame& f) {
  std::string out;
  out.reserve(encoded_frame_size(f));
  // The frame's identity and kind are required by the platform's schema:
  // its decoder refuses a frame without them, zero or not.
  pb_put_required_scalar(out, 0x08, f.seq_id);
  pb_put_required_scalar(out, 0x10, f.log_id);
  pb_put_required_scalar(out, 0x18, pb_int32_wire(f.service));
  pb_put_required_scalar(out, 0x20, pb_int32_wire(f.method));
  for (const auto& h : f.headers) {
    out.push_back(0x2A);
    pb_put_varint(out, pb_header_size(h));
    pb_put_required_bytes(out, 0x0A, h.key);
    pb_put_required_bytes(out, 0x12, h.value);
  }
  pb_put_bytes(out, 0x32, f.payload_encoding);
  pb_put_bytes(out, 0x3A, f.payload_type);
  pb_put_bytes(out, 0x42, f.payload);
  pb_put_bytes(out, 0x4A, f.log_id_new);
  return out;
}

std::optional<std::string_view> frame_header(const PbFrame& frame, std::string_view key) {
  for (const auto& h : frame.headers) {
    if (h.key == key) return std::string_view(h.value);
  }
  return std::nullopt;
}

PbFrame build_ping_frame(std::int32_t service_id) {
  PbFrame frame;
  frame.service = service_id;
  frame.method = kLarkControlFrame;
  frame.headers.push_back({"type", "ping"});
  return frame;
}

PbFrame build_ack_frame(const PbFrame& received) {
  PbFrame ack;
  ack.seq_id = received.seq_id;
  ack.log_id = received.log_id;
  ack.service = received.service;
  ack.method = kLarkDataFrame;
  ack.log_id_new = received.log_id_new;
  for (const auto& h : received.headers) {
    if (h.key == "type" || h.key == "trace_id" || h.key == "message_id") ack.headers.push_back(h);
  }
  ack.headers.push_back({"biz_rt", "0"});
  ack.payload = R"({"code":200})";
  return ack;
}

std::int32_t extract_service_id(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return 0;
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "service_id") {
      const std::string_view value = piece.substr(eq + 1);
      const std::string_view digits =
          value.starts_with('+') || value.starts_with('-') ? value.substr(1) : value;
      const bool all_digits =
          !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
      std::int64_t parsed = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
      if (all_digits && ec == std::errc()) {
        if (value.starts_with('-')) parsed = -parsed;
        if (parsed >= std::numeric_limits<std::int32_t>::min() &&
            parsed <= std::numeric_limits<std::int32_t>::max()) {
          return static_cast<std::int32_t>(parsed);
        }
      }
    }
    if (amp == std::string_view::npos) return 0;
    query.remove_prefix(amp + 1);
  }
}

namespace {

struct LarkPongPayload {
  std::uint64_t ping_interval = 0;
  std::int32_t reconnect_count = 0;
  std::uint64_t reconnect_interval = 0;
  std::uint64_t reconnect_nonce = 0;
};
constexpr auto json_record(base::Tag<LarkPongPayload>) {
  using R = LarkPongPayload;
  return base::record<R>("PongPayload", base::field("PingInterval", &R::ping_interval),
                         base::field("ReconnectCount", &R::reconnect_count),
                         base::field("ReconnectInterval", &R::reconnect_interval),
                         base::field("ReconnectNonce", &R::reconnect_nonce));
}

}  // namespace

std::optional<std::uint64_t> handle_control_frame(const PbFrame& frame) {
  const std::string_view type = frame_header(frame, "type").value_or("");
  if (type == "pong") {
    if (frame.payload.empty()) return std::nullopt;
    auto pong = base::read_json<LarkPongPayload>(frame.payload);
    if (!pong) return std::nullopt;
    base::log::debug(kLarkFramesLog, "Lark ping interval updated from pong",
                     {{"interval_secs", static_cast<std::int64_t>(pong->ping_interval)}});
    return pong->ping_interval;
  }
  if (type == "ping") return std::nullopt;
  base::log::debug(kLarkFramesLog, "Lark unknown control frame type",
                   {{"frame_type", std::string(type)}});
  return std::nullopt;
}

std::uint64_t fragment_number(std::optional<std::string_view> text, std::uint64_t fallback) {
  if (!text) return fallback;
  std::string_view v = *text;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  return n;
}

std::optional<std::string> FragmentCache::push(const std::string& message_id, std::uint64_t sum,
                                               std::uint64_t seq, std::string_view data,
                                               Clock::time_point now) {
  auto it = entries_.find(message_id);
  if (it == entries_.end()) {
    if (sum > kLarkMaxFragments) {
      base::log::warn(kLarkFramesLog, "Lark fragment dropped: too many parts",
                      {{"message_id", message_id}, {"sum", static_cast<std::int64_t>(sum)}});
      return std::nullopt;
    }
    if (sum == 0) return std::string();
    if (sum == 1 && seq == 0) return std::string(data);
    it = entries_.emplace(message_id, Entry{std::vector<std::optional<std::string>>(sum), now, 0})
             .first;
  }
  Entry& entry = it->second;
  if (seq < entry.parts.size()) {
    auto& slot = entry.parts[seq];
    const std::size_t old = slot ? slot->size() : 0;
    if (held_bytes_ - old + data.size() > kLarkMaxFragmentBytes) {
      base::log::warn(
          kLarkFramesLog, "Lark fragment dropped: reassembly cache full",
          {{"message_id", message_id}, {"bytes", static_cast<std::int64_t>(data.size())}});
    } else {
      held_bytes_ = held_bytes_ - old + data.size();
      entry.bytes = entry.bytes - old + data.size();
      slot.emplace(data);
    }
  }
  for (const auto& part : entry.parts) {
    if (!part) return std::nullopt;
  }
  std::string joined;
  joined.reserve(entry.bytes);
  for (const auto& part : entry.parts) joined += *part;
  held_bytes_ -= entry.bytes;
  entries_.erase(it);
  return joined;
}

void FragmentCache::evict_expired(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.created_at >= kLarkFragmentMaxAge) {
      held_bytes_ -= it->second.bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quroui::channel::lark
