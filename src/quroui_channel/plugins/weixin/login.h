// The WeChat QR-code login: a detached flow asks iLink for a QR code and
// polls its status, handing its steps to the login route through a bounded
// queue; the route streams them as server-sent events. The flow stores
// nothing: the new bot's token reaches the UI only in the `done` event.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "base/http_response.h"
#include "base/queue.h"
#include "base/task.h"

namespace quroui::channel::weixin {

struct LoginQr {
  std::string qrcode_data;
};
struct LoginScanned {};
struct LoginDone {
  std::string account_id;
  std::string bot_token;
  std::string base_url;
};
struct LoginError {
  std::string message;
};
using WeixinLoginEvent = std::variant<LoginQr, LoginScanned, LoginDone, LoginError>;

// "qr", "scanned", "done" or "error".
std::string_view login_event_name(const WeixinLoginEvent& event);
// The event's data: compact JSON of its record ({} for scanned).
std::string to_json_data(const WeixinLoginEvent& event);
// "event: <name>\ndata: <json>\n\n".
std::string login_event_frame(const WeixinLoginEvent& event);

inline constexpr std::size_t kLoginEventCapacity = 16;
inline constexpr std::chrono::seconds kLoginKeepAlive{15};

struct LoginFlowOptions {
  std::string base_url;  // empty: weixin_api_base_setting()
  std::chrono::milliseconds poll_interval{2000};
  std::chrono::milliseconds deadline{300000};
  std::chrono::milliseconds request_timeout{40000};
};

// Runs the login to its end (done, error, or a receiver gone while the QR
// code or the scan is delivered) and then drops `events`.
base::Task<void> login_flow(base::QueueSender<WeixinLoginEvent> events, LoginFlowOptions options);

// Spawns a detached login_flow on the current executor; its events.
base::Task<base::QueueReceiver<WeixinLoginEvent>> weixin_login_stream(
    LoginFlowOptions options = {});

// The body of the login route: one server-sent event per login event, ":"
// and a blank line after every `keep_alive` without one, ending when the
// flow has ended and every event went out.
base::BodyProducer login_event_body(base::QueueReceiver<WeixinLoginEvent> events,
                                    std::chrono::milliseconds keep_alive = kLoginKeepAlive);

}  // namespace quroui::channel::weixin
