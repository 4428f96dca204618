#include "quro_agent/agent_error.h"

#include <fmt/format.h>

namespace quro::agent {

AgentError AgentError::api_error(std::string text) {
  AgentError e(Kind::ApiError);
  e.text_ = std::move(text);
  return e;
}

AgentError AgentError::provider(providers::ProviderError error) {
  AgentError e(Kind::Provider);
  e.provider_ = std::move(error);
  return e;
}

AgentError AgentError::user_aborted() { return AgentError(Kind::UserAborted); }

AgentError AgentError::context_too_long(std::uint64_t input_tokens, std::uint64_t limit) {
  AgentError e(Kind::ContextTooLong);
  e.input_tokens_ = input_tokens;
  e.limit_ = limit;
  return e;
}

std::string AgentError::message() const {
  switch (kind_) {
    case Kind::ApiError:
      return fmt::format("API error: {}", text_);
    case Kind::Provider:
      return fmt::format("Provider error: {}", provider_->display());
    case Kind::UserAborted:
      return "User aborted the session";
    case Kind::ContextTooLong:
      return fmt::format("Context window nearly full ({} tokens used, limit {})", input_tokens_,
                         limit_);
  }
  return {};
}

std::string AgentError::debug() const {
  switch (kind_) {
    case Kind::ApiError:
      return fmt::format("ApiError({:?})", text_);
    case Kind::Provider:
      return fmt::format("Provider({})", provider_->debug());
    case Kind::UserAborted:
      return "UserAborted";
    case Kind::ContextTooLong:
      return fmt::format("ContextTooLong {{ input_tokens: {}, limit: {} }}", input_tokens_, limit_);
  }
  return {};
}

}  // namespace quro::agent
