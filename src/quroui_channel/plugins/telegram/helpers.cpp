#include "quroui_channel/plugins/telegram/helpers.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "quroui_channel/plugins/json_batch.h"
#include "quroui_channel/plugins/telegram/json_skim.h"
#include "quroui_channel/telegram_html.h"

namespace quroui::channel::telegram {
namespace {

using api_types::ActionCategory;
using api_types::MessageContentType;

std::optional<std::int64_t> tg_signed_from(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Bytes of the character starting `text` (1 for a byte that starts none).
std::size_t tg_char_bytes(std::string_view text) {
  const std::size_t n = base::utf8_sequence_length(text);
  return n == 0 ? 1 : n;
}

// Telegram counts lengths in UTF-16 code units: a character beyond the
// Basic Multilingual Plane (a four-byte sequence: most emoji) counts two. A
// byte that starts no character is sent as U+FFFD, one unit.
std::size_t tg_char_units(std::string_view text) {
  return base::utf8_sequence_length(text) == 4 ? 2 : 1;
}

std::size_t tg_units(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += tg_char_bytes(text.substr(pos))) {
    units += tg_char_units(text.substr(pos));
  }
  return units;
}

// The length of the tag or entity that starts at `pos`, 0 when a plain
// character does (an "&" that opens no entity is one).
std::size_t tg_markup_length(std::string_view text, std::size_t pos) {
  if (text[pos] == '<') {
    const auto end = text.find('>', pos);
    return end == std::string_view::npos ? text.size() - pos : end + 1 - pos;
  }
  if (text[pos] == '&') {
    for (std::size_t i = pos + 1; i < text.size() && i - pos <= 10; ++i) {
      const char c = text[i];
      if (c == ';') return i > pos + 1 ? i + 1 - pos : 0;
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '#')) return 0;
    }
  }
  return 0;
}

// The tag name of `<name ...>` or `</name>`, and whether it closes.
std::pair<std::string_view, bool> tg_tag_name(std::string_view tag) {
  std::size_t i = 1;
  const bool closing = i < tag.size() && tag[i] == '/';
  if (closing) ++i;
  std::size_t j = i;
  while (j < tag.size() && std::isalnum(static_cast<unsigned char>(tag[j]))) ++j;
  return {tag.substr(i, j - i), closing};
}

void tg_track_tag(std::vector<std::string_view>& open, std::string_view tag) {
  const auto [name, closing] = tg_tag_name(tag);
  if (name.empty()) return;
  if (!closing) {
    open.push_back(name);
    return;
  }
  for (auto it = open.rbegin(); it != open.rend(); ++it) {
    if (*it == name) {
      open.erase(std::next(it).base(), open.end());
      return;
    }
  }
}

std::string tg_closing_tags(const std::vector<std::string_view>& open) {
  std::string out;
  for (auto it = open.rbegin(); it != open.rend(); ++it) out += fmt::format("</{}>", *it);
  return out;
}

std::string truncate_plain(std::string_view text) {
  std::size_t pos = 0;
  std::size_t units = 0;
  while (pos < text.size()) {
    const std::size_t next = tg_char_units(text.substr(pos));
    if (units + next > kTelegramTextLimit - 3) break;
    units += next;
    pos += tg_char_bytes(text.substr(pos));
  }
  return std::string(text.substr(0, base::grapheme_floor(text, pos))) + "...";
}

// What a tag or entity shows: a tag nothing, an entity its character (one
// Telegram does not know counts as written).
std::size_t tg_markup_units(std::string_view markup) {
  return markup.front() == '<' ? 0 : tg_units(telegram_html_visible_text(markup));
}

