#include "quroui_ai_agent/manager/acp/stderr_error_extractor.h"

#include <array>
#include <cstddef>
#include <vector>

#include "base/utf8.h"

namespace quroui::ai_agent {

// Named so that a unity batch of this component keeps these apart from
// other files' helpers.
namespace stderr_error_extraction {
namespace {

constexpr std::array<std::string_view, 15> kAllowlist = {
    "usage limit",      "rate limit", "exceeded", "unauthorized",
    "forbidden",        "network",    "timeout",  "connection refused",
    "connection reset", "tls",        "dns",      "credentials",
    "api key",          "quota",      "billing"};

constexpr std::size_t kMaxChars = 240;
constexpr std::string_view kEllipsis = "\u2026";
constexpr char kEscape = '\x1b';

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string valid_utf8(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
}

struct Line {
  std::string text;   // as written, without control sequences, trimmed
  std::string lower;  // lower-cased for the phrase checks
};

// The non-blank lines of `text` (well-formed UTF-8), in order.
std::vector<Line> clean_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string stripped = strip_ansi(raw);
    const std::string_view trimmed = base::trim_unicode(stripped);
    if (!trimmed.empty()) {
      lines.push_back({std::string(trimmed), base::utf8_to_lower(trimmed)});
    }
    start = end + 1;
  }
  return lines;
}

const Line* last_matching(const std::vector<Line>& lines, bool need_error_word) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (need_error_word && it->lower.find("error") == std::string::npos) continue;
    if (matches_allowlist(it->lower)) return &*it;
  }
  return nullptr;
}

}  // namespace
}  // namespace stderr_error_extraction

bool matches_allowlist(std::string_view lower_line) {
  for (std::string_view phrase : stderr_error_extraction::kAllowlist) {
    if (lower_line.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

std::string strip_ansi(std::string_view text) {
  using namespace stderr_error_extraction;
  const std::string valid = valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  // Every byte that opens or ends a sequence is ASCII, so walking bytes of
  // well-formed UTF-8 never splits a character.
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == kEscape && i + 1 < valid.size() && valid[i + 1] == '[') {
      i += 2;
      while (i < valid.size() && !is_ascii_letter(valid[i])) ++i;
      continue;  // past the final letter, or at the end of an unfinished one
    }
    out.push_back(valid[i]);
  }
  return out;
}

std::optional<std::string> extract_error_message(std::string_view stderr_text) {
  using namespace stderr_error_extraction;
  const std::string text = valid_utf8(stderr_text);
  if (base::trim_unicode(text).empty()) return std::nullopt;
  const std::vector<Line> lines = clean_lines(text);
  const Line* chosen = last_matching(lines, true);
  if (chosen == nullptr) chosen = last_matching(lines, false);
  if (chosen == nullptr) return std::nullopt;

  std::string_view reason = chosen->text;
  if (const std::size_t colon = reason.rfind(": "); colon != std::string_view::npos) {
    reason = reason.substr(colon + 2);
  }
  reason = base::trim_unicode(reason);
  if (base::utf8_prefix(reason, kMaxChars).size() == reason.size()) return std::string(reason);
  std::string out(base::utf8_prefix(reason, kMaxChars - 1));
  out.append(kEllipsis);
  return out;
}

}  // namespace quroui::ai_agent
