// Model discovery's readers of what a provider answers: the whole input is
// the body of an OpenAI-style, an Anthropic and a Gemini model list, read by
// each reader in turn.
//
// Properties: a reader answers the ids or BadGateway with its own failure
// text in front ("Failed to parse models response: ", "... Anthropic
// response: ", "... Gemini response: "), never anything else; the ids are
// the entries' texts in order, one per entry (an entry, or the answer, may
// also be the array of its fields, as every record reads) (a Gemini name without one
// leading "models/"); and the answer record of any result writes JSON that
// parses back to the same ids.
#include "quroui_system/model_lists.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "fuzz/check.h"

namespace {

namespace sys = quroui::system;

struct Reader {
  sys::ModelAnswer answer;
  std::string_view failure;
  const char* list;  // the member holding the entries
  const char* text;  // the member of an entry holding its id
};

void check(const Reader& reader, std::string_view body) {
  auto models = sys::read_model_answer(reader.answer, body);
  if (!models) {
    fuzz::require(models.error().kind() == sys::SystemError::Kind::BadGateway,
                  "an unreadable answer is BadGateway");
    fuzz::require(models.error().message().starts_with(reader.failure),
                  "an unreadable answer's text starts with its reader's failure");
    return;
  }
  // What was read matches the document itself.
  auto parsed = base::parse_json(body);
  fuzz::require(parsed.has_value(), "a readable answer is JSON");
  // A record may also come as the array of its fields in order.
  const base::Json& document = parsed->value;
  const base::Json& entries = document.is_array() ? document.at(0) : document.at(reader.list);
  fuzz::require(entries.size() == models->size(), "one id per entry");
  for (std::size_t i = 0; i < models->size(); ++i) {
    const base::Json& entry = entries.at(i);
    std::string id = (entry.is_array() ? entry.at(0) : entry.at(reader.text)).get<std::string>();
    if (reader.answer == sys::ModelAnswer::Gemini && id.starts_with("models/")) id.erase(0, 7);
    fuzz::require((*models)[i].id == id, "the ids are the entries' texts, in order");
    fuzz::require(!(*models)[i].name, "discovery answers bare ids");
  }
  const quroui::api_types::FetchModelsResponse answer{.models = *models};
  auto written = base::parse_json(base::write_json(answer));
  fuzz::require(written.has_value(), "the answer writes readable JSON");
  fuzz::require(written->value.at("models").size() == models->size(),
                "the answer carries every model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  check({sys::ModelAnswer::OpenAi, "Failed to parse models response: ", "data", "id"}, body);
  check({sys::ModelAnswer::Anthropic, "Failed to parse Anthropic response: ", "data", "id"}, body);
  check({sys::ModelAnswer::Gemini, "Failed to parse Gemini response: ", "models", "name"}, body);
  return 0;
}
