#include "quroui_conversation/stream_persistence.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "base/json.h"
#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/case_convert.h"
#include "quroui_common/id.h"
#include "quroui_common/message_clock.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/message_persistence.h"
#include "quroui_conversation/runtime_completion.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {

namespace {

using db::models::MessageRow;

constexpr std::string_view kStreamRowPosition = "left";
constexpr std::string_view kStreamStatusWork = "work";
constexpr std::string_view kStreamStatusFinish = "finish";
constexpr std::string_view kStreamStatusError = "error";

// Who chose a row's id, which decides whether a taken id may be replaced.
enum class StreamIdOrigin {
  // The relay drew it: unique within the conversation by construction, so
  // a clash is always with someone else's row.
  Minted,
  // The agent chose it (a tool-call id): a clash with a row of this
  // conversation means the row is already there.
  AgentGiven,
};

// A left-hand, shown row of `conversation_id`.
MessageRow stream_row(const std::string& conversation_id, std::string id,
                      std::optional<std::string> msg_id, std::string_view type, std::string content,
                      std::string_view status, std::int64_t created_at) {
  MessageRow row;
  row.id = std::move(id);
  row.conversation_id = conversation_id;
  row.msg_id = std::move(msg_id);
  row.type = std::string(type);
  row.content = std::move(content);
  row.position = std::string(kStreamRowPosition);
  row.status = std::string(status);
  row.hidden = false;
  row.created_at = created_at;
  return row;
}

// {"content": text} as compact text, written straight from the text: a segment's row is
// rewritten with its whole text at every flush.
std::string stream_text_content(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  out.append(R"({"content":)");
  base::append_json_string(out, text);
  out.push_back('}');
  return out;
}

std::string_view stream_tool_call_row_status(ai_agent::events::ToolCallStatus status) {
  switch (status) {
    case ai_agent::events::ToolCallStatus::Running:
      return kStreamStatusWork;
    case ai_agent::events::ToolCallStatus::Completed:
      return kStreamStatusFinish;
    case ai_agent::events::ToolCallStatus::Error:
      return kStreamStatusError;
  }
  return kStreamStatusWork;
}

std::optional<std::string_view> stream_acp_row_status(
    const std::optional<ai_agent::events::AcpToolCallStatus>& status) {
  if (!status) return std::nullopt;
  switch (*status) {
    case ai_agent::events::AcpToolCallStatus::Pending:
    case ai_agent::events::AcpToolCallStatus::InProgress:
      return kStreamStatusWork;
    case ai_agent::events::AcpToolCallStatus::Completed:
      return kStreamStatusFinish;
    case ai_agent::events::AcpToolCallStatus::Failed:
      return kStreamStatusError;
  }
  return kStreamStatusWork;
}

// The JSON value of `text`, null when it does not parse.
base::Json stream_parse_or_null(std::string_view text) {
  auto parsed = base::parse_json(text);
  return parsed ? std::move(parsed->value) : base::Json();
}

// Copies the members of `patch` that are not null into `base`.
void stream_merge_members(base::Json& base, const base::Json& patch) {
  for (const auto& [key, value] : patch.items()) {
    if (!value.is_null()) base[key] = value;
  }
}

// Inserts `row`; when its id is taken, once more under a fresh
// generate_id() (msg_id kept) where `origin` allows it, and `row.id` is
// then that id. Answers the error of the insert that counts.
std::expected<void, db::DbError> stream_insert_row(db::ConversationTx& tx, MessageRow& row,
                                                   StreamIdOrigin origin) {
  auto inserted = tx.insert_message(row);
  if (inserted) return {};
  if (!is_message_id_collision(inserted.error())) return std::unexpected(inserted.error());

  if (origin == StreamIdOrigin::AgentGiven) {
    // The id may be taken by this conversation's own row of the call (by
    // its id, or under a fresh id by its msg_id): a second row would store
    // the call twice, so that clash is the caller's to report. A failed
    // look-up counts as held.
    auto held = tx.get_message(row.conversation_id, row.id);
    if (!held || *held) return std::unexpected(inserted.error());
    auto relocated =
        tx.get_message_by_msg_id(row.conversation_id, row.msg_id.value_or(row.id), row.type);
    if (!relocated || *relocated) return std::unexpected(inserted.error());
  }

  const std::string taken_id = row.id;
  row.id = common::generate_id();
  base::log::debug(kStreamPersistenceTarget, "message id already taken; storing under a fresh id",
                   {{"conversation_id", row.conversation_id},
                    {"taken_id", taken_id},
                    {"id", row.id},
                    {"type", row.type}});
  auto retried = tx.insert_message(row);
  if (!retried) return std::unexpected(retried.error());
  return {};
}

// The looked-up row of a streamed message, absent when there is none or
// the lookup failed.
std::optional<MessageRow> stream_find_row(db::ConversationTx& tx,
                                          const std::string& conversation_id,
                                          const std::string& msg_id, const std::string& type) {
  auto found = tx.get_message_by_msg_id(conversation_id, msg_id, type);
  if (!found) return std::nullopt;
  return std::move(*found);
}

// The stored text of an ACP tool call with the members of `incoming`'s
// "update" that are not null copied into its own "update" (both objects);
// other members stay. A stored text that is not JSON has nothing worth
// keeping: `incoming` replaces it.
std::string stream_merge_acp_update(const std::string& stored_text, const base::Json& incoming) {
  auto parsed = base::parse_json(stored_text);
  if (!parsed) return base::dump_compact(incoming);
  base::Json& stored = parsed->value;
  if (stored.is_object() && incoming.is_object()) {
    auto stored_update = stored.find("update");
    auto incoming_update = incoming.find("update");
    if (stored_update != stored.end() && incoming_update != incoming.end() &&
        stored_update->is_object() && incoming_update->is_object()) {
      stream_merge_members(*stored_update, *incoming_update);
    }
  }
  return base::dump_compact(stored);
}

// What a write of one streamed row did: the id of the row written, or the
// error; `updated` tells an update of an existing row from an insert.
struct StreamRowWrite {
  bool updated = false;
  std::string row_id;
  std::optional<db::DbError> error;
};

// Writes `update` to the row `existing_id` of row.conversation_id when
// given, else inserts `row` (see stream_insert_row).
StreamRowWrite stream_write_row(db::ConversationTx& tx, std::optional<std::string> existing_id,
                                const db::MessageRowUpdate& update, const MessageRow& row,
                                StreamIdOrigin origin) {
  StreamRowWrite done;
  if (existing_id) {
    done.updated = true;
    done.row_id = *existing_id;
    auto written = tx.update_conversation_message(row.conversation_id, *existing_id, update);
    if (!written) done.error = std::move(written.error());
    return done;
  }
  // Copied only here: a row that is updated never copies its fallback.
  MessageRow fresh = row;
  auto stored = stream_insert_row(tx, fresh, origin);
  if (stored) {
    done.row_id = std::move(fresh.id);
  } else {
    done.error = std::move(stored.error());
  }
  return done;
}

// A write of `row` alone, logged under `context` when it fails.
StreamWrite stream_insert_write(MessageRow row, StreamIdOrigin origin, std::string context) {
  StreamWrite write;
  write.lost_context = context;
  write.apply = [row = std::move(row), origin,
                 context = std::move(context)](db::ConversationTx& tx) mutable {
    auto stored = stream_insert_row(tx, row, origin);
    if (!stored) log_persist_error(stored.error(), context);
  };
  return write;
}

// The text segment write of flush and finalize: the segment's whole text
// as it is when the write runs, with `status`, inserted the first time and
// updated afterwards, the row's state moved in `row`.
StreamWrite stream_segment_write(const std::string& conversation_id,
                                 const TextSegmentState& segment, std::string_view status,
                                 std::shared_ptr<StreamRowRef> row, bool finalizing) {
  db::MessageRowUpdate update;
  update.status = std::string(status);
  if (finalizing) update.hidden = false;
  MessageRow fresh = stream_row(conversation_id, segment.msg_id, segment.msg_id, "text", {},
                                status, segment.created_at);
  StreamWrite write;
  write.lost_context =
      finalizing ? "Failed to finalize text segment" : "Failed to update streaming text segment";
  write.row = row;
  write.apply = [fresh = std::move(fresh), update = std::move(update), row = std::move(row),
                 text = segment.text.stored(), finalizing](db::ConversationTx& tx) mutable {
    // The statement binds the stored text where it is: lent to the row
    // for the statement and taken back after it.
    StoredSegmentText::Loan loan(*text);
    std::string& json = loan.json();
    StreamRowWrite done;
    if (row->persisted) {
      done.updated = true;
      done.row_id = row->row_id;
      update.content = std::move(json);
      auto written = tx.update_conversation_message(fresh.conversation_id, row->row_id, update);
      json = std::move(*update.content);
      update.content.reset();
      if (!written) done.error = std::move(written.error());
    } else {
      fresh.content = std::move(json);
      auto stored = stream_insert_row(tx, fresh, StreamIdOrigin::Minted);
      json = std::move(fresh.content);
      fresh.content.clear();
      if (stored) {
        done.row_id = fresh.id;
      } else {
        done.error = std::move(stored.error());
      }
    }
    if (done.error) {
      std::string_view context;
      if (finalizing) {
        context = done.updated ? "Failed to finalize text segment"
                               : "Failed to create finalized text segment";
      } else {
        context = done.updated ? "Failed to update streaming text segment"
                               : "Failed to create streaming text segment";
      }
      log_persist_error(*done.error, context);
      return;
    }
    row->persisted = true;
    row->row_id = std::move(done.row_id);
    if (finalizing) row->finalized = true;
  };
  return write;
}

// A new "tips" row, its id redrawn while taken.
StreamWrite stream_tip_write(MessageRow row, std::string context) {
  StreamWrite write;
  write.lost_context = context;
  write.apply = [row = std::move(row), context = std::move(context)](db::ConversationTx& tx) {
    auto stored = insert_message_with_fresh_id(tx, row, &common::generate_short_id);
    if (!stored) log_persist_error(stored.error(), context);
  };
  return write;
}

// One update of the final-text transaction and the context its failure is
// logged with.
struct StreamSegmentWrite {
  std::string row_id;
  db::MessageRowUpdate update;
  std::string_view context;
};

}  // namespace

