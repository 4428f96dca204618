// The top level of a getUpdates answer taken apart without building it
// (what the Bot API, or anything at its base address, answers), at any
// nesting depth.
//
// Properties: skimming never crashes, however deep the text nests. It
// agrees with the JSON reader: a text the reader takes as an object (an
// array) skims as one, member by member (element by element) with the same
// values, and any other text does not skim as one; a text that skims and
// is valid UTF-8 is one the reader takes, or refuses for its depth alone.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_channel/plugins/telegram/json_skim.h"

namespace {

using quroui::channel::telegram::skim_json_array;
using quroui::channel::telegram::skim_json_object;

// `part` read alone as it must read when the whole text was read.
void skim_part_reads(std::string_view part, const base::Json& expected) {
  const auto parsed = base::parse_json(part);
  fuzz::require(parsed.has_value(), "a part of a readable text reads alone");
  fuzz::require(parsed->value == expected, "a part reads as it did within the text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto members = skim_json_object(text);
  const auto elements = skim_json_array(text);
  fuzz::require(!(members && elements), "a text is an object or an array, never both");
  const auto parsed = base::parse_json(text);
  if (parsed) {
    const base::Json& value = parsed->value;
    fuzz::require(members.has_value() == value.is_object(), "objects skim as objects");
    fuzz::require(elements.has_value() == value.is_array(), "arrays skim as arrays");
    if (members) {
      std::map<std::string, std::string_view> last;
      for (const auto& m : *members) {
        const auto key = base::parse_json(m.key);
        fuzz::require(key && key->value.is_string(), "a key reads as a string");
        last[key->value.get<std::string>()] = m.value;
      }
      fuzz::require(last.size() == value.size(), "the members are the object's keys");
      for (const auto& [key, part] : last) {
        fuzz::require(value.contains(key), "the members are the object's keys");
        // A key given twice keeps its last value, as the reader keeps it.
        skim_part_reads(part, value.at(key));
      }
    }
    if (elements) {
      fuzz::require(elements->size() == value.size(), "every element is skimmed");
      for (std::size_t i = 0; i < elements->size(); ++i) skim_part_reads((*elements)[i], value[i]);
    }
  } else if ((members || elements) && base::is_valid_utf8(text)) {
    fuzz::require(parsed.error().message == "recursion limit exceeded",
                  "a text that skims is refused by the reader for its depth only");
  }
  return 0;
}
