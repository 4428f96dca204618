// Request bodies as the conversation routes measure their `extra` before
// parsing them: the size that compact_size_at finds must be the length of
// the text that would be stored, wherever the path leads, and a limit must
// only cut the count short, never change whether it is over.
#include "base/json_extent.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json.h"
#include "fuzz/check.h"

namespace {

constexpr base::JsonStep kCreate[] = {{"extra", 6}};
constexpr base::JsonStep kClone[] = {{"conversation", 0}, {"extra", 6}};

// The value the path leads to, by the rule the records read with: a member
// of an object, an element of an array.
const base::Json* value_at(const base::Json& root, std::span<const base::JsonStep> path) {
  const base::Json* at = &root;
  for (const auto& step : path) {
    if (at->is_object()) {
      auto it = at->find(step.key);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else if (at->is_array()) {
      if (step.index >= at->size()) return nullptr;
      at = &(*at)[step.index];
    } else {
      return nullptr;
    }
  }
  return at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const base::JsonStep> path =
      data[0] % 2 == 0 ? std::span<const base::JsonStep>(kCreate) : kClone;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::size_t full =
      base::compact_size_at(text, path, std::numeric_limits<std::size_t>::max());
  const std::size_t limit = data[0] / 2;
  const std::size_t cut = base::compact_size_at(text, path, limit);
  fuzz::require(full <= limit ? cut == full : cut > limit && cut <= full,
                "a limit only cuts the count short");

  auto parsed = base::parse_json(text);
  // A repeated key is counted at each occurrence, while the value keeps the
  // last one.
  if (!parsed || !parsed->duplicates.empty()) return 0;
  const base::Json* value = value_at(parsed->value, path);
  const std::size_t stored = value == nullptr ? 0 : base::dump_compact(*value).size();
  fuzz::require(full == stored, "the count is the length of the stored text");
  return 0;
}
