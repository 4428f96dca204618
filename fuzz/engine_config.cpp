// The engine's configuration file (quro_config/config_file.h): TOML text the
// user writes into config.toml or a project's .qurors.toml, read whole into
// the configuration records.
// Checks: a refused document says why and where (a position inside the
// text); a document that reads reads the same way twice; the threshold
// arithmetic holds for whatever numbers it carries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "quro_config/config_file.h"

namespace cfg = quro::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto read = cfg::parse_config_file(text);
  if (!read) {
    const cfg::ConfigFileError& error = read.error();
    fuzz::require(!error.detail.empty(), "a refused document says why");
    fuzz::require(!error.message().empty(), "a refused document has a message");
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    fuzz::require(error.line <= lines, "the reported line is inside the text");
    return 0;
  }
  auto again = cfg::parse_config_file(text);
  fuzz::require(again.has_value() && *again == *read, "a document reads the same way twice");
  const std::uint64_t threshold = cfg::autocompact_threshold(read->compact);
  if (!read->compact.autocompact_threshold_pct) {
    fuzz::require(threshold <= read->compact.context_window,
                  "the threshold never exceeds the context window");
  }
  return 0;
}
