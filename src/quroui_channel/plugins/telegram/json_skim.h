// The top level of a JSON text taken apart without building it: the
// members of an object or the elements of an array, each as the text it was
// written with. The values are only walked (iteratively, at any nesting
// depth), so an answer with one value nested deeper than the JSON reader
// accepts still shows its other parts, each of which can then be read on
// its own.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quroui::channel::telegram {

struct SkimmedMember {
  std::string_view key;    // the key as written, quotes and escapes included
  std::string_view value;  // the value as written
};

// The members of the one object `text` holds, in the order written (a key
// given twice appears twice), or nothing when `text` is not exactly one
// object of JSON syntax (white space around it allowed; as for the JSON
// reader, a byte order mark before it and anything from a NUL byte on are
// passed over). Strings are checked for their escapes, not for valid UTF-8.
std::optional<std::vector<SkimmedMember>> skim_json_object(std::string_view text);

// The same for the elements of an array.
std::optional<std::vector<std::string_view>> skim_json_array(std::string_view text);

}  // namespace quroui::channel::telegram
