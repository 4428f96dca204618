#include "quroui_conversation/stream_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <map>
#include <set>
#include <utility>

#include "base/logging.h"
#include "base/queue.h"
#include "base/utf8.h"
#include "quroui_common/case_convert.h"
#include "quroui_common/id.h"
#include "quroui_common/message_clock.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/message_persistence.h"

namespace quroui::conversation {

namespace {

using ai_agent::events::EventType;
using Event = ai_agent::events::AgentStreamEvent;

constexpr std::uint32_t kRelayFlushEvery = 20;
// Every flush writes a segment's whole text again (SQLite writes a row
// whole). Past this size a flush also waits until the text has grown by
// half since the last one and the last one is written: a long reply is
// then written in O(its size) bytes in all. The writes hold no copy of the
// text: they bind the segment's one stored form (see SegmentText).
constexpr std::size_t kRelayFlushGrowthFrom = 64 * 1024;

template <class T>
std::string relay_debug_optional(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, bool>) {
    return *value ? "Some(true)" : "Some(false)";
  } else {
    return fmt::format("Some({})", api_types::debug_name(*value));
  }
}

// How many writes may wait for the database before the relay waits too,
// and how many go into one transaction at most.
constexpr std::size_t kRelayWriteQueueCapacity = 64;
constexpr std::size_t kRelayWriteBatchLimit = 64;

// A write for the writer, or a marker that is answered once every write
// queued before it is done.
struct RelayWriteItem {
  std::optional<StreamWrite> write;
  std::optional<base::OneshotSender<bool>> drained;
};

// The relay's own writer: the writes of one prompt cycle run in the order
// they were queued, on a coroutine of their own, so that forwarding events
// to the UI does not wait on storage. Whatever is queued when the writer
// comes round goes into one transaction. The queue is bounded and never
// drops: when it is full the relay waits, and so, in turn, does the agent.
// Dropping the writer lets the queued writes finish.
class RelayRowWriter {
 public:
  RelayRowWriter(const boost::asio::any_io_executor& executor, StreamPersistenceAdapter adapter) {
    auto [sender, receiver] = base::bounded_queue<RelayWriteItem>(kRelayWriteQueueCapacity);
    sender_ = std::move(sender);
    boost::asio::co_spawn(executor, run(std::move(receiver), std::move(adapter)),
                          boost::asio::detached);
  }

  base::Task<void> push(std::optional<StreamWrite> write) {
    if (!write) co_return;
    RelayWriteItem item{.write = std::move(write), .drained = {}};
    auto send = sender_.send(std::move(item));
    auto sent = co_await std::move(send);
    if (!sent) log_lost("write");
  }

  // Waits until every write queued so far is done.
  base::Task<void> drain() {
    auto [done, done_rx] = base::oneshot<bool>();
    RelayWriteItem item{.write = {}, .drained = std::move(done)};
    auto send = sender_.send(std::move(item));
    auto sent = co_await std::move(send);
    if (!sent) {
      log_lost("drain");
      co_return;
    }
    auto wait = done_rx.recv();
    auto finished = co_await std::move(wait);
    (void)finished;
  }

 private:
  static void log_lost(std::string_view what) {
    base::log::error(kStreamRelayTarget, "Stream writer is gone; a write was not queued",
                     {{"operation", what}});
  }

  static base::Task<void> run(base::QueueReceiver<RelayWriteItem> receiver,
                              StreamPersistenceAdapter adapter) {
    while (auto first = co_await receiver.recv()) {
      std::vector<StreamWrite> batch;
      std::optional<base::OneshotSender<bool>> drained;
      auto take = [&](RelayWriteItem item) {
        if (item.write) batch.push_back(std::move(*item.write));
        if (item.drained) drained = std::move(item.drained);
      };
      take(std::move(*first));
      // A drain marker ends the batch: it is answered once what came
      // before it is written, not what came after.
      while (!drained && batch.size() < kRelayWriteBatchLimit) {
        auto next = receiver.try_recv();
        if (!next) break;
        take(std::move(*next));
      }
      if (!batch.empty()) {
        std::vector<std::shared_ptr<std::atomic<bool>>> ended;
        for (const auto& write : batch) {
          if (write.in_flight) ended.push_back(write.in_flight);
        }
        auto commit = adapter.commit(std::move(batch));
        co_await std::move(commit);
        for (const auto& flag : ended) flag->store(false, std::memory_order_release);
      }
      if (drained) (void)drained->send(true);
    }
  }

