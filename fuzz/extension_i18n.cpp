// An extension's translation file, written by whoever ships the extension:
// whatever the text, a table or a contribution error, never a crash.
//
// Properties: an error is ContributionResolution naming the extension and
// the locale; a table's texts, written back as one JSON object, read to the
// same table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/check.h"
#include "quroui_extension/i18n_table.h"

namespace ext = quroui::extension;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto table = ext::parse_i18n_table(fuzz::as_text(data, size), "en", "demo");
  if (!table) {
    fuzz::require(table.error().kind() == ext::ExtensionError::Kind::ContributionResolution,
                  "a bad translation file is a contribution error");
    fuzz::require(table.error().message().starts_with(
                      "Contribution resolution failed for 'demo': Invalid i18n JSON for locale "
                      "'en': "),
                  "the error names the extension and the locale");
    return 0;
  }
  base::Json written = base::Json::object();
  for (const auto& [key, text] : *table) written[key] = text;
  const auto reread = ext::parse_i18n_table(base::dump_compact(written), "en", "demo");
  fuzz::require(reread.has_value() && *reread == *table, "a written table reads back the same");
  return 0;
}