std::string error_tip_content(const api_types::AgentStreamErrorData& error) {
  base::Json content = base::Json::object();
  content["content"] = error.message;
  content["error"] = base::to_value(error);
  content["type"] = "error";
  return base::dump_compact(content);
}

void log_persist_error(const db::DbError& error, std::string_view context) {
  const std::string text = error.message();
  const bool vanished = error.kind() == db::DbError::Kind::NotFound ||
                        text.find("FOREIGN KEY constraint failed") != std::string::npos;
  if (vanished) {
    const std::string line =
        std::string(context) + "; conversation was likely deleted during stream finalization";
    base::log::debug(kStreamPersistenceTarget, line, {{"error", text}});
    return;
  }
  base::log::error(kStreamPersistenceTarget, context, {{"error", text}});
}

std::string merge_json_content(std::string_view base, std::string_view patch) {
  base::Json merged = stream_parse_or_null(base);
  const base::Json update = stream_parse_or_null(patch);
  if (merged.is_object() && update.is_object()) stream_merge_members(merged, update);
  return base::dump_compact(merged);
}

std::int64_t StreamPersistenceAdapter::row_time() const {
  return row_time(common::message_now_ms());
}

bool StreamPersistenceAdapter::allows_write(RuntimeWriteKind kind) const {
  return !runtime || runtime->allows(conversation_id, kind);
}

