// What an MCP server under a connection test sends back: the result of its
// tools/list answer (any JSON text), its WWW-Authenticate challenge, and
// the header map a user configured. A first byte of 'h' makes the rest a
// header map (a JSON object), 'w' a challenge, anything else a tools/list
// result.
//
// Properties: every result writes as JSON that reads back to the same
// record; a tools/list result always succeeds; an authentication result always asks for a login and
// shows a challenge only when it is visible ASCII and tabs, with a method exactly then; no header
// that goes out holds a line break, and every one that goes out was configured.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "fuzz/check.h"
#include "quroui_mcp/connection_test_results.h"

namespace {

namespace ct = quroui::mcp::connection_test;

void results_fuzz_round_trip(const quroui::mcp::McpConnectionTestResult& result) {
  auto back = base::read_json<quroui::mcp::McpConnectionTestResult>(base::write_json(result));
  fuzz::require(back.has_value() && *back == result, "a result reads back from its JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char mode = static_cast<char>(data[0]);
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  if (mode == 'w') {
    const auto result = ct::auth_result(std::string(text));
    fuzz::require(!result.success && result.needs_auth == true && !result.code,
                  "a 401 asks for a login");
    fuzz::require(result.www_authenticate.has_value() == result.auth_method.has_value(),
                  "a method comes with a shown challenge");
    if (result.www_authenticate) {
      fuzz::require(*result.www_authenticate == text, "the challenge is shown unchanged");
      for (unsigned char c : text) {
        fuzz::require(c == '\t' || (c >= 0x20 && c <= 0x7E), "a shown challenge is visible");
      }
    }
    results_fuzz_round_trip(result);
    return 0;
  }

  auto parsed = base::parse_json(text);
  if (!parsed) return 0;
  if (mode == 'h') {
    auto headers = base::read_value<quroui::api_types::McpStringMap>(parsed->value);
    if (!headers) return 0;
    for (const auto& [name, value] : ct::build_http_headers(*headers)) {
      fuzz::require(headers->contains(name) && headers->at(name) == value,
                    "only configured headers go out");
      fuzz::require(value.find_first_of("\r\n") == std::string::npos &&
                        name.find_first_of("\r\n: ") == std::string::npos,
                    "no header can start another one");
    }
    return 0;
  }
  const auto result = ct::success_result(parsed->value);
  fuzz::require(result.success && result.tools.has_value() && !result.error,
                "a tools/list answer always succeeds");
  results_fuzz_round_trip(result);
  return 0;
}
