// Test support: an in-process provider that answers each request with the
// next scripted reply and records every request it was given, and a sink
// that records every call. Header-only; used by the engine's tests.
//
//   auto provider = std::make_shared<ScriptedProvider>();
//   provider->push(ScriptedReply::tool_call("c1", "Glob", {{"pattern", "*.zz"}}));
//   provider->push(ScriptedReply::text("done"));
#pragma once

#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.h"
#include "quro_providers/provider.h"
#include "quro_types/llm.h"

namespace quro::agent::fakes {

// One scripted answer: either a provider error before the stream starts, or
// the events to send (the channel closes after the last one).
struct ScriptedReply {
  std::optional<providers::ProviderError> error;
  std::vector<types::LlmEvent> events;
  // When set, the stream sends its events and then never closes (a stalled
  // answer), until the receiver goes away.
  bool hang = false;

  static ScriptedReply text(std::string text, types::TokenUsage usage = {}) {
    ScriptedReply r;
    r.events.push_back(types::llm_event::TextDelta{std::move(text)});
    r.events.push_back(types::llm_event::Done{usage, types::StopReason::EndTurn});
    return r;
  }
  static ScriptedReply tool_call(std::string id, std::string name, base::Json input,
                                 types::TokenUsage usage = {}) {
    ScriptedReply r;
    r.events.push_back(
        types::llm_event::ToolCall{std::move(id), std::move(name), std::move(input), std::nullopt});
    r.events.push_back(types::llm_event::Done{usage, types::StopReason::ToolUse});
    return r;
  }
  static ScriptedReply failure(providers::ProviderError error) {
    ScriptedReply r;
    r.error = std::move(error);
    return r;
  }
  static ScriptedReply of(std::vector<types::LlmEvent> events) {
    ScriptedReply r;
    r.events = std::move(events);
    return r;
  }
};

class ScriptedProvider final : public providers::LlmProvider {
 public:
  // Used when the script has run out: by default a text reply "(no script)".
  using Fallback = std::function<ScriptedReply(const types::LlmRequest&)>;

  void push(ScriptedReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  // Answers every request by calling `answer` (tests whose replies depend
  // on the request, or that run several engines on one provider).
  void set_fallback(Fallback answer) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(answer);
  }
  std::vector<types::LlmRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  base::Task<std::expected<providers::EventReceiver, providers::ProviderError>> stream(
      const types::LlmRequest& request) const override {
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else if (fallback_) {
        reply = fallback_(request);
      } else {
        reply = ScriptedReply::text("(no script)");
      }
    }
    if (reply.error) co_return std::unexpected(std::move(*reply.error));
    // The channel is deep enough for every scripted event, so nothing has to
    // run beside the consumer; a hanging reply keeps its sender alive in the
    // provider until the provider goes away.
    auto [tx, rx] =
        base::bounded_queue<types::LlmEvent>(std::max<std::size_t>(reply.events.size(), 1) + 1);
    for (auto& event : reply.events) (void)tx.try_send(std::move(event));
    if (reply.hang) {
      std::lock_guard lock(mutex_);
      hanging_.push_back(std::move(tx));
    }
    co_return std::move(rx);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<ScriptedReply> script_;
  mutable std::vector<types::LlmRequest> requests_;
  mutable std::vector<providers::EventSender> hanging_;
  Fallback fallback_;
};

}  // namespace quro::agent::fakes
