#include "quroui_mcp/normalize.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace quroui::mcp {
namespace {

constexpr std::array<std::string_view, 9> kLaunchers = {"npx",  "uvx",  "uv",     "pnpx",   "bunx",
                                                        "node", "deno", "python", "python3"};

// The length of the character at `pos`: one well-formed UTF-8 sequence, or
// a single byte of an ill-formed one (kept as it is, never white space).
std::size_t char_length(std::string_view text, std::size_t pos) {
  const std::size_t n = base::utf8_sequence_length(text.substr(pos));
  return n == 0 ? 1 : n;
}

bool is_space_at(std::string_view text, std::size_t pos) {
  std::size_t p = pos;
  const std::optional<char32_t> cp = base::utf8_decode(text, p);
  return cp && base::is_unicode_whitespace(*cp);
}

bool has_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size(); pos += char_length(text, pos)) {
    if (is_space_at(text, pos)) return true;
  }
  return false;
}

std::string_view first_word(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && !is_space_at(text, pos)) pos += char_length(text, pos);
  return text.substr(0, pos);
}

std::string_view strip_quote_chars(std::string_view word) {
  auto is_quote = [](char c) { return c == '"' || c == '\''; };
  while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_quote(word.back())) word.remove_suffix(1);
  return word;
}

// A launcher by name or by its path ("/usr/bin/node"): agents' own lists
// show a server's command line with the launcher's full path.
bool is_launcher(std::string_view word) {
  if (const auto slash = word.rfind('/'); slash != std::string_view::npos) {
    word.remove_prefix(slash + 1);
  }
  for (std::string_view launcher : kLaunchers) {
    if (word == launcher) return true;
  }
  return false;
}

// The words of `text`, or nullopt when a quote is still open at its end.
std::optional<std::vector<std::string>> split_words(std::string_view text) {
  enum class Quote { None, Single, Double };
  Quote quote = Quote::None;
  std::vector<std::string> words;
  std::string word;
  auto emit = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  std::size_t pos = 0;
  auto take_char = [&] {
    const std::size_t n = char_length(text, pos);
    word.append(text.substr(pos, n));
    pos += n;
  };
  while (pos < text.size()) {
    const char c = text[pos];
    switch (quote) {
      case Quote::None:
        if (is_space_at(text, pos)) {
          emit();
          pos += char_length(text, pos);
        } else if (c == '"' || c == '\'') {
          quote = c == '"' ? Quote::Double : Quote::Single;
          ++pos;
        } else if (c == '\\') {
          ++pos;
          if (pos < text.size()) take_char();
        } else {
          take_char();
        }
        break;
      case Quote::Single:
        if (c == '\'') {
          quote = Quote::None;
          ++pos;
        } else {
          take_char();
        }
        break;
      case Quote::Double:
        if (c == '"') {
          quote = Quote::None;
          ++pos;
        } else if (c == '\\') {
          // A backslash at the very end escapes nothing and the quote stays
          // open.
          if (pos + 1 == text.size()) return std::nullopt;
          ++pos;
          take_char();
        } else {
          take_char();
        }
        break;
    }
  }
  if (quote != Quote::None) return std::nullopt;
  emit();
  return words;
}

}  // namespace

McpResult<api_types::McpTransport> normalize_transport(api_types::McpTransport transport) {
  auto* stdio = std::get_if<api_types::McpStdioTransport>(&transport);
  if (stdio == nullptr || !stdio->args.empty()) return transport;
  const std::string_view trimmed = base::trim_unicode(stdio->command);
  if (trimmed.empty() || !has_space(trimmed)) return transport;
  if (!is_launcher(strip_quote_chars(first_word(trimmed)))) return transport;
  auto words = split_words(trimmed);
  if (!words)
    return std::unexpected(McpError::InvalidTransport("Unterminated quoted command string"));
  if (words->size() < 2) return transport;
  api_types::McpStdioTransport split{
      .command = std::move(words->front()), .args = {}, .env = std::move(stdio->env)};
  split.args.assign(std::make_move_iterator(words->begin() + 1),
                    std::make_move_iterator(words->end()));
  return api_types::McpTransport(std::move(split));
}

}  // namespace quroui::mcp