std::optional<StreamWrite> StreamPersistenceAdapter::text_flush_write(
    const TextSegmentState& segment, std::shared_ptr<StreamRowRef> row) const {
  if (!allows_write(RuntimeWriteKind::AssistantTextFlush)) return std::nullopt;
  if (segment.text.empty()) return std::nullopt;
  return stream_segment_write(conversation_id, segment, kStreamStatusWork, std::move(row), false);
}

std::optional<StreamWrite> StreamPersistenceAdapter::text_finalize_write(
    const TextSegmentState& segment, std::string_view status,
    std::shared_ptr<StreamRowRef> row) const {
  if (!allows_write(RuntimeWriteKind::AssistantTextFinalize)) return std::nullopt;
  if (segment.text.empty()) return std::nullopt;
  return stream_segment_write(conversation_id, segment, status, std::move(row), true);
}

std::optional<StreamWrite> StreamPersistenceAdapter::thinking_write(
    const ThinkingSegmentState& segment, std::uint64_t duration_ms) const {
  if (segment.content.empty()) return std::nullopt;
  if (!allows_write(RuntimeWriteKind::AssistantThinkingFinalize)) return std::nullopt;
  base::Json content = base::Json::object();
  content["content"] = segment.content;
  content["duration_ms"] = duration_ms;
  content["status"] = "done";
  return stream_insert_write(
      stream_row(conversation_id, segment.msg_id, segment.msg_id, "thinking",
                 base::dump_compact(content), kStreamStatusFinish, row_time(segment.started_at)),
      StreamIdOrigin::Minted, "Failed to persist thinking message");
}

