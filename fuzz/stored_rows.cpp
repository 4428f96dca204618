// Stored conversation, message and artifact rows as the database hands them
// back: whatever text a column holds, a conversion answers a record or an
// Internal error, never crashes. The input is up to six texts separated by
// NUL bytes (which no JSON text holds): extra, model, status, type, message
// content, artifact payload. An empty model or status column counts as
// absent.
//
// Properties: a converted record writes JSON that reads back; the tool
// servers' access tokens never appear in an answer; a compacted tool message
// keeps no string over the limit and never splits a character; a preview is
// already collapsed and stays valid UTF-8; the readers of a conversation's
// extra and model that its agent is built from answer or fail readably, and
// keep a job id and every skill name they were given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_api_types/agent_build_extra.h"
#include "quroui_api_types/team.h"
#include "quroui_conversation/convert.h"
#include "quroui_conversation/extra.h"

namespace {

namespace conv = quroui::conversation;
namespace models = quroui::db::models;

const std::filesystem::path kWorkspaceRoot = "/tmp/quroui/workspaces";

template <class R>
void require_written_json_reads(const R& record) {
  const std::string text = base::write_json(record);
  fuzz::require(base::parse_json(text).has_value(), "a converted record writes readable JSON");
}

void require_internal(const conv::ConversationError& error) {
  fuzz::require(error.kind() == conv::ConversationError::Kind::Internal,
                "a stored row that does not read fails as Internal");
  fuzz::require(!error.reason().empty(), "a conversion failure says why");
}

void require_answer_extra(const base::Json& extra) {
  if (!extra.is_object()) return;
  for (const char* key : {"team_mcp_stdio_config", "guide_mcp_config"}) {
    auto it = extra.find(key);
    fuzz::require(it == extra.end() || !it->is_object() || !it->contains("token"),
                  "a tool server's token never reaches an answer");
  }
  fuzz::require(
      extra.contains("is_temporary_workspace") && extra["is_temporary_workspace"].is_boolean(),
      "an object extra carries the temporary-workspace flag");
}

// Every string at most the limit plus the marker, and whole characters.
void require_compacted(const base::Json& value) {
  std::vector<const base::Json*> pending{&value};
  while (!pending.empty()) {
    const base::Json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      const auto& text = current->get_ref<const std::string&>();
      fuzz::require(base::is_valid_utf8(text), "a cut string holds whole characters");
      std::string_view kept = text;
      if (kept.ends_with(conv::kTruncationMarker)) {
        kept.remove_suffix(conv::kTruncationMarker.size());
      }
      fuzz::require(base::utf8_prefix(kept, conv::kCompactStringLimit).size() == kept.size(),
                    "no compacted string is longer than the limit");
    } else if (current->is_array() || current->is_object()) {
      for (const auto& child : *current) pending.push_back(&child);
    }
  }
}

// A parsed content with its first few non-empty strings repeated past the
// string limit (more than four bytes per allowed character, so more
// characters than allowed whatever the encoding), written out and padded
// over the content threshold: the compact path then runs on the fuzzer's own
// strings from inputs far smaller than a real tool output. `grew` tells
// whether any string was repeated.
std::string grown_content(base::Json value, bool& grew) {
  constexpr int kMaxGrown = 8;  // keeps one run's text near a hundred kilobytes
  int grown = 0;
  std::vector<base::Json*> pending{&value};
  while (!pending.empty() && grown < kMaxGrown) {
    base::Json* current = pending.back();
    pending.pop_back();
    if (current->is_string()) {
      auto& text = current->get_ref<std::string&>();
      if (text.empty()) continue;
      const std::string unit = text;
      while (text.size() <= 4 * conv::kCompactStringLimit) text += unit;
      ++grown;
    } else if (current->is_array() || current->is_object()) {
      for (auto& child : *current) pending.push_back(&child);
    }
  }
  grew = grown > 0;
  std::string text = base::dump_compact(value);
  if (text.size() <= conv::kCompactContentThreshold) {
    text.append(conv::kCompactContentThreshold + 1 - text.size(), ' ');
  }
  return text;
}

