// One request to a language model and the events of its streamed answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "quro_types/message.h"
#include "quro_types/types.h"

namespace quro::types {

// Why the model stopped. MaxTurns comes only from the turn loop's own limit.
enum class StopReason : std::uint8_t { EndTurn = 0, ToolUse = 1, MaxTokens = 2, MaxTurns = 3 };

// Extended thinking: enabled with a token budget, or disabled. An absent
// setting (nullopt in LlmRequest) means the provider's default.
struct ThinkingConfig {
  enum class Kind { Disabled, Enabled };
  Kind kind = Kind::Disabled;
  std::uint32_t budget_tokens = 0;  // meaningful for Enabled

  static ThinkingConfig enabled(std::uint32_t budget) { return {Kind::Enabled, budget}; }
  static ThinkingConfig disabled() { return {}; }
  bool is_enabled() const { return kind == Kind::Enabled; }

  friend bool operator==(const ThinkingConfig&, const ThinkingConfig&) = default;
};

// One model call. The provider borrows it; the caller keeps it alive until
// `stream` has returned (the reader task copies what it needs).
struct LlmRequest {
  std::string model;
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolDef> tools;
  // "low", "medium", "high" or "max"; only the OpenAI-compatible provider
  // sends it.
  std::optional<std::string> reasoning_effort;
  std::optional<ThinkingConfig> thinking;
  std::uint32_t max_tokens = 0;
};

// Events of a streamed answer, in the order the service produced them.
namespace llm_event {
struct TextDelta {
  std::string text;
  friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
// One complete tool call.
struct ToolCall {
  std::string id;
  std::string name;
  base::Json input;
  std::optional<base::Json> extra;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};
struct ThinkingDelta {
  std::string text;
  friend bool operator==(const ThinkingDelta&, const ThinkingDelta&) = default;
};
struct ThinkingSignature {
  std::string text;
  friend bool operator==(const ThinkingSignature&, const ThinkingSignature&) = default;
};
struct Done {
  TokenUsage usage;
  StopReason stop_reason = StopReason::EndTurn;
  friend bool operator==(const Done&, const Done&) = default;
};
// A failure inside the stream: a provider error's display text or the
// service's own message.
struct Error {
  std::string text;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace llm_event

using LlmEvent = std::variant<llm_event::TextDelta, llm_event::ToolCall, llm_event::ThinkingDelta,
                              llm_event::ThinkingSignature, llm_event::Done, llm_event::Error>;

// Text, tool calls, thinking and signatures; not Done or Error.
bool is_content_event(const LlmEvent& event);

// A one-line rendering for test failure messages and debug logs.
std::string describe(const LlmEvent& event);

// The short description of a deferred tool: cut at the first blank line or
// 200 bytes, whichever comes first (extended to the next character
// boundary), followed by "…"; unchanged when nothing is cut.
std::string truncate_deferred_description(std::string_view description);

}  // namespace quro::types
