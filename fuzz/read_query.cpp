// Query strings as the conversation routes read them. Whatever the text, the
// form pairs are valid UTF-8, and spelling the same pairs with every byte
// percent-escaped reads to the same result: the same record, or the same
// error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/http_response.h"
#include "base/query_string.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_api_types/conversation_query.h"

namespace {

void escape_all(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
}

std::string respell(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    escape_all(out, key);
    out.push_back('=');
    escape_all(out, value);
  }
  return out;
}

template <class R>
void check_query(std::string_view query, std::string_view respelled) {
  auto first = base::read_query<R>(query);
  auto second = base::read_query<R>(respelled);
  fuzz::require(first.has_value() == second.has_value(),
                "a respelled query reads (or fails) like the original");
  if (first) {
    fuzz::require(base::write_json(*first) == base::write_json(*second),
                  "a respelled query reads to the same record");
  } else {
    fuzz::require(!first.error().message.empty(), "a refused query says why");
    fuzz::require(first.error().message == second.error().message,
                  "a respelled query fails with the same error");
    fuzz::require(base::query_rejection(first.error()).status == 400,
                  "a refused query is answered 400");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = fuzz::as_text(data, size);
  const auto pairs = base::parse_form(query);
  for (const auto& [key, value] : pairs) {
    fuzz::require(base::is_valid_utf8(key) && base::is_valid_utf8(value),
                  "decoded form pairs are valid UTF-8");
  }
  const std::string respelled = respell(pairs);
  fuzz::require(base::parse_form(respelled) == pairs, "respelled pairs decode to the same pairs");

  namespace api = quroui::api_types;
  check_query<api::ListConversationsQuery>(query, respelled);
  check_query<api::ListMessagesQuery>(query, respelled);
  check_query<api::SearchMessagesQuery>(query, respelled);
  check_query<api::ApprovalCheckQuery>(query, respelled);
  return 0;
}
