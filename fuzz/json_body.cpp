// A request body with its Content-Type, as every JSON route reads it. The
// input is the Content-Type value, a newline, then the body. The media type
// is recognised without regard to letter case; a body is refused for its
// type first (415), then for its size (413), then when it does not read
// (400), and accepted exactly when the record reads from its text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/record.h"
#include "fuzz/check.h"
#include "quroui_auth/records.h"
#include "quroui_common/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quroui::auth::LoginRequest;
  using quroui::common::is_json_content_type;
  using quroui::common::JsonBody;
  using quroui::common::read_json_body;

  const auto [content_type, body] = fuzz::split_at(fuzz::as_text(data, size), '\n');

  const bool json = is_json_content_type(content_type);
  fuzz::require(json == is_json_content_type(fuzz::ascii_upper(content_type)),
                "media types ignore letter case");
  const bool reads = base::read_json<LoginRequest>(body).has_value();

  for (bool over_limit : {false, true}) {
    auto r = read_json_body<LoginRequest>(JsonBody{content_type, body, over_limit});
    if (!json) {
      fuzz::require(!r && r.error().status() == 415, "a non-JSON type is refused first");
    } else if (over_limit) {
      fuzz::require(!r && r.error().status() == 413, "an oversized body is refused next");
    } else {
      fuzz::require(r.has_value() == reads, "a JSON body is accepted exactly when it reads");
      if (!r) fuzz::require(r.error().status() == 400, "an unreadable body is refused 400");
    }
  }
  auto absent = read_json_body<LoginRequest>(JsonBody{std::nullopt, body, false});
  fuzz::require(!absent && absent.error().status() == 415, "a body without a type is refused");
  return 0;
}
