#include "quroui_conversation/convert.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace quroui::conversation {
// The helpers live in a namespace of their own: the component is compiled in
// unity batches, where other files' file-scope helpers share the unit.
namespace convert_rows {
namespace {

// The members of `extra` that hold the connection settings of our own tool
// servers; their "token" lets whoever holds it act as the agent, so it never
// leaves the server in an answer.
constexpr std::string_view kToolServerConfigKeys[] = {"team_mcp_stdio_config", "guide_mcp_config"};

// One path split the way a path-prefix test needs it: a leading "/" is a
// component of its own, repeated separators and inner "." collapse, a
// trailing separator means nothing.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  if (!path.empty() && path.front() == '/') {
    out.push_back(path.substr(0, 1));
    pos = 1;
  }
  const bool relative = out.empty();
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // A leading "." of a relative path is kept: "./a" is not "a".
    const bool keep_dot = relative && pos == 0;
    if (!part.empty() && (part != "." || keep_dot)) out.push_back(part);
    pos = end + 1;
  }
  return out;
}

bool path_is_within(std::string_view path, std::string_view root) {
  const auto inner = path_components(path);
  const auto outer = path_components(root);
  if (outer.size() > inner.size()) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

bool is_temporary_workspace(const base::Json& extra, const std::filesystem::path& workspace_root) {
  if (!extra.is_object()) return false;
  auto it = extra.find("workspace");
  if (it == extra.end() || !it->is_string()) return false;
  const auto& workspace = it->get_ref<const std::string&>();
  return !workspace.empty() && path_is_within(workspace, workspace_root.native());
}

// The string member `key` of an object, else that of `alias`.
const std::string* string_member(const base::Json& value, std::string_view key,
                                 std::string_view alias) {
  const std::string* found = base::string_member(value, key);
  return found != nullptr ? found : base::string_member(value, alias);
}

// The stored model: {"provider_id", "model", "use_model"} in either key
// case, or the older {"id", "use_model"} form whose model is the use_model.
ConversationResult<common::ProviderWithModel> model_from_text(const std::string& text) {
  auto parsed = base::parse_json(text);
  if (!parsed)
    return std::unexpected(
        ConversationError::internal("Invalid model JSON: " + parsed.error().message));
  const base::Json& value = parsed->value;
  const std::string* use_model = string_member(value, "use_model", "useModel");
  common::ProviderWithModel out;
  if (use_model != nullptr) out.use_model = *use_model;
  if (const std::string* provider_id = string_member(value, "provider_id", "providerId")) {
    out.provider_id = *provider_id;
    if (const std::string* model = base::string_member(value, "model")) out.model = *model;
    return out;
  }
  if (const std::string* id = base::string_member(value, "id")) {
    out.provider_id = *id;
    if (use_model != nullptr) out.model = *use_model;
    return out;
  }
  return std::unexpected(ConversationError::internal(
      "Model JSON missing both 'provider_id'/'providerId' and 'id': " + text));
}

template <base::JsonEnum E>
ConversationResult<std::optional<E>> optional_enum(const std::optional<std::string>& text) {
  if (!text) return std::optional<E>();
  auto value = string_to_enum<E>(*text);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<E>(*value);
}

ConversationResult<base::Json> parse_stored_json(std::string_view text, std::string_view what) {
  auto parsed = base::parse_json(text);
  if (!parsed) {
    return std::unexpected(ConversationError::internal(std::string(what) + parsed.error().message));
  }
  return std::move(parsed->value);
}

bool is_compactable(common::MessageType type) {
  using T = common::MessageType;
  return type == T::ToolCall || type == T::ToolGroup || type == T::AcpToolCall;
}

// Trimmed non-blank strings of `value`, depth first; object members come in
// ascending key order because that is the order the JSON value keeps them in.
void collect_strings(const base::Json& value, std::string& out) {
  if (value.is_string()) {
    std::string_view text = base::trim_unicode(value.get_ref<const std::string&>());
    if (text.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& child : value) collect_strings(child, out);
  }
}

}  // namespace
}  // namespace convert_rows

ConversationResult<api_types::ConversationResponse> row_to_response(
    db::models::ConversationRow row, const std::filesystem::path& workspace_root) {
  auto extra = convert_rows::parse_stored_json(row.extra, "Invalid extra JSON: ");
  if (!extra) return std::unexpected(std::move(extra.error()));
  return row_to_response_with_extra(std::move(row), std::move(*extra), workspace_root);
}

ConversationResult<api_types::ConversationResponse> row_to_response_with_extra(
    db::models::ConversationRow row, base::Json extra,
    const std::filesystem::path& workspace_root) {
  if (extra.is_object()) {
    extra["is_temporary_workspace"] = convert_rows::is_temporary_workspace(extra, workspace_root);
    for (std::string_view key : convert_rows::kToolServerConfigKeys) {
      auto it = extra.find(key);
      if (it != extra.end() && it->is_object()) it->erase("token");
    }
  }

  // The type is checked first so that it is the error reported when several
  // columns are bad.
  auto type = string_to_enum<common::AgentType>(row.type);
  if (!type) return std::unexpected(std::move(type.error()));

  auto status = common::ConversationStatus::Finished;
  if (row.status && !row.status->empty()) {
    auto parsed = string_to_enum<common::ConversationStatus>(*row.status);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    status = *parsed;
  }

  auto source = convert_rows::optional_enum<common::ConversationSource>(row.source);
  if (!source) return std::unexpected(std::move(source.error()));

  std::optional<common::ProviderWithModel> model;
  if (row.model) {
    auto parsed = convert_rows::model_from_text(*row.model);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    model = std::move(*parsed);
  }

  api_types::ConversationResponse out;
  out.id = std::move(row.id);
  out.name = std::move(row.name);
  out.type = *type;
  out.model = std::move(model);
  out.status = status;
  out.source = *source;
  out.pinned = row.pinned;
  out.pinned_at = row.pinned_at;
  out.channel_chat_id = std::move(row.channel_chat_id);
  out.created_at = row.created_at;
  out.modified_at = row.updated_at;
  out.extra = std::move(extra);
  return out;
}

