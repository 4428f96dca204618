// A job's SKILL.md as a user posts it or as it lies on disk: the strict
// front matter, validation, the placeholder check of posted text, and the
// content hash.
//
// Properties: a parse either fails with a non-empty message or gives a
// non-empty name and description free of line breaks; validation accepts
// only what parses, and its body is the parsed body trimmed and never
// empty; a file generated around any name, description and body without
// line breaks in the name reads back with that name; the hash is 16
// lowercase hex digits and ignores surrounding white space and CR LF.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "quroui_cron/cron_expr.h"
#include "quroui_cron/skill_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  namespace cron = quroui::cron;
  const auto parsed = cron::parse_frontmatter(text);
  const auto valid = cron::validate_skill_content(text);
  if (!parsed) {
    fuzz::require(!parsed.error().empty(), "a refusal has a message");
    fuzz::require(!valid.has_value(), "validation accepts only what parses");
  } else {
    fuzz::require(!parsed->name.empty() && !parsed->description.empty(), "name and description");
    fuzz::require(parsed->name.find('\n') == std::string::npos, "the name is one line");
    if (valid) {
      fuzz::require(!valid->body.empty(), "a valid body is not empty");
      fuzz::require(valid->body == cron::trim_white_space(parsed->body), "the body is trimmed");
    }
  }
  (void)cron::validate_skill_body_content(text);
  const std::string hash = cron::content_hash(text);
  fuzz::require(
      hash.size() == 16 && hash.find_first_not_of("0123456789abcdef") == std::string::npos,
      "the hash is 16 hex digits");
  fuzz::require(cron::content_hash(" " + std::string(text) + "\r\n") == hash,
                "the hash ignores surrounding white space");
  // A generated file around a one-line name keeps that name.
  const auto [first, rest] = fuzz::split_at(text, '\x01');
  if (first.find_first_of("\r\n") == std::string_view::npos &&
      !cron::trim_white_space(first).empty()) {
    const std::string file = cron::build_skill_content(first, "d", rest, std::nullopt);
    const auto back = cron::parse_frontmatter(file);
    fuzz::require(back.has_value(), "a generated file parses");
    fuzz::require(back->name == cron::trim_white_space(first), "the generated name reads back");
  }
  return 0;
}
