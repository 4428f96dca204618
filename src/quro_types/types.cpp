#include "quro_types/types.h"

namespace quro::types {

std::string_view to_string(ToolCategory category) { return base::wire_name(category); }

std::string_view effort_to_string(Effort effort) { return base::wire_name(effort); }

}  // namespace quro::types
