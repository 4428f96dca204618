// Why an engine turn failed, and what a finished turn gives back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quro_providers/provider.h"
#include "quro_types/llm.h"
#include "quro_types/message.h"

namespace quro::agent {

// The outcome of a completed turn.
struct AgentResult {
  // The final reply's visible text; empty for slash commands and at the
  // iteration limit.
  std::string text;
  // The engine's running total (restored session included), not this turn's.
  types::TokenUsage usage;
  // Model replies the turn received.
  std::uint64_t turns = 0;
  types::StopReason stop_reason = types::StopReason::EndTurn;

  friend bool operator==(const AgentResult&, const AgentResult&) = default;
};

class AgentError {
 public:
  enum class Kind {
    ApiError,       // "API error: {}"
    Provider,       // "Provider error: {}"
    UserAborted,    // "User aborted the session"
    ContextTooLong  // "Context window nearly full ({} tokens used, limit {})"
  };

  static AgentError api_error(std::string text);
  static AgentError provider(providers::ProviderError error);
  static AgentError user_aborted();
  static AgentError context_too_long(std::uint64_t input_tokens, std::uint64_t limit);

  Kind kind() const { return kind_; }
  // The text of ApiError; empty otherwise.
  const std::string& text() const { return text_; }
  // The cause of Provider; none otherwise.
  const std::optional<providers::ProviderError>& source() const { return provider_; }
  std::uint64_t input_tokens() const { return input_tokens_; }
  std::uint64_t limit() const { return limit_; }

  // The display text of the table above.
  std::string message() const;
  // The variant's name and fields: `ContextTooLong { input_tokens: 1, limit: 2 }`.
  std::string debug() const;

 private:
  explicit AgentError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;
  std::optional<providers::ProviderError> provider_;
  std::uint64_t input_tokens_ = 0;
  std::uint64_t limit_ = 0;
};

}  // namespace quro::agent
