// Bytes of an MCP server's event stream: however the network splits them,
// the UTF-8 decoding and the event framing must yield the same events, every
// event must parse into valid text, and an endpoint event may only ever
// resolve to the stream's own origin, by either resolution. Each event's
// data is also read as a redirect's Location: a followed redirect of a
// request carrying a key stays on the origin, and one without keeps only
// http and https targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quro_mcp/protocol.h"
#include "quro_mcp/redirects.h"
#include "quro_mcp/sse.h"

namespace {

constexpr std::string_view kStreamUrl = "http://127.0.0.1:3001/sse";

// The events of `pieces` fed one after another, and what is left over.
std::vector<std::string> sse_fuzz_events(const std::vector<std::string_view>& pieces,
                                         std::string& rest) {
  base::http::Utf8StreamDecoder decoder;
  std::vector<std::string> events;
  std::string buffer;
  for (auto piece : pieces) {
    buffer += decoder.decode(piece);
    while (auto event = quro::mcp::take_sse_event(buffer)) events.push_back(std::move(*event));
  }
  buffer += decoder.finish();
  while (auto event = quro::mcp::take_sse_event(buffer)) events.push_back(std::move(*event));
  rest = std::move(buffer);
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the stream is cut into pieces.
  const std::size_t step = data[0] % 16 + 1;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  std::string whole_rest;
  const auto whole = sse_fuzz_events({text}, whole_rest);
  std::vector<std::string_view> pieces;
  for (std::size_t at = 0; at < text.size(); at += step) pieces.push_back(text.substr(at, step));
  std::string cut_rest;
  const auto cut = sse_fuzz_events(pieces, cut_rest);
  fuzz::require(whole == cut && whole_rest == cut_rest, "events do not depend on the pieces");
  fuzz::require(whole_rest.find("\n\n") == std::string::npos &&
                    whole_rest.find("\n\r\n") == std::string::npos,
                "no complete event is left behind");

  for (const auto& text_of_event : whole) {
    fuzz::require(base::is_valid_utf8(text_of_event), "an event is valid UTF-8");
    const quro::mcp::SseEvent event = quro::mcp::parse_sse_event(text_of_event);
    fuzz::require(base::is_valid_utf8(event.type) && base::is_valid_utf8(event.data),
                  "type and data are valid UTF-8");
    fuzz::require(event.type.find('\n') == std::string::npos, "a type is one line");
    (void)quro::mcp::read_server_message(event.data);
    if (auto post_url = quro::mcp::resolve_sse_endpoint(kStreamUrl, event.data)) {
      fuzz::require(base::http::url_origin(*post_url) == base::http::url_origin(kStreamUrl),
                    "an endpoint stays on the stream's origin");
    }
    if (auto post_url = quro::mcp::resolve_sse_endpoint_reference(kStreamUrl, event.data)) {
      fuzz::require(base::http::url_origin(*post_url) == base::http::url_origin(kStreamUrl),
                    "a URL-reference endpoint stays on the stream's origin");
    }
    for (const bool keyed : {true, false}) {
      base::http::ClientRequest post{.method = "POST", .url = std::string(kStreamUrl)};
      post.body = "{}";
      if (keyed) post.headers.emplace_back("X-Api-Key", "k");
      const int status = 301 + static_cast<int>(data[0] % 8);
      auto next = quro::mcp::redirected_request(post, status, event.data);
      if (!next || !*next) continue;
      const auto origin = base::http::url_origin((*next)->url);
      fuzz::require(origin.has_value(), "a redirect goes to http or https only");
      if (keyed) {
        fuzz::require(origin == base::http::url_origin(kStreamUrl),
                      "a request with a key is redirected on its origin only");
      }
      fuzz::require((*next)->method == "GET" || (*next)->body == post.body,
                    "a repeated request keeps its body");
    }
  }
  return 0;
}