  base::QueueSender<RelayWriteItem> sender_;
};

RelayOutcomeKind relay_outcome_kind_of(const Event& terminal) {
  if (const auto* error = terminal.get_if<EventType::Error>()) {
    return RelayError{.retryable = error->retryable, .code = error->code, .error = *error};
  }
  return RelayFinished{};
}

}  // namespace

api_types::AgentStreamErrorData stream_broken_error() {
  api_types::AgentStreamErrorData error;
  error.message = "The agent stopped before finishing its reply.";
  error.code = api_types::AgentErrorCode::QurouiStreamBroken;
  error.ownership = api_types::AgentErrorOwnership::Quroui;
  error.retryable = true;
  return error;
}

StreamRelay::StreamRelay(std::string conversation_id, std::string msg_id, std::string turn_id,
                         std::string user_id,
                         std::shared_ptr<db::IConversationRepository> repository,
                         std::shared_ptr<realtime::EventBroadcaster> broadcaster,
                         std::shared_ptr<ICronService> cron_service)
    : conversation_id_(std::move(conversation_id)),
      msg_id_(std::move(msg_id)),
      turn_id_(std::move(turn_id)),
      user_id_(std::move(user_id)),
      persistence_(conversation_id_, msg_id_, std::move(repository)),
      broadcaster_(std::move(broadcaster)),
      cron_service_(std::move(cron_service)) {}

StreamRelay StreamRelay::with_runtime_state(
    std::shared_ptr<ConversationRuntimeStateService> state) && {
  runtime_state_ = std::move(state);
  return std::move(*this);
}

StreamRelay StreamRelay::with_persistence(RuntimePersistenceCoordinator coordinator) && {
  persistence_coordinator_ = coordinator;
  persistence_.runtime = std::move(coordinator);
  return std::move(*this);
}

bool StreamRelay::is_deleting() const {
  return runtime_state_ && runtime_state_->is_deleting(conversation_id_);
}

std::string StreamRelay::mint_segment_msg_id(bool& first_taken, const std::string& base_msg_id) {
  if (!first_taken) {
    first_taken = true;
    return base_msg_id;
  }
  return common::generate_short_id();
}

std::string_view StreamRelay::event_kind(const Event& event) {
  static constexpr std::string_view kNames[] = {
      "Start",          "Text",           "Tips",
      "ToolCall",       "AcpToolCall",    "ToolGroup",
      "AgentStatus",    "Thinking",       "Plan",
      "Permission",     "AcpPermission",  "SkillSuggest",
      "CronTrigger",    "AcpModelInfo",   "AcpModeInfo",
      "AcpConfigOption", "AcpSessionInfo", "AcpContextUsage",
      "AcpPromptHookWarning", "SlashCommandsUpdated", "AvailableCommands",
      "Finish",         "Error",          "System",
      "RequestTrace",   "SessionAssigned"};
  static_assert(std::size(kNames) == ai_agent::events::kEventTypeCount);
  return kNames[static_cast<std::size_t>(event.type())];
}

// ---- What the UI receives ----

void StreamRelay::forward_to_websocket(const Event& event) const {
  forward_to_websocket_with_msg_id(msg_id_, event);
}

void StreamRelay::forward_to_websocket_with_msg_id(const std::string& msg_id,
                                                   const Event& event) const {
  // The event's own form is {type, data}; its type name is snake case
  // already, so only the data's keys are normalised.
  base::Json data;
  try {
    data = event.data_value();
  } catch (const std::exception& e) {
    base::log::warn(kStreamRelayTarget, "Failed to serialize agent event for WebSocket",
                    {{"error", e.what()}});
    return;
  }
  common::normalize_keys_to_snake_case(data);
  base::Json payload = base::Json::object();
  payload["conversation_id"] = conversation_id_;
  payload["msg_id"] = msg_id;
  payload["turn_id"] = turn_id_;
  payload["type"] = std::string(event.type_name());
  payload["data"] = std::move(data);
  payload["hidden"] = false;
  broadcast_stream_payload(std::move(payload));
}

void StreamRelay::broadcast_stream_payload(base::Json payload) const {
  if (payload.is_object() && !payload.contains("turn_id")) payload["turn_id"] = turn_id_;
  broadcaster_->broadcast(api_types::WsMessage::make(kMessageStreamEvent, std::move(payload)));
}

