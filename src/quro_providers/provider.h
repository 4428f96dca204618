// The engine's one way to talk to a language model: send one request,
// receive the answer as an ordered stream of events.
//
//   auto provider = quro::providers::create_provider(config);
//   auto events = co_await provider->stream(request);
//   if (!events) ... events.error().display() ...
//   while (auto event = co_await events->recv()) ...   // nullopt: the answer ended
//
// A successful `stream` hands back the receiving end of a channel of 64
// events that a detached reader task fills while the body arrives (a full
// channel pauses the transfer; dropping the receiver ends it). A failure
// before the answer starts is the returned ProviderError; a later one is one
// Error event carrying its display text, then the channel closes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/http_client.h"
#include "base/queue.h"
#include "base/task.h"
#include "quro_types/llm.h"

namespace quro::config {
struct Config;
}

namespace quro::providers {

using types::LlmEvent;
using types::LlmRequest;

// How many events a reader may hand over before it waits for the consumer.
inline constexpr std::size_t kEventChannelCapacity = 64;

using EventSender = base::QueueSender<LlmEvent>;
using EventReceiver = base::QueueReceiver<LlmEvent>;

// The error of the providers.
class ProviderError {
 public:
  enum class Kind {
    Http,           // the HTTP client's error: "HTTP error: {}"
    Api,            // status and body text: "API error {}: {}"
    Parse,          // "SSE parse error: {}"
    RateLimited,    // "Rate limited, retry after {}ms"
    PromptTooLong,  // "Prompt too long: {}"
    Connection,     // "Connection error: {}"
  };

  static ProviderError http(base::http::ClientError error);
  static ProviderError api(std::uint16_t status, std::string message);
  static ProviderError parse(std::string message);
  static ProviderError rate_limited(std::uint64_t retry_after_ms);
  static ProviderError prompt_too_long(std::string message);
  static ProviderError connection(std::string message);

  Kind kind() const { return kind_; }
  // The status of Api; 0 otherwise.
  std::uint16_t status() const { return status_; }
  // The wait of RateLimited; 0 otherwise.
  std::uint64_t retry_after_ms() const { return retry_after_ms_; }
  // The payload text (Api's message, Connection's text, the HTTP client's
  // message for Http).
  const std::string& message() const { return message_; }
  // The wrapped client error of Http.
  const std::optional<base::http::ClientError>& source() const { return source_; }
  // True for Http whose client error is a failure to connect (refused,
  // unreachable, unresolved, connect time-out).
  bool is_connect_failure() const;

  // The display text of the table above.
  std::string display() const;
  // The variant's name and its fields: `Api { status: 500, message: "" }`.
  std::string debug() const;

  friend bool operator==(const ProviderError& a, const ProviderError& b) {
    return a.kind_ == b.kind_ && a.status_ == b.status_ &&
           a.retry_after_ms_ == b.retry_after_ms_ && a.message_ == b.message_;
  }

 private:
  ProviderError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::uint16_t status_ = 0;
  std::uint64_t retry_after_ms_ = 0;
  std::string message_;
  std::optional<base::http::ClientError> source_;
};

// One interface over every service. Provider objects are read-only after
// construction and shared between tasks; `stream` may run on several at
// once, each call with its own exchange, channel and reader task.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;
  // The request is borrowed: the call copies what it needs before it
  // returns.
  virtual base::Task<std::expected<EventReceiver, ProviderError>> stream(
      const LlmRequest& request) const = 0;
};

// The outcome of reading one response body.
struct StreamOutcome {
  enum class Kind {
    Completed,  // the body ended, or the receiver went away
    Retryable,  // the body failed before any content event was handed over
    Fatal,      // the body failed after content had been handed over
  };
  Kind kind = Kind::Completed;
  std::optional<ProviderError> error;  // set for Retryable and Fatal

  static StreamOutcome completed() { return {}; }
  static StreamOutcome retryable(ProviderError e) { return {Kind::Retryable, std::move(e)}; }
  static StreamOutcome fatal(ProviderError e) { return {Kind::Fatal, std::move(e)}; }
};

// The provider for the configuration's provider kind. Never fails: a missing
// key, a wrong URL or unusable credentials show at the first `stream`.
std::shared_ptr<const LlmProvider> create_provider(const config::Config& config);

}  // namespace quro::providers
