// What the three providers of the Anthropic Messages API share: the request
// body's messages, tools and common keys, and the parser of the streamed
// answer's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"
#include "quro_providers/provider.h"
#include "quro_types/llm.h"
#include "quroui_api_types/provider_config.h"

namespace quro::providers::anthropic_shared {

using quroui::api_types::ProviderCompat;

// The "messages" array: system messages left out, tool messages sent as
// user ones, the compatibility switches applied (generated tool ids,
// stripped patterns, merged roles, enforced alternation).
std::vector<base::Json> build_messages(const std::vector<types::Message>& messages,
                                       const ProviderCompat& compat);

// The id given to a tool call that came without one: "toolu_", the
// millisecond time in lowercase hex, "_", then 8 hex digits of the low 32
// bits of that time plus `sequence`, times 0x9E3779B1 (wrapping). The
// sequence (a per-process count of generated ids) keeps two ids made in the
// same millisecond apart; build_messages passes the next value of it.
std::string generated_tool_id(std::uint64_t unix_ms, std::uint32_t sequence);

// The "tools" array; a deferred tool is offered with a short description
// and an empty object schema.
std::vector<base::Json> tool_objects(const std::vector<types::ToolDef>& tools);

// The keys every Anthropic-family body shares: "max_tokens", "messages",
// "system", and "thinking" and "tools" when they apply, with prompt caching
// on or off. Each provider adds its own keys ("model", "stream",
// "anthropic_version").
base::Json common_body(const types::LlmRequest& request, const ProviderCompat& compat,
                       bool prompt_caching);

// The parser's state for one answer.
struct StreamState {
  std::string tool_input_json;
  std::string tool_id;
  std::string tool_name;
  std::optional<std::string> current_block_type;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
};

// One streamed event (its type and JSON text) to the events it gives.
// Invalid JSON gives nothing and leaves the state alone.
std::vector<LlmEvent> parse_sse_data(std::string_view event_type, std::string_view data,
                                     StreamState& state);

// One "data: " line of the stream with the event type in force for it.
struct SseDataLine {
  std::string_view event_type;
  std::string_view data;
};

// Cuts streamed text into blocks at each "\n\n" and the blocks into lines
// at "\n" (one "\r" before a line's end dropped), and hands out the
// "data: " lines of the complete blocks with the event type set by the last
// "event: " line before them (kept across blocks). Other lines are ignored;
// text after the last blank line waits for more. Text may arrive in pieces of
// any size: the work is linear in the total, whatever the cutting.
class SseBlockSplitter {
 public:
  void append(std::string_view text);
  // The next data line, or nullopt until more text completes a block. The
  // views stay valid until the next call of either member.
  std::optional<SseDataLine> next_data_line();
  // The text not yet cut into a block (dropped when the stream ends).
  std::string_view pending() const;

 private:
  bool take_block();

  std::string buffer_;
  std::size_t consumed_ = 0;     // end of the last block taken, its "\n\n" included
  std::size_t search_from_ = 0;  // where the search for the next "\n\n" resumes
  std::size_t line_pos_ = 0;     // next unread line of the current block
  std::size_t block_end_ = 0;    // end of the current block's text
  bool in_block_ = false;
  std::string event_type_;
};

// The part of process_sse_stream that needs no network: text in, events
// out, one data line at a time.
class SseEventDecoder {
 public:
  void feed(std::string_view text) { splitter_.append(text); }
  // Parses the next complete data line (logged at debug level) and appends
  // its events to `out`; false when no complete line is left.
  bool next(std::vector<LlmEvent>& out);
  // Whether the answer reached its end: a "message_delta" (the Done event)
  // or an error event from the service was parsed.
  bool answer_ended() const { return answer_ended_; }

 private:
  SseBlockSplitter splitter_;
  StreamState state_;
  bool answer_ended_ = false;
};

// The error text of a body that ended before its answer did.
inline constexpr std::string_view kAnswerCutShort = "the answer ended before it was complete";

// Reads a server-sent-event body to its end, sending the events in order.
// A body that fails, or that ends before the answer's "message_delta" (and
// without an error event), is a read failure: Retryable while no content
// event was handed over, Fatal afterwards, both with a Connection error.
// The receiver going away ends the reading with Completed.
base::Task<StreamOutcome> process_sse_stream(base::http::Response& response, EventSender& events);

}  // namespace quro::providers::anthropic_shared