std::optional<StreamWrite> StreamPersistenceAdapter::tool_call_write(
    const ai_agent::events::ToolCallEventData& event) const {
  if (!allows_write(RuntimeWriteKind::ToolCallPersist)) return std::nullopt;
  if (base::trim_unicode(event.call_id).empty()) {
    base::log::warn(kStreamPersistenceTarget,
                    "Skipping tool_call persistence because call_id is empty",
                    {{"tool", event.name}, {"status", ai_agent::events::debug_name(event.status)}});
    return std::nullopt;
  }
  const std::string status(stream_tool_call_row_status(event.status));
  MessageRow fresh = stream_row(conversation_id, event.call_id, event.call_id, "tool_call",
                                base::write_json(event), status, row_time());
  StreamWrite write;
  write.lost_context = "Failed to persist tool_call message";
  write.apply = [fresh = std::move(fresh), tool = event.name](db::ConversationTx& tx) {
    const std::string& call_id = fresh.id;
    const std::string status = fresh.status.value_or(std::string(kStreamStatusWork));
    auto found = stream_find_row(tx, fresh.conversation_id, call_id, "tool_call");
    db::MessageRowUpdate update;
    update.status = status;
    std::optional<std::string> existing;
    if (found) {
      update.content = merge_json_content(found->content, fresh.content);
      existing = std::move(found->id);
    }
    auto done =
        stream_write_row(tx, std::move(existing), update, fresh, StreamIdOrigin::AgentGiven);
    if (done.error) {
      base::log::error(kStreamPersistenceTarget,
                       done.updated ? "Failed to update tool_call message"
                                    : "Failed to persist tool_call message",
                       {{"call_id", call_id},
                        {"tool", tool},
                        {"status", status},
                        {"error", done.error->message()}});
      return;
    }
    base::log::debug(kStreamPersistenceTarget,
                     done.updated ? "Updated tool_call message" : "Persisted tool_call message",
                     {{"call_id", call_id}, {"tool", tool}, {"status", status}});
  };
  return write;
}

