// The JSON-RPC error objects that agents answer, as the ACP client maps
// them (quroui_ai_agent/protocol/error.h). The input is the error object's
// JSON text: its "code" (an integer, wrapped to 32 bits), "message" (a
// string), "data" (any value) and, for the fuzzer's sake, the "method" of the
// failed request.
// Checks: the mapping follows the code (method not found, authentication,
// the two session codes), a session hidden in the data wins over the other
// codes and is trimmed and non-empty, "Session not found" or "Session <id>
// not found" in the message or a data text is an unknown session named by
// the method, data given as
// JSON text reads as the value it holds, every display text is non-empty
// UTF-8, and the agent layer's wrapper shows the protocol error's text
// unchanged.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/protocol/error.h"

namespace {

using quroui::ai_agent::AcpError;
using quroui::ai_agent::AgentError;
using quroui::ai_agent::extract_session_not_found;
using quroui::ai_agent::JsonRpcErrorObject;

std::int32_t code_of(const base::Json& value) {
  if (value.is_number_integer()) {
    // Two's-complement wrap keeps every code reachable from a short input.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
  }
  if (value.is_number_unsigned()) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
  }
  return 0;
}

// Whether `text` holds "session", spaces, one word, spaces and "not found"
// (ASCII case ignored, "session" not right after a letter or digit): the
// reference for names_missing_session_id, written the plain way.
bool names_session_by_id(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  for (std::size_t at = lower.find("session"); at != std::string::npos;
       at = lower.find("session", at + 1)) {
    if (at > 0 && std::isalnum(static_cast<unsigned char>(lower[at - 1]))) continue;
    std::size_t i = at + 7;
    const std::size_t spaces_from = i;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i == spaces_from) continue;
    const std::size_t word_from = i;
    while (i < lower.size() && !is_space(lower[i])) ++i;
    if (i == word_from) continue;
    const std::size_t gap_from = i;
    while (i < lower.size() && lower[i] == ' ') ++i;
    if (i == gap_from) continue;
    if (lower.compare(i, 9, "not found") == 0) return true;
  }
  return false;
}

// Whether the words "Session not found", or a session named missing by its
// id, stand in the message or in a text of the data.
bool says_session_not_found(const JsonRpcErrorObject& object) {
  std::vector<std::string> texts{object.message};
  if (object.data) quroui::ai_agent::collect_acp_data_texts(*object.data, texts);
  for (const auto& text : texts) {
    if (text.find("Session not found") != std::string::npos) return true;
    if (names_session_by_id(text)) return true;
  }
  return false;
}

void check_mapping(const JsonRpcErrorObject& object, const std::string& method) {
  for (const std::string& text : std::vector<std::string>{object.message, method}) {
    fuzz::require(quroui::ai_agent::names_missing_session_id(text) == names_session_by_id(text),
                  "a session named missing by its id is found as the plain reading finds it");
  }
  const AcpError error = AcpError::from_sdk(object, method);
  const std::optional<std::string> hidden = extract_session_not_found(object.data);
  if (hidden) {
    fuzz::require(!hidden->empty(), "a found session id is not empty");
    fuzz::require(base::trim_unicode(*hidden) == *hidden, "a found session id is trimmed");
  }

  switch (object.code) {
    case -32601:
      fuzz::require(error == AcpError::method_not_found(method),
                    "-32601 is the method not being supported");
      break;
    case -32000:
      fuzz::require(error == AcpError::auth_required(), "-32000 is authentication required");
      break;
    case -32002:
    case -32001:
      fuzz::require(error == AcpError::session_not_found(method),
                    "-32002 and -32001 are an unknown session named by the method");
      break;
    default:
      if (hidden) {
        fuzz::require(error == AcpError::session_not_found(*hidden),
                      "a session hidden in the data wins over the code");
      } else if (says_session_not_found(object)) {
        fuzz::require(error == AcpError::session_not_found(method),
                      "\"Session not found\" in the message or the data is an unknown session");
      } else if (object.code == -32602) {
        fuzz::require(error == AcpError::invalid_params(object.message),
                      "-32602 without a session is invalid parameters");
      } else {
        fuzz::require(error == AcpError::agent_internal(object.message, object.code, object.data),
                      "any other code is the agent's internal error, data kept");
      }
  }

  const std::string display = error.to_string();
  fuzz::require(!display.empty(), "every protocol error has a display text");
  fuzz::require(base::is_valid_utf8(display), "the display text of JSON input is UTF-8");
  const AgentError wrapped = AgentError::acp(error);
  fuzz::require(wrapped.to_string() == display && wrapped.public_message() == display,
                "the agent layer shows a protocol error unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Agents may send the data as JSON text: the raw input in that form must
  // read like the value it parses to, and never throw when it does not parse.
  const std::optional<std::string> from_text =
      extract_session_not_found(base::Json(std::string(text)));

  auto parsed = base::parse_json(text);
  if (!parsed) {
    fuzz::require(!from_text.has_value(), "data text that is not JSON holds no session");
    return 0;
  }
  const base::Json& value = parsed->value;
  if (value.is_object()) {
    fuzz::require(from_text == extract_session_not_found(value),
                  "data as JSON text reads like the object it holds");
  } else {
    fuzz::require(!from_text.has_value(), "only an object holds a session");
  }

  JsonRpcErrorObject object;
  std::string method = "session/prompt";
  if (value.is_object()) {
    if (auto it = value.find("code"); it != value.end()) object.code = code_of(*it);
    if (auto it = value.find("message"); it != value.end() && it->is_string()) {
      object.message = it->get<std::string>();
    }
    if (auto it = value.find("data"); it != value.end()) object.data = *it;
    if (auto it = value.find("method"); it != value.end() && it->is_string()) {
      method = it->get<std::string>();
    }
  } else {
    // Any other value is the data of an internal error.
    object.code = -32603;
    object.data = value;
  }
  check_mapping(object, method);
  return 0;
}
