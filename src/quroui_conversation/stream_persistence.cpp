#include "quroui_conversation/stream_persistence.h"

#include <functional>
#include <utility>

#include "base/json.h"
#include "base/logging.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_common/case_convert.h"
#include "quroui_common/id.h"
#include "quroui_common/timestamp.h"
#include "quroui_conversation/message_persistence.h"
#include "quroui_conversation/runtime_completion.h"
#include "quroui_conversation/service.h"

namespace quroui::conversation {

namespace {

using db::models::MessageRow;
using StreamInsertResult = std::expected<MessageRow, db::DbError>;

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

// {"content": text} as compact text.
std::string stream_text_content(std::string_view text) {
  base::Json content = base::Json::object();
  content["content"] = std::string(text);
  return base::dump_compact(content);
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
// generate_id() (msg_id kept) where `origin` allows it. Answers the row as
// stored or the error of the insert that counts.
base::Task<StreamInsertResult> stream_insert_row(std::shared_ptr<db::IConversationRepository> repo,
                                                 MessageRow row, StreamIdOrigin origin) {
  auto insert = repo->insert_message(row);
  auto inserted = co_await std::move(insert);
  if (inserted) co_return std::move(row);
  if (!is_message_id_collision(inserted.error())) co_return std::unexpected(inserted.error());

  if (origin == StreamIdOrigin::AgentGiven) {
    // The id may be taken by this conversation's own row of the call (by
    // its id, or under a fresh id by its msg_id): a second row would store
    // the call twice, so that clash is the caller's to report. A failed
    // look-up counts as held.
    auto by_id = repo->get_message(row.conversation_id, row.id);
    auto held = co_await std::move(by_id);
    if (!held || *held) co_return std::unexpected(inserted.error());
    auto by_msg_id =
        repo->get_message_by_msg_id(row.conversation_id, row.msg_id.value_or(row.id), row.type);
    auto relocated = co_await std::move(by_msg_id);
    if (!relocated || *relocated) co_return std::unexpected(inserted.error());
  }

  const std::string taken_id = row.id;
  row.id = common::generate_id();
  base::log::debug(kStreamPersistenceTarget, "message id already taken; storing under a fresh id",
                   {{"conversation_id", row.conversation_id},
                    {"taken_id", taken_id},
                    {"id", row.id},
                    {"type", row.type}});
  auto retry = repo->insert_message(row);
  auto retried = co_await std::move(retry);
  if (!retried) co_return std::unexpected(retried.error());
  co_return std::move(row);
}

// The looked-up row of a streamed message, absent when there is none or
// the lookup failed.
base::Task<std::optional<MessageRow>> stream_find_row(
    std::shared_ptr<db::IConversationRepository> repo, std::string conversation_id,
    std::string msg_id, std::string type) {
  auto lookup =
      repo->get_message_by_msg_id(std::move(conversation_id), std::move(msg_id), std::move(type));
  auto found = co_await std::move(lookup);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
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
base::Task<StreamRowWrite> stream_write_row(std::shared_ptr<db::IConversationRepository> repo,
                                            std::optional<std::string> existing_id,
                                            db::MessageRowUpdate update, MessageRow row,
                                            StreamIdOrigin origin) {
  StreamRowWrite done;
  if (existing_id) {
    done.updated = true;
    done.row_id = *existing_id;
    auto write = repo->update_conversation_message(row.conversation_id, std::move(*existing_id),
                                                   std::move(update));
    auto written = co_await std::move(write);
    if (!written) done.error = std::move(written.error());
    co_return done;
  }
  auto insert = stream_insert_row(std::move(repo), std::move(row), origin);
  auto stored = co_await std::move(insert);
  if (stored) {
    done.row_id = std::move(stored->id);
  } else {
    done.error = std::move(stored.error());
  }
  co_return done;
}

// Inserts `row` alone, logging a failure under `context`.
base::Task<void> stream_insert_logged(std::shared_ptr<db::IConversationRepository> repo,
                                      MessageRow row, StreamIdOrigin origin, std::string context) {
  auto insert = stream_insert_row(std::move(repo), std::move(row), origin);
  auto stored = co_await std::move(insert);
  if (!stored) log_persist_error(stored.error(), context);
}

// One update of the final-text transaction and the context its failure is
// logged with.
struct StreamSegmentWrite {
  std::string row_id;
  db::MessageRowUpdate update;
  std::string_view context;
};

}  // namespace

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

bool StreamPersistenceAdapter::allows_write(RuntimeWriteKind kind) const {
  return !runtime || runtime->allows(conversation_id, kind);
}

base::Task<void> StreamPersistenceAdapter::flush_text_segment(TextSegmentState& segment) {
  if (!allows_write(RuntimeWriteKind::AssistantTextFlush)) co_return;
  if (segment.content.empty()) co_return;
  std::string content = stream_text_content(segment.content);
  db::MessageRowUpdate update;
  update.content = content;
  update.status = std::string(kStreamStatusWork);
  std::optional<std::string> existing;
  if (segment.persisted) existing = segment.row_id;

  auto write =
      stream_write_row(repository, std::move(existing), std::move(update),
                       stream_row(conversation_id, segment.msg_id, segment.msg_id, "text",
                                  std::move(content), kStreamStatusWork, segment.created_at),
                       StreamIdOrigin::Minted);
  auto done = co_await std::move(write);
  if (done.error) {
    log_persist_error(*done.error, done.updated ? "Failed to update streaming text segment"
                                                : "Failed to create streaming text segment");
    co_return;
  }
  segment.persisted = true;
  segment.row_id = std::move(done.row_id);
}

base::Task<std::optional<PersistedTextSegment>> StreamPersistenceAdapter::finalize_text_segment(
    TextSegmentState segment, std::string_view status_view) {
  const std::string status(status_view);
  if (!allows_write(RuntimeWriteKind::AssistantTextFinalize)) co_return std::nullopt;
  if (segment.content.empty()) co_return std::nullopt;
  std::string content = stream_text_content(segment.content);
  db::MessageRowUpdate update;
  update.content = content;
  update.status = status;
  update.hidden = false;
  std::optional<std::string> existing;
  if (segment.persisted) existing = segment.row_id;

  auto write = stream_write_row(repository, std::move(existing), std::move(update),
                                stream_row(conversation_id, segment.msg_id, segment.msg_id, "text",
                                           std::move(content), status, segment.created_at),
                                StreamIdOrigin::Minted);
  auto done = co_await std::move(write);
  if (done.error) {
    log_persist_error(*done.error, done.updated ? "Failed to finalize text segment"
                                                : "Failed to create finalized text segment");
    co_return std::nullopt;
  }
  co_return PersistedTextSegment{std::move(segment.msg_id), std::move(done.row_id)};
}

base::Task<void> StreamPersistenceAdapter::persist_thinking_segment(ThinkingSegmentState segment,
                                                                    std::uint64_t duration_ms) {
  if (segment.content.empty()) co_return;
  if (!allows_write(RuntimeWriteKind::AssistantThinkingFinalize)) co_return;
  base::Json content = base::Json::object();
  content["content"] = std::move(segment.content);
  content["duration_ms"] = duration_ms;
  content["status"] = "done";

  auto insert = stream_insert_logged(
      repository,
      stream_row(conversation_id, segment.msg_id, segment.msg_id, "thinking",
                 base::dump_compact(content), kStreamStatusFinish, segment.started_at),
      StreamIdOrigin::Minted, "Failed to persist thinking message");
  co_await std::move(insert);
}

base::Task<void> StreamPersistenceAdapter::persist_tool_call(
    const ai_agent::events::ToolCallEventData& event) {
  if (!allows_write(RuntimeWriteKind::ToolCallPersist)) co_return;
  if (base::trim_unicode(event.call_id).empty()) {
    base::log::warn(kStreamPersistenceTarget,
                    "Skipping tool_call persistence because call_id is empty",
                    {{"tool", event.name}, {"status", ai_agent::events::debug_name(event.status)}});
    co_return;
  }
  const std::string call_id = event.call_id;
  const std::string tool = event.name;
  const std::string status(stream_tool_call_row_status(event.status));
  std::string text = base::write_json(event);

  auto lookup = stream_find_row(repository, conversation_id, call_id, "tool_call");
  auto found = co_await std::move(lookup);
  db::MessageRowUpdate update;
  update.status = status;
  std::optional<std::string> existing;
  if (found) {
    update.content = merge_json_content(found->content, text);
    existing = std::move(found->id);
  }
  auto write = stream_write_row(repository, std::move(existing), std::move(update),
                                stream_row(conversation_id, call_id, call_id, "tool_call",
                                           std::move(text), status, common::now_ms()),
                                StreamIdOrigin::AgentGiven);
  auto done = co_await std::move(write);
  if (done.error) {
    base::log::error(
        kStreamPersistenceTarget,
        done.updated ? "Failed to update tool_call message" : "Failed to persist tool_call message",
        {{"call_id", call_id},
         {"tool", tool},
         {"status", status},
         {"error", done.error->message()}});
    co_return;
  }
  base::log::debug(kStreamPersistenceTarget,
                   done.updated ? "Updated tool_call message" : "Persisted tool_call message",
                   {{"call_id", call_id}, {"tool", tool}, {"status", status}});
}

base::Task<void> StreamPersistenceAdapter::persist_acp_tool_call(
    const ai_agent::events::AcpToolCallEventData& event) {
  if (!allows_write(RuntimeWriteKind::AcpToolCallPersist)) co_return;
  const std::string tool_call_id = event.update.tool_call_id;
  const std::optional<std::string_view> reported_status =
      stream_acp_row_status(event.update.status);
  const std::string status(reported_status.value_or(kStreamStatusWork));
  base::Json incoming = base::to_value(event);
  common::normalize_keys_to_snake_case(incoming);
  const bool first_report =
      event.update.session_update == ai_agent::events::AcpToolCallSessionUpdateKind::ToolCall;

  std::optional<MessageRow> found;
  if (!first_report) {
    auto lookup = stream_find_row(repository, conversation_id, tool_call_id, "acp_tool_call");
    found = co_await std::move(lookup);
  }
  db::MessageRowUpdate update;
  std::optional<std::string> existing;
  if (found) {
    update.content = stream_merge_acp_update(found->content, incoming);
    // An update without a status keeps the one stored.
    if (reported_status) update.status = status;
    existing = std::move(found->id);
  } else if (!first_report) {
    base::log::warn(kStreamPersistenceTarget,
                    "ACP tool call update arrived before initial tool call; inserting placeholder",
                    {{"conversation_id", conversation_id}, {"tool_call_id", tool_call_id}});
  }

  auto write =
      stream_write_row(repository, std::move(existing), std::move(update),
                       stream_row(conversation_id, tool_call_id, tool_call_id, "acp_tool_call",
                                  base::dump_compact(incoming), status, common::now_ms()),
                       StreamIdOrigin::AgentGiven);
  auto done = co_await std::move(write);
  if (!done.error) co_return;
  std::string_view message = "Failed to persist acp_tool_call message";
  if (done.updated) {
    message = "Failed to update acp_tool_call message";
  } else if (!first_report) {
    message = "Failed to insert late acp_tool_call placeholder";
  }
  base::log::error(kStreamPersistenceTarget, message, {{"error", done.error->message()}});
}

base::Task<void> StreamPersistenceAdapter::persist_tool_group(
    const std::vector<ai_agent::events::ToolGroupEntry>& entries) {
  if (!allows_write(RuntimeWriteKind::ToolGroupPersist)) co_return;
  bool running = false;
  for (const auto& entry : entries) {
    running = running || entry.status == ai_agent::events::ToolCallStatus::Running;
  }
  const std::string status(running ? kStreamStatusWork : kStreamStatusFinish);
  std::string content = base::write_json(entries);
  const bool keyed_by_call = !entries.empty() && !entries.front().call_id.empty();
  const std::string key =
      keyed_by_call ? entries.front().call_id : ConversationService::mint_msg_id();

  // A freshly drawn key names no row yet.
  std::optional<std::string> existing;
  if (keyed_by_call) {
    auto lookup = stream_find_row(repository, conversation_id, key, "tool_group");
    auto found = co_await std::move(lookup);
    if (found) existing = std::move(found->id);
  }
  db::MessageRowUpdate update;
  update.content = content;
  update.status = status;
  auto write =
      stream_write_row(repository, std::move(existing), std::move(update),
                       stream_row(conversation_id, key, key, "tool_group", std::move(content),
                                  status, common::now_ms()),
                       keyed_by_call ? StreamIdOrigin::AgentGiven : StreamIdOrigin::Minted);
  auto done = co_await std::move(write);
  if (done.error) {
    base::log::error(kStreamPersistenceTarget,
                     done.updated ? "Failed to update tool_group message"
                                  : "Failed to persist tool_group message",
                     {{"error", done.error->message()}});
  }
}

base::Task<void> StreamPersistenceAdapter::persist_tip(const ai_agent::events::TipsEventData& tip) {
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return;
  base::Json content = base::Json::object();
  content["code"] = tip.code ? base::Json(*tip.code) : base::Json();
  content["content"] = tip.content;
  content["params"] = tip.params ? *tip.params : base::Json();
  content["type"] = std::string(base::wire_name(tip.type));
  const bool failed = tip.type == ai_agent::events::TipType::Error;

  auto insert = insert_message_with_fresh_id(
      repository,
      stream_row(conversation_id, common::generate_short_id(), std::nullopt, "tips",
                 base::dump_compact(content), failed ? kStreamStatusError : kStreamStatusFinish,
                 common::now_ms()),
      &common::generate_short_id);
  auto stored = co_await std::move(insert);
  if (!stored) log_persist_error(stored.error(), "Failed to store tip message");
}

base::Task<void> StreamPersistenceAdapter::persist_error_tip(
    const api_types::AgentStreamErrorData& error) {
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return;
  base::Json content = base::Json::object();
  content["content"] = error.message;
  content["error"] = base::to_value(error);
  content["type"] = "error";

  auto insert = insert_message_with_fresh_id(
      repository,
      stream_row(conversation_id, common::generate_short_id(), std::nullopt, "tips",
                 base::dump_compact(content), kStreamStatusError, common::now_ms()),
      &common::generate_short_id);
  auto stored = co_await std::move(insert);
  if (!stored) log_persist_error(stored.error(), "Failed to store error message");
}

base::Task<std::vector<FinalTextOverride>> StreamPersistenceAdapter::persist_final_text(
    const std::vector<PersistedTextSegment>& segments, std::string_view final_text_view,
    std::string_view status_view, bool rewrite, bool hide) {
  const std::string final_text(final_text_view);
  const std::string status(status_view);
  std::vector<FinalTextOverride> overrides;
  if (!allows_write(RuntimeWriteKind::TerminalFinalize)) co_return overrides;

  if (segments.empty()) {
    if (hide || final_text.empty()) co_return overrides;
    auto insert =
        stream_insert_logged(repository,
                             stream_row(conversation_id, reply_msg_id, reply_msg_id, "text",
                                        stream_text_content(final_text), status, common::now_ms()),
                             StreamIdOrigin::Minted, "Failed to create final fallback message");
    co_await std::move(insert);
    co_return overrides;
  }

  std::vector<StreamSegmentWrite> writes;
  writes.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const PersistedTextSegment& segment = segments[i];
    StreamSegmentWrite write{.row_id = segment.row_id, .update = {}, .context = {}};
    write.update.status = status;
    if (!rewrite) {
      write.update.hidden = false;
      write.context = "Failed to finalize text segment status";
    } else if (i == 0) {
      write.update.content = stream_text_content(final_text);
      write.update.hidden = hide;
      write.context = "Failed to rewrite finalized text segment";
      overrides.push_back({segment.msg_id, final_text, hide});
    } else {
      write.update.hidden = true;
      write.context = "Failed to hide superseded text segment";
      overrides.push_back({segment.msg_id, "", true});
    }
    writes.push_back(std::move(write));
  }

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