void StreamRelay::send_thinking_done(const std::string& msg_id, std::uint64_t duration_ms) const {
  forward_to_websocket_with_msg_id(
      msg_id, Event::make<EventType::Thinking>({.content = "",
                                                .subject = std::nullopt,
                                                .duration = duration_ms,
                                                .status = std::string("done")}));
}

void StreamRelay::send_final_text_override(const std::string& msg_id, const std::string& content,
                                           bool hidden) const {
  base::Json payload = base::Json::object();
  payload["conversation_id"] = conversation_id_;
  payload["msg_id"] = msg_id;
  payload["turn_id"] = turn_id_;
  payload["type"] = "content";
  payload["data"] = base::Json{{"content", content}};
  payload["hidden"] = hidden;
  payload["replace"] = true;
  broadcast_stream_payload(std::move(payload));
}

void StreamRelay::send_system_responses(const std::vector<std::string>& responses) const {
  for (const auto& response : responses) {
    base::Json payload = base::Json::object();
    payload["conversation_id"] = conversation_id_;
    payload["msg_id"] = common::generate_short_id();
    payload["turn_id"] = turn_id_;
    payload["type"] = "system";
    payload["data"] = response;
    payload["hidden"] = true;
    broadcast_stream_payload(std::move(payload));
  }
}

// ---- Segments ----

// ---- Finalisation ----

base::Task<MiddlewareResult> StreamRelay::process_final_text(const std::string& full_text) {
  std::unique_ptr<ICronService> cron;
  if (cron_service_) cron = std::make_unique<SharedCronService>(cron_service_);
  MessageMiddleware middleware(std::move(cron));
  co_return co_await middleware.process(full_text, user_id_, conversation_id_);
}

base::Task<RelayOutcome> StreamRelay::finalize(
    const Event& terminal, const std::string& full_text,
    const std::vector<PersistedTextSegment>& persisted_segments, RelayOutcomeKind outcome_kind) {
  RelayOutcome outcome{.system_responses = {}, .kind = std::move(outcome_kind)};
  const auto* error = terminal.get_if<EventType::Error>();
  const std::string_view status = error ? "error" : "finish";

  if (full_text.empty()) {
    if (error) co_await persistence_.persist_error_tip(*error);
    co_return outcome;
  }

  MiddlewareResult processed = co_await process_final_text(full_text);
  const std::string_view final_text = base::trim_unicode(processed.content);
  const bool hide = final_text.empty();
  const bool rewrite = hide || processed.content != full_text;

  std::vector<FinalTextOverride> overrides =
      co_await persistence_.persist_final_text(persisted_segments, final_text, status, rewrite,
                                               hide);
  for (const auto& correction : overrides) {
    send_final_text_override(correction.msg_id, correction.content, correction.hidden);
  }
  send_system_responses(processed.system_responses);
  outcome.system_responses = std::move(processed.system_responses);
  co_return outcome;
}

// ---- The event loop ----

// The state of one consumption; nothing of it outlives the call.
struct StreamRelay::Consumption {
  StreamRelay relay;
  std::int64_t relay_started_at = common::now_ms();
  // The bytes of text streamed, and the text of every text segment of the
  // cycle, in order: the reply is kept only there, in the form its rows
  // store, until finalisation reads it whole.
  std::size_t text_bytes = 0;
  std::vector<SegmentText> segment_texts;
  // The writer of the cycle's rows; set before the first event.
  std::optional<RelayRowWriter> writer;
  // The closed text segments queued for their final write: msg_id, the
  // status it gives them and the state of their rows (read once the writer
  // is drained).
  struct ClosedSegment {
    std::string msg_id;
    std::string status;
    std::shared_ptr<StreamRowRef> row;
  };
  std::vector<ClosedSegment> closed_segments;
  std::optional<TextSegmentState> active_text;
  // The row of the open text segment, as its queued writes leave it.
  std::shared_ptr<StreamRowRef> active_row;
  // Set while a flush of the open segment waits for the database or is
  // being written.
  std::shared_ptr<std::atomic<bool>> flush_in_flight = std::make_shared<std::atomic<bool>>(false);
  std::optional<ThinkingSegmentState> active_thinking;
  // The ACP tool calls of the cycle the agent has not reported finished,
  // with their session, and those it has.
  std::map<std::string, std::string> open_acp_calls;
  std::set<std::string> finished_acp_calls;
  bool first_segment_id_taken = false;
  bool first_event_logged = false;
  bool first_visible_output_logged = false;

