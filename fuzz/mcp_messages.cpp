// Bytes as an MCP server writes them, one message per line: every line must
// be an answer, a message of the server's own (skipped) or refused with a
// reader's message, never a crash (a lone surrogate half escape and a number
// beyond a double are mended, as the SDK's client reads them); a message carrying `method` is never
// an answer; an answer's `error` always becomes the JSON-RPC error; and the records the client
// reads from a result read or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"
#include "base/surrogate_halves.h"
#include "fuzz/check.h"
#include "quro_mcp/protocol.h"

namespace {

using namespace quro::mcp;

template <class T>
void read_as(const base::Json& value) {
  auto r = base::read_value<T>(value);
  if (!r) fuzz::require(!r.error().message.empty(), "a refused record says why");
}

void check_line(std::string_view line) {
  auto message = read_server_message(line);
  if (!message) {
    fuzz::require(!message.error().empty(), "an unreadable line says why");
    return;
  }
  auto parsed = base::parse_json(line, 1024);
  if (!parsed) {
    // Read as the SDK's client reads it: halves and huge numbers mended.
    auto nulled = base::null_out_of_range_numbers(line);
    fuzz::require(base::mark_lone_surrogate_escapes(nulled ? *nulled : std::string(line)) ||
                      nulled.has_value(),
                  "a message strict parsing refuses was read only after mending");
    return;
  }
  fuzz::require(!base::null_out_of_range_numbers(line), "a parsed text holds no huge number");
  const bool has_method = parsed->value.is_object() && parsed->value.contains("method");
  fuzz::require(message->has_value() != has_method, "a message with `method` is never an answer");
  if (!message->has_value()) return;

  const JsonRpcResponse& response = **message;
  fuzz::require(!response.result || !response.result->is_null(), "a null result is absent");
  auto outcome = answer_or_error(response);
  fuzz::require(outcome.has_value() != response.error.has_value(),
                "an answer is an error exactly when it carries `error`");
  if (!outcome) {
    fuzz::require(outcome.error().kind() == McpError::Kind::JsonRpc, "error answers are JsonRpc");
    fuzz::require(outcome.error().code() == response.error->code, "the error keeps its code");
  }
  if (response.result) {
    read_as<InitializeResult>(*response.result);
    read_as<ToolsListResult>(*response.result);
    read_as<ResourcesListResult>(*response.result);
    read_as<ResourcesReadResult>(*response.result);
    read_as<McpToolResult>(*response.result);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  for (;;) {
    const auto nl = text.find('\n');
    check_line(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return 0;
}
