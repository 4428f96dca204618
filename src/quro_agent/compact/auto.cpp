#include "quro_agent/compact/auto.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/cancellation.h"
#include "base/utf8.h"
#include "quro_agent/compact/prompt.h"
#include "quro_agent/engine.h"
#include "quro_types/compact.h"
#include "quro_types/llm.h"

namespace quro::agent {
namespace {

types::Message auto_user_text(std::string text) {
  types::Message message;
  message.role = types::Role::User;
  message.content.push_back(types::TextBlock{std::move(text)});
  return message;
}

void auto_count_failure(CompactState& state) {
  if (state.consecutive_failures < UINT32_MAX) ++state.consecutive_failures;
}

}  // namespace

CompactError CompactError::provider(providers::ProviderError error) {
  CompactError e(Kind::Provider);
  e.provider_ = std::move(error);
  return e;
}
CompactError CompactError::prompt_too_long(std::uint32_t retries) {
  return CompactError(Kind::PromptTooLong, retries);
}
CompactError CompactError::empty_response() { return CompactError(Kind::EmptyResponse); }
CompactError CompactError::stream(std::string message) {
  return CompactError(Kind::Stream, 0, std::move(message));
}
CompactError CompactError::circuit_breaker(std::uint32_t failures) {
  return CompactError(Kind::CircuitBreaker, failures);
}

std::string CompactError::message() const {
  switch (kind_) {
    case Kind::Provider:
      return fmt::format("LLM provider error: {}", provider_ ? provider_->display() : "");
    case Kind::PromptTooLong:
      return fmt::format("Prompt too long after {} retries", count_);
    case Kind::EmptyResponse:
      return "Empty response from LLM";
    case Kind::Stream:
      return fmt::format("Stream error: {}", text_);
    case Kind::CircuitBreaker:
      return fmt::format("Circuit breaker tripped after {} consecutive failures", count_);
  }
  return {};
}

std::optional<std::vector<types::Message>> truncate_for_retry(
    const std::vector<types::Message>& messages) {
  if (messages.size() < 2) return std::nullopt;
  const std::size_t drop = std::max<std::size_t>(messages.size() / 5, 1);
  std::vector<types::Message> kept;
  kept.reserve(messages.size() - drop + 1);
  if (messages[drop].role != types::Role::User)
    kept.push_back(auto_user_text(std::string(kTruncatedForRetryMarker)));
  kept.insert(kept.end(), messages.begin() + static_cast<std::ptrdiff_t>(drop), messages.end());
  return kept;
}

base::Task<std::expected<std::string, CompactError>> collect_stream_text(
    providers::EventReceiver events) {
  using Result = std::expected<std::string, CompactError>;
  std::string text;
  for (;;) {
    std::optional<types::LlmEvent> event = co_await events.recv();
    if (!event) {
      // A cancelled receive also ends with nothing: that is the caller
      // stopping, not the provider.
      co_await base::throw_if_cancelled();
      co_return Result(std::unexpected(CompactError::empty_response()));
    }
    if (auto* delta = std::get_if<types::llm_event::TextDelta>(&*event)) {
      text.append(delta->text);
    } else if (std::holds_alternative<types::llm_event::Done>(*event)) {
      co_return Result(std::move(text));
    } else if (auto* error = std::get_if<types::llm_event::Error>(&*event)) {
      co_return Result(std::unexpected(CompactError::stream(std::move(error->text))));
    }
  }
}

base::Task<std::expected<CompactResult, CompactError>> autocompact(
    std::shared_ptr<const providers::LlmProvider> provider, std::string model,
    std::vector<types::Message> messages, CompactState& state, config::CompactConfig config) {
  using Result = std::expected<CompactResult, CompactError>;
  if (state.consecutive_failures >= config.max_failures)
    co_return Result(std::unexpected(CompactError::circuit_breaker(state.consecutive_failures)));

  const std::uint64_t pre_compact_tokens = state.last_input_tokens;
  const std::uint64_t messages_summarized = messages.size();
  const std::string prompt = build_compact_prompt();

  std::vector<types::Message> history = std::move(messages);
  history.push_back(auto_user_text(prompt));
  std::uint32_t retries = 0;

  std::optional<providers::EventReceiver> events;
  for (;;) {
    types::LlmRequest request;
    request.model = model;
    request.system = std::string(kSummarizerSystemPrompt);
    request.messages = history;
    request.thinking = types::ThinkingConfig::disabled();
    request.max_tokens = kSummaryMaxTokens;

    auto started = co_await provider->stream(request);
    if (started) {
      events.emplace(std::move(*started));
      break;
    }
    if (started.error().kind() != providers::ProviderError::Kind::PromptTooLong) {
      auto_count_failure(state);
      co_return Result(std::unexpected(CompactError::provider(std::move(started.error()))));
    }
    if (retries < 2) {
      ++retries;
      history.pop_back();
      if (auto shorter = truncate_for_retry(history)) {
        history = std::move(*shorter);
        history.push_back(auto_user_text(prompt));
        continue;
      }
    }
    auto_count_failure(state);
    co_return Result(std::unexpected(CompactError::prompt_too_long(retries)));
  }

  auto text = co_await collect_stream_text(std::move(*events));
  if (!text) {
    auto_count_failure(state);
    co_return Result(std::unexpected(std::move(text.error())));
  }
  if (base::trim_unicode(*text).empty()) {
    auto_count_failure(state);
    co_return Result(std::unexpected(CompactError::empty_response()));
  }

  const std::string summary = format_compact_summary(*text);
  const types::CompactMetadata metadata{types::CompactTrigger::Auto, pre_compact_tokens,
                                        messages_summarized};
  CompactResult result;
  result.messages.push_back(auto_user_text(std::string(kConversationCompactedMarker) + "\n" +
                                           types::to_json_text(metadata)));
  result.messages.push_back(auto_user_text(build_summary_content(summary, true)));
  result.messages_summarized = messages_summarized;
  result.pre_compact_tokens = pre_compact_tokens;
  state.consecutive_failures = 0;
  co_return Result(std::move(result));
}

}  // namespace quro::agent
