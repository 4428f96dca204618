// Bytes as a child process writes them on its standard output: the line
// decoder must cut them into the same lines however reads split them, never
// hold more than one line's limit, and every line must be read as a JSON-RPC
// message or refused without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_rpc.h"
#include "fuzz/check.h"

namespace {

constexpr std::size_t kMaxLine = 64;

// "L<line>" for a line handed on, "S<length>" for one skipped.
std::vector<std::string> reference_lines(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return out;
    std::string_view raw = text.substr(0, nl);
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      out.push_back("S" + std::to_string(raw.size()));
    } else {
      out.push_back("L" + std::string(line));
    }
    text.remove_prefix(nl + 1);
  }
}

void check_message(const base::RpcMessage& m) {
  using Kind = base::RpcMessage::Kind;
  switch (m.kind) {
    case Kind::Request:
      fuzz::require(m.id.is_string() || m.id.is_number(), "a request has a string or number id");
      [[fallthrough]];
    case Kind::Notification:
      fuzz::require(m.params.is_null() || m.params.is_object() || m.params.is_array(),
                    "params are absent, an object or an array");
      break;
    case Kind::Response:
      fuzz::require(m.id.is_string() || m.id.is_number(), "a response has a string or number id");
      fuzz::require(m.method.empty(), "a response has no method");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how reads split the rest.
  const std::size_t chunk = 1 + data[0] % 17;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  base::LineDecoder decoder(kMaxLine);
  std::vector<std::string> got;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    decoder.feed(
        text.substr(at, chunk),
        [&](std::string_view line) {
          fuzz::require(line.size() <= kMaxLine, "a line handed on fits the limit");
          fuzz::require(line.find('\n') == std::string_view::npos, "a line holds no newline");
          got.push_back("L" + std::string(line));
          if (auto message = base::parse_rpc_message(line)) check_message(*message);
        },
        [&](std::size_t length) { got.push_back("S" + std::to_string(length)); });
    fuzz::require(decoder.buffered() <= kMaxLine + 1, "the decoder holds at most one line");
  }
  fuzz::require(got == reference_lines(text), "lines do not depend on how reads split them");

  // The whole input as one line, unbounded by the decoder.
  if (auto message = base::parse_rpc_message(text)) check_message(*message);
  return 0;
}
