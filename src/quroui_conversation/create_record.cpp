#include "quroui_conversation/create_record.h"

#include "quroui_conversation/extra.h"

namespace quroui::conversation {

std::string encode_extra(const base::Json& extra) {
  // The document is a key-ordered map, so the compact dump already lists
  // members in byte order; strings that are not UTF-8 cannot occur in a
  // parsed document and would be replaced rather than fail.
  return base::dump_compact(extra);
}

ConversationResult<db::models::ConversationRow> new_conversation_row(
    const NewConversationRecord& record, const base::Json& extra) {
  auto type = enum_to_db(common::AgentType::Acp);
  if (!type) return std::unexpected(std::move(type.error()));
  auto status = enum_to_db(common::ConversationStatus::Pending);
  if (!status) return std::unexpected(std::move(status.error()));
  auto source = enum_to_db(record.source);
  if (!source) return std::unexpected(std::move(source.error()));
  std::string encoded = encode_extra(extra);
  if (auto fits = check_extra_size(encoded); !fits) return std::unexpected(std::move(fits.error()));
  return db::models::ConversationRow{
      .id = record.id,
      .user_id = record.user_id,
      .name = record.name.value_or(""),
      .type = std::move(*type),
      .extra = std::move(encoded),
      .model = std::nullopt,
      .status = std::move(*status),
      .source = std::move(*source),
      .channel_chat_id = record.channel_chat_id,
      .pinned = false,
      .pinned_at = std::nullopt,
      .created_at = record.created_at,
      .updated_at = record.created_at,
  };
}

}  // namespace quroui::conversation
