#include "quroui_channel/plugins/lark/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/logging.h"
#include "base/record.h"
#include "quroui_channel/backoff.h"
#include "quroui_channel/plugins/lark/api.h"

namespace quroui::channel::lark {
namespace {

constexpr std::string_view kLarkEventsLog = "quroui_channel::plugins::lark::plugin";

using api_types::MessageContentType;

std::int64_t lark_unix_now() {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now < 0 ? 0 : now;
}

// Decimal milliseconds with an optional sign, to whole seconds (truncated);
// the time of receipt when absent or unreadable.
std::int64_t lark_create_time(const std::optional<std::string>& text) {
  if (!text || text->empty()) return lark_unix_now();
  std::string_view v = *text;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (v.empty() || v.front() == '-' || v.front() == '+' || ec != std::errc() ||
      end != v.data() + v.size()) {
    return lark_unix_now();
  }
  return (negative ? -ms : ms) / 1000;
}

std::string lark_trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

// A JSON object's text member, or nothing.
std::optional<std::string> lark_text_member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<base::Json> lark_parse(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

api_types::UnifiedUser lark_user(const std::string& open_id) {
  return {open_id, std::nullopt, open_id};
}

// What a message of this kind is, in a chat user's words.
std::string lark_kind_in_words(std::string_view message_type) {
  static constexpr std::pair<std::string_view, std::string_view> kKinds[] = {
      {"image", "a picture"},         {"file", "a file"},
      {"audio", "a voice message"},   {"media", "a video"},
      {"sticker", "a sticker"},       {"share_chat", "a shared group"},
      {"share_user", "a shared contact"}, {"location", "a location"},
      {"merge_forward", "forwarded messages"}, {"interactive", "a card"},
      {"todo", "a task"},             {"vote", "a poll"},
      {"calendar", "a calendar event"}, {"share_calendar_event", "a calendar event"},
      {"video_chat", "a video call"},
  };
  for (const auto& [kind, words] : kKinds) {
    if (kind == message_type) return std::string(words);
  }
  return "a message of a kind the bot cannot read";
}

// One element of a post's paragraph as words.
std::string lark_post_element(const base::Json& element,
                              const std::optional<std::vector<LarkMention>>& mentions,
                              std::vector<std::string>* not_passed) {
  if (!element.is_object()) return {};
  const std::string tag = lark_text_member(element, "tag").value_or("");
  if ((tag == "img" || tag == "media") && not_passed != nullptr) {
    std::string what = tag == "img" ? "a picture" : "a video";
    if (std::find(not_passed->begin(), not_passed->end(), what) == not_passed->end()) {
      not_passed->push_back(std::move(what));
    }
    return {};
  }
  const std::string text = lark_text_member(element, "text").value_or("");
  if (tag == "text" || tag == "md" || tag == "code_block") return text;
  if (tag == "a") {
    const std::string href = lark_text_member(element, "href").value_or("");
    if (text.empty() || text == href) return href;
    return href.empty() ? text : text + " (" + href + ")";
  }
  if (tag == "at") {
    std::string name = lark_text_member(element, "user_name").value_or("");
    const std::string id = lark_text_member(element, "user_id").value_or("");
    if (name.empty()) {
      for (const auto& mention : mentions.value_or(std::vector<LarkMention>{})) {
        if (mention.key == id || mention.id.open_id == id) name = mention.name;
      }
    }
    return name.empty() ? std::string() : "@" + name;
  }
  if (tag == "emotion") {
    const std::string emoji = lark_text_member(element, "emoji_type").value_or("");
    return emoji.empty() ? std::string() : "[" + emoji + "]";
  }
  return {};
}

// A post's title and paragraphs, one line each. The body is the post
// itself ({"title","content"}) or, as sent, one such per language.
std::string lark_post_words(const base::Json& body,
                            const std::optional<std::vector<LarkMention>>& mentions,
                            std::vector<std::string>* not_passed) {
  const base::Json* post = &body;
  if (body.is_object() && !body.contains("content")) {
    for (const auto& [language, localized] : body.items()) {
      if (localized.is_object() && localized.contains("content")) {
        post = &localized;
        break;
      }
    }
  }
  if (!post->is_object()) return {};
  std::vector<std::string> lines;
  if (auto title = lark_text_member(*post, "title"); title && !lark_trim(*title).empty()) {
    lines.push_back(lark_trim(*title));
  }
  const auto paragraphs = post->find("content");
  if (paragraphs != post->end() && paragraphs->is_array()) {
    for (const auto& paragraph : *paragraphs) {
      if (!paragraph.is_array()) continue;
      std::string line;
      for (const auto& element : paragraph) {
        line += lark_post_element(element, mentions, not_passed);
      }
      lines.push_back(std::move(line));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return lark_trim(out);
}

base::Task<void> lark_deliver(PluginCallbacks& callbacks, api_types::UnifiedIncomingMessage in) {
  // A closed queue: the core is gone, the record is dropped.
  (void)co_await callbacks.messages.send(std::move(in));
}

base::Task<void> handle_message_event(base::Json event, PluginCallbacks& callbacks,
                                      const LarkSeenEvents& seen) {
  auto read = base::read_value<LarkMessageEvent>(event);
  if (!read) {
    base::log::warn(kLarkEventsLog, "Failed to parse Lark message event",
                    {{"error", read.error().message}, {"raw", base::dump_compact(event)}});
    co_return;
  }
  const auto& m = read->message;
  api_types::UnifiedIncomingMessage in;
  in.group_chat = m.chat_type.value_or("p2p") != "p2p";
  if (in.group_chat) {
    in.addressed = false;
    const std::string& bot = seen.audience.bot_open_id;
    for (const auto& mention : m.mentions.value_or(std::vector<LarkMention>{})) {
      if (!bot.empty() && mention.id.open_id == bot) in.addressed = true;
    }
    if (!in.addressed && seen.audience.require_mention) co_return;
  }
  in.id = m.message_id.value_or("");
  in.delivery_key = in.id;
  // A thread is a chat of its own, answered in the thread; a thread's
  // first message is its root.
  const bool in_thread = m.thread_id && !m.thread_id->empty();
  in.chat_id = format_lark_chat_address(
      m.chat_id.value_or(""), in_thread ? std::optional<std::string_view>(
                                              m.root_id && !m.root_id->empty() ? *m.root_id : in.id)
                                        : std::nullopt);
  in.user = lark_user(read->sender.sender_id.open_id.value_or(""));
  in.content = extract_message_content(m.message_type.value_or(""), m.content.value_or(""),
                                       m.mentions, &in.not_passed);
  in.reply_to_message_id = m.parent_id;
  in.timestamp = lark_create_time(m.create_time);
  in.platform = api_types::PluginType::Lark;
  co_await lark_deliver(callbacks, std::move(in));
}

base::Task<void> handle_bot_menu_event(base::Json event, PluginCallbacks& callbacks) {
  auto read = base::read_value<LarkBotMenuEvent>(event);
  if (!read) {
    base::log::warn(kLarkEventsLog, "Failed to parse Lark bot menu event",
                    {{"error", read.error().message}});
    co_return;
  }
  const std::string open_id = read->operator_.operator_id.open_id.value_or("");
  const auto now = lark_unix_now();
  api_types::UnifiedIncomingMessage in;
  in.id = fmt::format("menu_{}", now);
  in.chat_id = open_id;
  in.user = lark_user(open_id);
  in.content.content_type = MessageContentType::Command;
  in.content.text = "/" + read->event_key;
  in.timestamp = now;
  in.platform = api_types::PluginType::Lark;
  co_await lark_deliver(callbacks, std::move(in));
}

base::Task<void> handle_card_action(base::Json card, PluginCallbacks& callbacks,
                                    const LarkSeenEvents& seen) {
  auto read = base::read_value<LarkCardActionEvent>(card);
  if (!read) {
    base::log::warn(kLarkEventsLog, "Failed to parse Lark card action",
                    {{"error", read.error().message}});
    co_return;
  }
  const std::string data =
      read->action.value ? lark_text_member(*read->action.value, "action").value_or("") : "";
  auto parsed = parse_lark_callback(data);
  if (parsed && parsed->action == "system.confirm" && parsed->params) {
    const auto call = parsed->params->find("callId");
    if (call != parsed->params->end() && !call->second.empty()) {
      const auto value = parsed->params->find("value");
      ToolConfirmation answer{call->second,
                              value == parsed->params->end() ? std::string() : value->second};
      (void)co_await callbacks.confirmations.send(std::move(answer));
    }
  }
  const auto now = lark_unix_now();
  // A card of a thread is pressed in that thread.
  const auto thread =
      read->open_message_id ? seen.thread_cards.find(*read->open_message_id) : std::nullopt;
  const std::string chat_id = thread ? *thread : read->open_chat_id.value_or("");
  api_types::UnifiedIncomingMessage in;
  in.id = fmt::format("card_{}", now);
  in.chat_id = chat_id;
  in.user = lark_user(read->operator_.open_id);
  in.content.content_type = MessageContentType::Action;
  in.content.text = data;
  if (parsed) {
    api_types::UnifiedAction action;
    action.action = parsed->action;
    action.params = parsed->params;
    action.category = parsed->category == "platform" ? api_types::ActionCategory::Platform
                      : parsed->category == "chat"   ? api_types::ActionCategory::Chat
                                                     : api_types::ActionCategory::System;
    action.context.user_id = read->operator_.open_id;
    action.context.chat_id = chat_id;
    action.context.message_id = read->open_message_id;
    action.context.platform = api_types::PluginType::Lark;
    in.action = std::move(action);
  }
  in.timestamp = now;
  in.platform = api_types::PluginType::Lark;
  co_await lark_deliver(callbacks, std::move(in));
}

std::string lark_button_category(std::string_view action) {
  if (action == "system.confirm") return "chat";
  const std::string_view prefix = action.substr(0, action.find('.'));
  if (prefix == "chat" || prefix == "action") return "chat";
  if (prefix == "pairing") return "platform";
  return "system";
}

}  // namespace

void LarkThreadCards::remember(std::string message_id, std::string address) {
  std::lock_guard lock(mu_);
  if (address_.insert_or_assign(message_id, std::move(address)).second) {
    order_.push_back(std::move(message_id));
  }
  while (order_.size() > kLarkThreadCardsKept) {
    address_.erase(order_.front());
    order_.pop_front();
  }
}

std::optional<std::string> LarkThreadCards::find(const std::string& message_id) const {
  std::lock_guard lock(mu_);
  const auto found = address_.find(message_id);
  if (found == address_.end()) return std::nullopt;
  return found->second;
}

base::Task<bool> is_duplicate(LarkSeenEvents& seen, std::string event_id,
                              LarkSeenEvents::Clock::time_point now) {
  auto guard = co_await seen.mutex.lock();
  // try_emplace keeps the first sighting's time.
  const bool inserted = seen.first_seen.try_emplace(std::move(event_id), now).second;
  co_return !inserted;
}

base::Task<std::size_t> cleanup_expired_events(LarkSeenEvents& seen,
                                               LarkSeenEvents::Clock::time_point now) {
  auto guard = co_await seen.mutex.lock();
  std::size_t removed = 0;
  for (auto it = seen.first_seen.begin(); it != seen.first_seen.end();) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second) >= kLarkDedupMaxAge) {
      it = seen.first_seen.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed > 0) {
    base::log::debug(kLarkEventsLog, "Lark dedup cache cleanup",
                     {{"removed", static_cast<std::int64_t>(removed)},
                      {"remaining", static_cast<std::int64_t>(seen.first_seen.size())}});
  }
  co_return removed;
}

base::Task<void> run_dedup_sweeper(std::shared_ptr<LarkSeenEvents> seen,
                                   base::Watch<bool> shutdown) {
  auto sleep = shutdown_aware_sleeper(shutdown);
  while (co_await sleep(kLarkDedupSweepEvery)) {
    (void)co_await cleanup_expired_events(*seen);
  }
}

base::Task<void> handle_ws_text(std::string text, std::string payload_type,
                                PluginCallbacks& callbacks, LarkSeenEvents& seen) {
  if (payload_type == "card") {
    auto parsed = base::parse_json(text);
    if (!parsed) {
      base::log::warn(kLarkEventsLog, "Failed to parse Lark card action JSON",
                      {{"error", parsed.error().message}});
      co_return;
    }
    co_await handle_card_action(std::move(parsed->value), callbacks, seen);
    co_return;
  }
  if (payload_type != "event") {
    base::log::debug(kLarkEventsLog, "Lark unhandled payload type", {{"frame_type", payload_type}});
    co_return;
  }
  auto parsed = base::parse_json(text);
  if (!parsed) {
    base::log::warn(kLarkEventsLog, "Failed to parse Lark event JSON",
                    {{"error", parsed.error().message}});
    co_return;
  }
  base::Json& envelope = parsed->value;
  const base::Json* header = nullptr;
  if (envelope.is_object()) {
    auto it = envelope.find("header");
    if (it != envelope.end()) header = &*it;
  }
  if (header != nullptr) {
    if (auto id = lark_text_member(*header, "event_id")) {
      if (co_await is_duplicate(seen, *id)) {
        base::log::debug(kLarkEventsLog, "Lark duplicate event, skipping", {{"event_id", *id}});
        co_return;
      }
    }
  }
  const std::string event_type =
      header != nullptr ? lark_text_member(*header, "event_type").value_or("") : "";
  const bool message = event_type == "im.message.receive_v1";
  if (!message && event_type != "application.bot.menu_v6") {
    base::log::debug(kLarkEventsLog, "Lark unhandled event type", {{"event_type", event_type}});
    co_return;
  }
  if (!envelope.is_object() || !envelope.contains("event")) co_return;
  base::Json event = envelope["event"];
  if (message) {
    co_await handle_message_event(std::move(event), callbacks, seen);
  } else {
    co_await handle_bot_menu_event(std::move(event), callbacks);
  }
}

api_types::UnifiedMessageContent extract_message_content(
    std::string_view message_type, std::string_view content,
    const std::optional<std::vector<LarkMention>>& mentions, std::vector<std::string>* not_passed) {
  api_types::UnifiedMessageContent out;
  const auto body = lark_parse(content);
  auto member = [&](std::string_view key) {
    return body ? lark_text_member(*body, key) : std::nullopt;
  };
  if (message_type == "text") {
    std::string text = member("text").value_or("");
    if (mentions && !mentions->empty()) {
      for (const auto& mention : *mentions) {
        if (mention.key.empty()) continue;
        for (auto at = text.find(mention.key); at != std::string::npos;
             at = text.find(mention.key, at)) {
          text.erase(at, mention.key.size());
        }
      }
      text = lark_trim(text);
    }
    out.content_type =
        text.starts_with('/') ? MessageContentType::Command : MessageContentType::Text;
    out.text = std::move(text);
    return out;
  }
  if (message_type == "image" || message_type == "audio" || message_type == "file") {
    if (not_passed != nullptr) not_passed->push_back(lark_kind_in_words(message_type));
    api_types::UnifiedAttachment attachment;
    if (message_type == "image") {
      out.content_type = MessageContentType::Photo;
      attachment.file_id = member("image_key").value_or("");
      attachment.mime_type = "image/jpeg";
    } else if (message_type == "audio") {
      out.content_type = MessageContentType::Audio;
      attachment.file_id = member("file_key").value_or("");
      attachment.mime_type = "audio/opus";
    } else {
      out.content_type = MessageContentType::Document;
      // Without a readable file key the name is not trusted either.
      attachment.file_id = member("file_key").value_or("");
      if (!attachment.file_id.empty()) attachment.file_name = member("file_name");
    }
    out.attachments = std::vector<api_types::UnifiedAttachment>{std::move(attachment)};
    return out;
  }
  if (message_type == "post") {
    out.text = body ? lark_post_words(*body, mentions, not_passed) : std::string();
    out.content_type =
        out.text.starts_with('/') ? MessageContentType::Command : MessageContentType::Text;
    return out;
  }
  if (not_passed != nullptr) not_passed->push_back(lark_kind_in_words(message_type));
  return out;
}

std::optional<LarkCallback> parse_lark_callback(std::string_view data) {
  const auto first = data.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view category = data.substr(0, first);
  if (category != "chat" && category != "system" && category != "platform") return std::nullopt;
  std::string_view rest = data.substr(first + 1);
  const auto second = rest.find(':');
  LarkCallback out{std::string(category), std::string(rest.substr(0, second)), std::nullopt};
  if (second == std::string_view::npos) return out;
  std::string_view params = rest.substr(second + 1);
  api_types::ActionParams map;
  while (!params.empty()) {
    const auto comma = params.find(',');
    const std::string_view item = params.substr(0, comma);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos) {
      map.insert_or_assign(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) break;
    params.remove_prefix(comma + 1);
  }
  if (!map.empty()) out.params = std::move(map);
  return out;
}

std::string format_lark_callback(const api_types::ActionButton& button) {
  std::string out = fmt::format("{}:{}", lark_button_category(button.action), button.action);
  if (button.params && !button.params->empty()) {
    char sep = ':';
    for (const auto& [key, value] : *button.params) {
      out += sep;
      out += key;
      out += '=';
      out += value;
      sep = ',';
    }
  }
  return out;
}

std::string build_interactive_card(std::string_view text,
                                   const std::optional<api_types::ButtonRows>& buttons) {
  // nlohmann's object is a std::map: keys come out in ascending byte order.
  base::Json elements = base::Json::array();
  elements.push_back({{"tag", "markdown"}, {"content", std::string(text)}});
  base::Json actions = base::Json::array();
  if (buttons) {
    for (const auto& row : *buttons) {
      for (const auto& button : row) {
        actions.push_back({{"tag", "button"},
                           {"text", {{"tag", "plain_text"}, {"content", button.label}}},
                           {"type", "primary"},
                           {"value", {{"action", format_lark_callback(button)}}}});
      }
    }
  }
  if (!actions.empty()) elements.push_back({{"tag", "action"}, {"actions", std::move(actions)}});
  base::Json card = base::Json::object();
  // Lark replaces a sent card only when the card, as sent and as replaced,
  // declares itself shared: without it every update is refused and the
  // reply would stay at its first text.
  card["config"] = {{"update_multi", true}};
  card["elements"] = std::move(elements);
  return base::dump_compact(card);
}

}  // namespace quroui::channel::lark