std::string truncate_html(std::string_view text) {
  // One pass keeps whole characters, entities and tags while the text they
  // show and "..." fit; an opening tag counts as kept only once something
  // it holds is, so that no "..." stands alone in a tag. The same pass
  // gathers the text the HTML shows, and for each place the cut may fall
  // how much of that text lies before it; it reads no further than the
  // cut needs, so a reply costs its first 4096 units however long it is.
  // A second pass finds the tags open at the cut, closed after the "..."
  // (tags show nothing, so they cost nothing).
  struct Cut {
    std::size_t at = 0;     // in the HTML
    std::size_t shown = 0;  // bytes of the shown text before it
  };
  std::vector<Cut> cuts{{}};  // every place the cut may fall, in order
  std::string shown;
  std::size_t units = 0;
  bool full = false;
  // Whether a cluster ends at a place depends on what comes before it and
  // on the one character after it: past the last place, one character (up
  // to four bytes) of the shown text is all that is read.
  for (std::size_t pos = 0;
       pos < text.size() && !(full && shown.size() >= cuts.back().shown + 4);) {
    const std::size_t markup = tg_markup_length(text, pos);
    const std::size_t length = markup > 0 ? markup : tg_char_bytes(text.substr(pos));
    const auto token = text.substr(pos, length);
    pos += length;
    if (markup > 0) {
      shown += telegram_html_visible_text(token);
    } else {
      shown += token;
    }
    if (full) continue;
    const std::size_t cost = markup > 0 ? tg_markup_units(token) : tg_char_units(token);
    if (units + cost + 3 > kTelegramTextLimit) {
      full = true;
      continue;
    }
    units += cost;
    const bool opening_tag = token.front() == '<' && !token.starts_with("</");
    if (markup == 0 || !opening_tag) cuts.push_back({pos, shown.size()});
  }
  // A character a reader sees as one (an emoji sequence, a flag) is kept
  // whole or left out whole: the cut moves back to the last place that
  // ends a cluster of the shown text. Places lie at every character the
  // text shows, so this is the place at the cluster's start; one that
  // shows several characters (an entity Telegram does not know) may hide
  // the start, and the cut then looks again from there.
  std::size_t k = cuts.size() - 1;
  while (k > 0) {
    const std::size_t floor = base::grapheme_floor(shown, cuts[k].shown);
    if (floor == cuts[k].shown) break;
    while (k > 0 && cuts[k].shown > floor) --k;
  }
  const std::size_t best = cuts[k].at;
  std::vector<std::string_view> open;
  for (std::size_t pos = 0; pos < best;) {
    const std::size_t markup = tg_markup_length(text, pos);
    if (markup > 0 && text[pos] == '<') tg_track_tag(open, text.substr(pos, markup));
    pos += markup > 0 ? markup : tg_char_bytes(text.substr(pos));
  }
  return std::string(text.substr(0, best)) + "..." + tg_closing_tags(open);
}

std::optional<ActionCategory> tg_category_named(std::string_view name) {
  if (name == "platform") return ActionCategory::Platform;
  if (name == "system") return ActionCategory::System;
  if (name == "chat") return ActionCategory::Chat;
  return std::nullopt;
}

std::string tg_caption(const TgMessage& m) { return m.caption.value_or(std::string()); }

api_types::UnifiedAttachment tg_attachment(const std::string& file_id,
                                           const std::optional<std::string>& file_name,
                                           const std::optional<std::string>& mime_type,
                                           std::optional<std::uint64_t> file_size) {
  api_types::UnifiedAttachment a;
  a.file_id = file_id;
  a.file_name = file_name;
  a.mime_type = mime_type;
  if (file_size) a.size = static_cast<std::int64_t>(*file_size);
  return a;
}

std::optional<std::int64_t> tg_int64_of(const base::Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return value.get<std::int64_t>();
}

// The `update_id` of an update that was read, when it is a signed 64-bit
// integer.
std::optional<std::int64_t> tg_update_id_in(const base::Json& update) {
  if (!update.is_object()) return std::nullopt;
  const auto found = update.find("update_id");
  return found == update.end() ? std::nullopt : tg_int64_of(*found);
}

// A skimmed key's name, or nothing when it does not read as a string.
std::optional<std::string> tg_skimmed_key(std::string_view key) {
  auto parsed = base::parse_json(key);
  if (!parsed || !parsed->value.is_string()) return std::nullopt;
  return parsed->value.get<std::string>();
}

