// Error texts that agents and model providers write, as the agent layer
// shows and logs them (quroui_ai_agent/protocol/sanitize.h, send_error.h,
// manager/acp/stderr_error_extractor.h). The input is any bytes: an agent's
// stderr, an error message, possibly ill-formed UTF-8; when it parses as
// JSON it is also an internal error's data.
// Checks: every text produced is well-formed UTF-8; a sanitised detail has
// at most 1000 characters plus "...", single spaces between words and no
// markup, and no word of it or of a redacted log line still looks like a
// secret; redaction keeps the words it does not replace; the stderr reason
// is at most 240 characters, trimmed, on one line, and blank lines after
// the text change nothing; an internal error's detail is its code followed
// by the agent's own words, sanitised, and it is classified like the same
// text in a bad gateway; other codes are never classified; a team slot's
// blocker text read from the same bytes as stderr or as a refused mode's
// reason is UTF-8, starts with its prefix, quotes at most 240 characters of
// them and is classified as a team slot that cannot work.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_ai_agent/manager/acp/stderr_error_extractor.h"
#include "quroui_ai_agent/manager/acp/team_slot_check.h"
#include "quroui_ai_agent/protocol/error.h"
#include "quroui_ai_agent/protocol/sanitize.h"
#include "quroui_ai_agent/protocol/send_error.h"
#include "quroui_runtime/failure_text.h"

namespace {

using quroui::ai_agent::AcpError;
using quroui::ai_agent::AgentError;
using quroui::ai_agent::AgentSendError;
using quroui::api_types::AgentErrorCode;

constexpr std::string_view kRedactedHeader = "<redacted header>";

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    base::utf8_decode(text, pos);
    ++count;
  }
  return count;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// No word that begins with "sk-" or carries an assignment of a key or token,
// and no header that names one.
void require_no_secret(std::string_view out, const char* what) {
  if (out == kRedactedHeader) return;
  const std::string lower = quroui::runtime::failure_text_lowercase(out);
  for (std::string_view header : {"authorization:", "x-api-key:", "api-key:", "api_key:"}) {
    fuzz::require(lower.find(header) == std::string::npos, what);
  }
  for (std::string_view word : split_spaces(lower)) {
    fuzz::require(!word.starts_with("sk-"), what);
    for (std::string_view needle : {"api_key=", "apikey=", "access_token=", "token="}) {
      fuzz::require(word.find(needle) == std::string_view::npos, what);
    }
  }
}

// Words joined by single spaces, nothing at either end.
void require_single_spaced(std::string_view out, const char* what) {
  fuzz::require(base::collapse_unicode_whitespace(out) == out, what);
}

void check_sanitize(std::string_view text) {
  const std::string out = quroui::ai_agent::sanitize_error_detail(text);
  fuzz::require(base::is_valid_utf8(out), "a sanitised detail is UTF-8");
  const std::size_t chars = char_count(out);
  fuzz::require(chars <= 1003, "a sanitised detail has at most 1000 characters and \"...\"");
  const bool cut = chars > 1000;
  if (cut) {
    fuzz::require(out.ends_with("..."), "a cut detail ends with \"...\"");
  } else {
    require_single_spaced(out, "a sanitised detail is single-spaced and trimmed");
    // Markup is gone: the only "<" left opens a redaction mark.
    for (std::size_t at = out.find('<'); at != std::string::npos; at = out.find('<', at + 1)) {
      const std::string_view rest = std::string_view(out).substr(at);
      fuzz::require(rest.starts_with("<redacted>") || rest.starts_with(kRedactedHeader),
                    "no markup is left in a sanitised detail");
    }
  }
  require_no_secret(out, "no secret is left in a sanitised detail");
}

void check_redact(std::string_view text) {
  const std::string out = quroui::ai_agent::redact_secrets(text);
  fuzz::require(base::is_valid_utf8(out), "a redacted line is UTF-8");
  require_no_secret(out, "no secret is left in a redacted line");
  if (out == kRedactedHeader) return;
  require_single_spaced(out, "a redacted line is single-spaced and trimmed");
  // Each word is kept or replaced, none added or lost.
  const std::string words = base::collapse_unicode_whitespace(base::utf8_lossy(text));
  const auto before = split_spaces(words);
  const auto after = split_spaces(out);
  fuzz::require(before.size() == after.size(), "redaction keeps the number of words");
  for (std::size_t i = 0; i < before.size(); ++i) {
    fuzz::require(after[i] == before[i] || after[i] == "<redacted>",
                  "redaction keeps or replaces each word");
  }
}

