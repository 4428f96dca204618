// The message-row writer of one prompt cycle of a turn: the stream relay
// hands it text segments, thinking blocks, tool calls, tool groups and tips
// as they stream, the final reply at the end, and the completion of the
// conversation. Every operation asks the write gate first (when the adapter
// has one), writes through the conversation repository, logs its own
// failures and carries on: nothing here fails a turn, and the UI has the
// events whatever storage does.
//
//   StreamPersistenceAdapter adapter(conversation_id, reply_msg_id, repo);
//   adapter.runtime = gate;                          // every write now gated
//   co_await adapter.flush_text_segment(segment);    // every 20 chunks
//   auto kept = co_await adapter.finalize_text_segment(std::move(segment), "finish");
//
// Row ids. A message id is unique across the whole table, but the ids a
// stream brings (tool-call ids chosen by the agent) are only unique within
// their conversation, and even the relay's own short ids may collide. So an
// insert whose id is taken (by another conversation's row, or by any row
// for an id the relay minted) is retried once under a fresh generate_id()
// with `msg_id` kept, and every later write of that row finds it by
// (conversation, msg_id, type) or through the segment's `row_id`; updates
// only ever touch a row of the adapter's own conversation.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task.h"
#include "quroui_ai_agent/protocol/events/payloads.h"
#include "quroui_api_types/agent_error.h"
#include "quroui_api_types/conversation.h"
#include "quroui_common/message_clock.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_conversation/segment_text.h"
#include "quroui_db/error.h"
#include "quroui_db/repository/conversation_repository.h"
#include "quroui_realtime/broadcaster.h"

namespace quroui::conversation {

// The log target of every line of the adapter.
inline constexpr std::string_view kStreamPersistenceTarget =
    "quroui_conversation::stream_persistence";

// The open text segment of a stream: a run of content chunks shown as one
// assistant message.
struct TextSegmentState {
  // The segment's message id: every streamed chunk carries it and it is
  // the row's `msg_id`.
  std::string msg_id;
  // The text so far, in the form the row stores it.
  SegmentText text;
  // The row's created_at: row_time() when the segment opened.
  std::int64_t created_at = 0;
  // Chunks appended since the last flush (kept by the relay).
  std::uint32_t chunks_since_flush = 0;
  // Whether the row exists: set only by a successful insert, so a failed
  // first write is tried again by the next one.
  bool persisted = false;
  // The id the row was stored under: `msg_id`, unless that id was taken
  // and the row went in under a fresh one. Meaningful once persisted.
  std::string row_id;
  // The text's size at the last flush (kept by the relay).
  std::size_t flushed_bytes = 0;
};

// The open thinking block of a stream.
struct ThinkingSegmentState {
  std::string msg_id;
  std::string content;
  // message_now_ms() when the block opened, which the row's created_at
  // comes from (row_time(started_at)).
  std::int64_t started_at = 0;
  // steady_ms() when the block opened, which its duration is measured from.
  std::int64_t opened_steady_ms = 0;
};

// Where a text segment's row stands for the writes of it that are queued:
// whether it exists, the id it was stored under, and whether its final
// form was written. Only the writes touch it until they are all done.
struct StreamRowRef {
  bool persisted = false;
  std::string row_id;
  bool finalized = false;

  friend bool operator==(const StreamRowRef&, const StreamRowRef&) = default;
};

// One write of a stream, made ahead of time and run later inside a write
// transaction on the database's blocking pool (see
// StreamPersistenceAdapter::commit). `apply` runs the statements and logs
// their own failures; `lost_context` is logged with the transaction's
// error when the transaction does not commit; `row` is the segment row
// state the write reads and moves, if any.
struct StreamWrite {
  std::function<void(db::ConversationTx&)> apply;
  std::string lost_context;
  std::shared_ptr<StreamRowRef> row;
  // Set by whoever queues the write and cleared by the writer once the
  // write's transaction has ended, committed or not; may be null.
  std::shared_ptr<std::atomic<bool>> in_flight;
};

// A text segment whose row was written in its final form.
struct PersistedTextSegment {
  std::string msg_id;
  // The row's stored id (see TextSegmentState::row_id).
  std::string row_id;
  // The status the segment's own final write gave the row, shown; empty
  // when not known.
  std::string status;