std::optional<StreamWrite> StreamPersistenceAdapter::acp_tool_call_write(
    const ai_agent::events::AcpToolCallEventData& event) const {
  if (!allows_write(RuntimeWriteKind::AcpToolCallPersist)) return std::nullopt;
  const std::string tool_call_id = event.update.tool_call_id;
  const std::optional<std::string_view> reported_status =
      stream_acp_row_status(event.update.status);
  const std::string status(reported_status.value_or(kStreamStatusWork));
  base::Json incoming = base::to_value(event);
  common::normalize_keys_to_snake_case(incoming);
  const bool first_report =
      event.update.session_update == ai_agent::events::AcpToolCallSessionUpdateKind::ToolCall;
  MessageRow fresh = stream_row(conversation_id, tool_call_id, tool_call_id, "acp_tool_call",
                                base::dump_compact(incoming), status, row_time());

  StreamWrite write;
  write.lost_context = "Failed to persist acp_tool_call message";
  write.apply = [fresh = std::move(fresh), incoming = std::move(incoming), first_report,
                 has_status = reported_status.has_value()](db::ConversationTx& tx) {
    const std::string& tool_call_id = fresh.id;
    // A first report may come again for a call already stored: an agent
    // such as claude-code-acp announces a call when its tool_use block
    // opens, without input, and again once the input is complete. Inserting
    // would fail on the stored row and lose the fuller report, so it is
    // merged like an update.
    std::optional<MessageRow> found =
        stream_find_row(tx, fresh.conversation_id, tool_call_id, "acp_tool_call");
    db::MessageRowUpdate update;
    std::optional<std::string> existing;
    if (found) {
      update.content = stream_merge_acp_update(found->content, incoming);
      // An update without a status keeps the one stored.
      if (has_status && fresh.status) update.status = *fresh.status;
      existing = std::move(found->id);
    } else if (!first_report) {
      base::log::warn(
          kStreamPersistenceTarget,
          "ACP tool call update arrived before initial tool call; inserting placeholder",
          {{"conversation_id", fresh.conversation_id}, {"tool_call_id", tool_call_id}});
    }
    auto done =
        stream_write_row(tx, std::move(existing), update, fresh, StreamIdOrigin::AgentGiven);
    if (!done.error) return;
    std::string_view message = "Failed to persist acp_tool_call message";
    if (done.updated) {
      message = "Failed to update acp_tool_call message";
    } else if (!first_report) {
      message = "Failed to insert late acp_tool_call placeholder";
    }
    base::log::error(kStreamPersistenceTarget, message, {{"error", done.error->message()}});
  };
  return write;
}

std::optional<StreamWrite> StreamPersistenceAdapter::tool_group_write(
    const std::vector<ai_agent::events::ToolGroupEntry>& entries) const {
  if (!allows_write(RuntimeWriteKind::ToolGroupPersist)) return std::nullopt;
  bool running = false;
  for (const auto& entry : entries) {
    running = running || entry.status == ai_agent::events::ToolCallStatus::Running;
  }
  const std::string status(running ? kStreamStatusWork : kStreamStatusFinish);
  std::string content = base::write_json(entries);
  const bool keyed_by_call = !entries.empty() && !entries.front().call_id.empty();
  const std::string key =
      keyed_by_call ? entries.front().call_id : ConversationService::mint_msg_id();
  MessageRow fresh =
      stream_row(conversation_id, key, key, "tool_group", std::move(content), status, row_time());

  StreamWrite write;
  write.lost_context = "Failed to persist tool_group message";
  write.apply = [fresh = std::move(fresh), keyed_by_call](db::ConversationTx& tx) {
    // A freshly drawn key names no row yet.
    std::optional<std::string> existing;
    if (keyed_by_call) {
      auto found = stream_find_row(tx, fresh.conversation_id, fresh.id, "tool_group");
      if (found) existing = std::move(found->id);
    }
    db::MessageRowUpdate update;
    update.content = fresh.content;
    if (fresh.status) update.status = *fresh.status;
    auto done =
        stream_write_row(tx, std::move(existing), update, fresh,
                         keyed_by_call ? StreamIdOrigin::AgentGiven : StreamIdOrigin::Minted);
    if (done.error) {
      base::log::error(kStreamPersistenceTarget,
                       done.updated ? "Failed to update tool_group message"
                                    : "Failed to persist tool_group message",
                       {{"error", done.error->message()}});
    }
  };
  return write;
}

std::optional<StreamWrite> StreamPersistenceAdapter::tip_write(
    const ai_agent::events::TipsEventData& tip) const {
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) return std::nullopt;
  base::Json content = base::Json::object();
  content["code"] = tip.code ? base::Json(*tip.code) : base::Json();
  content["content"] = tip.content;
  content["params"] = tip.params ? *tip.params : base::Json();
  content["type"] = std::string(base::wire_name(tip.type));
  const bool failed = tip.type == ai_agent::events::TipType::Error;
  return stream_tip_write(stream_row(conversation_id, common::generate_short_id(), std::nullopt,
                                     "tips", base::dump_compact(content),
                                     failed ? kStreamStatusError : kStreamStatusFinish, row_time()),
                          "Failed to store tip message");
}

