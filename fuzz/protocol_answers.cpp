// The model lists that protocol detection reads from the endpoints it
// probes (quroui_system/protocol_answer.h): any server the user names
// writes them. The input is read as the list of each protocol.
// Checks: a refused list says why; the OpenAI-compatible and Anthropic
// lists are one format; "unknown" reads nothing; a Gemini list read gives
// one id per entry, its name with at most one "models/" taken off.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/check.h"
#include "quroui_system/protocol_answer.h"

using quroui::common::ProtocolType;
using quroui::system::read_model_list;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  const auto openai = read_model_list(ProtocolType::Openai, text);
  if (!openai) fuzz::require(!openai.error().empty(), "a refused list says why");
  fuzz::require(read_model_list(ProtocolType::Anthropic, text) == openai,
                "Anthropic lists read as OpenAI-compatible ones");
  fuzz::require(!read_model_list(ProtocolType::Unknown, text), "unknown has no list");

  const auto gemini = read_model_list(ProtocolType::Gemini, text);
  if (!gemini) {
    fuzz::require(!gemini.error().empty(), "a refused list says why");
    return 0;
  }
  auto parsed = base::parse_json(text);
  fuzz::require(parsed.has_value(), "a list read is JSON");
  const base::Json& models = parsed->value.is_array() ? parsed->value[0] : parsed->value["models"];
  fuzz::require(models.is_array() && models.size() == gemini->size(), "one id per entry");
  for (std::size_t i = 0; i < gemini->size(); ++i) {
    const base::Json& entry = models[i];
    const std::string name =
        entry.is_array() ? entry[0].get<std::string>() : entry["name"].get<std::string>();
    const std::string expected = name.starts_with("models/") ? name.substr(7) : name;
    fuzz::require((*gemini)[i] == expected, "an id is its name without one models/ prefix");
  }
  return 0;
}
