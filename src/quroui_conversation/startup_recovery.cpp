#include "quroui_conversation/startup_recovery.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/protocol/error.h"
#include "quroui_common/id.h"
#include "quroui_common/message_clock.h"
#include "quroui_conversation/message_persistence.h"
#include "quroui_conversation/runtime_persistence.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/stream_persistence.h"

namespace quroui::conversation {

namespace {

// A line about one stale row: its conversation, its msg_id only when it has
// one, then `rest`.
template <class... Rest>
void log_stale_row(base::log::Level level, std::string_view message,
                   const db::models::MessageRow& row, const Rest&... rest) {
  if (row.msg_id) {
    base::log::emit(level, kStartupRecoveryTarget, message,
                    {{"conversation_id", row.conversation_id}, {"msg_id", *row.msg_id}, rest...});
  } else {
    base::log::emit(level, kStartupRecoveryTarget, message,
                    {{"conversation_id", row.conversation_id}, rest...});
  }
}

}  // namespace

std::string_view debug_name(RecoveryAction action) {
  switch (action) {
    case RecoveryAction::FinishVisibleOutput:
      return "FinishVisibleOutput";
    case RecoveryAction::FinishEmptyPlaceholder:
      return "FinishEmptyPlaceholder";
    case RecoveryAction::FailOpenToolCall:
      return "FailOpenToolCall";
    case RecoveryAction::FailCutText:
      return "FailCutText";
  }
  return "FinishEmptyPlaceholder";
}

RecoveryAction classify_recovery_action(const db::models::MessageRow& row) {
  if (row.type == "acp_tool_call") return RecoveryAction::FailOpenToolCall;
  std::string_view text = row.content;
  // Kept alive for `text`, which may point into it.
  const auto parsed = base::parse_json(row.content);
  if (parsed) {
    const std::string* member = base::string_member(parsed->value, "content");
    text = member ? std::string_view(*member) : std::string_view();
  }
  if (base::trim_unicode(text).empty()) return RecoveryAction::FinishEmptyPlaceholder;
  return row.type == "text" ? RecoveryAction::FailCutText : RecoveryAction::FinishVisibleOutput;
}

db::models::MessageRow cut_reply_note(const std::string& conversation_id, std::int64_t created_at) {
  api_types::AgentStreamErrorData stopped;
  stopped.message = ai_agent::CloseReason::killed(std::nullopt).user_facing_message();
  db::models::MessageRow row;
  row.id = common::generate_short_id();
  row.conversation_id = conversation_id;
  row.type = "tips";
  row.content = error_tip_content(stopped);
  row.position = "left";
  row.status = "error";
  row.hidden = false;
  row.created_at = created_at;
  return row;
}

std::string failed_tool_call_content(const std::string& content) {
  auto parsed = base::parse_json(content);
  if (!parsed || !parsed->value.is_object()) return content;
  auto update = parsed->value.find("update");
  if (update == parsed->value.end() || !update->is_object()) return content;
  (*update)["status"] = "failed";
  return base::dump_compact(parsed->value);
}

base::Task<void> ConversationService::recover_stale_runtime_state_on_startup() const {
  auto query = conversation_repo_->list_stale_runtime_messages();
  auto stale = co_await std::move(query);
  if (!stale) {
    base::log::warn(kStartupRecoveryTarget,
                    "startup recovery skipped because stale runtime message query failed",
                    {{"error", stale.error().message()}});
    co_return;
  }

  // Every row the gate lets through is closed in one write transaction:
  // committing (and syncing) each row on its own made a large backlog hold
  // the start-up for seconds. A row that fails keeps its status and only
  // its own statement is undone; the others are still committed.
  struct Closing {
    const db::models::MessageRow* row;
    RecoveryAction action;
    std::size_t cut;  // its reply in `cuts`
    std::optional<std::string> error;
  };
  // A reply the end of the last run cut short: its conversation and its
  // latest open row, which the note comes after.
  struct CutReply {
    std::string conversation_id;
    std::int64_t last_created_at;
    std::optional<std::string> error;
  };
  std::vector<Closing> closing;
  std::vector<CutReply> cuts;
  std::unordered_map<std::string, std::size_t> cut_of_conversation;
  const RuntimePersistenceCoordinator gate(runtime_state_);
  for (const auto& row : *stale) {
    if (!gate.allows(row.conversation_id, RuntimeWriteKind::StartupRecovery)) continue;
    auto [at, added] = cut_of_conversation.try_emplace(row.conversation_id, cuts.size());
    if (added) {
      cuts.push_back({row.conversation_id, row.created_at, std::nullopt});
    } else {
      cuts[at->second].last_created_at = std::max(cuts[at->second].last_created_at, row.created_at);
    }
    closing.push_back({&row, classify_recovery_action(row), at->second, std::nullopt});
  }
  if (closing.empty()) co_return;

  const std::int64_t now = common::message_now_ms();
  std::function<bool(db::ConversationTx&)> body = [&closing, &cuts, now](db::ConversationTx& tx) {
    // A reply's rows are closed only together with its note, so that no
    // start leaves a cut reply without one. (A body run again starts
    // afresh.)
    for (auto& cut : cuts) {
      cut.error.reset();
      auto noted = insert_message_with_fresh_id(
          tx, cut_reply_note(cut.conversation_id, std::max(now, cut.last_created_at + 1)),
          &common::generate_short_id);
      if (!noted) cut.error = noted.error().message();
    }
    for (auto& item : closing) {
      item.error.reset();
      if (const auto& unnoted = cuts[item.cut].error) {
        item.error = *unnoted;
        continue;
      }
      db::MessageRowUpdate close;
      switch (item.action) {
        case RecoveryAction::FailOpenToolCall:
          close.status = std::string("error");
          close.content = failed_tool_call_content(item.row->content);
          break;
        case RecoveryAction::FailCutText:
          close.status = std::string("error");
          close.hidden = false;
          break;
        case RecoveryAction::FinishVisibleOutput:
        case RecoveryAction::FinishEmptyPlaceholder:
          close.status = std::string("finish");
          close.hidden = item.action == RecoveryAction::FinishEmptyPlaceholder;
          break;
      }
      auto written = tx.update_message(item.row->id, close);
      if (!written) item.error = written.error().message();
    }
    return true;
  };
  auto transaction = conversation_repo_->write_transaction(std::move(body));
  auto committed = co_await std::move(transaction);
  if (!committed) {
    // Nothing of the transaction was written.
    for (auto& item : closing) item.error = committed.error().message();
  }

  std::uint64_t recovered = 0;
  for (const auto& item : closing) {
    if (!item.error) {
      ++recovered;
      log_stale_row(base::log::Level::Info, "startup recovery closed stale runtime message",
                    *item.row, base::log::Field("message_type", item.row->type),
                    base::log::Field("recovery_action", debug_name(item.action)));
    } else {
      log_stale_row(base::log::Level::Warn,
                    "startup recovery failed to close stale runtime message", *item.row,
                    base::log::Field("error", *item.error));
    }
  }
  if (recovered > 0) {
    base::log::info(kStartupRecoveryTarget, "startup recovery completed for stale runtime messages",
                    {{"recovered", recovered}});
  }
}

}  // namespace quroui::conversation