  std::int64_t elapsed_ms() const { return common::now_ms() - relay_started_at; }

  void log_first_visible_output(std::string_view event_type, std::string_view text) {
    if (first_visible_output_logged || text.empty()) return;
    first_visible_output_logged = true;
    base::log::info(kStreamRelayTarget, "StreamRelay received first visible output",
                    {{"conversation_id", relay.conversation_id_},
                     {"turn_id", relay.turn_id_},
                     {"event_type", event_type},
                     {"elapsed_ms", elapsed_ms()}});
  }

  // Ends the open thinking block: its done event at once, then its row.
  base::Task<void> complete_active_thinking() {
    if (!active_thinking) co_return;
    ThinkingSegmentState block = std::move(*active_thinking);
    active_thinking.reset();
    const std::int64_t elapsed = common::steady_ms() - block.opened_steady_ms;
    const std::uint64_t duration_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    relay.send_thinking_done(block.msg_id, duration_ms);
    auto push = writer->push(relay.persistence_.thinking_write(block, duration_ms));
    co_await std::move(push);
  }

  // Ends the open text segment with `status`; a segment with something to
  // write joins `closed_segments`.
  base::Task<void> close_active_text_segment(std::string_view status) {
    if (!active_text) co_return;
    TextSegmentState segment = std::move(*active_text);
    active_text.reset();
    segment.text.finish();
    segment_texts.push_back(segment.text);
    std::shared_ptr<StreamRowRef> row = std::move(active_row);
    auto write = relay.persistence_.text_finalize_write(segment, status, row);
    if (!write) co_return;
    closed_segments.push_back(
        {.msg_id = std::move(segment.msg_id), .status = std::string(status), .row = std::move(row)});
    auto push = writer->push(std::move(write));
    co_await std::move(push);
  }

  // The cycle's text, every segment's in order, once no write of them is
  // left; the segments give theirs up.
  std::string take_full_text() {
    if (segment_texts.size() == 1) return segment_texts.front().take();
    std::string whole;
    whole.reserve(text_bytes);
    for (SegmentText& text : segment_texts) whole.append(text.take());
    return whole;
  }

  // Waits for every queued write; answers the closed segments whose final
  // form was written.
  base::Task<std::vector<PersistedTextSegment>> drain_writes() {
    co_await writer->drain();
    std::vector<PersistedTextSegment> persisted;
    for (const auto& [msg_id, status, row] : closed_segments) {
      if (row->finalized) persisted.push_back({msg_id, row->row_id, status});
    }
    co_return persisted;
  }

  base::Task<void> on_content(Event event) {
    const auto& chunk = event.get_if<EventType::Content>()->content;
    co_await complete_active_thinking();
    log_first_visible_output("Text", chunk);
    if (!active_text) {
      active_text = TextSegmentState{
          .msg_id = mint_segment_msg_id(first_segment_id_taken, relay.msg_id_),
          .text = {},
          .created_at = relay.persistence_.row_time(),
          .chunks_since_flush = 0,
          .persisted = false,
          .row_id = {}};
      active_row = std::make_shared<StreamRowRef>();
      flush_in_flight = std::make_shared<std::atomic<bool>>(false);
    }
    relay.forward_to_websocket_with_msg_id(active_text->msg_id, event);
    active_text->text.append(chunk);
    text_bytes += chunk.size();
    if (++active_text->chunks_since_flush >= kRelayFlushEvery && flush_due(*active_text)) {
      auto write = relay.persistence_.text_flush_write(*active_text, active_row);
      if (write) {
        flush_in_flight->store(true, std::memory_order_relaxed);
        write->in_flight = flush_in_flight;
      }
      auto push = writer->push(std::move(write));
      co_await std::move(push);
      active_text->chunks_since_flush = 0;
      active_text->flushed_bytes = active_text->text.size();
    }
  }

  // Whether a segment twenty chunks on from its last flush is flushed now
  // (see kRelayFlushGrowthFrom).
  bool flush_due(const TextSegmentState& segment) const {
    const std::size_t size = segment.text.size();
    if (size < kRelayFlushGrowthFrom) return true;
    return size - segment.flushed_bytes >= segment.flushed_bytes / 2 &&
           !flush_in_flight->load(std::memory_order_acquire);
  }

