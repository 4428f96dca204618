// A skill text of any shape: splitting, both readings of the front matter
// and the record built from it must never crash, and must keep the promises
// the loader relies on.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "quro_skills/frontmatter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto parsed = quro::skills::parse_frontmatter(text);
  fuzz::require(parsed.body.size() <= text.size(), "the body is part of the text");
  fuzz::require(text.ends_with(parsed.body), "the body is the end of the text");
  const auto meta = quro::skills::parse_skill_fields(parsed, parsed.body, "fuzz",
                                                     quro::skills::SkillSource::Project,
                                                     quro::skills::SkillLoadedFrom::Skills, "/x");
  fuzz::require(meta.content == parsed.body && meta.content_length == parsed.body.size(),
                "the content is the body");
  fuzz::require(meta.paths.size() <= quro::skills::kMaxBracePatterns, "paths are capped");
  // The repair of any text reads or fails cleanly too.
  (void)quro::skills::read_frontmatter_yaml(quro::skills::repair_frontmatter_yaml(text));
  const auto expanded = quro::skills::expand_braces(text.substr(0, 4096));
  fuzz::require(!expanded.empty() && expanded.size() <= quro::skills::kMaxBracePatterns,
                "brace expansion gives 1 to the cap patterns");
  return 0;
}
