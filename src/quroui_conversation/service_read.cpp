// Reading conversations and messages: the list with its read repair, one
// conversation with its runtime summary, associated conversations, the
// message pages, one message and the search.
#include <fmt/format.h>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_conversation/convert.h"
#include "quroui_conversation/extra.h"
#include "quroui_conversation/service.h"
#include "quroui_conversation/skill_snapshot.h"

namespace quroui::conversation {
namespace {

using api_types::ConversationResponse;
using api_types::MessageResponse;

// A repaired `extra` to write back while the stored text is still the one
// it was computed from.
struct ExtraRepair {
  std::string conversation_id;
  std::string stored;
  std::string repaired;
};

// Writes the repairs in one transaction; each only while its row's stored
// text is unchanged, so a concurrent update is never overwritten. Failures
// are logged: a read never fails because its repair could not be stored.
base::Task<void> write_repairs(db::IConversationRepository& repo,
                               const std::vector<ExtraRepair>& repairs) {
  std::function<bool(db::ConversationTx&)> body = [&repairs](db::ConversationTx& tx) {
    for (const auto& repair : repairs) {
      auto written =
          tx.update_extra_if_unchanged(repair.conversation_id, repair.stored, repair.repaired);
      if (!written) {
        base::log::warn(
            kServiceTarget, "backfill persist failed; returning in-memory value",
            {{"conversation_id", repair.conversation_id}, {"error", written.error().message()}});
      }
    }
    return true;
  };
  auto done = co_await repo.write_transaction(std::move(body));
  if (!done) {
    for (const auto& repair : repairs) {
      base::log::warn(
          kServiceTarget, "backfill persist failed; returning in-memory value",
          {{"conversation_id", repair.conversation_id}, {"error", done.error().message()}});
    }
  }
}

// The repair itself: both rules always run.
bool repair_extra(base::Json& extra, const std::vector<std::string>& auto_inject) {
  const bool skills = backfill_skills_if_missing(extra, auto_inject);
  const bool alias = backfill_cron_job_id_alias(extra);
  return skills || alias;
}

bool is_tool_message(std::string_view type) {
  return type == "tool_call" || type == "tool_group" || type == "acp_tool_call";
}

bool is_compacted(const MessageResponse& message) {
  if (!message.content.is_object()) return false;
  auto it = message.content.find("_compact");
  if (it == message.content.end() || !it->is_object()) return false;
  auto truncated = it->find("truncated");
  return truncated != it->end() && truncated->is_boolean() && truncated->get<bool>();
}

}  // namespace

base::Task<void> ConversationService::backfill_extra_inplace(std::string id,
                                                             std::string stored_extra,
                                                             base::Json& extra) const {
  const auto names = co_await auto_inject_names();
  if (!repair_extra(extra, names)) co_return;
  std::vector<ExtraRepair> repairs{
      {std::move(id), std::move(stored_extra), base::dump_compact(extra)}};
  co_await write_repairs(*conversation_repo_, repairs);
}

base::Task<ConversationResult<common::PaginatedResult<ConversationResponse>>>
ConversationService::list(std::string user_id, api_types::ListConversationsQuery query) const {
  db::ConversationFilters filters{std::move(query.cursor), query.limit.value_or(0),
                                  std::move(query.source), std::move(query.cron_job_id),
                                  query.pinned};
  auto page = co_await conversation_repo_->list_paginated(user_id, std::move(filters));
  if (!page) co_return std::unexpected(ConversationError::from_db(page.error()));

  // The automatically injected names are asked for once per page: every
  // row of one answer is repaired against the same list.
  const auto names = co_await auto_inject_names();
  common::PaginatedResult<ConversationResponse> result;
  result.total = page->total;
  result.has_more = page->has_more;
  result.items.reserve(page->items.size());
  std::vector<ExtraRepair> repairs;
  for (auto& row : page->items) {
    auto parsed = base::parse_json(row.extra);
    if (!parsed) {
      base::log::warn(kServiceTarget, "Skipping unreadable conversation row in list",
                      {{"conversation_id", row.id}, {"error", parsed.error().message}});
      continue;
    }
    base::Json extra = std::move(parsed->value);
    if (repair_extra(extra, names)) {
      // The conversion below never reads the stored text: it moves into the repair.
      repairs.push_back({row.id, std::move(row.extra), base::dump_compact(extra)});
    }
    std::string id = row.id;
    auto converted = row_to_response_with_extra(std::move(row), std::move(extra), workspace_root_);
    if (!converted) {
      base::log::warn(kServiceTarget, "Skipping unreadable conversation row in list",
                      {{"conversation_id", id}, {"error", converted.error().to_string()}});
      continue;
    }
    result.items.push_back(std::move(*converted));
  }
  if (!repairs.empty()) co_await write_repairs(*conversation_repo_, repairs);
  co_return result;
}

base::Task<ConversationResult<ConversationResponse>> ConversationService::get(
    std::string id, std::string user_id) const {
  auto row = co_await owned_row(id, user_id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  auto parsed = base::parse_json(row->extra);
  if (!parsed) {
    co_return std::unexpected(
        ConversationError::internal("Invalid extra JSON: " + parsed.error().message));
  }
  base::Json extra = std::move(parsed->value);
  co_await backfill_extra_inplace(id, row->extra, extra);
  auto converted = row_to_response_with_extra(std::move(*row), std::move(extra), workspace_root_);
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  converted->runtime = co_await runtime_summary_for(std::move(id));
  co_return std::move(*converted);
}

namespace {

// Rows in order as answers; the first that does not render is the error.
ConversationResult<std::vector<ConversationResponse>> rows_to_responses(
    std::vector<db::models::ConversationRow> rows, const std::filesystem::path& workspace_root) {
  std::vector<ConversationResponse> items;
  items.reserve(rows.size());
  for (auto& row : rows) {
    auto converted = row_to_response(std::move(row), workspace_root);
    if (!converted) return std::unexpected(std::move(converted.error()));
    items.push_back(std::move(*converted));
  }
  return items;
}

}  // namespace

base::Task<ConversationResult<std::vector<ConversationResponse>>>
ConversationService::list_associated(std::string id, std::string user_id) const {
  auto anchor = co_await owned_row(id, user_id);
  if (!anchor) co_return std::unexpected(std::move(anchor.error()));
  auto rows = co_await conversation_repo_->list_associated(std::move(user_id), std::move(id));
  if (!rows) co_return std::unexpected(ConversationError::from_db(rows.error()));
  co_return rows_to_responses(std::move(*rows), workspace_root_);
}

base::Task<ConversationResult<std::vector<ConversationResponse>>>
ConversationService::list_by_cron_job(std::string user_id, std::string cron_job_id) const {
  auto rows =
      co_await conversation_repo_->list_by_cron_job(std::move(user_id), std::move(cron_job_id));
  if (!rows) co_return std::unexpected(ConversationError::from_db(rows.error()));
  co_return rows_to_responses(std::move(*rows), workspace_root_);
}

base::Task<ConversationResult<common::PaginatedResult<MessageResponse>>>
ConversationService::list_messages(std::string id, std::string user_id,
                                   api_types::ListMessagesQuery query) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  const std::uint32_t page = query.page_or_default();
  const std::uint32_t page_size = query.page_size_or_default();
  const bool descending = query.newest_first();
  const bool compact = query.compact();
  auto rows = co_await conversation_repo_->get_messages(id, page, page_size, descending);
  if (!rows) co_return std::unexpected(ConversationError::from_db(rows.error()));

  common::PaginatedResult<MessageResponse> result;
  result.total = rows->total;
  result.has_more = rows->has_more;
  result.items.reserve(rows->items.size());
  std::uint64_t original_bytes = 0;
  std::uint64_t compacted = 0;
  for (auto& row : rows->items) {
    original_bytes += row.content.size();
    auto converted = compact ? row_to_message_response_compact(std::move(row))
                             : row_to_message_response(std::move(row));
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    if (compact && is_compacted(*converted)) ++compacted;
    result.items.push_back(std::move(*converted));
  }
  if (compacted > 0) {
    std::uint64_t response_bytes = 0;
    for (const auto& item : result.items) response_bytes += base::dump_compact(item.content).size();
    base::log::info(kServiceTarget, "Compacted tool message list response",
                    {{"conversation_id", id},
                     {"page", page},
                     {"page_size", page_size},
                     {"order", query.order.value_or("")},
                     {"items", result.items.size()},
                     {"total", result.total},
                     {"compacted", compacted},
                     {"total_original_content_bytes", original_bytes},
                     {"total_response_content_bytes", response_bytes}});
  }
  co_return result;
}

base::Task<ConversationResult<MessageResponse>> ConversationService::get_message(
    std::string id, std::string message_id, std::string user_id) const {
  auto owned = co_await owned_row(id, user_id);
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  auto row = co_await conversation_repo_->get_message(id, message_id);
  if (!row) co_return std::unexpected(ConversationError::from_db(row.error()));
  if (!*row) co_return std::unexpected(ConversationError::message_not_found(message_id));
  const std::size_t content_bytes = (*row)->content.size();
  const std::string type = (*row)->type;
  auto converted = row_to_message_response(std::move(**row));
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  if (is_tool_message(type) || content_bytes > kCompactContentThreshold) {
    base::log::info(kServiceTarget, "Loaded full message content",
                    {{"conversation_id", id},
                     {"message_id", message_id},
                     {"message_type", type},
                     {"content_bytes", content_bytes}});
  }
  co_return std::move(*converted);
}

base::Task<ConversationResult<common::PaginatedResult<api_types::MessageSearchItem>>>
ConversationService::search_messages(std::string user_id,
                                     api_types::SearchMessagesQuery query) const {
  if (base::trim_unicode(query.keyword).empty()) {
    co_return std::unexpected(
        ConversationError::bad_request(std::string(api_types::kEmptyKeyword)));
  }
  auto rows = co_await conversation_repo_->search_messages(
      std::move(user_id), std::move(query.keyword), query.page.value_or(1),
      query.page_size.value_or(20));
  if (!rows) co_return std::unexpected(ConversationError::from_db(rows.error()));
  common::PaginatedResult<api_types::MessageSearchItem> result;
  result.total = rows->total;
  result.has_more = rows->has_more;
  result.items.reserve(rows->items.size());
  for (auto& row : rows->items) {
    auto item = search_row_to_item(std::move(row), workspace_root_);
    if (!item) co_return std::unexpected(std::move(item.error()));
    result.items.push_back(std::move(*item));
  }
  co_return result;
}

}  // namespace quroui::conversation
