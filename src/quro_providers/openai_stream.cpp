#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quro_providers/openai.h"
#include "quro_types/llm.h"

// The chat-completions event stream: data lines to events. A typical answer
// gives thinking and text deltas as they arrive, its tool calls when the
// finish reason arrives, and one Done at "[DONE]" whose usage includes a
// usage chunk that came after the finish reason.
namespace quro::providers::openai_stream {
namespace {

using base::Json;

constexpr std::string_view kOpenAiStreamTarget = "quro_providers::openai";

// The read failure of a body that ends before the answer did.
constexpr std::string_view kEndedEarly = "response body ended before the answer was complete";

// The multiplier of the generated call ids (an odd number, so distinct clock
// values give distinct ids).
constexpr std::uint64_t kCallIdMultiplier = 6364136223846793005ULL;

// A count: a non-negative JSON integer; anything else (missing, negative,
// fractional, not a number) is nullopt.
std::optional<std::uint64_t> openai_count(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

const Json* openai_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* openai_nonempty_text(const Json& object, std::string_view key) {
  const std::string* text = base::string_member(object, key);
  return text != nullptr && !text->empty() ? text : nullptr;
}

// "call_" and 16 hex digits: a clock reading in nanoseconds times the
// multiplier. The reading is raised past the last one taken in this process,
// so two calls flushed within one clock tick still get different ids.
std::string openai_generated_call_id() {
  static std::atomic<std::uint64_t> last_reading{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t now = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  std::uint64_t previous = last_reading.load(std::memory_order_relaxed);
  std::uint64_t reading;
  do {
    reading = now > previous ? now : previous + 1;
  } while (!last_reading.compare_exchange_weak(previous, reading, std::memory_order_relaxed));
  char id[24];
  std::snprintf(id, sizeof id, "call_%016" PRIx64, reading * kCallIdMultiplier);
  return id;
}

types::llm_event::Done openai_done(types::StopReason reason) {
  return types::llm_event::Done{types::TokenUsage{}, reason};
}

// Every assembled call as a ToolCall event, in index order (slots that got
// no fragment included); then a pending Done with stop reason ToolUse.
void openai_flush_tool_calls(StreamState& state, bool auto_tool_id, std::vector<LlmEvent>& out) {
  std::vector<ToolCallAccumulator> calls = std::move(state.tool_calls);
  state.tool_calls.clear();
  for (auto& call : calls) {
    types::llm_event::ToolCall event;
    if (!call.id.empty()) {
      event.id = std::move(call.id);
    } else if (auto_tool_id) {
      event.id = openai_generated_call_id();
    }
    event.name = std::move(call.name);
    auto input = base::parse_json(call.arguments);
    event.input = input ? std::move(input->value) : Json::object();
    event.extra = std::move(call.extra);
    out.emplace_back(std::move(event));
  }
  state.pending_done = openai_done(types::StopReason::ToolUse);
}

void openai_take_fragment(const Json& fragment, StreamState& state) {
  const std::uint64_t index = openai_count(fragment, "index").value_or(0);
  if (index >= kMaxToolCallSlots) {
    if (!state.index_warned) {
      state.index_warned = true;
      base::log::warn(kOpenAiStreamTarget, "tool call index beyond limit; fragment dropped",
                      {{"index", index}, {"limit", kMaxToolCallSlots}});
    }
    return;
  }
  if (state.tool_calls.size() <= index) state.tool_calls.resize(index + 1);
  ToolCallAccumulator& call = state.tool_calls[index];
  if (const std::string* id = base::string_member(fragment, "id")) call.id = *id;
  if (const Json* function = openai_member(fragment, "function")) {
    if (const std::string* name = openai_nonempty_text(*function, "name")) call.name = *name;
    if (const std::string* arguments = base::string_member(*function, "arguments")) {
      call.arguments += *arguments;
    }
  }
  if (const Json* extra = openai_member(fragment, "extra_content"); extra && !extra->is_null()) {
    call.extra = *extra;
  }
}

void openai_take_usage(const Json& usage, StreamState& state) {
  const std::uint64_t prompt = openai_count(usage, "prompt_tokens").value_or(state.input_tokens);
  const std::uint64_t cache_hit = openai_count(usage, "prompt_cache_hit_tokens").value_or(0);
  state.input_tokens = cache_hit > std::numeric_limits<std::uint64_t>::max() - prompt
                           ? std::numeric_limits<std::uint64_t>::max()
                           : prompt + cache_hit;
  if (auto completion = openai_count(usage, "completion_tokens")) state.output_tokens = *completion;
}

}  // namespace

std::optional<LlmEvent> StreamState::flush_done() {
  if (!pending_done) return std::nullopt;
  types::llm_event::Done done = *pending_done;
  pending_done.reset();
  done.usage = types::TokenUsage{input_tokens, output_tokens, 0, 0};
  return LlmEvent(std::move(done));
}

std::vector<LlmEvent> parse_sse_chunk(std::string_view data, StreamState& state,
                                      bool auto_tool_id) {
  std::vector<LlmEvent> events;
  auto parsed = base::parse_json(data);
  if (!parsed) return events;
  const Json& chunk = parsed->value;

  // A service that fails mid-answer sends {"error": {"message": ...}}: the
  // consumer gets its message, and the answer counts as ended, so the end
  // of the body that follows is no read failure.
  if (const Json* error = openai_member(chunk, "error"); error && error->is_object()) {
    const std::string* message = base::string_member(*error, "message");
    events.emplace_back(types::llm_event::Error{message ? *message : "Unknown API error"});
    state.finish_seen = true;
    return events;
  }

  if (const Json* usage = openai_member(chunk, "usage")) openai_take_usage(*usage, state);

  const Json* choices = openai_member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return events;
  const Json& choice = choices->front();

  if (const Json* delta = openai_member(choice, "delta")) {
    if (const std::string* thinking = openai_nonempty_text(*delta, "reasoning_content")) {
      events.emplace_back(types::llm_event::ThinkingDelta{*thinking});
    }
    if (const std::string* text = openai_nonempty_text(*delta, "content")) {
      events.emplace_back(types::llm_event::TextDelta{*text});
    }
    if (const Json* fragments = openai_member(*delta, "tool_calls");
        fragments && fragments->is_array()) {
      for (const Json& fragment : *fragments) openai_take_fragment(fragment, state);
    }
  }

  if (const std::string* reason = base::string_member(choice, "finish_reason")) {
    state.finish_seen = true;
    if (*reason == "length") {
      state.pending_done = openai_done(types::StopReason::MaxTokens);
    } else if (*reason == "tool_calls" || *reason == "stop") {
      if (!state.tool_calls.empty()) {
        openai_flush_tool_calls(state, auto_tool_id, events);
      } else {
        state.pending_done = openai_done(*reason == "stop" ? types::StopReason::EndTurn
                                                           : types::StopReason::ToolUse);
      }
    }
  }
  return events;
}

bool LineParser::feed(std::string_view text, std::vector<LlmEvent>& out) {
  if (done_) return true;
  const std::size_t scanned = buffer_.size();
  buffer_.append(text);
  std::size_t end = buffer_.find('\n', scanned);
  if (end == std::string::npos) return false;
  // Looked up once per piece, and only for pieces that complete a line.
  const bool log_chunks = base::log::enabled(base::log::Level::Debug, kOpenAiStreamTarget);
  std::size_t start = 0;
  for (; end != std::string::npos; end = buffer_.find('\n', start)) {
    const std::string_view line =
        base::trim_unicode(std::string_view(buffer_).substr(start, end - start));
    start = end + 1;
    if (handle_line(line, out, log_chunks)) {
      done_ = true;
      buffer_.clear();
      return true;
    }
  }
  buffer_.erase(0, start);
  return false;
}

bool LineParser::handle_line(std::string_view line, std::vector<LlmEvent>& out, bool log_chunks) {
  if (line.empty() || line.front() == ':') return false;
  if (!line.starts_with("data: ")) return false;
  const std::string_view data = line.substr(6);
  if (log_chunks) base::log::debug(kOpenAiStreamTarget, "sse chunk received", {{"chunk", data}});
  if (data == "[DONE]") {
    if (auto done = state_.flush_done()) out.push_back(std::move(*done));
    return true;
  }
  auto events = parse_sse_chunk(data, state_, auto_tool_id_);
  for (auto& event : events) out.push_back(std::move(event));
  return false;
}

base::Task<StreamOutcome> process_sse_text(TextSource next, EventSender& events,
                                           bool auto_tool_id) {
  LineParser parser(auto_tool_id);
  bool content_sent = false;
  std::vector<LlmEvent> batch;
  for (;;) {
    auto piece = co_await next();
    std::optional<std::string> failure;
    if (!piece) {
      failure = std::move(piece.error().message);
    } else if (!*piece) {
      // The body ended. Without a finish reason the answer was cut short.
      if (parser.state().finish_seen) co_return StreamOutcome::completed();
      failure = std::string(kEndedEarly);
    }
    if (failure) {
      ProviderError error = ProviderError::connection(std::move(*failure));
      co_return content_sent ? StreamOutcome::fatal(std::move(error))
                             : StreamOutcome::retryable(std::move(error));
    }
    batch.clear();
    const bool finished = parser.feed(**piece, batch);
    for (auto& event : batch) {
      if (types::is_content_event(event)) content_sent = true;
      auto sent = co_await events.send(std::move(event));
      if (!sent) co_return StreamOutcome::completed();
    }
    if (finished) co_return StreamOutcome::completed();
  }
}

base::Task<StreamOutcome> process_sse_stream(base::http::Response& response, EventSender& events,
                                             bool auto_tool_id) {
  base::http::Response* body = &response;
  TextSource next = [body]() { return body->next_text(); };
  StreamOutcome outcome = co_await process_sse_text(std::move(next), events, auto_tool_id);
  co_return outcome;
}

}  // namespace quro::providers::openai_stream
