// The providers' event messages on a live transcription socket, one per
// line: the first byte picks the provider (even: Deepgram, odd: OpenAI's
// realtime socket, whose transcript state runs over every line in turn;
// after half of them the commit counts as requested).
//
// Properties: a Deepgram result carries a transcript that is not blank; a
// realtime partial is exactly the item's text so far and the item is
// pending; a final is never blank; the close check needs the commit to be
// requested and acknowledged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz/check.h"
#include "quroui_shell/stt_readers.h"

using quroui::shell::UpstreamEvent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  std::vector<std::string_view> lines;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if ((data[0] & 1) == 0) {
    for (auto line : lines) {
      auto event = quroui::shell::parse_deepgram_message(line);
      if (!event) continue;
      fuzz::require(event->kind != UpstreamEvent::Kind::Closed, "a message never closes");
      fuzz::require(!base::trim_unicode(event->text).empty(), "a result is not blank");
    }
    return 0;
  }
  quroui::shell::RealtimeTranscriptState state;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == lines.size() / 2) state.commit_requested = true;
    auto result = state.on_text(lines[i]);
    if (state.commit_acknowledged) {
      fuzz::require(state.commit_requested, "only a requested commit is acknowledged");
    }
    if (!result || !*result) continue;
    const UpstreamEvent& event = **result;
    fuzz::require(event.kind != UpstreamEvent::Kind::Closed, "an event never closes");
    if (event.kind == UpstreamEvent::Kind::Final) {
      fuzz::require(!base::trim_unicode(event.text).empty(), "a final is not blank");
    } else {
      bool found = false;
      for (const auto& [item, text] : state.partials) {
        if (text == event.text && state.pending_items.contains(item)) found = true;
      }
      fuzz::require(found, "a partial is a pending item's text so far");
    }
  }
  if (state.ready_to_close()) {
    fuzz::require(
        state.commit_requested && state.commit_acknowledged && state.pending_items.empty(),
        "closing waits for the commit and every item");
  }
  return 0;
}
