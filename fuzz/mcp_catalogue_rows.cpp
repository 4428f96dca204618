// The MCP catalogue's readers of a stored row: the transport columns (any
// type word, any config text) and the tools column, which the catalogue
// writes but anything that opens the database file may have changed. The
// input is up to three texts separated by NUL bytes: transport_type,
// transport_config, tools (empty: NULL).
//
// Properties: a row converts or fails with Json or InvalidTransport, never
// anything else, and only the words "stdio", "sse" and "http" convert; a
// converted transport writes its config text in the stored form (compact,
// keys sorted), and that text reads back as the same transport and writes
// the same text again; the tools read back from their written form; the
// answer record writes JSON that parses and reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "fuzz/check.h"
#include "quroui_mcp/types.h"

namespace {

namespace mcp = quroui::mcp;

bool known_word(std::string_view word) {
  return word == "stdio" || word == "sse" || word == "http";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split_fields<3>(fuzz::as_text(data, size), '\0');
  quroui::db::models::McpServerRow row;
  row.id = "mcp_f";
  row.name = "f";
  row.transport_type = std::string(fields[0]);
  row.transport_config = std::string(fields[1]);
  if (!fields[2].empty()) row.tools = std::string(fields[2]);
  row.last_test_status = "connected";

  auto transport = mcp::McpServerTransport::from_db(row.transport_type, row.transport_config);
  if (transport) {
    fuzz::require(known_word(row.transport_type), "only the three type words convert");
    fuzz::require(transport->type_word() == row.transport_type, "the type word is kept");
    const std::string config = transport->to_config_json();
    auto parsed = base::parse_json(config);
    fuzz::require(parsed.has_value(), "the config text is JSON");
    fuzz::require(base::dump_compact(parsed->value) == config,
                  "the config text is compact and sorted");
    auto back = mcp::McpServerTransport::from_db(transport->type_word(), config);
    fuzz::require(back.has_value() && *back == *transport, "the config text reads back");
  } else {
    const auto kind = transport.error().kind();
    fuzz::require(
        kind == mcp::McpError::Kind::Json || kind == mcp::McpError::Kind::InvalidTransport,
        "a transport fails with Json or InvalidTransport");
  }

  auto tools = mcp::read_tools_column(row.tools);
  if (tools) {
    const std::string written = base::write_json(*tools);
    auto again = base::read_json<std::vector<mcp::McpTool>>(written);
    fuzz::require(again.has_value() && *again == *tools, "the tools read back from their text");
  } else {
    fuzz::require(tools.error().kind() == mcp::McpError::Kind::Json, "tools fail with Json");
  }

  auto server = mcp::McpServer::from_row(row);
  fuzz::require(server.has_value() == (transport.has_value() && tools.has_value()),
                "a row converts exactly when both columns do");
  if (!server) return 0;
  const auto response = std::move(*server).into_response();
  const std::string text = base::write_json(response);
  auto read = base::read_json<quroui::api_types::McpServerResponse>(text);
  fuzz::require(read.has_value() && *read == response, "the answer reads back");
  return 0;
}