  base::Task<void> on_thinking(Event event) {
    const auto& thinking = *event.get_if<EventType::Thinking>();
    if (thinking.status && *thinking.status == "done") {
      co_await complete_active_thinking();
      co_return;
    }
    co_await close_active_text_segment("finish");
    log_first_visible_output("Thinking", thinking.content);
    if (!active_thinking) {
      active_thinking =
          ThinkingSegmentState{.msg_id = mint_segment_msg_id(first_segment_id_taken, relay.msg_id_),
                               .content = {},
                               .started_at = common::message_now_ms(),
                               .opened_steady_ms = common::steady_ms()};
    }
    active_thinking->content += thinking.content;
    relay.forward_to_websocket_with_msg_id(active_thinking->msg_id, event);
  }

  void note_acp_call(const ai_agent::events::AcpToolCallEventData& acp) {
    using ai_agent::events::AcpToolCallStatus;
    const auto& update = acp.update;
    const bool finished = update.status && (*update.status == AcpToolCallStatus::Completed ||
                                            *update.status == AcpToolCallStatus::Failed);
    if (finished) {
      open_acp_calls.erase(update.tool_call_id);
      finished_acp_calls.insert(update.tool_call_id);
    } else if (update.status || !finished_acp_calls.contains(update.tool_call_id)) {
      // An update without a status keeps the stored one: it reopens nothing.
      finished_acp_calls.erase(update.tool_call_id);
      open_acp_calls.insert_or_assign(update.tool_call_id, acp.session_id);
    }
  }

  // A cycle that ends by an error (the agent's, a kill, a lost stream) or a
  // cancel leaves no tool call at work: the agent will report none of them
  // again, so each one still open is closed as failed, in the UI and in its
  // row, as if the agent had said so. Calls it reported finished keep what
  // it said.
  base::Task<void> fail_open_tool_calls(const Event& terminal) {
    if (open_acp_calls.empty()) co_return;
    const bool cancelled =
        relay.runtime_state_ && relay.runtime_state_->is_cancelling(relay.conversation_id_);
    if (!terminal.is(EventType::Error) && !cancelled) co_return;
    auto open = std::exchange(open_acp_calls, {});
    for (auto& [tool_call_id, session_id] : open) {
      base::log::info(kStreamRelayTarget, "StreamRelay closed a tool call the turn left open",
                      {{"conversation_id", relay.conversation_id_},
                       {"turn_id", relay.turn_id_},
                       {"tool_call_id", tool_call_id},
                       {"ended_by", cancelled ? "cancel" : "error"}});
      ai_agent::events::AcpToolCallEventData closing;
      closing.session_id = session_id;
      closing.update.session_update =
          ai_agent::events::AcpToolCallSessionUpdateKind::ToolCallUpdate;
      closing.update.tool_call_id = tool_call_id;
      closing.update.status = ai_agent::events::AcpToolCallStatus::Failed;
      co_await on_tool(Event::make<EventType::AcpToolCall>(std::move(closing)));
    }
  }

  base::Task<void> on_tool(Event event) {
    co_await complete_active_thinking();
    co_await close_active_text_segment("finish");
    if (const auto* acp = event.get_if<EventType::AcpToolCall>()) note_acp_call(*acp);
    relay.forward_to_websocket(event);
    if (const auto* call = event.get_if<EventType::ToolCall>()) {
      auto push = writer->push(relay.persistence_.tool_call_write(*call));
      co_await std::move(push);
    } else if (const auto* acp = event.get_if<EventType::AcpToolCall>()) {
      auto push = writer->push(relay.persistence_.acp_tool_call_write(*acp));
      co_await std::move(push);
    } else if (const auto* group = event.get_if<EventType::ToolGroup>()) {
      auto push = writer->push(relay.persistence_.tool_group_write(*group));
      co_await std::move(push);
    }
  }

  base::Task<void> on_tips(Event event) {
    relay.forward_to_websocket(event);
    const auto& tip = *event.get_if<EventType::Tips>();
    if (tip.type != ai_agent::events::TipType::Error) {
      auto push = writer->push(relay.persistence_.tip_write(tip));
      co_await std::move(push);
    }
  }

