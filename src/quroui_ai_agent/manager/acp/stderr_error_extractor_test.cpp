#include "quroui_ai_agent/manager/acp/stderr_error_extractor.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace quroui::ai_agent::stderr_error_extractor_test {
namespace {

const std::string kRed = "\x1b[31m";
const std::string kReset = "\x1b[0m";

TEST(ExtractErrorMessage, ChoosesTheLastLineNamingACause) {
  struct Case {
    const char* name;
    std::string stderr_text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"blank lines only", "\n  \r\n\t\n\u3000\n", std::nullopt},
      // The later line names no "error", so the earlier one is chosen.
      {"error word first", "Error: quota exceeded for model\ndebug: retrying",
       "quota exceeded for model"},
      {"error word beats a later cause", "error: rate limit\nWARN network unreachable",
       "rate limit"},
      {"the last of two error lines", "error: rate limit\nerror: billing required\n",
       "billing required"},
      {"second pass without an error word", "WARN network unreachable", "WARN network unreachable"},
      {"an error without a known cause", "Error: something broke", std::nullopt},
      {"control sequences removed", kRed + "Error: API key invalid" + kReset, "API key invalid"},
      {"after the last colon", "ERROR: a: b: timeout talking to host", "timeout talking to host"},
      {"carriage returns and indentation", "  Error: TLS handshake failed  \r\nok\r\n",
       "TLS handshake failed"},
      // Unicode lower-casing: the Kelvin sign lower-cases to "k".
      {"unicode case", "Error: API \u212AEY missing", "API \u212AEY missing"},
      {"ends in a colon", "error: timeout:", "timeout:"},
      {"ill-formed bytes", "error: quota \xff", "quota \uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_error_message(c.stderr_text), c.expected) << c.name;
}

TEST(ExtractErrorMessage, LongReasonIsCutByCharacters) {
  const auto reason_of = [](const std::string& tail) {
    return extract_error_message("Error: quota " + tail).value();
  };
  // "quota " is 6 characters; 234 more make exactly 240.
  EXPECT_EQ(reason_of(std::string(234, 'x')), "quota " + std::string(234, 'x'));

  std::string wide;
  for (int i = 0; i < 294; ++i) wide += "\u00e9";  // 300 characters with the prefix
  const std::string out = reason_of(wide);
  std::string expected = "quota ";
  for (int i = 0; i < 233; ++i) expected += "\u00e9";
  EXPECT_EQ(out, expected + "\u2026");
  EXPECT_EQ(base::utf8_prefix(out, 1000).size(), out.size());
  EXPECT_TRUE(base::is_valid_utf8(out));
}

TEST(StripAnsi, Sequences) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\x1b[1;31mred\x1b[0m text", "red text"},
      {"\x1b[2K\x1b[1Gline", "line"},
      {"cut \x1b[31", "cut "},
      {"esc \x1b(B kept", "esc \x1b(B kept"},
      {"\x1b\x1b[31mx", "\x1bx"},
      {"\x1b", "\x1b"},
      {"caf\u00e9 \x1b[\u00e9mok", "caf\u00e9 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.input), c.expected) << c.input;
}

TEST(MatchesAllowlist, PhrasesAreSubstrings) {
  for (const char* line :
       {"usage limit reached", "hit the rate limit", "limit exceeded", "401 unauthorized",
        "forbidden", "network down", "read timeout", "connection refused", "connection reset",
        "tls alert", "dns lookup", "bad credentials", "api key", "quota", "billing"}) {
    EXPECT_TRUE(matches_allowlist(line)) << line;
  }
  for (const char* line : {"", "something broke", "Rate Limit", "apikey", "rate-limit"}) {
    EXPECT_FALSE(matches_allowlist(line)) << line;
  }
}

}  // namespace
}  // namespace quroui::ai_agent::stderr_error_extractor_test
