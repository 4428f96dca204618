// The front matter of a SKILL.md, a file anyone may drop into a skill
// directory: whatever the text, an answer or none, never a crash.
//
// Properties: an answer's description is never empty; both fields are
// trimmed. (Read as YAML, a field may span lines, and quotes, escapes and
// folding make it differ from the text as written.)
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_extension/skill_store.h"

namespace {

void require_trimmed(std::string_view field) {
  fuzz::require(base::trim_unicode(field) == field, "a field is trimmed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto fields = quroui::extension::parse_frontmatter_fields(text);
  if (!fields) return 0;
  fuzz::require(!fields->description.empty(), "a skill has a description");
  require_trimmed(fields->description);
  require_trimmed(fields->name);
  return 0;
}
