#include "quroui_channel/chat_turns.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "base/record.h"
#include "base/utf8.h"
#include "quroui_channel/message_texts.h"

namespace quroui::channel {

namespace {

ChannelError chat_turns_db_error(db::DbError e) { return ChannelError::database(std::move(e)); }

db::models::WaitingMessageRow waiting_row(const ChatRef& chat, std::string text, std::int64_t now) {
  return db::models::WaitingMessageRow{.id = 0,
                                       .platform = std::string(base::wire_name(chat.platform)),
                                       .user_id = chat.user_id,
                                       .chat_id = chat.chat_id,
                                       .text = std::move(text),
                                       .created_at = now};
}

}  // namespace

std::string WaitingTurn::joined() const {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

ChatTurns::ChatTurns(std::shared_ptr<db::IChannelRepository> repository, ChannelClock clock)
    : repo_(std::move(repository)), clock_(std::move(clock)) {}

std::string ChatTurns::key_of(const ChatRef& chat) { return chat.user_id + '\n' + chat.chat_id; }

bool ChatTurns::claim(const ChatRef& chat) {
  std::lock_guard lock(mu_);
  return busy_.try_emplace(key_of(chat)).second;
}

void ChatTurns::release(const ChatRef& chat) {
  std::lock_guard lock(mu_);
  busy_.erase(key_of(chat));
}

base::Task<ChannelResult<ChatTurns::Offered>> ChatTurns::offer(const ChatRef& chat,
                                                               std::string text,
                                                               std::int64_t intake_id) {
  using Kind = Offered::Kind;
  const std::string key = key_of(chat);
  std::int64_t taken_through = 0;
  bool started = false;
  {
    std::lock_guard lock(mu_);
    const auto [slot, idle] = busy_.try_emplace(key);
    started = idle;
    taken_through = slot->second.taken_through;
  }
  if (started) {
    // What waited from before (kept through a restart, or while the
    // chat's plugin was away) goes first; this one joins it.
    auto stored = co_await repo_->get_waiting_messages(chat.user_id, chat.chat_id);
    const bool behind = stored && !stored->empty();
    auto added = co_await repo_->add_waiting_message(
        waiting_row(chat, text, clock_()), 0, std::numeric_limits<std::size_t>::max(), intake_id);
    if (!added || !*added) {
      // Not stored: the turn runs from memory.
      co_return Offered{Kind::Start, WaitingTurn{{std::move(text)}, 0, true}};
    }
    if (behind) co_return Offered{Kind::Start, std::nullopt};
    {
      // It is on its way: the turns that wait behind it are counted from
      // it on.
      std::lock_guard lock(mu_);
      busy_[key].taken_through = **added;
    }
    co_return Offered{Kind::Start, WaitingTurn{{std::move(text)}, **added, true}};
  }
  auto added = co_await repo_->add_waiting_message(waiting_row(chat, std::move(text), clock_()),
                                                   taken_through, kMaxWaiting, intake_id);
  if (!added) co_return std::unexpected(chat_turns_db_error(std::move(added.error())));
  if (!*added) co_return Offered{Kind::Full, std::nullopt};
  std::lock_guard lock(mu_);
  const auto [slot, idle] = busy_.try_emplace(key);
  // The running turns ended while it was stored: it is the next turn,
  // and this caller runs it.
  if (idle) co_return Offered{Kind::Start, std::nullopt};
  slot->second.stored_since = true;
  co_return Offered{Kind::Queued, std::nullopt};
}

base::Task<ChannelResult<std::optional<WaitingTurn>>> ChatTurns::next(const ChatRef& chat) {
  const std::string key = key_of(chat);
  while (true) {
    {
      std::lock_guard lock(mu_);
      busy_[key].stored_since = false;
    }
    auto stored = co_await repo_->get_waiting_messages(chat.user_id, chat.chat_id);
    if (!stored) {
      std::lock_guard lock(mu_);
      busy_.erase(key);
      co_return std::unexpected(chat_turns_db_error(std::move(stored.error())));
    }
    if (!stored->empty()) {
      WaitingTurn turn;
      for (auto& row : *stored) turn.texts.push_back(std::move(row.text));
      turn.through_id = stored->back().id;
      std::lock_guard lock(mu_);
      busy_[key].taken_through = turn.through_id;
      co_return std::optional<WaitingTurn>(std::move(turn));
    }
    // A message stored after the read above is looked for again: its
    // sender saw the chat busy and left it to this owner.
    std::lock_guard lock(mu_);
    const auto found = busy_.find(key);
    if (found != busy_.end() && found->second.stored_since) continue;
    busy_.erase(key);
    co_return std::optional<WaitingTurn>();
  }
}

base::Task<ChannelResult<void>> ChatTurns::taken(const ChatRef& chat, const WaitingTurn& turn) {
  auto removed =
      co_await repo_->delete_waiting_messages(chat.user_id, chat.chat_id, turn.through_id);
  if (!removed) co_return std::unexpected(chat_turns_db_error(std::move(removed.error())));
  co_return ChannelResult<void>{};
}

base::Task<ChannelResult<std::vector<ChatRef>>> ChatTurns::waiting_chats() {
  auto stored = co_await repo_->get_all_waiting_messages();
  if (!stored) co_return std::unexpected(chat_turns_db_error(std::move(stored.error())));
  std::vector<ChatRef> chats;
  for (const auto& row : *stored) {
    const auto platform = api_types::plugin_type_from_str(row.platform);
    if (!platform) continue;
    ChatRef chat{*platform, row.user_id, row.chat_id};
    bool seen = false;
    for (const auto& c : chats)
      seen = seen || (c.user_id == chat.user_id && c.chat_id == chat.chat_id);
    if (!seen) chats.push_back(std::move(chat));
  }
  co_return chats;
}

std::string waiting_message_head(std::string_view text) {
  constexpr std::size_t kWords = 8;
  constexpr std::size_t kBytes = 60;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string head;
  std::size_t words = 0;
  bool more = false;
  for (std::size_t at = 0; at < text.size();) {
    if (is_space(text[at])) {
      ++at;
      continue;
    }
    if (words == kWords) {
      more = true;
      break;
    }
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (!head.empty()) head += ' ';
    head.append(text.substr(at, end - at));
    ++words;
    at = end;
  }
  if (head.size() > kBytes) {
    // Never inside a character a reader sees as one.
    head.resize(base::grapheme_floor(head, kBytes));
    more = true;
  }
  if (more) head += "…";
  return head;
}

std::string not_passed_on_text(const std::vector<std::string>& texts, std::string_view why) {
  std::vector<std::string> named;
  named.reserve(texts.size());
  for (const auto& text : texts) named.push_back("“" + waiting_message_head(text) + "”");
  // The reason goes in brackets; its own closing full stop would end the
  // sentence there.
  if (why.ends_with('.')) why.remove_suffix(1);
  if (named.size() == 1) {
    return fmt::format(
        "⚠️ Your message {} was not passed on to the agent ({}). Send it again if it still "
        "matters.",
        named[0], why);
  }
  return fmt::format(
      "⚠️ Your messages {} were not passed on to the agent ({}). Send them again if they still "
      "matter.",
      list_in_words(named), why);
}

}  // namespace quroui::channel
