// Summarising compaction: the provider writes a structured summary of the
// whole history, which then replaces it with two messages, a marker with
// the compaction's record and the summary.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/task.h"
#include "quro_config/config_file.h"
#include "quro_providers/provider.h"
#include "quro_types/message.h"

namespace quro::agent {

struct CompactState;

// Opens the first message of a compacted history, followed by "\n" and the
// compaction's record as compact JSON.
inline constexpr std::string_view kConversationCompactedMarker = "[Conversation compacted]";
// Opens a history shortened for a retry when it would start with a
// non-user message.
inline constexpr std::string_view kTruncatedForRetryMarker =
    "[earlier conversation truncated for compaction retry]";
// The system prompt of the summary request.
inline constexpr std::string_view kSummarizerSystemPrompt =
    "You are a helpful AI assistant tasked with summarizing conversations.";
// The output limit of the summary request.
inline constexpr std::uint32_t kSummaryMaxTokens = 20000;

// Why a summarising compaction failed. The history is never changed then.
class CompactError {
 public:
  enum class Kind {
    Provider,       // "LLM provider error: {}"
    PromptTooLong,  // "Prompt too long after {} retries"
    EmptyResponse,  // "Empty response from LLM"
    Stream,         // "Stream error: {}"
    CircuitBreaker  // "Circuit breaker tripped after {} consecutive failures"
  };

  static CompactError provider(providers::ProviderError error);
  static CompactError prompt_too_long(std::uint32_t retries);
  static CompactError empty_response();
  static CompactError stream(std::string message);
  static CompactError circuit_breaker(std::uint32_t failures);

  Kind kind() const { return kind_; }
  // The retries of PromptTooLong or the failures of CircuitBreaker; 0 otherwise.
  std::uint32_t count() const { return count_; }
  // The provider's error of Provider; none otherwise.
  const std::optional<providers::ProviderError>& source() const { return provider_; }
  // The display text of the table above.
  std::string message() const;

 private:
  explicit CompactError(Kind kind, std::uint32_t count = 0, std::string text = {})
      : kind_(kind), count_(count), text_(std::move(text)) {}
  Kind kind_;
  std::uint32_t count_;
  std::string text_;
  std::optional<providers::ProviderError> provider_;
};

struct CompactResult {
  // Exactly two user messages without timestamps: the marker with the
  // record, and the summary.
  std::vector<types::Message> messages;
  // Messages in the history before.
  std::uint64_t messages_summarized = 0;
  // The token watermark before.
  std::uint64_t pre_compact_tokens = 0;
};

// The history without its oldest fifth (at least one message), opened by a
// user marker message when it would start with another role; none for
// fewer than two messages.
std::optional<std::vector<types::Message>> truncate_for_retry(
    const std::vector<types::Message>& messages);

// The text of a summary answer: text deltas up to the first Done. An Error
// event fails with Stream, a channel that closes without Done with
// EmptyResponse; other events are ignored.
base::Task<std::expected<std::string, CompactError>> collect_stream_text(
    providers::EventReceiver events);

// Asks the provider for a summary of `messages` and builds the compacted
// history with an "auto" record. Stops at once with CircuitBreaker while
// `state.consecutive_failures` ≥ `max_failures`; a prompt-too-long refusal
// is retried at most twice on a shortened history. Every failure adds one
// to `state.consecutive_failures`, a success resets it. The summary request
// is the only wait; cancelling the caller cancels it.
base::Task<std::expected<CompactResult, CompactError>> autocompact(
    std::shared_ptr<const providers::LlmProvider> provider, std::string model,
    std::vector<types::Message> messages, CompactState& state, config::CompactConfig config);

}  // namespace quro::agent
