// Bytes as an agent (or anything that starts `mcp-bridge`) writes them to
// the bridge's standard input: cut into Content-Length messages in
// segments whose size the first byte picks.
//
// Properties: cutting never crashes; no body exceeds 10 MiB; the messages
// and the refusal do not depend on how the bytes were segmented; a refused
// stream takes no further byte; feed takes no more than it is given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "quroui_app/commands/content_length_frame.h"

namespace {

using pellixcore::commands::ContentLengthDecoder;
using pellixcore::commands::ContentLengthFault;

struct BridgeCut {
  std::vector<std::string> bodies;
  std::optional<ContentLengthFault> fault;
  bool mid_message = false;
};

BridgeCut cut_bridge_messages(std::string_view bytes, std::size_t segment) {
  BridgeCut out;
  ContentLengthDecoder decoder;
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, segment);
    bytes.remove_prefix(piece.size());
    while (!piece.empty()) {
      auto used = decoder.feed(piece);
      if (!used) {
        fuzz::require(!decoder.feed("x").has_value(), "a refused stream stays refused");
        out.fault = used.error();
        return out;
      }
      fuzz::require(*used <= piece.size(), "feed takes no more than it is given");
      piece.remove_prefix(*used);
      if (decoder.ready()) {
        out.bodies.push_back(decoder.take());
        fuzz::require(out.bodies.back().size() <= pellixcore::commands::kContentLengthMaxBody,
                      "no body above the limit");
      } else {
        fuzz::require(piece.empty(), "feed stops early only at a message's end");
      }
    }
  }
  out.mid_message = decoder.mid_message();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t segment = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const BridgeCut whole = cut_bridge_messages(bytes, bytes.size() + 1);
  const BridgeCut cut = cut_bridge_messages(bytes, segment);
  fuzz::require(whole.bodies == cut.bodies, "messages independent of segmentation");
  fuzz::require(whole.fault == cut.fault, "refusal independent of segmentation");
  fuzz::require(whole.mid_message == cut.mid_message, "end state independent of segmentation");
  return 0;
}
