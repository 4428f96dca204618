// Text as a session file holds it: a message or a token count must read or
// be refused with a reader's message, never crash; what reads writes back
// to text that reads to the same record, in both the text and the value
// form, and a timestamp that reads formats to text that reads back equal.
#include <cstddef>
#include <cstdint>

#include "fuzz/check.h"
#include "fuzz/record_round_trip.h"
#include "quro_types/message.h"

namespace {

void engine_messages_check_message(std::string_view text) {
  auto message = quro::types::message_from_json(text);
  if (!message) {
    fuzz::require(!message.error().empty(), "a refused message says why");
    return;
  }
  const std::string written = quro::types::to_json_text(*message);
  auto again = quro::types::message_from_json(std::string_view(written));
  fuzz::require(again.has_value(), "a written message reads back");
  fuzz::require(*again == *message, "a written message reads back equal");
  auto from_value = quro::types::message_from_json(quro::types::to_json(*message));
  fuzz::require(from_value.has_value() && *from_value == *message,
                "the value form of a message reads back equal");
  if (message->timestamp) {
    const std::string stamp = quro::types::format_timestamp(*message->timestamp);
    fuzz::require(quro::types::parse_timestamp(stamp) == message->timestamp,
                  "a formatted timestamp reads back equal");
  }
}

void engine_messages_check_usage(std::string_view text) {
  auto usage = quro::types::token_usage_from_json(text);
  if (!usage) {
    fuzz::require(!usage.error().empty(), "a refused token count says why");
    return;
  }
  auto again = quro::types::token_usage_from_json(quro::types::to_json_text(*usage));
  fuzz::require(again.has_value() && *again == *usage, "a written token count reads back equal");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  engine_messages_check_message(text);
  engine_messages_check_usage(text);
  if (auto parsed = base::parse_json(text)) {
    fuzz::check_record_round_trips<quro::types::Message, quro::types::TokenUsage,
                                   quro::types::ContentBlock>(*parsed);
  }
  if (auto stamp = quro::types::parse_timestamp(text)) {
    fuzz::require(quro::types::parse_timestamp(quro::types::format_timestamp(*stamp)) == stamp,
                  "a read timestamp formats to text that reads back equal");
  }
  return 0;
}
