// Query-string records of the conversation routes. They are read with
// base::read_query; a query that does not read is answered with the
// plain-text 400 of base::query_rejection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/query_string.h"

namespace quroui::api_types {

// GET /api/conversations: the page of conversations to list.
struct ListConversationsQuery {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  std::optional<std::string> source;  // a conversation source name; checked by the route
  std::optional<std::string> cron_job_id;
  std::optional<bool> pinned;
};
constexpr auto json_record(base::Tag<ListConversationsQuery>) {
  using R = ListConversationsQuery;
  return base::record<R>("ListConversationsQuery", base::optional("cursor", &R::cursor),
                         base::optional("limit", &R::limit), base::optional("source", &R::source),
                         base::optional("cron_job_id", &R::cron_job_id),
                         base::optional("pinned", &R::pinned));
}

// GET /api/conversations/{id}/messages: the page of messages to list.
struct ListMessagesQuery {
  std::optional<std::uint32_t> page;       // counted from 1; 1 when absent
  std::optional<std::uint32_t> page_size;  // 50 when absent
  std::optional<std::string> order;
  std::optional<std::string> content_mode;

  std::uint32_t page_or_default() const { return page.value_or(1); }
  std::uint32_t page_size_or_default() const { return page_size.value_or(50); }
  // Newest first only for exactly "DESC" or "desc"; oldest first otherwise.
  bool newest_first() const { return order && (*order == "DESC" || *order == "desc"); }
  // The compact listing only for exactly "compact".
  bool compact() const { return content_mode && *content_mode == "compact"; }
};
constexpr auto json_record(base::Tag<ListMessagesQuery>) {
  using R = ListMessagesQuery;
  return base::record<R>("ListMessagesQuery", base::optional("page", &R::page),
                         base::optional("page_size", &R::page_size),
                         base::optional("order", &R::order),
                         base::optional("content_mode", &R::content_mode));
}

// GET /api/messages/search: a text search over the user's messages. The route
// refuses a keyword that is blank after trimming.
struct SearchMessagesQuery {
  std::string keyword;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> page_size;
};
constexpr auto json_record(base::Tag<SearchMessagesQuery>) {
  using R = SearchMessagesQuery;
  return base::record<R>("SearchMessagesQuery", base::field("keyword", &R::keyword),
                         base::optional("page", &R::page),
                         base::optional("page_size", &R::page_size));
}
inline constexpr std::string_view kEmptyKeyword = "keyword must not be empty";

// GET /api/conversations/{id}/approvals/check. The route refuses an action
// that is blank after trimming.
struct ApprovalCheckQuery {
  std::string action;
  std::optional<std::string> command_type;
};
constexpr auto json_record(base::Tag<ApprovalCheckQuery>) {
  using R = ApprovalCheckQuery;
  return base::record<R>("ApprovalCheckQuery", base::field("action", &R::action),
                         base::optional("command_type", &R::command_type));
}
inline constexpr std::string_view kEmptyAction = "action must not be empty";

}  // namespace quroui::api_types
