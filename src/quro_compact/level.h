// How hard the engine compacts the text a tool returns before it goes back to
// the model. The level comes from the `compaction` key of the engine
// configuration's [compact] table ("safe" when the key is absent).
#pragma once

#include "base/record.h"

namespace quro::compact {

enum class CompactionLevel {
  Off,   // the text is returned unchanged
  Safe,  // terminal noise is cleaned up
  Full,  // cleaned up, repeated lines folded and JSON compacted
};

// The configuration spellings; nothing else is accepted, not even another
// letter case ("unknown variant `Safe`, expected one of `off`, `safe`, `full`").
constexpr auto json_enum(base::Tag<CompactionLevel>) {
  using L = CompactionLevel;
  return base::enumeration<L>("CompactionLevel",
                              {{L::Off, "off"}, {L::Safe, "safe"}, {L::Full, "full"}});
}

}  // namespace quro::compact
