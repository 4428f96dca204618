// A streamed reply's text kept in its stored form, chunk by chunk: the
// input's first byte chooses where the rest is cut into chunks (anywhere,
// inside a UTF-8 sequence too). What a write of the row would bind must be
// what the whole text written at once stores, and the text taken back at
// the end what a reader of that row finds.
#include "quroui_conversation/segment_text.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 7 + 1;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);

  quroui::conversation::SegmentText segment;
  std::size_t at = 0;
  for (std::size_t n = step; at < text.size(); n = n % 5 + step) {
    segment.append(text.substr(at, n));
    at += n;
  }
  segment.finish();
  fuzz::require(segment.size() == text.size(), "size counts every byte appended");

  std::string whole = R"({"content":)";
  base::append_json_string(whole, text);
  whole.push_back('}');
  {
    quroui::conversation::StoredSegmentText::Loan loan(*segment.stored());
    fuzz::require(loan.json() == whole, "stored form is the whole text's");
  }
  auto parsed = base::parse_json(whole);
  fuzz::require(parsed.has_value(), "stored form parses");
  const std::string* content = base::string_member(parsed->value, "content");
  fuzz::require(content != nullptr, "stored form has its content");
  fuzz::require(segment.take() == *content, "taken text is what a reader finds");
  return 0;
}
