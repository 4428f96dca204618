// The splitting of a one-line stdio command that a user typed or pasted,
// over any command text. A first byte of 'a' gives the transport one
// argument already; the rest is the command.
//
// Properties: the result is the transport unchanged, the split one, or
// InvalidTransport "Unterminated quoted command string"; only a transport
// without arguments whose first word is a launcher is split or refused; a
// split keeps the environment, has at least one argument and no empty word,
// and its words are exactly the white-space-separated words of the command
// when the command holds no quote or backslash; a split transport is left
// as it is by a second pass; the result of UTF-8 text reads back from its
// JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_mcp/normalize.h"

namespace {

namespace api = quroui::api_types;

// The runs between Unicode white space; ill-formed bytes are word bytes.
std::vector<std::string> plain_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const auto cp = base::utf8_decode(text, pos);
    if (cp && base::is_unicode_whitespace(*cp)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const bool with_arg = !text.empty() && text.front() == 'a';
  if (!text.empty()) text.remove_prefix(1);
  api::McpStdioTransport stdio{std::string(text), {}, {{"K", "v"}}};
  if (with_arg) stdio.args.push_back("x");
  const api::McpTransport in = stdio;

  auto out = quroui::mcp::normalize_transport(in);
  if (!out) {
    fuzz::require(!with_arg, "a transport with arguments is never refused");
    fuzz::require(out.error().kind() == quroui::mcp::McpError::Kind::InvalidTransport &&
                      out.error().text() == "Unterminated quoted command string",
                  "the only refusal is an open quote");
    fuzz::require(text.find_first_of("'\"\\") != std::string_view::npos,
                  "a command without quotes or backslashes is never refused");
    return 0;
  }
  const auto* split = std::get_if<api::McpStdioTransport>(&*out);
  fuzz::require(split != nullptr, "stdio stays stdio");
  if (*out == in) return 0;
  fuzz::require(!with_arg, "existing arguments are never touched");
  fuzz::require(!split->args.empty(), "a split has arguments");
  fuzz::require(split->env == stdio.env, "a split keeps the environment");
  fuzz::require(!split->command.empty(), "no empty command");
  for (const auto& arg : split->args) fuzz::require(!arg.empty(), "no empty argument");
  if (text.find_first_of("'\"\\") == std::string_view::npos) {
    std::vector<std::string> words = {split->command};
    words.insert(words.end(), split->args.begin(), split->args.end());
    fuzz::require(words == plain_words(text), "plain words split at white space");
  }
  auto again = quroui::mcp::normalize_transport(*out);
  fuzz::require(again.has_value() && *again == *out, "a split transport stays as it is");
  // A body read from JSON is UTF-8; other bytes are written replaced.
  if (base::is_valid_utf8(text)) {
    auto read = base::read_json<api::McpTransport>(base::write_json(*out));
    fuzz::require(read.has_value() && *read == *out, "the result reads back from its JSON");
  }
  return 0;
}
