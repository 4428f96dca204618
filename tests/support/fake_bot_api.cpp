#include "support/fake_bot_api.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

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

std::size_t fake_bot_chars(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void fake_bot_reply(int fd, int status, const std::string& body) {
  LoopbackHttpServer::send_all(
      fd, LoopbackHttpServer::head(status, {"Content-Type: application/json"}, body.size()) + body);
}

std::string fake_bot_refusal(int code, std::string description) {
  return nlohmann::json{
      {"ok", false}, {"error_code", code}, {"description", std::move(description)}}
      .dump();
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
    updates_.emplace_back(update_id, std::move(update_json));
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

void FakeBotApi::fail_polls(int count) {
  std::lock_guard lock(mu_);
  failing_polls_ = count;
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

std::optional<std::string> FakeBotApi::html_fault(std::string_view text) {
  static const std::vector<std::string_view> kAllowed = {
      "b",   "strong", "i",    "em",  "u",    "ins",        "s",         "strike",
      "del", "a",      "code", "pre", "span", "tg-spoiler", "blockquote"};
  std::vector<std::string> open;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const auto end = text.find('>', i);
      if (end == std::string_view::npos)
        return "Unclosed start tag at byte offset " + std::to_string(i);
      auto tag = text.substr(i + 1, end - i - 1);
      const bool closing = tag.starts_with('/');
      if (closing) tag.remove_prefix(1);
      const auto name = std::string(tag.substr(0, tag.find_first_of(" \t\n")));
      if (std::find(kAllowed.begin(), kAllowed.end(), name) == kAllowed.end()) {
        return "Unsupported start tag \"" + name + "\" at byte offset " + std::to_string(i);
      }
      if (closing) {
        if (open.empty() || open.back() != name) {
          return "Unexpected end tag at byte offset " + std::to_string(i);
        }
        open.pop_back();
      } else {
        open.push_back(name);
      }
      i = end;
    } else if (text[i] == '&') {
      const auto semi = text.find(';', i);
      const auto entity =
          semi == std::string_view::npos ? std::string_view() : text.substr(i + 1, semi - i - 1);
      const bool named = entity == "lt" || entity == "gt" || entity == "amp" || entity == "quot";
      const bool numeric = entity.size() > 1 && entity.front() == '#';
      if (!named && !numeric) return "Unsupported entity at byte offset " + std::to_string(i);
      i = semi;
    }
  }
  if (!open.empty()) return "Can't find end tag corresponding to start tag \"" + open.back() + "\"";
  return std::nullopt;
}

std::string FakeBotApi::answer_updates(const std::string& target) {
  const auto offset_text = fake_bot_query_value(target, "offset");
  std::int64_t offset = offset_text.empty() ? 0 : std::strtoll(offset_text.c_str(), nullptr, 10);
  std::unique_lock lock(mu_);
  auto ready = [&] {
    return stopping_ || std::any_of(updates_.begin(), updates_.end(),
                                    [&](const auto& u) { return u.first >= offset; });
  };
  cv_.wait_for(lock, poll_hold_, ready);
  std::string result = "[";
  for (const auto& [id, json] : updates_) {
    if (id < offset) continue;
    if (result.size() > 1) result += ',';
    result += json;
  }
  result += "]";
  // Telegram forgets what the offset confirms.
  std::erase_if(updates_, [&](const auto& u) { return u.first < offset; });
  return R"({"ok":true,"result":)" + result + "}";
}

void FakeBotApi::serve(int fd, const LoopbackHttpServer::Request& request) {
  const std::string prefix = "/bot" + token_ + "/";
  std::string method = request.target.substr(request.target.rfind('/') + 1);
  method = method.substr(0, method.find('?'));
  {
    std::lock_guard lock(mu_);
    calls_.push_back({method, request.target, request.body, std::chrono::steady_clock::now()});
  }
  cv_.notify_all();
  if (!request.target.starts_with(prefix)) {
    fake_bot_reply(fd, 401, fake_bot_refusal(401, "Unauthorized"));
    return;
  }
  if (method == "getMe") {
    fake_bot_reply(
        fd, 200,
        R"({"ok":true,"result":{"id":777,"is_bot":true,"first_name":"Test Bot","username":"test_bot"}})");
    return;
  }
  if (method == "getUpdates") {
    {
      std::lock_guard lock(mu_);
      if (failing_polls_ > 0) {
        --failing_polls_;
        const std::string page = "<html>Bad Gateway</html>";
        LoopbackHttpServer::send_all(fd, LoopbackHttpServer::head(502, {}, page.size()) + page);
        return;
      }
    }
    fake_bot_reply(fd, 200, answer_updates(request.target));
    return;
  }
  if (method == "answerCallbackQuery") {
    fake_bot_reply(fd, 200, R"({"ok":true,"result":true})");
    return;
  }
  if (method == "sendMessage" || method == "editMessageText") {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.contains("chat_id") || !body.contains("text")) {
      fake_bot_reply(fd, 400, fake_bot_refusal(400, "Bad Request: message text is empty"));
      return;
    }
    const auto text = body["text"].get<std::string>();
    if (fake_bot_chars(text) > 4096) {
      fake_bot_reply(fd, 400, fake_bot_refusal(400, "Bad Request: message is too long"));
      return;
    }
    if (body.value("parse_mode", "") == "HTML") {
      if (auto fault = html_fault(text)) {
        fake_bot_reply(fd, 400,
                       fake_bot_refusal(400, "Bad Request: can't parse entities: " + *fault));
        return;
      }
    }
    std::int64_t id = 0;
    if (method == "sendMessage") {
      std::lock_guard lock(mu_);
      id = next_message_id_++;
    } else {
      id = body.value("message_id", std::int64_t{0});
    }
    nlohmann::json message = {{"message_id", id},
                              {"chat", {{"id", body["chat_id"]}, {"type", "private"}}},
                              {"date", 1700000000},
                              {"text", text}};
    fake_bot_reply(fd, 200, nlohmann::json{{"ok", true}, {"result", message}}.dump());
    return;
  }
  fake_bot_reply(fd, 404, fake_bot_refusal(404, "Not Found"));
}

}  // namespace quroui::testkit
