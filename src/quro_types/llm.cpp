#include "quro_types/llm.h"

#include <fmt/format.h>

#include <algorithm>

namespace quro::types {

namespace {

constexpr std::size_t kDeferredDescriptionLimit = 200;

std::string_view llm_stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "EndTurn";
    case StopReason::ToolUse:
      return "ToolUse";
    case StopReason::MaxTokens:
      return "MaxTokens";
    case StopReason::MaxTurns:
      return "MaxTurns";
  }
  return "?";
}

// A JSON string literal of `text` (escaped as JSON escapes it).
std::string llm_quoted(std::string_view text) {
  std::string out;
  base::append_json_string(out, text);
  return out;
}

}  // namespace

bool is_content_event(const LlmEvent& event) {
  return !std::holds_alternative<llm_event::Done>(event) &&
         !std::holds_alternative<llm_event::Error>(event);
}

std::string describe(const LlmEvent& event) {
  struct Describe {
    std::string operator()(const llm_event::TextDelta& e) const {
      return "TextDelta(" + llm_quoted(e.text) + ")";
    }
    std::string operator()(const llm_event::ToolCall& e) const {
      std::string out = fmt::format("ToolCall {{ id: {}, name: {}, input: {}", llm_quoted(e.id),
                                    llm_quoted(e.name), base::dump_compact(e.input));
      if (e.extra) out += ", extra: " + base::dump_compact(*e.extra);
      return out + " }";
    }
    std::string operator()(const llm_event::ThinkingDelta& e) const {
      return "ThinkingDelta(" + llm_quoted(e.text) + ")";
    }
    std::string operator()(const llm_event::ThinkingSignature& e) const {
      return "ThinkingSignature(" + llm_quoted(e.text) + ")";
    }
    std::string operator()(const llm_event::Done& e) const {
      return fmt::format("Done {{ stop_reason: {}, usage: {} }}",
                         llm_stop_reason_name(e.stop_reason), to_json_text(e.usage));
    }
    std::string operator()(const llm_event::Error& e) const {
      return "Error(" + llm_quoted(e.text) + ")";
    }
  };
  return std::visit(Describe{}, event);
}

std::string truncate_deferred_description(std::string_view description) {
  const std::size_t blank_line = description.find("\n\n");
  const std::size_t cut = blank_line == std::string_view::npos ? description.size() : blank_line;
  std::size_t limit = std::min(cut, kDeferredDescriptionLimit);
  if (limit >= description.size()) return std::string(description);
  // Move forward to the start of the next character.
  while (limit < description.size() &&
         (static_cast<unsigned char>(description[limit]) & 0xC0) == 0x80) {
    ++limit;
  }
  std::string out(description.substr(0, limit));
  out += "\u2026";
  return out;
}

}  // namespace quro::types
