// The preview history's index.json, as a save or a listing reads it.
//
// Properties: a readable index writes back to a text that reads to the same
// entries; an unreadable one is an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/record.h"
#include "fuzz/check.h"
#include "quroui_office/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = quroui::office::parse_snapshot_index(fuzz::as_text(data, size));
  if (!entries) return 0;
  const std::string written = base::write_json(*entries);
  auto again = quroui::office::parse_snapshot_index(written);
  fuzz::require(again.has_value(), "a written index reads back");
  fuzz::require(base::write_json(*again) == written, "and writes the same text");
  for (const auto& e : *entries) {
    (void)quroui::office::format_snapshot_label(e.created_at < 0 ? 0 : e.created_at);
  }
  return 0;
}
