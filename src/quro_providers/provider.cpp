#include "quro_providers/provider.h"

#include <fmt/format.h>

#include "base/json.h"

namespace quro::providers {

namespace {

std::string provider_quoted(std::string_view text) {
  std::string out;
  base::append_json_string(out, text);
  return out;
}

}  // namespace

ProviderError ProviderError::http(base::http::ClientError error) {
  ProviderError e(Kind::Http, error.message);
  e.source_ = std::move(error);
  return e;
}

ProviderError ProviderError::api(std::uint16_t status, std::string message) {
  ProviderError e(Kind::Api, std::move(message));
  e.status_ = status;
  return e;
}

ProviderError ProviderError::parse(std::string message) {
  return ProviderError(Kind::Parse, std::move(message));
}

ProviderError ProviderError::rate_limited(std::uint64_t retry_after_ms) {
  ProviderError e(Kind::RateLimited, {});
  e.retry_after_ms_ = retry_after_ms;
  return e;
}

ProviderError ProviderError::prompt_too_long(std::string message) {
  return ProviderError(Kind::PromptTooLong, std::move(message));
}

ProviderError ProviderError::connection(std::string message) {
  return ProviderError(Kind::Connection, std::move(message));
}

bool ProviderError::is_connect_failure() const {
  if (kind_ != Kind::Http || !source_) return false;
  // Providers set no overall time limit, so a Timeout is the connect limit.
  return source_->kind == base::http::ClientError::Kind::Connect ||
         source_->kind == base::http::ClientError::Kind::Timeout;
}

std::string ProviderError::display() const {
  switch (kind_) {
    case Kind::Http:
      return fmt::format("HTTP error: {}", message_);
    case Kind::Api:
      return fmt::format("API error {}: {}", status_, message_);
    case Kind::Parse:
      return fmt::format("SSE parse error: {}", message_);
    case Kind::RateLimited:
      return fmt::format("Rate limited, retry after {}ms", retry_after_ms_);
    case Kind::PromptTooLong:
      return fmt::format("Prompt too long: {}", message_);
    case Kind::Connection:
      return fmt::format("Connection error: {}", message_);
  }
  return message_;
}

std::string ProviderError::debug() const {
  switch (kind_) {
    case Kind::Http:
      return fmt::format("Http({})", provider_quoted(message_));
    case Kind::Api:
      return fmt::format("Api {{ status: {}, message: {} }}", status_, provider_quoted(message_));
    case Kind::Parse:
      return fmt::format("Parse({})", provider_quoted(message_));
    case Kind::RateLimited:
      return fmt::format("RateLimited {{ retry_after_ms: {} }}", retry_after_ms_);
    case Kind::PromptTooLong:
      return fmt::format("PromptTooLong({})", provider_quoted(message_));
    case Kind::Connection:
      return fmt::format("Connection({})", provider_quoted(message_));
  }
  return message_;
}

}  // namespace quro::providers