  base::Task<RelayOutcome> on_terminal(Event event, bool deleting) {
    RelayOutcomeKind kind = relay_outcome_kind_of(event);
    if (const auto* error = event.get_if<EventType::Error>()) {
      base::log::info(kStreamRelayTarget, "StreamRelay received terminal event",
                      {{"conversation_id", relay.conversation_id_},
                       {"turn_id", relay.turn_id_},
                       {"event_type", "error"},
                       {"elapsed_ms", elapsed_ms()},
                       {"text_len", text_bytes},
                       {"error_code", relay_debug_optional(error->code)},
                       {"retryable", relay_debug_optional(error->retryable)}});
    } else {
      base::log::info(kStreamRelayTarget, "StreamRelay received terminal event",
                      {{"conversation_id", relay.conversation_id_},
                       {"turn_id", relay.turn_id_},
                       {"event_type", "finish"},
                       {"elapsed_ms", elapsed_ms()},
                       {"text_len", text_bytes}});
    }

    if (deleting) {
      base::log::debug(kStreamRelayTarget,
                       "Skipping terminal DB finalization because conversation is deleting",
                       {{"conversation_id", relay.conversation_id_}, {"turn_id", relay.turn_id_}});
      relay.forward_to_websocket(event);
      co_await writer->drain();
      co_return RelayOutcome{.system_responses = {}, .kind = std::move(kind)};
    }

    co_await complete_active_thinking();
    co_await close_active_text_segment(event.is(EventType::Error) ? "error" : "finish");
    co_await fail_open_tool_calls(event);
    relay.forward_to_websocket(event);
    // Finalisation reads what the stream wrote: everything queued first.
    std::vector<PersistedTextSegment> persisted_segments = co_await drain_writes();
    const std::string full_text = take_full_text();
    RelayOutcome outcome =
        co_await relay.finalize(event, full_text, persisted_segments, std::move(kind));
    if (relay.complete_on_end_) {
      co_await relay.persistence_.complete_conversation(relay.turn_id_, std::nullopt,
                                                        relay.broadcaster_);
    }
    co_return outcome;
  }

  // One event, received or injected. Answers the outcome when it ended the
  // stream.
  base::Task<std::optional<RelayOutcome>> on_event(Event event) {
    const bool deleting = relay.is_deleting();
    const bool terminal = event.is(EventType::Finish) || event.is(EventType::Error);
    if (deleting && !terminal) {
      base::log::debug(kStreamRelayTarget,
                       "Skipping non-terminal stream event because conversation is deleting",
                       {{"conversation_id", relay.conversation_id_},
                        {"turn_id", relay.turn_id_},
                        {"event_type", event_kind(event)}});
      co_return std::nullopt;
    }
    if (!first_event_logged) {
      first_event_logged = true;
      base::log::info(kStreamRelayTarget, "StreamRelay received first agent event",
                      {{"conversation_id", relay.conversation_id_},
                       {"turn_id", relay.turn_id_},
                       {"event_type", event_kind(event)},
                       {"elapsed_ms", elapsed_ms()}});
    }
    switch (event.type()) {
      case EventType::Content:
        co_await on_content(std::move(event));
        break;
      case EventType::Thinking:
        co_await on_thinking(std::move(event));
        break;
      case EventType::ToolCall:
      case EventType::AcpToolCall:
      case EventType::ToolGroup:
        co_await on_tool(std::move(event));
        break;
      case EventType::Tips:
        co_await on_tips(std::move(event));
        break;
      case EventType::Finish:
      case EventType::Error:
        co_return co_await on_terminal(std::move(event), deleting);
      default:
        relay.forward_to_websocket(event);
        break;
    }
    co_return std::nullopt;
  }

  // The agent side is gone without a terminal event: the channel closed,
  // or the send task ended and nothing is left to read.
  base::Task<RelayOutcome> on_stream_broken(std::string_view reason) {
    base::log::warn(kStreamRelayTarget,
                    reason == "channel_closed"
                        ? "StreamRelay channel closed without terminal event"
                        : "StreamRelay send ended without terminal event",
                    {{"conversation_id", relay.conversation_id_},
                     {"turn_id", relay.turn_id_},
                     {"elapsed_ms", elapsed_ms()},
                     {"text_len", text_bytes}});
    if (relay.is_deleting()) {
      base::log::debug(kStreamRelayTarget,
                       "Skipping channel-closed DB finalization because conversation is deleting",
                       {{"conversation_id", relay.conversation_id_}, {"turn_id", relay.turn_id_}});
      co_await writer->drain();
      co_return RelayOutcome{.system_responses = {}, .kind = RelayChannelClosed{}};
    }
    base::log::warn(kStreamRelayTarget, "Injecting stream error for broken agent stream",
                    {{"conversation_id", relay.conversation_id_},
                     {"turn_id", relay.turn_id_},
                     {"code", "QUROUI_STREAM_BROKEN"},
                     {"reason", reason}});
    auto ended = co_await on_event(Event::error(stream_broken_error()));
    co_return std::move(*ended);
  }
};