models::MessageRow message_row(std::string type, std::string content) {
  models::MessageRow row;
  row.id = "m";
  row.conversation_id = "c";
  row.type = std::move(type);
  row.content = std::move(content);
  return row;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [extra, model, status, type, content, payload] =
      fuzz::split_fields<6>(fuzz::as_text(data, size), '\0');

  models::ConversationRow conversation;
  conversation.id = "c";
  conversation.name = "n";
  conversation.type = std::string(type);
  conversation.extra = std::string(extra);
  conversation.model = fuzz::optional_column(model);
  conversation.status = fuzz::optional_column(status);
  conversation.source = fuzz::optional_column(status);
  if (auto response = conv::row_to_response(conversation, kWorkspaceRoot)) {
    require_answer_extra(response->extra);
    require_written_json_reads(*response);
  } else {
    require_internal(response.error());
  }

  // The readers the agent's options are built with: whatever the columns
  // hold, an answer or a readable error.
  if (auto parsed = conv::parse_extra(conversation)) {
    if (auto record = base::read_value<quroui::api_types::AcpBuildExtra>(*parsed)) {
      const bool had_cron_job = record->cron_job_id.has_value();
      conv::normalize_cron_alias(conversation, *parsed, record->cron_job_id);
      fuzz::require(!had_cron_job || record->cron_job_id.has_value(), "a present job id stays");
      require_written_json_reads(*record);
    } else {
      fuzz::require(!record.error().message.empty(), "a refused build record says why");
    }
    const base::Json* skills =
        parsed->is_object() && parsed->contains("skills") ? &(*parsed)["skills"] : nullptr;
    if (auto names = conv::parse_string_array(skills)) {
      fuzz::require(skills != nullptr && names->size() == skills->size(),
                    "every skill name is kept");
    }
    (void)quroui::api_types::TeamSessionBinding::from_extra_value(*parsed);
  } else {
    require_internal(parsed.error());
  }
  const auto chosen = conv::provider_model_from_conversation_row(conversation);
  if (chosen.provider_id.empty() && !conversation.model) {
    fuzz::require(chosen.model.empty() && !chosen.use_model, "no model column, no model");
  }
  require_written_json_reads(chosen);

  quroui::db::MessageSearchRow hit;
  hit.type = std::string(type);
  hit.content = std::string(content);
  hit.conversation_type = "acp";
  hit.conversation_extra = std::string(extra);
  if (auto item = conv::search_row_to_item(hit, kWorkspaceRoot)) {
    fuzz::require(item->preview_text == conv::extract_preview_text(content),
                  "a search hit previews its content");
    require_written_json_reads(*item);
  } else {
    require_internal(item.error());
  }

  const std::string preview = conv::extract_preview_text(content);
  fuzz::require(base::collapse_unicode_whitespace(preview) == preview,
                "a preview has single spaces between words and none around them");
  if (base::is_valid_utf8(content)) {
    fuzz::require(base::is_valid_utf8(preview), "a preview of valid text stays valid");
  }

  auto full = conv::row_to_message_response(message_row("tool_call", std::string(content)));
  auto compact =
      conv::row_to_message_response_compact(message_row("tool_call", std::string(content)));
  fuzz::require(full.has_value() == compact.has_value(), "compact and full agree on errors");
  if (compact) {
    require_written_json_reads(*compact);
    if (content.size() <= conv::kCompactContentThreshold) {
      fuzz::require(compact->content == full->content, "a small tool message is never cut");
    }
    bool grew = false;
    const std::string grown = grown_content(full->content, grew);
    auto cut = conv::row_to_message_response_compact(message_row("tool_call", grown));
    fuzz::require(cut.has_value(), "a grown tool message converts");
    require_compacted(cut->content);
    require_written_json_reads(*cut);
    if (grew && cut->content.is_object()) {
      const base::Json marker{{"original_size", grown.size()},
                              {"preview_chars", conv::kCompactStringLimit},
                              {"truncated", true}};
      fuzz::require(cut->content.value("_compact", base::Json()) == marker,
                    "a cut object says so and how big it was");
    }
  } else {
    require_internal(compact.error());
  }
  if (auto message =
          conv::row_to_message_response(message_row(std::string(type), std::string(content)))) {
    require_written_json_reads(*message);
  } else {
    require_internal(message.error());
  }

  models::ConversationArtifactRow artifact;
  artifact.kind = std::string(type);
  artifact.status = std::string(status);
  artifact.payload = std::string(payload);
  if (auto response = conv::row_to_artifact_response(artifact)) {
    require_written_json_reads(*response);
  } else {
    require_internal(response.error());
  }
  return 0;
}
