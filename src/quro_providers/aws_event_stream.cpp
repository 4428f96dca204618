// The AWS event-stream encoding of a Bedrock answer. Frame layout (integers
// big-endian):
//   0  total length (whole frame)      4  headers length
//   8  CRC-32 of bytes 0..7            12 headers, then the payload
//   total-4  CRC-32 of bytes 0..total-5
// The payload is JSON: {"bytes": base64 of one Anthropic event} for data,
// {"message": ...} for an exception the service reports in the stream.
#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quro_providers/bedrock.h"
#include "quroui_common/base64.h"

namespace quro::providers::bedrock {
namespace {

constexpr std::string_view kAwsStreamTarget = "quro_providers::bedrock";

// The format's own limits (prelude, headers and payload caps).
constexpr std::size_t kAwsPreludeLength = 12;
constexpr std::size_t kAwsMinFrameLength = 16;
constexpr std::size_t kAwsMaxHeadersLength = 128 * 1024;
constexpr std::size_t kAwsMaxPayloadLength = 16 * 1024 * 1024;
constexpr std::size_t kAwsMaxFrameLength =
    kAwsMinFrameLength + kAwsMaxHeadersLength + kAwsMaxPayloadLength;

constexpr std::array<std::uint32_t, 256> aws_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto kAwsCrcTable = aws_crc_table();

std::uint32_t aws_be32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

}  // namespace

std::uint32_t aws_crc32(std::string_view data, std::uint32_t crc) {
  crc = ~crc;
  for (char c : data) {
    crc = kAwsCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

AwsEventFrame parse_aws_event(std::string_view buffer) {
  using Kind = AwsEventFrame::Kind;
  if (buffer.size() < kAwsPreludeLength) return {};
  const std::size_t total = aws_be32(buffer, 0);
  const std::size_t headers_length = aws_be32(buffer, 4);
  if (aws_crc32(buffer.substr(0, 8)) != aws_be32(buffer, 8)) {
    return {Kind::Broken, 0, {}, "event-stream prelude checksum mismatch"};
  }
  if (total < kAwsMinFrameLength) {
    return {Kind::Broken,
            0,
            {},
            fmt::format("event-stream frame of {} bytes, below the {}-byte minimum", total,
                        kAwsMinFrameLength)};
  }
  if (total > kAwsMaxFrameLength) {
    return {Kind::Broken,
            0,
            {},
            fmt::format("event-stream frame of {} bytes, above the {}-byte maximum", total,
                        kAwsMaxFrameLength)};
  }
  if (buffer.size() < total) return {};
  const std::size_t payload_start = headers_length + kAwsPreludeLength;
  const std::size_t payload_end = total - 4;
  if (headers_length > kAwsMaxHeadersLength || payload_end < payload_start ||
      aws_crc32(buffer.substr(0, payload_end)) != aws_be32(buffer, payload_end)) {
    return {Kind::Malformed, total, {}, {}};
  }
  return {Kind::Frame,
          total,
          std::string(buffer.substr(payload_start, payload_end - payload_start)),
          {}};
}

void AwsEventStreamDecoder::take_frame_payload(std::string_view payload,
                                               std::vector<LlmEvent>& out) {
  // Depth-limited parsing: nothing read here can exhaust the stack later.
  auto parsed_frame = base::parse_json(payload);
  if (!parsed_frame || !parsed_frame->value.is_object()) return;
  const base::Json& frame = parsed_frame->value;
  const auto bytes = frame.find("bytes");
  if (bytes == frame.end() || !bytes->is_string()) {
    // An exception the service reports inside the stream.
    const auto message = frame.find("message");
    if (message != frame.end() && message->is_string()) {
      service_error_ = true;
      out.emplace_back(types::llm_event::Error{message->get<std::string>()});
    }
    return;
  }
  auto decoded = quroui::common::base64_decode(bytes->get_ref<const std::string&>());
  if (!decoded) return;
  const std::string text(decoded->begin(), decoded->end());
  if (!base::is_valid_utf8(text)) return;
  base::log::debug(kAwsStreamTarget, "bedrock event chunk", {{"chunk", text}});
  auto parsed_event = base::parse_json(text);
  if (!parsed_event) return;
  const base::Json& event = parsed_event->value;
  std::string type;
  if (event.is_object()) {
    const auto found = event.find("type");
    if (found != event.end() && found->is_string()) type = found->get<std::string>();
  }
  for (auto& produced : anthropic_shared::parse_sse_data(type, text, state_)) {
    if (std::holds_alternative<types::llm_event::Done>(produced)) answer_ended_ = true;
    if (std::holds_alternative<types::llm_event::Error>(produced)) service_error_ = true;
    out.push_back(std::move(produced));
  }
}

std::vector<LlmEvent> AwsEventStreamDecoder::feed(std::string_view chunk) {
  std::vector<LlmEvent> out;
  if (failure_) return out;
  buffer_.append(chunk);
  std::size_t consumed = 0;
  while (true) {
    AwsEventFrame frame = parse_aws_event(std::string_view(buffer_).substr(consumed));
    if (frame.kind == AwsEventFrame::Kind::Incomplete) break;
    if (frame.kind == AwsEventFrame::Kind::Broken) {
      failure_ = ProviderError::connection(frame.reason);
      buffer_.clear();
      return out;
    }
    consumed += frame.length;
    if (frame.kind == AwsEventFrame::Kind::Frame) take_frame_payload(frame.payload, out);
  }
  // Only the unread tail is kept: at most one partial frame.
  buffer_.erase(0, consumed);
  return out;
}

std::expected<std::vector<LlmEvent>, ProviderError> AwsEventStreamDecoder::finish() const {
  if (failure_) return std::unexpected(*failure_);
  if (!answer_ended_ && !service_error_) {
    return std::unexpected(
        ProviderError::connection("response body ended before the answer was complete"));
  }
  std::vector<LlmEvent> out;
  if (state_.input_tokens != 0 || state_.output_tokens != 0) {
    types::llm_event::Done done;
    done.stop_reason = types::StopReason::EndTurn;
    done.usage.input_tokens = state_.input_tokens;
    done.usage.output_tokens = state_.output_tokens;
    done.usage.cache_creation_tokens = state_.cache_creation_tokens;
    done.usage.cache_read_tokens = state_.cache_read_tokens;
    out.emplace_back(std::move(done));
  }
  return out;
}

base::Task<StreamOutcome> process_aws_event_stream(base::http::Response& response,
                                                   EventSender& events) {
  AwsEventStreamDecoder decoder;
  bool content_sent = false;
  const auto failed = [&content_sent](ProviderError error) {
    return content_sent ? StreamOutcome::fatal(std::move(error))
                        : StreamOutcome::retryable(std::move(error));
  };
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk) co_return failed(ProviderError::connection(chunk.error().message));
    std::vector<LlmEvent> produced;
    if (*chunk) {
      produced = decoder.feed(**chunk);
    } else {
      auto closing = decoder.finish();
      if (!closing) co_return failed(closing.error());
      produced = std::move(*closing);
    }
    for (auto& event : produced) {
      if (types::is_content_event(event)) content_sent = true;
      auto sent = co_await events.send(std::move(event));
      if (!sent) co_return StreamOutcome::completed();
    }
    if (decoder.failure()) co_return failed(*decoder.failure());
    if (!*chunk) co_return StreamOutcome::completed();
  }
}

}  // namespace quro::providers::bedrock