std::optional<StreamWrite> StreamPersistenceAdapter::error_tip_write(
    const api_types::AgentStreamErrorData& error) const {
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) return std::nullopt;
  return stream_tip_write(
      stream_row(conversation_id, common::generate_short_id(), std::nullopt, "tips",
                 error_tip_content(error), kStreamStatusError, row_time()),
      "Failed to store error message");
}

base::Task<bool> StreamPersistenceAdapter::commit(std::vector<StreamWrite> writes) const {
  if (writes.empty()) co_return true;
  // The row states as they were, to put back when nothing commits.
  std::vector<std::pair<std::shared_ptr<StreamRowRef>, StreamRowRef>> before;
  for (const auto& write : writes) {
    if (!write.row) continue;
    const bool seen = std::any_of(before.begin(), before.end(),
                                  [&](const auto& saved) { return saved.first == write.row; });
    if (!seen) before.emplace_back(write.row, *write.row);
  }
  std::function<bool(db::ConversationTx&)> body = [&writes](db::ConversationTx& tx) {
    for (const auto& write : writes) write.apply(tx);
    return true;
  };
  auto transaction = repository->write_transaction(std::move(body));
  auto committed = co_await std::move(transaction);
  if (committed) co_return true;
  for (auto& [row, state] : before) *row = std::move(state);
  for (const auto& write : writes) log_persist_error(committed.error(), write.lost_context);
  co_return false;
}

base::Task<void> StreamPersistenceAdapter::commit_one(std::optional<StreamWrite> write) const {
  if (!write) co_return;
  std::vector<StreamWrite> writes;
  writes.push_back(std::move(*write));
  auto writing = commit(std::move(writes));
  co_await std::move(writing);
}

base::Task<void> StreamPersistenceAdapter::flush_text_segment(TextSegmentState& segment) {
  auto row = std::make_shared<StreamRowRef>(
      StreamRowRef{.persisted = segment.persisted, .row_id = segment.row_id, .finalized = false});
  auto writing = commit_one(text_flush_write(segment, row));
  co_await std::move(writing);
  segment.persisted = row->persisted;
  segment.row_id = row->row_id;
}

base::Task<std::optional<PersistedTextSegment>> StreamPersistenceAdapter::finalize_text_segment(
    TextSegmentState segment, std::string_view status) {
  segment.text.finish();
  auto row = std::make_shared<StreamRowRef>(
      StreamRowRef{.persisted = segment.persisted, .row_id = segment.row_id, .finalized = false});
  auto writing = commit_one(text_finalize_write(segment, status, row));
  co_await std::move(writing);
  if (!row->finalized) co_return std::nullopt;
  co_return PersistedTextSegment{std::move(segment.msg_id), row->row_id, std::string(status)};
}

base::Task<void> StreamPersistenceAdapter::persist_thinking_segment(ThinkingSegmentState segment,
                                                                    std::uint64_t duration_ms) {
  auto writing = commit_one(thinking_write(segment, duration_ms));
  co_await std::move(writing);
}

base::Task<void> StreamPersistenceAdapter::persist_tool_call(
    const ai_agent::events::ToolCallEventData& event) {
  auto writing = commit_one(tool_call_write(event));
  co_await std::move(writing);
}

base::Task<void> StreamPersistenceAdapter::persist_acp_tool_call(
    const ai_agent::events::AcpToolCallEventData& event) {
  auto writing = commit_one(acp_tool_call_write(event));
  co_await std::move(writing);
}

base::Task<void> StreamPersistenceAdapter::persist_tool_group(
    const std::vector<ai_agent::events::ToolGroupEntry>& entries) {
  auto writing = commit_one(tool_group_write(entries));
  co_await std::move(writing);
}

base::Task<void> StreamPersistenceAdapter::persist_tip(const ai_agent::events::TipsEventData& tip) {
  auto writing = commit_one(tip_write(tip));
  co_await std::move(writing);
}