ConversationResult<api_types::MessageResponse> row_to_message_response(db::models::MessageRow row) {
  auto type = string_to_enum<common::MessageType>(row.type);
  if (!type) return std::unexpected(std::move(type.error()));
  auto position = convert_rows::optional_enum<common::MessagePosition>(row.position);
  if (!position) return std::unexpected(std::move(position.error()));
  auto status = convert_rows::optional_enum<common::MessageStatus>(row.status);
  if (!status) return std::unexpected(std::move(status.error()));
  auto content = convert_rows::parse_stored_json(row.content, "Invalid message content JSON: ");
  if (!content) return std::unexpected(std::move(content.error()));

  api_types::MessageResponse out;
  out.id = std::move(row.id);
  out.conversation_id = std::move(row.conversation_id);
  out.msg_id = std::move(row.msg_id);
  out.type = *type;
  out.content = std::move(*content);
  out.position = *position;
  out.status = *status;
  out.hidden = row.hidden;
  out.created_at = row.created_at;
  return out;
}

ConversationResult<api_types::MessageResponse> row_to_message_response_compact(
    db::models::MessageRow row) {
  // Decided on the stored length, so that a small message is never walked.
  const std::size_t original_size = row.content.size();
  auto message = row_to_message_response(std::move(row));
  if (!message || !convert_rows::is_compactable(message->type) ||
      original_size <= kCompactContentThreshold) {
    return message;
  }
  bool truncated = false;
  truncate_large_strings(message->content, truncated);
  if (truncated && message->content.is_object()) {
    message->content["_compact"] = base::Json{{"truncated", true},
                                              {"original_size", original_size},
                                              {"preview_chars", kCompactStringLimit}};
  }
  return message;
}

void truncate_large_strings(base::Json& value, bool& truncated) {
  // An explicit stack: the value may come from anywhere, not only from the
  // depth-limited parser.
  std::vector<base::Json*> pending{&value};
  while (!pending.empty()) {
    base::Json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      auto& text = current->get_ref<std::string&>();
      const std::size_t keep = base::utf8_prefix(text, kCompactStringLimit).size();
      if (keep < text.size()) {
        text.resize(keep);
        text.append(kTruncationMarker);
        truncated = true;
      }
    } else if (current->is_array() || current->is_object()) {
      for (auto& child : *current) pending.push_back(&child);
    }
  }
}

ConversationResult<api_types::MessageSearchItem> search_row_to_item(
    db::MessageSearchRow row, const std::filesystem::path& workspace_root) {
  db::models::ConversationRow conversation_row;
  conversation_row.id = std::move(row.conversation_id);
  conversation_row.name = std::move(row.conversation_name);
  conversation_row.type = std::move(row.conversation_type);
  conversation_row.extra = std::move(row.conversation_extra);
  conversation_row.model = std::move(row.conversation_model);
  conversation_row.status = std::move(row.conversation_status);
  conversation_row.source = std::move(row.conversation_source);
  conversation_row.channel_chat_id = std::move(row.conversation_channel_chat_id);
  conversation_row.pinned = row.conversation_pinned;
  conversation_row.pinned_at = row.conversation_pinned_at;
  conversation_row.created_at = row.conversation_created_at;
  conversation_row.updated_at = row.conversation_updated_at;
  auto conversation = row_to_response(std::move(conversation_row), workspace_root);
  if (!conversation) return std::unexpected(std::move(conversation.error()));

  api_types::MessageSearchItem out;
  out.preview_text = extract_preview_text(row.content);
  out.message_id = std::move(row.message_id);
  out.message_type = std::move(row.type);
  out.message_created_at = row.created_at;
  out.conversation = std::move(*conversation);
  return out;
}

std::string extract_preview_text(std::string_view content) {
  if (auto parsed = base::parse_json(content)) {
    std::string joined;
    convert_rows::collect_strings(parsed->value, joined);
    std::string preview = base::collapse_unicode_whitespace(joined);
    if (!preview.empty()) return preview;
  }
  return base::collapse_unicode_whitespace(content);
}

ConversationResult<api_types::ConversationArtifactResponse> row_to_artifact_response(
    db::models::ConversationArtifactRow row) {
  auto kind = string_to_enum<api_types::ConversationArtifactKind>(row.kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto status = string_to_enum<api_types::ConversationArtifactStatus>(row.status);
  if (!status) return std::unexpected(std::move(status.error()));
  auto payload = convert_rows::parse_stored_json(row.payload, "Invalid artifact payload JSON: ");
  if (!payload) return std::unexpected(std::move(payload.error()));

  api_types::ConversationArtifactResponse out;
  out.id = std::move(row.id);
  out.conversation_id = std::move(row.conversation_id);
  out.cron_job_id = std::move(row.cron_job_id);
  out.kind = *kind;
  out.status = *status;
  out.payload = std::move(*payload);
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

}  // namespace quroui::conversation
