#include "quroui_ai_agent/protocol/sanitize.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace quroui::ai_agent::sanitize_test {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

TEST(SanitizeErrorDetail, Steps) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {" \n\t ", ""},
      // Markup: each tag becomes a separator; a ">" outside one is text.
      {"<html><body><h1>502 Bad Gateway</h1></body></html>", "502 Bad Gateway"},
      {"a<b>c", "a c"},
      {"x > y", "x > y"},
      {"upstream said: <unclosed tail with sk-secret", "upstream said:"},
      // Line breaks, tabs, runs and Unicode white space are one separator.
      {"line one\r\nline   two\u00a0\u3000three\u2028", "line one line two three"},
      // Links lose their query; closing punctuation survives.
      {"see https://api.example.com/v1?key=abc&x=1 now",
       "see https://api.example.com/v1?<redacted> now"},
      {"http://h/p?q=1) http://h/p?q=1, http://h/p?q=1. http://h/p?q=1; http://h/p?q=1]",
       "http://h/p?<redacted>) http://h/p?<redacted>, http://h/p?<redacted>. "
       "http://h/p?<redacted>; http://h/p?<redacted>]"},
      {"http://h/p?q=1! http://h/p?a)b", "http://h/p?<redacted> http://h/p?<redacted>"},
      {"https://h/p?", "https://h/p?<redacted>"},
      {"https://h/path/only", "https://h/path/only"},
      // The scheme must start the word and be in lower case.
      {"HTTPS://h/p?q=1 xhttp://h?q (http://h/p?q=1)",
       "HTTPS://h/p?q=1 xhttp://h?q (http://h/p?q=1)"},
      // Secrets in words, in any letter case; neighbours keep theirs.
      {"Bad KEY Sk-ABC123 given", "Bad KEY <redacted> given"},
      {"url?api_key=1 ApiKey=2 ACCESS_TOKEN=3 id_token=4 tokens=5",
       "<redacted> <redacted> <redacted> <redacted> tokens=5"},
      {"ask-me", "ask-me"},
      // A header anywhere hides the whole text.
      {"request failed\nAuthorization: Bearer abc", "<redacted header>"},
      {"X-Api-Key: abc", "<redacted header>"},
      {"api-key:abc", "<redacted header>"},
      {"API_KEY: abc", "<redacted header>"},
      // A tag hides a header that would otherwise redact everything.
      {"<authorization:> fine", "fine"},
      // Secret words inside a query go with the query.
      {"https://h/p?token=abc", "https://h/p?<redacted>"},
      // Each ill-formed byte becomes U+FFFD.
      {"bad \xff\xfe byte \xe2\x82", "bad \uFFFD\uFFFD byte \uFFFD\uFFFD"},
      // The limit counts characters: 1000 stay whole, 1001 are cut.
      {repeat("a", 1000), repeat("a", 1000)},
      {repeat("a", 1001), repeat("a", 1000) + "..."},
      {repeat("\u00e9", 1000), repeat("\u00e9", 1000)},
      {repeat("\u4e2d", 1001), repeat("\u4e2d", 1000) + "..."},
      // Counted after white space is collapsed: 998 + 1 + 1 characters.
      {"  " + repeat("a", 998) + "   \n b  ", repeat("a", 998) + " b"},
      // The cut is not trimmed again: the 1000th character is the space.
      {repeat("a", 999) + " bc", repeat("a", 999) + " ..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_error_detail(c.input), c.expected) << c.input.substr(0, 80);
  }
}

TEST(SanitizeErrorDetail, LongTextIsCutOnACharacterBoundary) {
  // 999 ASCII letters then a multi-byte character: the cut falls after the
  // 1000th character, not inside its bytes.
  const std::string text = repeat("a", 999) + repeat("\U0001F600", 5);
  const std::string out = sanitize_error_detail(text);
  EXPECT_EQ(out, repeat("a", 999) + "\U0001F600...");
  EXPECT_TRUE(base::is_valid_utf8(out));
}

TEST(RedactSecrets, WordsAndHeaders) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"plain  stderr\tline ", "plain stderr line"},
      {"using key sk-proj-XYZ", "using key <redacted>"},
      {"GET /v1?access_token=abc HTTP/1.1", "GET <redacted> HTTP/1.1"},
      {"authorization: Bearer x", "<redacted header>"},
      // Markup and links are the detail's concern, not the log's.
      {"<b>https://h/p?q=1</b>", "<b>https://h/p?q=1</b>"},
      {"bad \xc3 byte", "bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace quroui::ai_agent::sanitize_test