base::Task<RelayOutcome> StreamRelay::consume_with_send_error(StreamRelay relay,
                                                              EventReceiver events,
                                                              SendErrorReceiver send_error) {
  co_return co_await consume_inner(std::move(relay), std::move(events),
                                   std::optional<SendErrorReceiver>(std::move(send_error)));
}

base::Task<RelayOutcome> StreamRelay::consume_inner(StreamRelay relay, EventReceiver events,
                                                    std::optional<SendErrorReceiver> send_error) {
  Consumption run{.relay = std::move(relay)};
  const auto executor = co_await boost::asio::this_coro::executor;
  run.writer.emplace(executor, run.relay.persistence_);
  base::log::info(kStreamRelayTarget, "StreamRelay started",
                  {{"conversation_id", run.relay.conversation_id_},
                   {"turn_id", run.relay.turn_id_},
                   {"msg_id", run.relay.msg_id_}});

  bool send_error_pending = send_error.has_value();
  // The send's end wakes the relay's one wait on the channel, so an empty
  // channel needs no race of two waits.
  if (send_error) send_error->on_ready([waker = events.waker()] { waker.wake(); });
  // Once the send task has ended, every event of the turn is in the
  // channel: an empty channel then means no terminal event will come.
  bool send_ended = false;

  for (;;) {
    std::optional<std::expected<Event, base::RecvError>> received;
    std::optional<ai_agent::AgentSendError> failed_send;

    if (send_error_pending) {
      auto sent = send_error->try_recv();
      if (sent) {
        failed_send = std::move(*sent);
      } else if (sent.error() == base::OneshotRecvError::Closed) {
        send_error_pending = false;
        send_ended = true;
        continue;
      } else {
        received = events.try_recv();
        if (!received) {
          // Woken by an event or by the send's end; either way, look again.
          if (co_await events.wait_ready()) continue;
          received = co_await events.recv();  // cancelled: end on what the channel says
        }
      }
    } else if (send_ended) {
      received = events.try_recv();
      if (!received) co_return co_await run.on_stream_broken("send_ended");
    } else {
      received = co_await events.recv();
    }

    if (failed_send) {
      send_error_pending = false;
      send_ended = true;
      const auto& error = failed_send->stream_error;
      base::log::warn(kStreamRelayTarget, "Injecting stream error for failed agent send",
                      {{"conversation_id", run.relay.conversation_id_},
                       {"turn_id", run.relay.turn_id_},
                       {"code", relay_debug_optional(error.code)},
                       {"ownership", relay_debug_optional(error.ownership)}});
      auto ended = co_await run.on_event(Event::error(std::move(failed_send->stream_error)));
      co_return std::move(*ended);
    }

    if (!*received) {
      const auto& why = received->error();
      if (why.kind == base::RecvError::Kind::Lagged) {
        base::log::warn(kStreamRelayTarget, "Stream relay lagged, some events dropped",
                        {{"conversation_id", run.relay.conversation_id_},
                         {"turn_id", run.relay.turn_id_},
                         {"lagged", why.missed}});
        continue;
      }
      co_return co_await run.on_stream_broken("channel_closed");
    }

    auto ended = co_await run.on_event(std::move(**received));
    if (ended) co_return std::move(*ended);
    // Let the frame just forwarded go on its way (bus, bridge, connection
    // send loops) between two events: a burst from the agent then reaches
    // the clients as it comes instead of piling up in their bounded queues.
    // Deferred, the step back stays on this thread's queue, behind the
    // bridge it woke, instead of waking the other I/O thread. With nothing
    // waiting, the next receive suspends anyway.
    if (events.ready()) co_await boost::asio::defer(executor, boost::asio::use_awaitable);
  }
}

}  // namespace quroui::conversation
