// What the Lark plugin makes of a complete payload of the long connection
// (message events, bot-menu presses, card-button presses), the content and
// callback conversions, and the interactive card every reply is sent as.
//
// Events the platform delivers again are recognised by their event id: the
// first sighting is kept for at least 300 s (the sweeper runs every 60 s),
// whether or not the event could be read. Everything goes out on the
// plugin's callback queues; a full queue makes the handler (and so the
// connection's reader) wait, a closed one drops the record.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async_mutex.h"
#include "base/task.h"
#include "base/watch.h"
#include "quroui_api_types/channel.h"
#include "quroui_channel/plugin.h"
#include "quroui_channel/plugins/lark/types.h"

namespace quroui::channel::lark {

inline constexpr std::chrono::seconds kLarkDedupMaxAge{300};
inline constexpr std::chrono::seconds kLarkDedupSweepEvery{60};

// Who the bot is, to tell a group message meant for it, and whether group
// messages that do not mention it are dropped.
struct LarkAudience {
  std::string bot_open_id;
  bool require_mention = false;
};

// The cards the bot posted in threads, by message id, with the thread's
// address: a press on one of them belongs to the thread, which its event
// does not name. The newest kLarkThreadCardsKept are kept.
inline constexpr std::size_t kLarkThreadCardsKept = 1024;
class LarkThreadCards {
 public:
  void remember(std::string message_id, std::string address);
  std::optional<std::string> find(const std::string& message_id) const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::string> address_;
};

// What the receive side keeps for the plugin's life: event id -> first
// sighting, the audience (set before the connection starts), and the
// cards posted in threads.
struct LarkSeenEvents {
  using Clock = std::chrono::steady_clock;
  base::AsyncMutex mutex;
  std::map<std::string, Clock::time_point> first_seen;
  LarkAudience audience;
  LarkThreadCards thread_cards;
};

// True when `event_id` was seen before; records it otherwise.
base::Task<bool> is_duplicate(LarkSeenEvents& seen, std::string event_id,
                              LarkSeenEvents::Clock::time_point now = LarkSeenEvents::Clock::now());
// Removes the ids first seen 300 s or longer before `now`; the count removed.
base::Task<std::size_t> cleanup_expired_events(
    LarkSeenEvents& seen, LarkSeenEvents::Clock::time_point now = LarkSeenEvents::Clock::now());
// Sweeps every 60 s until `shutdown` settles.
base::Task<void> run_dedup_sweeper(std::shared_ptr<LarkSeenEvents> seen,
                                   base::Watch<bool> shutdown);

// One complete payload of type "event" or "card". Failures are logged and
// swallowed.
base::Task<void> handle_ws_text(std::string text, std::string payload_type,
                                PluginCallbacks& callbacks, LarkSeenEvents& seen);

// A text's words with its mention keys dropped; a post's (rich text) title
// and paragraphs in order, links as "text (address)", mentions as "@name";
// an image, file, audio, video or sticker as nothing, named in
// `not_passed`.
api_types::UnifiedMessageContent extract_message_content(
    std::string_view message_type, std::string_view content,
    const std::optional<std::vector<LarkMention>>& mentions,
    std::vector<std::string>* not_passed = nullptr);

struct LarkCallback {
  std::string category;  // "chat", "system" or "platform"
  std::string action;
  std::optional<api_types::ActionParams> params;
};
std::optional<LarkCallback> parse_lark_callback(std::string_view data);

// The callback text a button carries: "category:action[:k=v,...]".
std::string format_lark_callback(const api_types::ActionButton& button);

// {"config":{"update_multi":true},"elements":[markdown,
// action-with-buttons?]}, compact, every object's keys in ascending byte
// order. The config makes the sent card replaceable (edit_message).
std::string build_interactive_card(std::string_view text,
                                   const std::optional<api_types::ButtonRows>& buttons);

}  // namespace quroui::channel::lark