void check_extract(std::string_view text) {
  const std::optional<std::string> reason = quroui::ai_agent::extract_error_message(text);
  fuzz::require(reason == quroui::ai_agent::extract_error_message(std::string(text) + "\n \r\n\t"),
                "blank lines after the text change no reason");
  if (!reason) return;
  fuzz::require(base::is_valid_utf8(*reason), "a stderr reason is UTF-8");
  fuzz::require(char_count(*reason) <= 240, "a stderr reason has at most 240 characters");
  fuzz::require(!reason->empty() && base::trim_unicode(*reason) == *reason,
                "a stderr reason is trimmed and not empty");
  fuzz::require(reason->find('\n') == std::string::npos, "a stderr reason is one line");
}

void check_slot_blocker(std::string_view text) {
  using quroui::ai_agent::RefusedMode;
  // The most a blocker text can be: its own words, the workspace and the
  // server, and two quotes of at most 240 characters and an ellipsis.
  constexpr std::size_t kMostChars = 600 + 2 * 241;
  const std::optional<RefusedMode> refused = RefusedMode{"yolo", std::string(text)};
  for (const auto& blocked :
       {quroui::ai_agent::team_slot_blocker(text, std::nullopt, "/w", "quroui-team"),
        quroui::ai_agent::team_slot_blocker("", refused, "/w", "quroui-team"),
        quroui::ai_agent::team_slot_blocker(text, refused, "/w", "quroui-team")}) {
    if (!blocked) continue;
    fuzz::require(base::is_valid_utf8(*blocked), "a slot blocker is UTF-8");
    fuzz::require(
        blocked->starts_with(std::string(quroui::ai_agent::kTeamSlotBlockedPrefix) + ": "),
        "a slot blocker starts with its prefix");
    fuzz::require(char_count(*blocked) <= kMostChars, "a slot blocker quotes a bounded text");
    const auto shown = AgentSendError::from_agent_error_ref(AgentError::bad_gateway(*blocked));
    fuzz::require(shown.stream_error.message == "The selected Agent cannot work in the team",
                  "a slot blocker is shown as such");
  }
  fuzz::require(quroui::ai_agent::team_slot_blocker("", refused, "/w", "quroui-team").has_value(),
                "a refused mode always blocks");
}

void check_record(const AgentSendError& error, const char* what) {
  const auto& data = error.stream_error;
  fuzz::require(!data.message.empty() && error.to_string() == data.message, what);
  fuzz::require(data.code && data.ownership && data.detail && data.retryable &&
                    data.feedback_recommended && data.resolution,
                what);
  fuzz::require(base::is_valid_utf8(base::write_json(data)), what);
}

void check_classification(std::string_view text) {
  std::optional<base::Json> data;
  if (auto parsed = base::parse_json(text)) data = std::move(parsed->value);
  const std::string message = base::utf8_lossy(text);

  const auto internal =
      AgentSendError::from_acp_error_ref(AcpError::agent_internal(message, -32603, data));
  check_record(internal, "an internal error gives a whole record");
  const std::string_view internal_detail = *internal.stream_error.detail;
  fuzz::require(internal_detail.starts_with("Agent internal error (code -32603)"),
                "an internal error's detail starts with its code");
  require_no_secret(internal_detail, "no secret is left in an internal error's detail");

  const auto other = AgentSendError::from_acp_error_ref(AcpError::agent_internal(message, 1, data));
  fuzz::require(other.stream_error.code == AgentErrorCode::UnknownUpstreamError,
                "an internal error with another code is never classified");

  const auto gateway = AgentSendError::from_agent_error_ref(AgentError::bad_gateway(message));
  check_record(gateway, "a bad gateway gives a whole record");
  fuzz::require(gateway.stream_error.detail == quroui::ai_agent::sanitize_error_detail(message),
                "a bad gateway shows its sanitised text");

  const std::string_view trimmed = base::trim_unicode(message);
  if (!trimmed.empty() && !quroui::ai_agent::is_standard_jsonrpc_message(trimmed)) {
    const auto alone =
        AgentSendError::from_acp_error_ref(AcpError::agent_internal(message, -32603, {}));
    fuzz::require(alone.stream_error.code == gateway.stream_error.code,
                  "an internal error's message is classified like a bad gateway's text");
    const std::string code = "Agent internal error (code -32603)";
    std::string expected =
        quroui::ai_agent::sanitize_error_detail(code + ": " + std::string(trimmed));
    if (expected == kRedactedHeader) expected = code + ": " + expected;
    fuzz::require(alone.stream_error.detail == expected,
                  "an internal error's own message follows its code");
  } else {
    const auto bare =
        AgentSendError::from_acp_error_ref(AcpError::agent_internal(message, -32603, {}));
    fuzz::require(bare.stream_error.detail == "Agent internal error (code -32603)",
                  "an internal error that says nothing of its own shows only its code");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check_sanitize(text);
  check_redact(text);
  check_extract(text);
  check_classification(text);
  check_slot_blocker(text);
  return 0;
}
