// What an ACP agent answers the client's requests with: the input is the
// result of a response (JSON text), read as each response record the client
// reads (and as a session/new request, for the MCP server forms), with the
// lenient members that fall back or skip what they cannot read.
// Checks, for each record that reads: the round trip of every record (the
// written text reads back and writes the same text; the value form agrees),
// which a lenient member that normalises must still pass once normalised;
// and the client's own reading of a result (a value, null standing for the
// empty object) accepts what the strict reading accepts and gives the same
// record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/record.h"
#include "fuzz/check.h"
#include "fuzz/record_round_trip.h"
#include "quroui_ai_agent/protocol/acp/schema.h"

namespace {

namespace acp = quroui::ai_agent::acp;

// The strict reading keeps duplicate keys from a record; the client's reading
// of a response value does not see them, so it may only accept more.
template <class T>
void check_client_reading(const base::ParsedJson& parsed) {
  auto strict = base::read_parsed<T>(parsed);
  if (!strict) return;
  const base::Json& value = parsed.value.is_null() ? base::Json::object() : parsed.value;
  auto client = base::read_value<T>(value);
  fuzz::require(client.has_value(), "the client reads what the strict reading reads");
  fuzz::require(base::write_json(*client) == base::write_json(*strict),
                "both readings give the same record");
}

template <class... Ts>
void check_all(const base::ParsedJson& parsed) {
  fuzz::check_record_round_trips<Ts...>(parsed);
  (check_client_reading<Ts>(parsed), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = base::parse_json(fuzz::as_text(data, size));
  if (!parsed) return 0;
  check_all<acp::InitializeResponse, acp::NewSessionResponse, acp::LoadSessionResponse,
            acp::SetSessionConfigOptionResponse, acp::PromptResponse,
            acp::RequestPermissionResponse, acp::NewSessionRequest>(*parsed);
  return 0;
}
