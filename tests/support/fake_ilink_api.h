// A loopback stand-in for the WeChat iLink bot API: getupdates (a long
// poll, held while nothing is queued), sendmessage (answers queued the same way,
// a platform failing in passing among them), and the two QR-code calls,
// all under "/ilink/bot/". Every request is recorded with its head and
// body. Answers are queued as raw status and body, so a test can also
// queue one iLink would never send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"

namespace quroui::testkit {

class FakeIlinkApi {
 public:
  struct Call {
    std::string path;    // "getupdates", "sendmessage", "get_bot_qrcode", ...
    std::string target;  // the whole request target, query included
    std::string head;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    // Held this long before answering.
    std::chrono::milliseconds hold{0};
    // A sendmessage answered so is taken all the same (the platform failed
    // after taking it); otherwise only a 200 is taken.
    bool taken = false;
  };

  FakeIlinkApi();
  ~FakeIlinkApi();

  // "http://127.0.0.1:<port>", no trailing slash.
  std::string base() const;

  // The next getupdates answers, in order. With none queued a poll is held
  // until one is queued (and answered with it) or `poll_hold` has passed
  // ({"ret":0}); a held poll whose client closed its connection takes
  // none.
  void push_updates(Answer answer);
  void set_poll_hold(std::chrono::milliseconds hold);
  // The next sendmessage answers, in order; then {"ret":0}.
  void push_sends(Answer answer);
  // The bodies of the messages taken, in order: as the platform does, a
  // message whose msg.client_id was taken before is answered but not taken
  // again.
  std::vector<std::string> taken() const;
  // The next get_qrcode_status answers, in order; then {"status":"wait"}.
  void push_status(Answer answer);
  // The get_bot_qrcode answer (default: ticket "ticket-1" and content
  // "https://qr.example/ticket-1").
  void set_qrcode(Answer answer);

  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view path) const;
  // Waits until `pred(calls())` holds; false after `limit`.
  bool wait_for(const std::function<bool(const std::vector<Call>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // The value of header `name` in `head` (case-insensitive), empty if none.
  static std::string header_value(const std::string& head, std::string_view name);

 private:
  void serve(int fd, const LoopbackHttpServer::Request& request);
  bool hold(std::chrono::milliseconds how_long);
  // Records a sendmessage `body` answered with `answer` as taken, unless
  // its client id was (called with mu_ held).
  void take(const std::string& body, const Answer& answer);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<Answer> updates_;
  std::deque<Answer> statuses_;
  std::deque<Answer> sends_;
  std::vector<std::string> taken_;
  std::vector<std::string> taken_ids_;
  Answer qrcode_{200,
                 R"({"qrcode":"ticket-1","qrcode_img_content":"https://qr.example/ticket-1"})"};
  std::chrono::milliseconds poll_hold_{300};
  bool stopping_ = false;
  LoopbackHttpServer server_;
};

}  // namespace quroui::testkit