base::Task<void> StreamPersistenceAdapter::persist_error_tip(
    const api_types::AgentStreamErrorData& error) {
  auto writing = commit_one(error_tip_write(error));
  co_await std::move(writing);
}

base::Task<std::vector<FinalTextOverride>> StreamPersistenceAdapter::persist_final_text(
    const std::vector<PersistedTextSegment>& segments, std::string_view final_text,
    std::string_view status_view, bool rewrite, bool hide) {
  // The caller awaits this at once, so `final_text`, as long as the whole
  // reply, is read where it is.
  const std::string status(status_view);
  std::vector<FinalTextOverride> overrides;
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return overrides;

  if (segments.empty()) {
    if (hide || final_text.empty()) co_return overrides;
    auto writing = commit_one(
        stream_insert_write(stream_row(conversation_id, reply_msg_id, reply_msg_id, "text",
                                       stream_text_content(final_text), status, row_time()),
                            StreamIdOrigin::Minted, "Failed to create final fallback message"));
    co_await std::move(writing);
    co_return overrides;
  }

  std::vector<StreamSegmentWrite> writes;
  writes.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const PersistedTextSegment& segment = segments[i];
    if (!rewrite && segment.status == status) continue;
    StreamSegmentWrite write{.row_id = segment.row_id, .update = {}, .context = {}};
    write.update.status = status;
    if (!rewrite) {
      write.update.hidden = false;
      write.context = "Failed to finalize text segment status";
    } else if (i == 0) {
      write.update.content = stream_text_content(final_text);
      write.update.hidden = hide;
      write.context = "Failed to rewrite finalized text segment";
      overrides.push_back({segment.msg_id, std::string(final_text), hide});
    } else {
      write.update.hidden = true;
      write.context = "Failed to hide superseded text segment";
      overrides.push_back({segment.msg_id, "", true});
    }
    writes.push_back(std::move(write));
  }
  if (writes.empty()) co_return overrides;

  // A failed statement undoes only itself: the rows that could be written
  // are committed together, and each failure is logged once the
  // transaction is over (the body runs on a blocking thread).
  std::vector<std::pair<std::string_view, db::DbError>> failures;
  std::function<bool(db::ConversationTx&)> body = [this, &writes,
                                                   &failures](db::ConversationTx& tx) {
    for (const StreamSegmentWrite& write : writes) {
      auto written = tx.update_conversation_message(conversation_id, write.row_id, write.update);
      if (!written) failures.emplace_back(write.context, std::move(written.error()));
    }
    return true;
  };
  auto transaction = repository->write_transaction(std::move(body));
  auto committed = co_await std::move(transaction);
  for (const auto& [context, error] : failures) log_persist_error(error, context);
  if (!committed) log_persist_error(committed.error(), writes.front().context);
  co_return overrides;
}

base::Task<void> StreamPersistenceAdapter::complete_conversation(
    std::string_view turn_id_view, std::optional<api_types::ConversationRuntimeSummary> summary,
    std::shared_ptr<realtime::EventBroadcaster> event_broadcaster) {
  const std::string turn_id(turn_id_view);
  if (runtime) {
    RuntimeCompletionPublisher publisher{repository, event_broadcaster, *runtime};
    auto publish = publisher.publish(conversation_id, turn_id, std::move(summary));
    co_await std::move(publish);
    co_return;
  }

  db::ConversationRowUpdate finished;
  finished.status = "finished";
  finished.updated_at = common::now_ms();
  auto update = repository->update(conversation_id, std::move(finished));
  auto written = co_await std::move(update);
  if (!written) log_persist_error(written.error(), "Failed to update conversation status");

  event_broadcaster->broadcast(api_types::WsMessage::make(
      kTurnCompletedEvent, turn_completed_payload(conversation_id, turn_id, summary)));
  base::log::debug(
      kStreamPersistenceTarget, "Turn completed",
      {{"conversation_id", conversation_id}, {"turn_id", turn_id}, {"status", "finished"}});
}

}  // namespace quroui::conversation
