#include "support/fake_bot_api.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

namespace quroui::testkit {
namespace {

std::string fake_bot_query_value(std::string_view target, std::string_view key) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    if (pair.starts_with(std::string(key) + "=")) return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// Telegram measures texts in UTF-16 code units: a four-byte UTF-8
// sequence is two of them.
std::size_t fake_bot_utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// Telegram drops the white space around a message's text.
std::string_view fake_bot_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

void fake_bot_append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The entity at text[at] ("&...;") decoded, and where it ends; nothing when
// it is none of the four named entities or a numeric reference.
std::optional<std::pair<std::string, std::size_t>> fake_bot_entity(std::string_view text,
                                                                   std::size_t at) {
  const auto semi = text.find(';', at);
  if (semi == std::string_view::npos) return std::nullopt;
  const auto name = text.substr(at + 1, semi - at - 1);
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}};
  for (const auto& [entity, decoded] : kNamed) {
    if (name == entity) return std::pair{std::string(decoded), semi + 1};
  }
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const auto digits = name.substr(hex ? 2 : 1);
  std::uint32_t value = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
      value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  std::string out;
  fake_bot_append_utf8(out, value);
  return std::pair{out, semi + 1};
}

bool fake_bot_name_char(char c, bool attribute) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || (attribute && c == '_');
}

// The kind of entity a tag makes, with what sets one apart from another
// of its kind; the tags that mean the same make the same kind.
std::string fake_bot_entity_kind(const std::string& tag,
                                 const std::map<std::string, std::string>& attributes) {
  auto attribute = [&](const std::string& name) {
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
  };
  if (tag == "strong") return "b";
  if (tag == "em") return "i";
  if (tag == "ins") return "u";
  if (tag == "strike" || tag == "del") return "s";
  if (tag == "span") return "tg-spoiler";
  if (tag == "a") return "a " + attribute("href");
  if (tag == "code") return "code " + attribute("class");
  if (tag == "tg-emoji") return "tg-emoji " + attribute("emoji-id");
  if (tag == "blockquote") return attributes.contains("expandable") ? "blockquote expandable" : tag;
  return tag;
}

void fake_bot_reply(int fd, int status, const std::string& body) {
  LoopbackHttpServer::send_all(
      fd, LoopbackHttpServer::head(status, {"Content-Type: application/json"}, body.size()) + body);
}

std::string fake_bot_refusal(int code, std::string description,
                             std::optional<std::chrono::seconds> retry_after = {}) {
  nlohmann::json answer = {
      {"ok", false}, {"error_code", code}, {"description", std::move(description)}};
  if (retry_after) answer["parameters"] = {{"retry_after", retry_after->count()}};
  return answer.dump();
}

}  // namespace

FakeBotApi::FakeBotApi(std::string token)
    : token_(std::move(token)),
      server_([this](int fd, const LoopbackHttpServer::Request& r) { serve(fd, r); }) {}

FakeBotApi::~FakeBotApi() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

std::string FakeBotApi::base() const {
  auto url = server_.url("/");
  url.pop_back();
  return url;
}

void FakeBotApi::push_update(std::int64_t update_id, std::string update_json) {
  {
    std::lock_guard lock(mu_);
    pushed_.emplace_back(update_id, update_json);
    updates_.emplace_back(update_id, std::move(update_json));
    next_update_id_ = update_id + 1;
  }
  cv_.notify_all();
}

void FakeBotApi::unconfirm_all() {
  {
    std::lock_guard lock(mu_);
    updates_ = pushed_;
  }
  cv_.notify_all();
}

void FakeBotApi::push_text(std::int64_t update_id, std::int64_t user_id, std::string text) {
  nlohmann::json u = {{"update_id", update_id},
                      {"message",
                       {{"message_id", update_id},
                        {"from", {{"id", user_id}, {"is_bot", false}, {"first_name", "User"}}},
                        {"chat", {{"id", user_id}, {"type", "private"}}},
                        {"date", 1700000000},
                        {"text", std::move(text)}}}};
  push_update(update_id, u.dump());
}

