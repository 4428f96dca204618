// The provider for every endpoint that speaks the OpenAI chat-completions API
// in streaming mode, whatever the vendor behind the base URL.
//
//   OpenAIProvider provider(api_key, "https://api.example.com", compat);
//   auto events = co_await provider.stream(request);
//
// Three layers, each usable alone: the request body (`openai_request`: the
// chat messages with the compatibility repairs, tool calls, tool
// definitions, the body's members), the stream parser (`openai_stream`:
// data lines to events, tool calls assembled from indexed fragments, the
// final Done held back until the terminator line), and the provider that
// sends the request and runs the parser in a detached reader task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"
#include "quro_providers/provider.h"
#include "quro_providers/retry.h"
#include "quro_types/llm.h"
#include "quroui_api_types/provider_config.h"

namespace quro::providers {

using quroui::api_types::ProviderCompat;

namespace openai_request {

// The path below the base URL when the switches name none.
inline constexpr std::string_view kDefaultApiPath = "/v1/chat/completions";

// The text with every non-overlapping occurrence of each `strip_patterns`
// entry removed, pattern after pattern in list order (a later pattern also
// finds occurrences that only formed by an earlier removal). Plain bytes, no
// wildcards; an empty pattern removes nothing; nothing is trimmed.
std::string strip_patterns_from_text(std::string_view text, const ProviderCompat& compat);

// {"function": {"arguments": <input as compact JSON>, "name": ...}, "id":
// ..., "type": "function"} plus "extra_content" when the call carries
// provider data; nullopt for any block that is not a tool use.
std::optional<base::Json> tool_call_object(const types::ContentBlock& block);

// {"function": {"description", "name", "parameters"}, "type": "function"}; a
// deferred tool gets a short description and an empty object schema.
base::Json tool_object(const types::ToolDef& tool);

// The request body: model, messages, stream with usage, the output limit
// under the switches' field name, tools and reasoning effort when given.
base::Json request_body(const types::LlmRequest& request, const ProviderCompat& compat);

// The base URL followed directly by `api_path`, or by kDefaultApiPath.
std::string request_url(std::string_view base_url, const ProviderCompat& compat);

}  // namespace openai_request

namespace openai_stream {

// At most this many tool calls are assembled per answer: a fragment with a
// higher index is dropped with a warning (it would otherwise make that many
// empty slots).
inline constexpr std::size_t kMaxToolCallSlots = 1024;

// One streamed tool call being put together from its fragments.
struct ToolCallAccumulator {
  std::string id;                   // as last sent
  std::string name;                 // the last non-empty name sent
  std::string arguments;            // every fragment, in arrival order
  std::optional<base::Json> extra;  // the call's "extra_content", as last sent
};

// The parser's state for one response.
struct StreamState {
  // Position = the server's tool-call index; emptied when flushed.
  std::vector<ToolCallAccumulator> tool_calls;
  // The end-of-message event (always a Done), held back until "[DONE]".
  std::optional<types::llm_event::Done> pending_done;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // A choice carried a finish reason: the answer is over, so a body that
  // ends now lost nothing.
  bool finish_seen = false;
  // The warning about a too-high tool-call index was logged.
  bool index_warned = false;

  // The pending Done with the state's token counts (no cache counts), or
  // nothing; nothing is pending afterwards.
  std::optional<LlmEvent> flush_done();
};

// The events of one data payload (the line after "data: "), in order:
// thinking, text, then on a finish reason the assembled tool calls; a
// service error ({"error": {...}}) gives one Error and ends the answer. Text
// that is not JSON, or JSON without the expected members, gives nothing.
// With `auto_tool_id`, a call flushed without an id gets a generated
// "call_<16 hex>" one, distinct from every other generated in this process.
std::vector<LlmEvent> parse_sse_chunk(std::string_view data, StreamState& state, bool auto_tool_id);

// Cuts decoded body text into lines and runs the data lines through
// parse_sse_chunk. Text may arrive in pieces of any size; a line is handled
// once its line feed has arrived.
class LineParser {
 public:
  explicit LineParser(bool auto_tool_id) : auto_tool_id_(auto_tool_id) {}

  // Appends the events of every line `text` completes to `out`. Returns
  // true once the terminator line "data: [DONE]" was handled (its Done, if
  // any, is the last event given); nothing is read after it.
  bool feed(std::string_view text, std::vector<LlmEvent>& out);

  const StreamState& state() const { return state_; }

 private:
  // One line, white space already trimmed.
  bool handle_line(std::string_view line, std::vector<LlmEvent>& out, bool log_chunks);

  bool auto_tool_id_;
  StreamState state_;
  std::string buffer_;  // an unfinished line
  bool done_ = false;
};

// The next piece of decoded body text, nullopt at the end of the body, or a
// read error.
using TextSource =
    std::function<base::Task<std::expected<std::optional<std::string>, base::http::ClientError>>()>;

// Reads a body to its end and sends its events, waiting while the channel
// is full. Completed: "[DONE]" arrived, the body ended after a finish
// reason, or the receiver went away. A read error, and a body that ends
// before the answer did (neither a finish reason nor "[DONE]"), give
// Connection: Retryable while no text, thinking or tool call was sent,
// Fatal afterwards.
base::Task<StreamOutcome> process_sse_text(TextSource next, EventSender& events, bool auto_tool_id);

// process_sse_text over an accepted response's body.
base::Task<StreamOutcome> process_sse_stream(base::http::Response& response, EventSender& events,
                                             bool auto_tool_id);

}  // namespace openai_stream

// LlmProvider over an OpenAI-compatible endpoint. Read-only after
// construction; the HTTP client is shared with every reader task.
class OpenAIProvider final : public LlmProvider {
 public:
  OpenAIProvider(std::string api_key, std::string base_url, ProviderCompat compat,
                 HttpLimits limits = {});

  // The chat messages of a conversation: the system prompt first when not
  // empty, each message converted by its role, then the repairs the
  // switches turn on (duplicate tool results, orphan tool calls, adjacent
  // assistant messages).
  static std::vector<base::Json> build_messages(const std::vector<types::Message>& messages,
                                                std::string_view system,
                                                const ProviderCompat& compat);

  // Posts the request (a refused connection is tried again twice, 300 ms and
  // 600 ms apart) and, on a 2xx answer, hands back the receiver that a
  // detached reader fills; a body that breaks before any content is sent
  // again up to twice.
  base::Task<std::expected<EventReceiver, ProviderError>> stream(
      const LlmRequest& request) const override;

 private:
  std::string api_key_;
  std::string base_url_;
  ProviderCompat compat_;
  base::http::Client client_;
};

}  // namespace quro::providers
