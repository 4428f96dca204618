// The answers of the remote skill catalog, which the backend fetches from a
// configured URL: whatever the body, parsing the catalog, extracting a
// document and summarising an error answer end with a value or a clear
// error, never a crash.
//
// Properties: a parsed catalog holds only names that pass the file-name
// check, each with a non-empty description, and no inline document that is
// blank; a refused payload is an invalid-request or path-traversal error;
// the error summary of any body starts with the fixed text and holds no
// line break.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_skill/catalog_sync.h"

namespace skill = quroui::skill;
using quroui::extension::ExtensionError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string summary = skill::vantrel_http_error_message(401, text);
  fuzz::require(summary.starts_with("Vantrel request returned HTTP 401 Unauthorized"),
                "an error summary starts with the status");
  fuzz::require(summary.find('\n') == std::string::npos, "an error summary is one line");

  const auto payload = base::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (payload.is_discarded()) return 0;
  (void)skill::extract_vantrel_document_content(payload);
  const auto catalog = skill::parse_vantrel_catalog_payload(payload);
  if (!catalog) {
    const auto kind = catalog.error().kind();
    fuzz::require(
        kind == ExtensionError::Kind::InvalidRequest || kind == ExtensionError::Kind::PathTraversal,
        "a refused catalog is an invalid request or a traversal");
    return 0;
  }
  for (const auto& s : catalog->skills) {
    fuzz::require(quroui::extension::validate_filename(s.name).has_value(),
                  "catalog names pass the file-name check");
    fuzz::require(!s.description.empty(), "every catalog skill has a description");
    fuzz::require(!s.document || !base::trim_unicode(*s.document).empty(),
                  "a blank inline document counts as none");
    fuzz::require(skill::vantrel_document_url("http://h/catalog", s.name).has_value(),
                  "a catalog name makes a document URL");
  }
  return 0;
}
