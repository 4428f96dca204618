// A team message as the user or an agent wrote it, turned into the row shown
// in a slot's conversation. The first byte picks the sender (even: the user,
// odd: a teammate) and whether notes are stripped; the rest is the text.
//
// Properties: stripping never crashes, never grows the text, keeps valid
// UTF-8 valid, leaves a text without the note marker merely trimmed, and
// gives nothing left to trim; the row's content is compact JSON that reads
// back as an object whose "content" is the shown text (the stripped one for
// the user's message when asked, the unchanged one for a teammate's), with
// the teammate keys exactly for a teammate's message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_team/projection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const bool from_teammate = (mode & 1) != 0;
  const bool strip = (mode & 2) != 0;

  const std::string stripped = quroui::team::strip_system_notes(text);
  fuzz::require(stripped.size() <= text.size(), "stripping never grows the text");
  fuzz::require(base::trim_unicode(stripped) == stripped, "a stripped text is trimmed");
  if (base::is_valid_utf8(text)) {
    fuzz::require(base::is_valid_utf8(stripped), "stripping keeps valid UTF-8 valid");
  }
  if (text.find("[SYSTEM NOTE:") == std::string_view::npos) {
    fuzz::require(stripped == base::trim_unicode(text), "a text without notes is only trimmed");
  }

  auto request =
      quroui::team::TeamProjectionRequest::user_visible("t1", "s1", "c1", std::string(text));
  request.strip_notes = strip;
  if (from_teammate) {
    request.source = quroui::team::ProjectionFromTeammate{.from_slot_id = "s2",
                                                          .from_name = std::string(text),
                                                          .sender_backend = std::nullopt,
                                                          .sender_conversation_id = "c2"};
  }
  const auto row = quroui::team::TeamMessageProjection::build_message_row(request, "m", 1);
  auto content = base::parse_json(row.content);
  fuzz::require(content.has_value(), "the row's content is JSON that reads back");
  fuzz::require(content->value.is_object(), "the row's content is an object");
  fuzz::require(base::dump_compact(content->value) == row.content, "the content is compact");
  fuzz::require(content->value.size() == (from_teammate ? 5u : 1u),
                "the content holds the sender's keys only");
  if (base::is_valid_utf8(text)) {
    const std::string& shown = (!from_teammate && strip) ? stripped : std::string(text);
    fuzz::require(content->value.at("content") == shown, "the content is the shown text");
  }
  return 0;
}
