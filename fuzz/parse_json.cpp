// JSON text as every request body arrives: parse_json must refuse or accept
// without crashing, and an accepted value must survive being written and
// parsed again, written as the JSON library itself writes it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = base::parse_json(fuzz::as_text(data, size));
  if (!parsed) {
    fuzz::require(!parsed.error().message.empty(), "a refused text says why");
    return 0;
  }
  for (const auto& dup : parsed->duplicates) {
    try {
      base::Json::json_pointer pointer(dup.object_pointer);
      (void)pointer;
    } catch (const std::exception&) {
      fuzz::require(false, "a duplicate key is reported with a well-formed JSON pointer");
    }
  }

  const std::string dumped = base::dump_compact(parsed->value);
  // Parsed text holds valid UTF-8 only, where our writer and the library's
  // serialiser must agree byte for byte.
  fuzz::require(dumped == parsed->value.dump(), "a value is written as the library writes it");
  auto again = base::parse_json(dumped);
  fuzz::require(again.has_value(), "a dumped value parses");
  fuzz::require(again->value == parsed->value, "a dumped value parses to the same value");
  fuzz::require(again->duplicates.empty(), "a dumped value has no duplicate key");

  // The record writer's path for free-form members.
  std::string written;
  base::TextWriter(written).json(parsed->value);
  auto from_writer = base::parse_json(written);
  fuzz::require(from_writer.has_value() && from_writer->value == parsed->value,
                "the text writer's form of a value parses to the same value");
  return 0;
}
