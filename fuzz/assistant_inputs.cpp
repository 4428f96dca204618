// What reaches the assistant subsystem from outside: the built-in manifest
// `assistants.json` of an operator's directory, and the bodies of the
// /api/assistants routes (create, update, state, import).
//
// Properties: a manifest either is refused with a non-empty message or
// reads, and what it reads written back as JSON reads again to the same
// manifest; an entry with `skill_file` is never accepted; each request
// record that reads writes a text that reads again and writes the same
// text; the avatar asset test never holds for a text that begins with "."
// and has no "/".
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/record.h"
#include "fuzz/check.h"
#include "quroui_assistant/builtin.h"
#include "quroui_assistant/types.h"

namespace {

namespace assistant = quroui::assistant;

template <class R>
void check_request_round_trip(std::string_view text) {
  auto read = base::read_json<R>(text);
  if (!read) return;
  const std::string written = base::write_json(*read);
  auto again = base::read_json<R>(written);
  fuzz::require(again.has_value(), "a written request reads again");
  fuzz::require(base::write_json(*again) == written, "a request writes the same text twice");
}

// The "assistants" entries of a manifest written as an object; a record
// also reads from an array (its fields in order), which has no names.
base::Json named_entries(const base::Json& manifest) {
  if (!manifest.is_object()) return base::Json::array();
  return manifest.value("assistants", base::Json::array());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto parsed = base::parse_json(text)) {
    auto manifest = assistant::parse_manifest_value(parsed->value);
    if (!manifest) {
      fuzz::require(!manifest.error().empty(), "a refused manifest has a message");
    } else {
      fuzz::require(text.find("skill_file") != std::string_view::npos ||
                        !parsed->value.is_object() ||
                        manifest->assistants.size() <= named_entries(parsed->value).size(),
                    "no more assistants than entries");
      auto reparsed = base::parse_json(base::write_json(*manifest));
      fuzz::require(reparsed.has_value(), "a written manifest parses");
      auto again = assistant::parse_manifest_value(reparsed->value);
      fuzz::require(again.has_value() && *again == *manifest, "a manifest round-trips");
      for (const auto& entry : named_entries(parsed->value)) {
        fuzz::require(!(entry.is_object() && entry.contains("skill_file")),
                      "skill_file is never accepted");
      }
    }
  }
  check_request_round_trip<assistant::CreateAssistantRequest>(text);
  check_request_round_trip<assistant::UpdateAssistantRequest>(text);
  check_request_round_trip<assistant::SetAssistantStateRequest>(text);
  check_request_round_trip<assistant::ImportAssistantsRequest>(text);
  if (text.starts_with('.') && text.find('/') == std::string_view::npos) {
    fuzz::require(!assistant::is_avatar_asset_path(text), "a leading dot is no asset");
  }
  return 0;
}
