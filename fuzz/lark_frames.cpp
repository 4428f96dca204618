// One binary message of the Lark long connection, as the platform (or
// anything on the path to it) sends it: decoded, re-encoded, acknowledged,
// and its fragment headers pushed into the reassembly cache.
//
// Properties: decoding never crashes; a decoded frame encodes to exactly
// `encoded_frame_size` bytes, which decode to an equal frame; the ack of a
// frame decodes back to itself; the cache never holds more than its byte
// bound, and a one-part payload comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "quroui_channel/plugins/lark/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quroui::channel::lark;
  const auto bytes = fuzz::as_text(data, size);
  auto frame = decode_frame(bytes);
  if (!frame) return 0;
  const std::string encoded = encode_frame(*frame);
  fuzz::require(encoded.size() == encoded_frame_size(*frame), "encode writes the exact size");
  auto again = decode_frame(encoded);
  fuzz::require(again.has_value() && *again == *frame, "an encoded frame decodes to itself");
  const PbFrame ack = build_ack_frame(*frame);
  auto ack_again = decode_frame(encode_frame(ack));
  fuzz::require(ack_again.has_value() && *ack_again == ack, "the ack decodes to itself");
  (void)handle_control_frame(*frame);
  (void)extract_service_id(frame->log_id_new);

  FragmentCache cache;
  const std::string message_id(frame_header(*frame, "message_id").value_or(""));
  const auto sum = fragment_number(frame_header(*frame, "sum"), 1);
  const auto seq = fragment_number(frame_header(*frame, "seq"), 0);
  for (int round = 0; round < 3; ++round) {
    auto joined = cache.push(message_id, sum, seq, frame->payload);
    fuzz::require(cache.held_bytes() <= kLarkMaxFragmentBytes, "the cache stays within its bound");
    if (sum == 1 && seq == 0) {
      fuzz::require(joined.has_value() && *joined == frame->payload, "one part passes through");
    }
  }
  cache.evict_expired(FragmentCache::Clock::now() + kLarkFragmentMaxAge);
  fuzz::require(cache.entries() == 0 && cache.held_bytes() == 0, "expiry empties the cache");
  return 0;
}