// The `update_id` of an update that does not read as a whole (nested
// deeper than the reader allows), from its own top level; the last one
// written counts, as for any key given twice.
std::optional<std::int64_t> tg_skimmed_update_id(std::string_view update) {
  const auto members = skim_json_object(update);
  if (!members) return std::nullopt;
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (tg_skimmed_key(it->key) != "update_id") continue;
    const auto value = base::parse_json(it->value);
    return value ? tg_int64_of(value->value) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

ChannelResult<std::int64_t> parse_chat_id(std::string_view text) {
  if (auto v = tg_signed_from(text)) return *v;
  return std::unexpected(ChannelError::make(ChannelError::Kind::InvalidConfig,
                                            fmt::format("Invalid chat_id: {}", text)));
}

std::string format_chat_address(std::int64_t chat_id, std::optional<std::int64_t> thread_id) {
  if (!thread_id) return std::to_string(chat_id);
  return fmt::format("{}:{}", chat_id, *thread_id);
}

ChannelResult<TgChatAddress> parse_chat_address(std::string_view text) {
  const auto colon = text.find(':');
  const auto chat = tg_signed_from(text.substr(0, colon));
  std::optional<std::int64_t> thread;
  if (colon != std::string_view::npos) thread = tg_signed_from(text.substr(colon + 1));
  if (!chat || (colon != std::string_view::npos && !thread)) {
    return std::unexpected(ChannelError::make(ChannelError::Kind::InvalidConfig,
                                              fmt::format("Invalid chat_id: {}", text)));
  }
  return TgChatAddress{*chat, thread};
}

ChannelResult<std::int64_t> parse_message_id(std::string_view text) {
  if (auto v = tg_signed_from(text)) return *v;
  return std::unexpected(ChannelError::make(ChannelError::Kind::InvalidConfig,
                                            fmt::format("Invalid message_id: {}", text)));
}

std::string truncate_message(std::string_view text, bool html) {
  if (!html) return tg_units(text) <= kTelegramTextLimit ? std::string(text) : truncate_plain(text);
  if (tg_units(telegram_html_visible_text(text)) <= kTelegramTextLimit) return std::string(text);
  return truncate_html(text);
}

std::string format_callback_data(const api_types::ActionButton& button) {
  std::string_view category = "system";
  if (button.action == "system.confirm") {
    category = "chat";
  } else {
    const std::string_view head =
        std::string_view(button.action).substr(0, button.action.find('.'));
    if (head == "chat" || head == "action") category = "chat";
    if (head == "pairing") category = "platform";
  }
  if (!button.params || button.params->empty())
    return fmt::format("{}:{}", category, button.action);
  std::string params;
  for (const auto& [key, value] : *button.params) {
    if (!params.empty()) params += ',';
    params += fmt::format("{}={}", key, value);
  }
  return fmt::format("{}:{}:{}", category, button.action, params);
}

std::optional<ParsedCallback> parse_callback_data(std::string_view data) {
  const auto first = data.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto category = tg_category_named(data.substr(0, first));
  if (!category) return std::nullopt;
  ParsedCallback out;
  out.category = *category;
  const std::string_view rest = data.substr(first + 1);
  const auto second = rest.find(':');
  out.action = std::string(rest.substr(0, second));
  if (second == std::string_view::npos) return out;
  api_types::ActionParams params;
  std::string_view list = rest.substr(second + 1);
  while (true) {
    const auto comma = list.find(',');
    const std::string_view part = list.substr(0, comma);
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      params.insert_or_assign(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!params.empty()) out.params = std::move(params);
  return out;
}

api_types::UnifiedMessageContent extract_content(const TgMessage& m) {
  api_types::UnifiedMessageContent c;
  auto one = [&c](api_types::UnifiedAttachment a) {
    c.attachments = std::vector<api_types::UnifiedAttachment>{std::move(a)};
  };
  if (m.photo) {
    c.content_type = MessageContentType::Photo;
    c.text = tg_caption(m);
    const TgPhotoSize* largest = nullptr;
    for (const auto& size : *m.photo) {
      const auto area = std::int64_t{size.width} * size.height;
      if (largest == nullptr || area >= std::int64_t{largest->width} * largest->height) {
        largest = &size;
      }
    }
    if (largest != nullptr) {
      one(tg_attachment(largest->file_id, std::nullopt, "image/jpeg", largest->file_size));
    }
  } else if (m.document) {
    c.content_type = MessageContentType::Document;
    c.text = tg_caption(m);
    one(tg_attachment(m.document->file_id, m.document->file_name, m.document->mime_type,
                      m.document->file_size));
  } else if (m.voice) {
    c.content_type = MessageContentType::Voice;
    c.text = tg_caption(m);
    one(tg_attachment(m.voice->file_id, std::nullopt, m.voice->mime_type, m.voice->file_size));
  } else if (m.audio || m.video) {
    const TgTimedFile& f = m.audio ? *m.audio : *m.video;
    c.content_type = m.audio ? MessageContentType::Audio : MessageContentType::Video;
    c.text = tg_caption(m);
    one(tg_attachment(f.file_id, f.file_name, f.mime_type, f.file_size));
  } else if (m.sticker) {
    // The sticker's emoji is no message of the user's: nothing of it is
    // passed on.
    c.content_type = MessageContentType::Sticker;
    one(tg_attachment(m.sticker->file_id, std::nullopt, std::nullopt, std::nullopt));
  } else {
    c.text = m.text.value_or(std::string());
    c.content_type =
        c.text.starts_with('/') ? MessageContentType::Command : MessageContentType::Text;
  }
  return c;
}

bool tg_is_group(const TgChat& chat) { return chat.type != "private"; }

namespace {
std::string tg_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
bool tg_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}
}  // namespace

bool tg_addressed(const TgMessage& m, const TgAudience& audience) {
  if (!tg_is_group(m.chat)) return true;
  if (m.reply_to_message && m.reply_to_message->from &&
      m.reply_to_message->from->id == audience.bot_id && audience.bot_id != 0) {
    return true;
  }
  const std::string text = tg_lower(m.text ? *m.text : m.caption.value_or(""));
  if (!audience.bot_username.empty()) {
    // "@name" as a whole word (usernames are case-insensitive).
    const std::string name = "@" + tg_lower(audience.bot_username);
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const auto end = at + name.size();
      if (end == text.size() || !tg_name_char(text[end])) return true;
    }
  }
  // A command with no bot's name is for every bot of the group.
  if (text.starts_with('/')) {
    const auto word_end = std::min(text.find_first_of(" \n\t"), text.size());
    return text.substr(0, word_end).find('@') == std::string::npos;
  }
  return false;
}

