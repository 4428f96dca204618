// Row of `messages`: one stored message of a conversation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "quroui_db/row.h"

namespace quroui::db::models {

struct MessageRow {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> msg_id;
  std::string type;
  std::string content;
  std::optional<std::string> position;
  std::optional<std::string> status;
  bool hidden = false;
  std::int64_t created_at = 0;

  friend bool operator==(const MessageRow&, const MessageRow&) = default;
};
constexpr auto sql_row(base::Tag<MessageRow>) {
  using R = MessageRow;
  return row<R>(column("id", &R::id), column("conversation_id", &R::conversation_id),
                column("msg_id", &R::msg_id), column("type", &R::type),
                column("content", &R::content), column("position", &R::position),
                column("status", &R::status), column("hidden", &R::hidden),
                column("created_at", &R::created_at));
}

}  // namespace quroui::db::models
