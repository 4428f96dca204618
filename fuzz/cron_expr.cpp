// Cron expressions as clients and agents write them: normalized (five
// fields get a seconds field) and parsed; a parsed expression is searched
// for its next occurrences. The first 8 bytes, when there are that many and
// the input starts with "#", are the instant to search from (local seconds,
// any 64-bit value); the rest is the expression.
//
// Properties: normalizing leaves no white space at either end; a parse
// either fails with a non-empty message or gives an expression whose next
// occurrence, when there is one, lies strictly after the start, matches the
// expression and falls no later than 2099; two further searches stay
// ordered.
#include "quroui_cron/cron_expr.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  std::int64_t after = 1767225600;  // 2026-01-01
  if (text.size() > 9 && text[0] == '#') {
    std::memcpy(&after, text.data() + 1, sizeof after);
    // Keep the start inside the range the search reckons in (years 1-9999).
    after %= 253402300799;
    text.remove_prefix(9);
  }
  const std::string normalized = quroui::cron::normalize_cron_expr(text);
  if (!normalized.empty()) {
    fuzz::require(normalized.front() != ' ' && normalized.back() != ' ', "normalized is trimmed");
  }
  const auto parsed = quroui::cron::parse_cron_expr(normalized);
  if (!parsed) {
    fuzz::require(!parsed.error().empty(), "a refusal has a message");
    return 0;
  }
  auto next = quroui::cron::cron_next_local(*parsed, after);
  for (int i = 0; i < 3 && next; ++i) {
    fuzz::require(*next > after, "next is strictly after the start");
    fuzz::require(quroui::cron::cron_matches_local(*parsed, *next), "next matches");
    fuzz::require(*next <= 4102444799, "next is no later than 2099");
    after = *next;
    next = quroui::cron::cron_next_local(*parsed, after);
  }
  return 0;
}
