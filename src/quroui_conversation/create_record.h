// The record of a new conversation: the stored text of the common
// enumerations, the text of the extra document, and the conversation row
// creation inserts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"
#include "quroui_common/enums.h"
#include "quroui_conversation/error.h"
#include "quroui_db/models/conversation.h"

namespace quroui::conversation {

// The stored text of an AgentType, ConversationSource or ConversationStatus:
// its wire name, as its JSON writer writes it ("openclaw-gateway",
// "dingtalk", "finished").
template <class E>
ConversationResult<std::string> enum_to_db(E value) {
  return std::string(base::wire_name(value));
}

// The extra document as stored: compact JSON, the members of every object
// in ascending byte order of their keys, only the quotation mark, the
// reverse solidus and control characters escaped.
std::string encode_extra(const base::Json& extra);

// What the conversation row of a new conversation is made of.
struct NewConversationRecord {
  std::string id;
  std::string user_id;
  std::optional<std::string> name;
  std::optional<std::string> channel_chat_id;
  common::ConversationSource source = common::ConversationSource::Quroui;
  std::int64_t created_at = 0;
};

// The row as creation stores it: type "acp", status "pending", no model, not
// pinned, `created_at` in both times, the name or the empty text, `extra`
// encoded; extra_too_large() when the encoded `extra` is over
// kMaxExtraBytes.
ConversationResult<db::models::ConversationRow> new_conversation_row(
    const NewConversationRecord& record, const base::Json& extra);

}  // namespace quroui::conversation
