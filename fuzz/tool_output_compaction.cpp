// Tool output as the engine compacts it before the model sees it: whatever
// bytes a command printed, at every level and through the TOON step,
// never a crash.
//
// Properties: level off gives the input back byte for byte; valid UTF-8
// stays valid UTF-8 through every level and the TOON step; the safe and full
// levels leave no carriage return and no line that ends in a space or a tab.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quro_compact/compact.h"

namespace {

using quro::compact::CompactionLevel;

void require_clean_lines(std::string_view text) {
  fuzz::require(text.find('\r') == std::string_view::npos, "no carriage return is left");
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    fuzz::require(at == 0 || (text[at - 1] != ' ' && text[at - 1] != '\t'),
                  "no line ends in a space or a tab");
  }
  fuzz::require(text.empty() || (text.back() != ' ' && text.back() != '\t'),
                "the last line does not end in a space or a tab");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const bool valid = base::is_valid_utf8(text);

  fuzz::require(quro::compact::compact_output(text, CompactionLevel::Off) == text,
                "level off changes nothing");
  for (const auto level : {CompactionLevel::Safe, CompactionLevel::Full}) {
    const std::string compacted = quro::compact::compact_output(text, level);
    require_clean_lines(compacted);
    const std::string toon = quro::compact::compact_output_toon(compacted);
    if (valid) {
      fuzz::require(base::is_valid_utf8(compacted), "compaction keeps UTF-8 valid");
      fuzz::require(base::is_valid_utf8(toon), "the TOON step keeps UTF-8 valid");
    }
  }
  const std::string toon = quro::compact::compact_output_toon(text);
  if (valid) fuzz::require(base::is_valid_utf8(toon), "the TOON step keeps UTF-8 valid");
  return 0;
}
