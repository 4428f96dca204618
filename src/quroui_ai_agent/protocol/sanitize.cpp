#include "quroui_ai_agent/protocol/sanitize.h"

#include <array>
#include <cstddef>

#include "base/utf8.h"
#include "quroui_runtime/failure_text.h"

namespace quroui::ai_agent {

// Named so that a unity batch of this component keeps these apart from
// other files' helpers.
namespace sanitize_steps {
namespace {

constexpr std::size_t kDetailCharLimit = 1000;

// A header line in an error text ("Authorization: Bearer …") may carry the
// secret in any of its later words, so nothing of such a text is kept.
constexpr std::array<std::string_view, 4> kSecretHeaders = {
    "authorization:", "x-api-key:", "api-key:", "api_key:"};
constexpr std::array<std::string_view, 4> kSecretAssignments = {
    "api_key=", "apikey=", "access_token=", "token="};
constexpr std::string_view kLinkTrailers = "),.;]";

std::string valid_utf8(std::string_view text) {
  return base::is_valid_utf8(text) ? std::string(text) : base::utf8_lossy(text);
}

// Calls `visit` with each word of `joined`, whose words are separated by
// single spaces (the form `collapse_unicode_whitespace` gives).
template <typename Visit>
void for_each_word(std::string_view joined, Visit&& visit) {
  std::size_t start = 0;
  while (start < joined.size()) {
    std::size_t end = joined.find(' ', start);
    if (end == std::string_view::npos) end = joined.size();
    visit(joined.substr(start, end - start));
    start = end + 1;
  }
}

void append_word(std::string& out, std::string_view word) {
  if (!out.empty()) out.push_back(' ');
  out.append(word);
}

bool is_secret_word(std::string_view lower_word) {
  if (lower_word.starts_with("sk-")) return true;
  for (std::string_view needle : kSecretAssignments) {
    if (lower_word.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The secrets step over text already reduced to single-space-separated
// words. ASCII lower-casing keeps every byte where it was, so a word's
// lower-cased form sits at the same offsets in `lower`.
std::string redact_words(std::string_view joined) {
  const std::string lower = runtime::failure_text_lowercase(joined);
  for (std::string_view header : kSecretHeaders) {
    if (lower.find(header) != std::string::npos) return "<redacted header>";
  }
  std::string out;
  out.reserve(joined.size());
  for_each_word(joined, [&](std::string_view word) {
    const std::size_t offset = static_cast<std::size_t>(word.data() - joined.data());
    const std::string_view lower_word = std::string_view(lower).substr(offset, word.size());
    append_word(out, is_secret_word(lower_word) ? std::string_view("<redacted>") : word);
  });
  return out;
}

// A "<" opens markup up to the next ">"; the markup is replaced by a space
// so that the words on both sides stay apart.
std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (in_tag) {
      if (c == '>') {
        out.push_back(' ');
        in_tag = false;
      }
    } else if (c == '<') {
      in_tag = true;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Query strings of signed URLs carry credentials (X-Amz-Signature, key=…).
std::string redact_link_queries(std::string_view joined) {
  std::string out;
  out.reserve(joined.size());
  for_each_word(joined, [&](std::string_view word) {
    const std::size_t query = word.find('?');
    const bool link = word.starts_with("http://") || word.starts_with("https://");
    if (!link || query == std::string_view::npos) {
      append_word(out, word);
      return;
    }
    append_word(out, word.substr(0, query));
    out.append("?<redacted>");
    if (kLinkTrailers.find(word.back()) != std::string_view::npos) out.push_back(word.back());
  });
  return out;
}

}  // namespace
}  // namespace sanitize_steps

std::string redact_secrets(std::string_view text) {
  using namespace sanitize_steps;
  return redact_words(base::collapse_unicode_whitespace(valid_utf8(text)));
}

std::string sanitize_error_detail(std::string_view text) {
  using namespace sanitize_steps;
  const std::string untagged = strip_tags(valid_utf8(text));
  const std::string linked = redact_link_queries(base::collapse_unicode_whitespace(untagged));
  const std::string redacted = redact_words(linked);
  const std::string_view trimmed = base::trim_unicode(redacted);
  const std::string_view head = base::utf8_prefix(trimmed, kDetailCharLimit);
  if (head.size() == trimmed.size()) return std::string(trimmed);
  std::string out(head);
  out.append("...");
  return out;
}

}  // namespace quroui::ai_agent
