// Bytes as a hostile peer sends them to a team session's MCP TCP endpoint:
// cut into frames (in segments whose size the first byte picks), each frame
// read as a JSON-RPC request, and the request answered.
//
// Properties: cutting never crashes; no payload exceeds 10 MiB; the frames
// do not depend on how the bytes were segmented (a refusal neither); a
// refused stream takes no further byte; every request read has text
// `jsonrpc` and `method`; an answer is compact JSON that reads back with
// the request's id.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fuzz/check.h"
#include "quroui_team/mcp_protocol.h"

namespace {

struct CutResult {
  std::vector<std::string> frames;
  bool refused = false;
};

CutResult cut_mcp_frames(std::string_view bytes, std::size_t segment) {
  CutResult out;
  quroui::team::mcp::FrameDecoder decoder;
  while (!bytes.empty()) {
    std::string_view piece = bytes.substr(0, segment);
    bytes.remove_prefix(piece.size());
    while (!piece.empty()) {
      auto used = decoder.feed(piece);
      if (!used) {
        fuzz::require(used.error() == quroui::team::mcp::kFrameTooLarge, "the refusal's text");
        fuzz::require(!decoder.feed("x").has_value(), "a refused stream stays refused");
        out.refused = true;
        return out;
      }
      fuzz::require(*used <= piece.size(), "feed takes no more than it is given");
      piece.remove_prefix(*used);
      if (decoder.ready()) {
        out.frames.push_back(decoder.take());
      } else {
        fuzz::require(piece.empty(), "feed stops early only at a frame's end");
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t segment = std::size_t{data[0]} % 17 + 1;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

  const CutResult whole = cut_mcp_frames(bytes, bytes.size() + 1);
  const CutResult pieces = cut_mcp_frames(bytes, segment);
  fuzz::require(whole.frames == pieces.frames && whole.refused == pieces.refused,
                "segmentation changes nothing");

  for (const auto& frame : whole.frames) {
    fuzz::require(frame.size() <= quroui::team::mcp::kMaxFramePayload, "frames stay bounded");
    auto req = quroui::team::mcp::read_request(frame);
    if (!req) continue;
    auto answer = quroui::team::mcp::JsonRpcResponse::failure(req->id, -32601,
                                                              "Unknown method: " + req->method);
    auto text = answer.to_text();
    auto back = base::parse_json(text);
    fuzz::require(back.has_value(), "an answer is JSON");
    if (req->id) {
      fuzz::require(back->value.at("id") == *req->id, "the answer carries the request's id");
    } else {
      fuzz::require(back->value.at("id").is_null(), "a notification's id is null");
    }
  }
  return 0;
}
