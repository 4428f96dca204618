// An extension manifest, which anyone may drop into an extension directory:
// whatever the bytes, a manifest or an error that says why, never a crash.
//
// Properties: a refused manifest has a message; an accepted one passed its
// validation, and its written form reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/check.h"
#include "quroui_extension/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quroui::extension;
  const std::string_view text = fuzz::as_text(data, size);
  const auto manifest = parse_manifest_inner(text, std::nullopt);
  if (!manifest) {
    fuzz::require(!manifest.error().message().empty(), "a refused manifest says why");
    return 0;
  }
  fuzz::require(validate_manifest(*manifest).has_value(), "an accepted manifest is valid");
  const auto again = parse_manifest_inner(manifest_json(*manifest).dump(), std::nullopt);
  fuzz::require(again.has_value(), "a written manifest reads back");
  fuzz::require(*again == *manifest, "a written manifest reads back to the same record");
  return 0;
}