  friend bool operator==(const PersistedTextSegment&, const PersistedTextSegment&) = default;
};

// What the UI must show instead of a segment it has already received.
struct FinalTextOverride {
  std::string msg_id;
  std::string content;  // empty for a hidden segment
  bool hidden = false;

  friend bool operator==(const FinalTextOverride&, const FinalTextOverride&) = default;
};

// Logs a failed stream write with `error` = the error's display text: at
// DEBUG with "; conversation was likely deleted during stream
// finalization" appended to `context` when the error is NotFound or
// mentions "FOREIGN KEY constraint failed", at ERROR with `context` alone
// otherwise.
void log_persist_error(const db::DbError& error, std::string_view context);

// The stored content of a tip that shows an agent's error: {"content":
// the error's message, "error": the error record, "type": "error"}.
std::string error_tip_content(const api_types::AgentStreamErrorData& error);

// Merges the members of `patch` whose value is not null into `base` when
// both are JSON objects and answers `base` as compact text, keys ascending;
// when either is not an object, `base` re-serialised ("null" when it does
// not parse).
std::string merge_json_content(std::string_view base, std::string_view patch);

// The created_at of the rows one relay creates: the time asked for (a
// stamp of the message clock, quroui_common/message_clock.h), or one more
// than the previous row's when that is not later. Rows are listed by
// created_at and then by id, so a row made from an earlier stamp (a block
// stamped when it opened and stored when it closed) still comes after the
// rows the relay stored before it. The message clock is told of the time
// given, so no row stamped later goes below it.
class StreamRowClock {
 public:
  std::int64_t next(std::int64_t wanted) {
    std::int64_t last = last_.load(std::memory_order_relaxed);
    std::int64_t time = 0;
    do {
      time = std::max(wanted, last + 1);
    } while (!last_.compare_exchange_weak(last, time, std::memory_order_relaxed));
    common::message_clock().note(time);
    return time;
  }

 private:
  std::atomic<std::int64_t> last_{std::numeric_limits<std::int64_t>::min()};
};

class StreamPersistenceAdapter {
 public:
  StreamPersistenceAdapter(std::string conversation_id, std::string reply_msg_id,
                           std::shared_ptr<db::IConversationRepository> repository)
      : conversation_id(std::move(conversation_id)),
        reply_msg_id(std::move(reply_msg_id)),
        repository(std::move(repository)) {}

  std::string conversation_id;
  // The assistant message id of the prompt cycle; the fallback final-text
  // row uses it.
  std::string reply_msg_id;
  std::shared_ptr<db::IConversationRepository> repository;
  // The write gate; without one every write is allowed.
  std::optional<RuntimePersistenceCoordinator> runtime;

  // Shared by the copies of this adapter.
  std::shared_ptr<StreamRowClock> row_clock = std::make_shared<StreamRowClock>();

  // True without a gate, else whether the gate allows `kind` now.
  bool allows_write(RuntimeWriteKind kind) const;
  // The created_at of a new row: the message clock's now, or `wanted`,
  // kept after the rows this relay created before (see StreamRowClock).
  std::int64_t row_time() const;
  std::int64_t row_time(std::int64_t wanted) const { return row_clock->next(wanted); }

  // Writes the segment's whole text with status "work": inserts the row
  // the first time, updates it afterwards. Nothing for an empty segment.
  base::Task<void> flush_text_segment(TextSegmentState& segment);
  // Writes the closed segment with `status` ("finish" or "error") and
  // hidden false (finishing its text first); answers its
  // PersistedTextSegment when the row was written, nothing when the
  // segment was empty, refused or failed.
  base::Task<std::optional<PersistedTextSegment>> finalize_text_segment(TextSegmentState segment,
                                                                        std::string_view status);
  // Inserts the block as a "thinking" row {content, duration_ms, status
  // "done"}, status "finish"; nothing for an empty block.
  base::Task<void> persist_thinking_segment(ThinkingSegmentState segment,
                                            std::uint64_t duration_ms);

