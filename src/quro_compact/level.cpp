#include "quro_compact/level.h"

namespace quro::compact {

// The level is a plain enumeration; its spellings live with its declaration.
static_assert(base::wire_name(CompactionLevel::Safe) == "safe");

}  // namespace quro::compact