void FakeBotApi::push_press(std::int64_t update_id, std::int64_t user_id, std::string data,
                            std::int64_t message_id) {
  nlohmann::json u = {{"update_id", update_id},
                      {"callback_query",
                       {{"id", "cb" + std::to_string(update_id)},
                        {"from", {{"id", user_id}, {"first_name", "User"}}},
                        {"message",
                         {{"message_id", message_id},
                          {"chat", {{"id", user_id}, {"type", "private"}}},
                          {"date", 1}}},
                        {"data", std::move(data)}}}};
  push_update(update_id, u.dump());
}

void FakeBotApi::push_topic_text(std::int64_t update_id, std::int64_t chat_id,
                                 std::int64_t thread_id, std::int64_t user_id, std::string text) {
  {
    std::lock_guard lock(mu_);
    forums_[chat_id] = true;
  }
  nlohmann::json u = {
      {"update_id", update_id},
      {"message",
       {{"message_id", update_id},
        {"message_thread_id", thread_id},
        {"is_topic_message", true},
        {"from", {{"id", user_id}, {"is_bot", false}, {"first_name", "User"}}},
        {"chat", {{"id", chat_id}, {"type", "supergroup"}, {"title", "Team"}, {"is_forum", true}}},
        {"date", 1700000000},
        {"text", std::move(text)}}}};
  push_update(update_id, u.dump());
}

void FakeBotApi::push_topic_press(std::int64_t update_id, std::int64_t chat_id,
                                  std::int64_t thread_id, std::int64_t user_id, std::string data,
                                  std::int64_t message_id) {
  nlohmann::json u = {
      {"update_id", update_id},
      {"callback_query",
       {{"id", "cb" + std::to_string(update_id)},
        {"from", {{"id", user_id}, {"first_name", "User"}}},
        {"message",
         {{"message_id", message_id},
          {"message_thread_id", thread_id},
          {"is_topic_message", true},
          {"chat", {{"id", chat_id}, {"type", "supergroup"}, {"is_forum", true}}},
          {"date", 1}}},
        {"data", std::move(data)}}}};
  push_update(update_id, u.dump());
}

std::optional<std::int64_t> FakeBotApi::thread_of(std::int64_t chat_id,
                                                  std::int64_t message_id) const {
  std::lock_guard lock(mu_);
  const auto found = threads_.find({chat_id, message_id});
  if (found == threads_.end()) return std::nullopt;
  return found->second;
}

void FakeBotApi::flood_next(std::string method, std::chrono::seconds retry_after, double scale) {
  std::lock_guard lock(mu_);
  flood_next_method_ = std::move(method);
  flood_next_wait_ = retry_after;
  flood_scale_ = scale;
}

void FakeBotApi::drop_final_edits(std::vector<bool> taken) {
  std::lock_guard lock(mu_);
  dropped_final_edits_ = std::move(taken);
}

void FakeBotApi::revoke_token() {
  std::lock_guard lock(mu_);
  revoked_ = true;
}

void FakeBotApi::fail_polls(int count) {
  std::lock_guard lock(mu_);
  failing_polls_ = count;
}

void FakeBotApi::answer_bad_gateway(bool on) {
  std::lock_guard lock(mu_);
  bad_gateway_ = on;
}

void FakeBotApi::answer_conflict(bool on) {
  std::lock_guard lock(mu_);
  conflict_ = on;
}

void FakeBotApi::drop_polls(int count) {
  std::lock_guard lock(mu_);
  dropped_polls_ = count;
}

void FakeBotApi::set_flood_limit(int per_second) {
  std::lock_guard lock(mu_);
  flood_limit_ = per_second;
}

void FakeBotApi::set_poll_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  poll_hold_ = hold;
}

std::vector<FakeBotApi::Call> FakeBotApi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeBotApi::Call> FakeBotApi::calls(std::string_view method) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.method == method) out.push_back(std::move(c));
  }
  return out;
}

