#include "support/fake_ilink_api.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace quroui::testkit {
namespace {

void fake_ilink_reply(int fd, const FakeIlinkApi::Answer& answer) {
  LoopbackHttpServer::send_all(
      fd, LoopbackHttpServer::head(answer.status, {"Content-Type: application/json"},
                                   answer.body.size()) +
              answer.body);
}

// Whether the client closed its end of `fd` (it sends nothing more once
// its request is in).
bool fake_ilink_client_left(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0 ||
         ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace

FakeIlinkApi::FakeIlinkApi()
    : server_([this](int fd, const LoopbackHttpServer::Request& r) { serve(fd, r); }) {}

FakeIlinkApi::~FakeIlinkApi() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

std::string FakeIlinkApi::base() const {
  auto url = server_.url("/");
  url.pop_back();
  return url;
}

void FakeIlinkApi::push_updates(Answer answer) {
  std::lock_guard lock(mu_);
  updates_.push_back(std::move(answer));
  cv_.notify_all();
}

void FakeIlinkApi::set_poll_hold(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  poll_hold_ = hold;
}

void FakeIlinkApi::push_status(Answer answer) {
  std::lock_guard lock(mu_);
  statuses_.push_back(std::move(answer));
}

void FakeIlinkApi::set_qrcode(Answer answer) {
  std::lock_guard lock(mu_);
  qrcode_ = std::move(answer);
}

std::vector<FakeIlinkApi::Call> FakeIlinkApi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeIlinkApi::Call> FakeIlinkApi::calls(std::string_view path) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.path == path) out.push_back(std::move(c));
  }
  return out;
}

bool FakeIlinkApi::wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return pred(calls_); });
}

std::string FakeIlinkApi::header_value(const std::string& head, std::string_view name) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const std::string wanted = lower(std::string(name)) + ":";
  std::size_t start = 0;
  while (start < head.size()) {
    auto end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      auto value = line.substr(wanted.size());
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      return value;
    }
    start = end + 2;
  }
  return {};
}

// True when the hold ran out, false when the server is stopping.
bool FakeIlinkApi::hold(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, how_long, [&] { return stopping_; });
}

void FakeIlinkApi::push_sends(Answer answer) {
  std::lock_guard lock(mu_);
  sends_.push_back(std::move(answer));
}

std::vector<std::string> FakeIlinkApi::taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

void FakeIlinkApi::take(const std::string& body, const Answer& answer) {
  if (answer.status != 200 && !answer.taken) return;
  const auto sent = nlohmann::json::parse(body, nullptr, false);
  std::string id;
  if (sent.is_object() && sent.contains("msg") && sent["msg"].is_object()) {
    id = sent["msg"].value("client_id", "");
  }
  if (!id.empty() && std::find(taken_ids_.begin(), taken_ids_.end(), id) != taken_ids_.end()) {
    return;
  }
  taken_ids_.push_back(id);
  taken_.push_back(body);
}

void FakeIlinkApi::serve(int fd, const LoopbackHttpServer::Request& request) {
  std::string path = request.target.substr(0, request.target.find('?'));
  constexpr std::string_view kPrefix = "/ilink/bot/";
  if (!path.starts_with(kPrefix)) {
    fake_ilink_reply(fd, {404, R"({"errmsg":"not found"})"});
    return;
  }
  path.erase(0, kPrefix.size());
  Answer answer{200, R"({"ret":0})"};
  {
    std::unique_lock lock(mu_);
    calls_.push_back({path, request.target, request.head, request.body});
    cv_.notify_all();
    if (path == "getupdates") {
      // A long poll: held until an answer is queued or the hold ends. A
      // poll whose client has gone takes nothing, as the platform's server
      // drops a long poll whose connection closed.
      const auto until = std::chrono::steady_clock::now() + poll_hold_;
      while (updates_.empty() && !stopping_ && std::chrono::steady_clock::now() < until) {
        cv_.wait_for(lock, std::chrono::milliseconds(20));
        if (fake_ilink_client_left(fd)) return;
      }
      if (stopping_) return;
      if (!updates_.empty()) {
        answer = std::move(updates_.front());
        updates_.pop_front();
      }
    } else if (path == "get_qrcode_status") {
      if (statuses_.empty()) {
        answer.body = R"({"status":"wait"})";
      } else {
        answer = std::move(statuses_.front());
        statuses_.pop_front();
      }
    } else if (path == "get_bot_qrcode") {
      answer = qrcode_;
    } else if (path == "sendmessage") {
      if (!sends_.empty()) {
        answer = std::move(sends_.front());
        sends_.pop_front();
      }
      take(request.body, answer);
    }
  }
  if (answer.hold.count() > 0 && !hold(answer.hold)) return;
  fake_ilink_reply(fd, answer);
}

}  // namespace quroui::testkit
