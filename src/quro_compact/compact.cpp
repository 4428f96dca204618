#include "quro_compact/compact.h"

#include "quro_compact/fold.h"
#include "quro_compact/json.h"
#include "quro_compact/sanitize.h"

namespace quro::compact {

std::string compact_output(std::string_view text, CompactionLevel level) {
  switch (level) {
    case CompactionLevel::Off:
      break;
    case CompactionLevel::Safe:
      return sanitize(text);
    case CompactionLevel::Full:
    {
      std::string clean = sanitize(text);
      // JSON is never folded: the indented lines of a pretty-printed
      // document look alike, and folding them would leave the model a few
      // brackets instead of the data.
      if (auto json = compact_json_value(clean)) return std::move(*json);
      return compact_json(fold_repeated_lines(clean));
    }
  }
  return std::string(text);
}

}  // namespace quro::compact