bool FakeBotApi::wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(calls_); });
}

std::expected<std::string, std::string> FakeBotApi::render_html(std::string_view text) {
  auto rendered = render(text);
  if (!rendered) return std::unexpected(rendered.error());
  return std::move(rendered->shown);
}

std::expected<FakeBotApi::Rendered, std::string> FakeBotApi::render(std::string_view text) {
  static const std::vector<std::string_view> kSupported = {
      "b",   "strong", "i",    "em",  "u",    "ins",        "s",        "strike",
      "del", "a",      "code", "pre", "span", "tg-spoiler", "tg-emoji", "blockquote"};
  auto at = [](std::size_t offset) { return " at byte offset " + std::to_string(offset); };
  std::string shown;
  std::vector<std::string> open;
  // Per open tag: the entity it makes (its kind and what sets it apart)
  // and where it starts, in UTF-16 units of the shown text.
  std::vector<std::pair<std::string, std::size_t>> open_entities;
  std::vector<Entity> entities;
  // The length of `shown` so far, measured as it grows.
  std::size_t units = 0;
  std::size_t measured = 0;
  auto units_now = [&] {
    units += fake_bot_utf16_units(std::string_view(shown).substr(measured));
    measured = shown.size();
    return units;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '&') {
      const auto entity = fake_bot_entity(text, i);
      if (!entity) return std::unexpected("Unsupported entity" + at(i));
      shown += entity->first;
      i = entity->second;
      continue;
    }
    if (c != '<') {
      shown += c;
      ++i;
      continue;
    }
    const std::size_t begin = i++;
    const bool closing = i < text.size() && text[i] == '/';
    if (closing) ++i;
    std::string name;
    for (; i < text.size() && fake_bot_name_char(text[i], false); ++i) {
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    }
    if (closing) {
      if (i >= text.size() || text[i] != '>')
        return std::unexpected("Unclosed end tag" + at(begin));
      ++i;
      if (open.empty()) return std::unexpected("Unexpected end tag" + at(begin));
      if (open.back() != name) {
        return std::unexpected("Unmatched end tag" + at(begin) + ", expected \"</" + open.back() +
                               ">\", found \"</" + name + ">\"");
      }
      open.pop_back();
      auto [kind, start] = std::move(open_entities.back());
      open_entities.pop_back();
      const std::size_t end = units_now();
      // An entity around nothing is dropped.
      if (end > start) entities.push_back({std::move(kind), start, end - start});
      continue;
    }
    if (i >= text.size()) return std::unexpected("Unclosed start tag" + at(begin));
    if (std::find(kSupported.begin(), kSupported.end(), name) == kSupported.end()) {
      return std::unexpected("Unsupported start tag \"" + name + "\"" + at(begin));
    }
    std::map<std::string, std::string> attributes;
    while (true) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) return std::unexpected("Unclosed start tag" + at(begin));
      if (text[i] == '>') {
        ++i;
        break;
      }
      std::string attribute;
      for (; i < text.size() && fake_bot_name_char(text[i], true); ++i) {
        attribute += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
      }
      if (attribute.empty()) {
        return std::unexpected("Empty attribute name in the tag \"" + name + "\"" + at(begin));
      }
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) return std::unexpected("Unclosed start tag" + at(begin));
      if (text[i] != '=') {
        if (name == "blockquote" && attribute == "expandable") continue;
        return std::unexpected("Expected equal sign in declaration of an attribute of the tag \"" +
                               name + "\"" + at(begin));
      }
      ++i;
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
      if (i >= text.size()) return std::unexpected("Unclosed start tag" + at(begin));
      std::string value;
      if (text[i] == '"' || text[i] == '\'') {
        const auto quote = text.find(text[i], i + 1);
        if (quote == std::string_view::npos)
          return std::unexpected("Unclosed start tag" + at(begin));
        // Entities are decoded in a value; an "&" that starts none stays.
        for (std::size_t k = i + 1; k < quote;) {
          const auto entity =
              text[k] == '&' ? fake_bot_entity(text.substr(0, quote), k) : std::nullopt;
          if (entity) {
            value += entity->first;
            k = entity->second;
          } else {
            value += text[k++];
          }
        }
        i = quote + 1;
      } else {
        for (; i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) &&
               text[i] != '>';
             ++i) {
          value += text[i];
        }
      }
      attributes[attribute] = value;
    }
    if (name == "span" && attributes["class"] != "tg-spoiler") {
      return std::unexpected("Tag \"span\" must have class \"tg-spoiler\"" + at(begin));
    }
    open.push_back(name);
    open_entities.emplace_back(fake_bot_entity_kind(name, attributes), units_now());
  }
  if (!open.empty()) {
    return std::unexpected("Can't find end tag corresponding to start tag \"" + open.back() + "\"");
  }
  std::sort(entities.begin(), entities.end());
  return Rendered{std::move(shown), std::move(entities)};
}

