// Bytes of a Bedrock answer in the AWS event-stream encoding: a look at the
// front of any buffer stays inside it, a frame built around any payload
// reads back to that payload, and the events, failure and ending of the
// frame loop do not depend on how the network cuts the bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/check.h"
#include "fuzz/stream_chunks.h"
#include "quro_providers/bedrock.h"
#include "quroui_common/base64.h"

namespace {

using quro::providers::bedrock::aws_crc32;
using quro::providers::bedrock::AwsEventFrame;
using quro::providers::bedrock::AwsEventStreamDecoder;
using quro::providers::bedrock::parse_aws_event;

std::string aws_fuzz_be32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// `payload` framed with correct checksums and no headers.
std::string aws_fuzz_frame(std::string_view headers, std::string_view payload) {
  std::string frame =
      aws_fuzz_be32(static_cast<std::uint32_t>(16 + headers.size() + payload.size())) +
      aws_fuzz_be32(static_cast<std::uint32_t>(headers.size()));
  frame += aws_fuzz_be32(aws_crc32(frame));
  frame += headers;
  frame += payload;
  frame += aws_fuzz_be32(aws_crc32(frame));
  return frame;
}

struct AwsFuzzRun {
  std::vector<std::string> events;
  std::string failure;
  std::string ending;
};

AwsFuzzRun aws_fuzz_decode(const std::vector<std::string_view>& chunks) {
  AwsEventStreamDecoder decoder;
  AwsFuzzRun run;
  for (auto chunk : chunks) {
    for (const auto& event : decoder.feed(chunk)) {
      run.events.push_back(quro::types::describe(event));
    }
  }
  if (decoder.failure()) run.failure = decoder.failure()->display();
  auto ending = decoder.finish();
  if (ending) {
    for (const auto& event : *ending) run.ending += quro::types::describe(event) + "\n";
  } else {
    run.ending = "error: " + ending.error().display();
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 32 + 1;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

  const AwsEventFrame front = parse_aws_event(bytes);
  switch (front.kind) {
    case AwsEventFrame::Kind::Incomplete:
    case AwsEventFrame::Kind::Broken:
      fuzz::require(front.length == 0 && front.payload.empty(), "no frame, no length");
      break;
    case AwsEventFrame::Kind::Malformed:
    case AwsEventFrame::Kind::Frame:
      fuzz::require(front.length >= 16 && front.length <= bytes.size(),
                    "a frame lies inside the buffer");
      fuzz::require(front.payload.size() + 16 <= front.length, "a payload lies inside its frame");
      fuzz::require(parse_aws_event(bytes.substr(0, front.length)).kind == front.kind,
                    "the bytes after a frame do not change it");
      break;
  }

  // Any payload, framed with correct checksums, reads back unchanged.
  const std::string_view headers = bytes.substr(0, std::min<std::size_t>(bytes.size(), step));
  const std::string frame = aws_fuzz_frame(headers, bytes.substr(headers.size()));
  if (bytes.size() <= 128 * 1024) {
    const AwsEventFrame framed = parse_aws_event(frame);
    fuzz::require(framed.kind == AwsEventFrame::Kind::Frame && framed.length == frame.size() &&
                      framed.payload == bytes.substr(headers.size()),
                  "a framed payload reads back");
  }

  // The frame loop over the whole buffer and over chunks:
  // the input as it is, and the input as the event text of a data frame
  // (so that the Anthropic event parser sees it) after it as a raw payload.
  const std::string text(bytes);
  const base::Json data_payload = {
      {"bytes", quroui::common::base64_encode(
                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()})}};
  const std::string framed_stream =
      frame + aws_fuzz_frame({}, data_payload.dump()) + aws_fuzz_frame({}, text);
  // Piece sizes cycle through the input's first bytes.
  const std::string_view sizes = fuzz::as_text(data, std::min<std::size_t>(size, 4));
  for (const std::string_view stream : {bytes, std::string_view(framed_stream)}) {
    const AwsFuzzRun whole = aws_fuzz_decode({stream});
    const AwsFuzzRun cut = aws_fuzz_decode(fuzz::stream_chunks(stream, sizes));
    fuzz::require(
        whole.events == cut.events && whole.failure == cut.failure && whole.ending == cut.ending,
        "events do not depend on the chunks");
  }
  return 0;
}
