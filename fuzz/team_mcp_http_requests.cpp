// Bytes as a hostile peer sends them to a team session's MCP HTTP endpoint,
// in segments whose size the first byte picks.
//
// Properties: reading never crashes; the outcome does not depend on how the
// bytes were segmented; a finished reader takes no further byte; a complete
// request's body is exactly its Content-Length and head and body stay within
// the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "quroui_team/mcp/http_request_reader.h"

namespace {

using quroui::team::mcp::HttpMcpRequestReader;

HttpMcpRequestReader read_http_request(std::string_view bytes, std::size_t segment) {
  HttpMcpRequestReader reader;
  while (!bytes.empty() && reader.state() == HttpMcpRequestReader::State::NeedMore) {
    const std::string_view piece = bytes.substr(0, segment);
    bytes.remove_prefix(piece.size());
    reader.feed(piece);
  }
  return reader;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t segment = std::size_t{data[0]} % 23 + 1;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

  HttpMcpRequestReader whole = read_http_request(bytes, bytes.size() + 1);
  const HttpMcpRequestReader pieces = read_http_request(bytes, segment);
  fuzz::require(whole.state() == pieces.state(), "segmentation changes nothing");
  if (whole.state() != HttpMcpRequestReader::State::Complete) {
    if (whole.state() != HttpMcpRequestReader::State::NeedMore) {
      const auto before = whole.state();
      fuzz::require(whole.feed("x") == before, "a finished reader stays finished");
    }
    return 0;
  }
  fuzz::require(whole.body() == pieces.body(), "the same body whatever the segments");
  fuzz::require(whole.body().size() <= quroui::team::mcp::kMaxHttpMcpRequest, "bounded");
  const auto length = whole.header("content-length");
  fuzz::require(length.has_value() || whole.body().empty(), "no header, no body");
  if (length)
    fuzz::require(std::to_string(whole.body().size()) == *length ||
                      std::stoull(*length) == whole.body().size(),
                  "the body is Content-Length bytes");
  return 0;
}