std::vector<std::string> tg_not_passed(const TgMessage& m) {
  std::vector<std::string> out;
  // An animation comes with a document of the same file: it is named once.
  if (m.photo) out.emplace_back("a photo");
  if (m.animation) {
    out.emplace_back("an animation");
  } else if (m.document) {
    out.emplace_back("a file");
  }
  if (m.voice) out.emplace_back("a voice note");
  if (m.audio) out.emplace_back("an audio file");
  if (m.video) out.emplace_back("a video");
  if (m.video_note) out.emplace_back("a video note");
  if (m.sticker) out.emplace_back("a sticker");
  if (m.venue) {
    out.emplace_back("a place");
  } else if (m.location) {
    out.emplace_back("a location");
  }
  if (m.contact) out.emplace_back("a contact");
  if (m.poll) out.emplace_back("a poll");
  if (m.dice) out.emplace_back("a dice roll");
  if (m.story) out.emplace_back("a story");
  return out;
}

ChannelResult<UpdateBatch> read_updates_answer(std::string_view body) {
  auto fail = [](std::string text) {
    return std::unexpected(ChannelError::make(ChannelError::Kind::PlatformApi, std::move(text)));
  };
  // The answer is taken apart before anything is parsed: one update nested
  // deeper than the reader allows then costs that update only, and its id
  // still moves the offset past it.
  const auto members = skim_json_object(body);
  if (!members) {
    auto parsed = base::parse_json(body);
    if (!parsed) return fail(fmt::format("getUpdates parse failed: {}", parsed.error().message));
    auto envelope = base::read_parsed<TgResponse>(*parsed);
    return fail(fmt::format("getUpdates parse failed: {}",
                            envelope ? "not a JSON object" : envelope.error().message));
  }
  // The envelope is read from its own members, the result standing in as
  // null, so that its errors (a missing `ok`, a key given twice) read as
  // they always did.
  std::string envelope_text = "{";
  std::optional<std::string_view> result;
  for (const auto& member : *members) {
    const auto key = tg_skimmed_key(member.key);
    if (key != "ok" && key != "description" && key != "result") continue;
    if (envelope_text.size() > 1) envelope_text += ',';
    envelope_text += member.key;
    envelope_text += ':';
    if (key == "result") {
      envelope_text += "null";
      result = member.value;
    } else {
      envelope_text += member.value;
    }
  }
  envelope_text += '}';
  auto envelope = base::read_json<TgResponse>(envelope_text);
  if (!envelope) return fail(fmt::format("getUpdates parse failed: {}", envelope.error().message));
  if (!envelope->ok) {
    return fail(fmt::format("getUpdates failed: {}", envelope->description.value_or("")));
  }
  UpdateBatch batch;
  if (!result || *result == "null") return batch;
  const auto items = skim_json_array(*result);
  if (!items) return fail("getUpdates parse failed: invalid type: result, expected a sequence");
  for (const std::string_view item : *items) {
    auto parsed = base::parse_json(item);
    const std::optional<std::int64_t> id =
        parsed ? tg_update_id_in(parsed->value) : tg_skimmed_update_id(item);
    if (id) batch.last_update_id = id;
    if (!parsed) {
      batch.skipped.push_back({id, std::move(parsed.error().message)});
      continue;
    }
    // A key given twice anywhere in the update refuses it, as reading the
    // update's text on its own does.
    if (const auto* repeated = plugins::first_duplicate_within(*parsed, "")) {
      batch.skipped.push_back({id, fmt::format("duplicate field `{}`", repeated->key)});
      continue;
    }
    auto update = base::read_value<TgUpdate>(parsed->value);
    if (update) {
      batch.updates.push_back(std::move(*update));
    } else {
      batch.skipped.push_back({id, std::move(update.error().message)});
    }
  }
  return batch;
}

}  // namespace quroui::channel::telegram