  // One row per tool call, keyed by its call id: inserted by the first
  // event of the call, merged and updated by the later ones.
  base::Task<void> persist_tool_call(const ai_agent::events::ToolCallEventData& event);
  base::Task<void> persist_acp_tool_call(const ai_agent::events::AcpToolCallEventData& event);
  // One row per group, keyed by its first entry; its content is always the
  // latest array.
  base::Task<void> persist_tool_group(const std::vector<ai_agent::events::ToolGroupEntry>& entries);
  // A new "tips" row per tip.
  base::Task<void> persist_tip(const ai_agent::events::TipsEventData& tip);
  // The error of a prompt cycle that streamed no text, as a "tips" row.
  base::Task<void> persist_error_tip(const api_types::AgentStreamErrorData& error);

  // The same writes made ahead of time, to run later through commit():
  // nothing when the gate refuses now or there is nothing to write. The
  // text segment writes move `row`, which stands for the segment's row,
  // and write the segment's text as it is when they run, with whatever was
  // appended since they were made (text_finalize_write expects a finished
  // text).
  std::optional<StreamWrite> text_flush_write(const TextSegmentState& segment,
                                              std::shared_ptr<StreamRowRef> row) const;
  std::optional<StreamWrite> text_finalize_write(const TextSegmentState& segment,
                                                 std::string_view status,
                                                 std::shared_ptr<StreamRowRef> row) const;
  std::optional<StreamWrite> thinking_write(const ThinkingSegmentState& segment,
                                            std::uint64_t duration_ms) const;
  std::optional<StreamWrite> tool_call_write(
      const ai_agent::events::ToolCallEventData& event) const;
  std::optional<StreamWrite> acp_tool_call_write(
      const ai_agent::events::AcpToolCallEventData& event) const;
  std::optional<StreamWrite> tool_group_write(
      const std::vector<ai_agent::events::ToolGroupEntry>& entries) const;
  std::optional<StreamWrite> tip_write(const ai_agent::events::TipsEventData& tip) const;
  std::optional<StreamWrite> error_tip_write(const api_types::AgentStreamErrorData& error) const;

  // Runs `writes` in order inside one write transaction. A failed
  // statement undoes only itself and is logged by its write; when the
  // transaction does not commit, every row state is put back as it was,
  // each write's `lost_context` is logged with the error, and the answer
  // is false.
  base::Task<bool> commit(std::vector<StreamWrite> writes) const;
  // commit() of one write, if any.
  base::Task<void> commit_one(std::optional<StreamWrite> write) const;

  // The reply after post-processing, written over the cycle's segments in
  // one write transaction: with `rewrite`, the first segment gets
  // `final_text` (hidden when `hide`) and every later one is hidden; without
  // it, every segment just gets `status` and is shown, and one that its own
  // final write left so is not written again (no transaction at all when
  // none is left). Without segments a
  // non-empty final text becomes one new row under `reply_msg_id`. Answers
  // the overrides to send, first segment first (none when the gate refuses
  // or nothing was rewritten).
  base::Task<std::vector<FinalTextOverride>> persist_final_text(
      const std::vector<PersistedTextSegment>& segments, std::string_view final_text,
      std::string_view status, bool rewrite, bool hide);

  // Marks the conversation finished and sends "turn.completed": through the
  // completion publisher when the adapter has a gate, else by itself
  // (update, then the event even when the update failed).
  base::Task<void> complete_conversation(
      std::string_view turn_id, std::optional<api_types::ConversationRuntimeSummary> runtime,
      std::shared_ptr<realtime::EventBroadcaster> event_broadcaster);
};

}  // namespace quroui::conversation