std::optional<std::string> FakeBotApi::html_fault(std::string_view text) {
  auto rendered = render_html(text);
  if (rendered) return std::nullopt;
  return rendered.error();
}

std::size_t FakeBotApi::utf16_units(std::string_view text) { return fake_bot_utf16_units(text); }

std::vector<FakeBotApi::Refusal> FakeBotApi::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

std::optional<std::string> FakeBotApi::shown(std::int64_t chat_id, std::int64_t message_id) const {
  std::lock_guard lock(mu_);
  const auto found = shown_.find({chat_id, message_id});
  if (found == shown_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::int64_t> FakeBotApi::messages_in(std::int64_t chat_id) const {
  std::lock_guard lock(mu_);
  const auto found = messages_.find(chat_id);
  return found == messages_.end() ? std::vector<std::int64_t>{} : found->second;
}

std::optional<std::chrono::seconds> FakeBotApi::flood_refusal(std::int64_t chat_id,
                                                             const std::string& method) {
  using namespace std::chrono;
  std::lock_guard lock(mu_);
  const auto now = steady_clock::now();
  // Whole seconds, rounded up, as the Bot API gives them (unscaled).
  auto seconds_until = [&](steady_clock::time_point t) {
    return std::max<seconds>(seconds(1), ceil<seconds>(duration<double>(t - now) / flood_scale_));
  };
  if (const auto waiting = flood_not_before_.find(chat_id);
      waiting != flood_not_before_.end() && now < waiting->second) {
    return seconds_until(waiting->second);
  }
  if (flood_next_method_ == method) {
    flood_next_method_.reset();
    flood_not_before_[chat_id] =
        now + duration_cast<steady_clock::duration>(flood_next_wait_ * flood_scale_);
    return flood_next_wait_;
  }
  if (flood_limit_ <= 0) return std::nullopt;
  if (now - flood_window_ >= seconds(1)) {
    flood_window_ = now;
    flood_window_calls_ = 0;
  }
  if (flood_window_calls_ < flood_limit_) {
    ++flood_window_calls_;
    return std::nullopt;
  }
  const auto retry_after = seconds_until(flood_window_ + seconds(1));
  flood_not_before_[chat_id] = now + retry_after;
  return retry_after;
}

// Only arrivals wake wait_for: what a chat shows and the answered statuses
// are polled, so that the benchmarks' waiters are woken once per request.
void FakeBotApi::reply(int fd, std::size_t call, int status, const std::string& body) {
  {
    std::lock_guard lock(mu_);
    calls_[call].status = status;
  }
  fake_bot_reply(fd, status, body);
}

void FakeBotApi::refuse(int fd, std::size_t call, std::string method, int code,
                        std::string description, const std::string& body,
                        std::optional<std::chrono::seconds> retry_after) {
  {
    std::lock_guard lock(mu_);
    refusals_.push_back({std::move(method), code, description, body});
  }
  reply(fd, call, code, fake_bot_refusal(code, std::move(description), retry_after));
}

std::string FakeBotApi::answer_updates(const std::string& target) {
  const auto offset_text = fake_bot_query_value(target, "offset");
  std::int64_t offset = offset_text.empty() ? 0 : std::strtoll(offset_text.c_str(), nullptr, 10);
  std::unique_lock lock(mu_);
  // An offset beyond the ids Telegram gives (more than 10 past its next
  // one, as after it numbered its updates afresh) is taken as none: the
  // answer starts at the oldest update it holds.
  const auto from = [&] { return offset > next_update_id_ + 10 ? 0 : offset; };
  // "An update is considered confirmed as soon as getUpdates is called
  // with an offset higher than its update_id": at the call, not at its
  // answer, so a poll cut off by the bot's stop still confirms.
  std::erase_if(updates_, [&](const auto& u) { return u.first < from(); });
  auto ready = [&] {
    return stopping_ || std::any_of(updates_.begin(), updates_.end(),
                                    [&](const auto& u) { return u.first >= from(); });
  };
  cv_.wait_for(lock, poll_hold_, ready);
  offset = from();
  std::string result = "[";
  for (const auto& [id, json] : updates_) {
    if (id < offset) continue;
    if (result.size() > 1) result += ',';
    result += json;
  }
  result += "]";
  std::erase_if(updates_, [&](const auto& u) { return u.first < offset; });
  return R"({"ok":true,"result":)" + result + "}";
}

void FakeBotApi::serve(int fd, const LoopbackHttpServer::Request& request) {
  const std::string prefix = "/bot" + token_ + "/";
  std::string method = request.target.substr(request.target.rfind('/') + 1);
  method = method.substr(0, method.find('?'));
  std::size_t call = 0;
  bool revoked = false;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({method, request.target, request.body, std::chrono::steady_clock::now()});
    call = calls_.size() - 1;
    revoked = revoked_;
  }
  cv_.notify_all();
  if (revoked || !request.target.starts_with(prefix)) {
    reply(fd, call, 401, fake_bot_refusal(401, "Unauthorized"));
    return;
  }
  bool bad_gateway = false;
  bool conflict = false;
  {
    std::lock_guard lock(mu_);
    bad_gateway = bad_gateway_ && (method == "getMe" || method == "getUpdates");
    conflict = conflict_ && method == "getUpdates";
  }
  if (bad_gateway) {
    reply(fd, call, 502, fake_bot_refusal(502, "Bad Gateway"));
    return;
  }
  if (conflict) {
    reply(fd, call, 409,
          fake_bot_refusal(409,
                           "Conflict: terminated by other getUpdates request; make sure that only "
                           "one bot instance is running"));
    return;
  }
  if (method == "getMe") {
    reply(
        fd, call, 200,
        R"({"ok":true,"result":{"id":777,"is_bot":true,"first_name":"Test Bot","username":"test_bot"}})");
    return;
  }
  if (method == "getUpdates") {
    {
      std::lock_guard lock(mu_);
      if (dropped_polls_ > 0) {
        --dropped_polls_;
        return;
      }
      if (failing_polls_ > 0) {
        --failing_polls_;
        calls_[call].status = 502;
        const std::string page = "<html>Bad Gateway</html>";
        LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(502, {}, page.size()) + page);
        return;
      }
    }
    reply(fd, call, 200, answer_updates(request.target));
    return;
  }
  if (method == "answerCallbackQuery") {
    reply(fd, call, 200, R"({"ok":true,"result":true})");
    return;
  }
  if (method == "sendMessage" || method == "editMessageText") {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("chat_id") ||
        !body["chat_id"].is_number_integer()) {
      refuse(fd, call, method, 400, "Bad Request: chat not found", request.body);
      return;
    }
    const std::int64_t chat = body["chat_id"].get<std::int64_t>();
    const bool final_edit = method == "editMessageText" && body.contains("reply_markup") &&
                            body["reply_markup"].contains("inline_keyboard");
    std::optional<bool> drop;  // taken first, or not
    if (final_edit) {
      std::lock_guard lock(mu_);
      if (!dropped_final_edits_.empty()) {
        drop = dropped_final_edits_.front();
        dropped_final_edits_.erase(dropped_final_edits_.begin());
      }
    }
    if (drop == false) return;
    if (const auto wait = flood_refusal(chat, method)) {
      refuse(fd, call, method, 429,
             "Too Many Requests: retry after " + std::to_string(wait->count()), request.body,
             *wait);
      return;
    }
    std::optional<std::int64_t> thread;
    if (method == "sendMessage" && body.contains("message_thread_id")) {
      bool forum = false;
      if (body["message_thread_id"].is_number_integer()) {
        thread = body["message_thread_id"].get<std::int64_t>();
        std::lock_guard lock(mu_);
        forum = forums_.contains(chat);
      }
      if (!forum) {
        refuse(fd, call, method, 400, "Bad Request: message thread not found", request.body);
        return;
      }
    }
    const std::string text =
        body.contains("text") && body["text"].is_string() ? body["text"].get<std::string>() : "";
    Rendered parsed{text, {}};
    if (body.value("parse_mode", "") == "HTML") {
      auto rendered = render(text);
      if (!rendered) {
        refuse(fd, call, method, 400, "Bad Request: can't parse entities: " + rendered.error(),
               request.body);
        return;
      }
      parsed = std::move(*rendered);
    }
    const std::string visible(fake_bot_trim(parsed.shown));
    if (visible.empty()) {
      refuse(fd, call, method, 400, "Bad Request: message text is empty", request.body);
      return;
    }
    if (fake_bot_utf16_units(visible) > 4096) {
      refuse(fd, call, method, 400, "Bad Request: message is too long", request.body);
      return;
    }
    // What an edit is compared with: the text as shown, its entities
    // (offsets in the trimmed text) and the inline keyboard.
    // (The white space trimmed is ASCII: one unit a character.)
    const std::size_t leading = parsed.shown.find_first_not_of(" \t\n\r\v\f");
    nlohmann::json content = {{"text", visible}, {"entities", nlohmann::json::array()}};
    for (const auto& e : parsed.entities) {
      content["entities"].push_back(
          {e.kind, static_cast<std::int64_t>(e.offset) - static_cast<std::int64_t>(leading),
           e.length});
    }
    if (body.contains("reply_markup") && body["reply_markup"].contains("inline_keyboard")) {
      content["buttons"] = body["reply_markup"]["inline_keyboard"];
    }
    std::int64_t id = 0;
    bool unchanged = false;
    {
      std::lock_guard lock(mu_);
      if (method == "sendMessage") {
        id = next_message_id_++;
        messages_[chat].push_back(id);
        if (thread) threads_[{chat, id}] = *thread;
      } else {
        id = body.value("message_id", std::int64_t{0});
        if (!shown_.contains({chat, id})) id = 0;
        unchanged = id != 0 && content_[{chat, id}] == content.dump();
      }
      if (id != 0 && !unchanged) {
        shown_[{chat, id}] = visible;
        content_[{chat, id}] = content.dump();
      }
    }
    if (id == 0) {
      refuse(fd, call, method, 400, "Bad Request: message to edit not found", request.body);
      return;
    }
    if (unchanged) {
      refuse(fd, call, method, 400,
             "Bad Request: message is not modified: specified new message content and reply "
             "markup are exactly the same as a current content and reply markup of the message",
             request.body);
      return;
    }
    if (drop == true) return;
    nlohmann::json message = {{"message_id", id},
                              {"chat", {{"id", chat}, {"type", "private"}}},
                              {"date", 1700000000},
                              {"text", visible}};
    reply(fd, call, 200, nlohmann::json{{"ok", true}, {"result", message}}.dump());
    return;
  }
  reply(fd, call, 404, fake_bot_refusal(404, "Not Found"));
}

}  // namespace quroui::testkit
