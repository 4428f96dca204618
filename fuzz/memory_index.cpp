// Any bytes as a memory index (MEMORY.md): cutting it to size never
// crashes, its content is valid UTF-8, the counts describe the trimmed
// index, and it is marked truncated exactly when it was over a limit, in
// which case the kept text stays within the byte limit before the warning.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quro_memory/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const quro::memory::TruncatedIndex shown = quro::memory::truncate_index(text);
  fuzz::require(base::is_valid_utf8(shown.content), "the shown index is valid UTF-8");

  const std::string valid = base::utf8_lossy(text);
  const std::string_view trimmed = base::trim_unicode(valid);
  fuzz::require(shown.byte_count == trimmed.size(), "the byte count is the trimmed size");
  const bool over = shown.line_count > quro::memory::kMaxIndexLines ||
                    shown.byte_count > quro::memory::kMaxIndexBytes;
  fuzz::require(shown.was_truncated == over, "truncated exactly when over a limit");
  if (!shown.was_truncated) {
    fuzz::require(shown.content == trimmed, "an index within the limits is shown whole");
    return 0;
  }
  const std::size_t warning = shown.content.rfind("\n\n> WARNING: MEMORY.md is ");
  fuzz::require(warning != std::string::npos, "a cut index ends with the warning");
  fuzz::require(warning <= quro::memory::kMaxIndexBytes, "the kept text fits the byte limit");
  fuzz::require(trimmed.starts_with(std::string_view(shown.content).substr(0, warning)) ||
                    shown.line_count > quro::memory::kMaxIndexLines,
                "the kept text is the head of the index");
  return 0;
}
