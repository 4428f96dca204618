#include "quroui_ai_agent/manager/acp/team_slot_check.h"

#include <fmt/format.h>

#include <array>

#include "base/utf8.h"
#include "quroui_ai_agent/manager/acp/stderr_error_extractor.h"

namespace quroui::ai_agent {
namespace {

// What agents print when they drop their MCP servers.
constexpr std::array<std::string_view, 2> kMcpDisabledLines = {
    "mcp servers are configured but disabled",
    "uses stdio transport but current folder is not trusted",
};
// What says that trust is the cause.
constexpr std::array<std::string_view, 3> kUntrustedWords = {"untrusted", "not trusted",
                                                             "trust the folder"};

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view lower, const std::array<std::string_view, N>& needles) {
  for (std::string_view needle : needles) {
    if (lower.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// At most this many characters of what the agent said are quoted.
constexpr std::size_t kQuotedChars = 240;

// `text` as well-formed UTF-8 of at most kQuotedChars characters, "…" in
// place of the rest.
std::string quote_said(std::string_view text) {
  const std::string valid = base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < valid.size() && count < kQuotedChars) {
    base::utf8_decode(valid, pos);
    ++count;
  }
  if (pos >= valid.size()) return valid;
  return valid.substr(0, pos) + "\u2026";
}

// The last stderr line that says the MCP servers are disabled, cleaned.
std::optional<std::string> mcp_disabled_line(std::string_view stderr_tail) {
  std::optional<std::string> found;
  const std::string clean = strip_ansi(stderr_tail);
  std::string_view rest = clean;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (contains_any(lower_ascii(line), kMcpDisabledLines)) {
      found = std::string(base::trim_unicode(line));
    }
  }
  return found;
}

}  // namespace

std::optional<std::string> team_slot_blocker(std::string_view stderr_tail,
                                             const std::optional<RefusedMode>& refused,
                                             std::string_view workspace,
                                             std::string_view team_server) {
  const auto disabled = mcp_disabled_line(stderr_tail);
  const bool refused_for_trust =
      refused && contains_any(lower_ascii(refused->reason), kUntrustedWords);
  if (disabled || refused_for_trust) {
    const std::string said = quote_said(disabled ? *disabled : refused->reason);
    return fmt::format(
        "{}: the agent does not trust the folder {}, so it disabled its MCP servers and the "
        "team server {} is not loaded ({}). Fix: "
        "trust the folder in the agent (Gemini CLI: run `gemini` in it and trust it, or add it "
        "to ~/.gemini/trustedFolders.json), then send again.",
        kTeamSlotBlockedPrefix, quote_said(workspace), team_server, said);
  }
  if (refused) {
    return fmt::format(
        "{}: the agent refused the mode '{}' ({}), so every other tool call "
        "would wait for an answer. Fix: allow that mode in the agent's settings, or set the "
        "team's session mode to one the agent offers, then send again.",
        kTeamSlotBlockedPrefix, quote_said(refused->mode_id), quote_said(refused->reason));
  }
  return std::nullopt;
}

}  // namespace quroui::ai_agent
