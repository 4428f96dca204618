#include "quroui_channel/plugins/weixin/login.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "base/logging.h"
#include "base/on_strand.h"
#include "base/record.h"
#include "quroui_channel/plugins/weixin/api.h"
#include "quroui_channel/plugins/weixin/types.h"

namespace quroui::channel::weixin {
namespace {

constexpr std::string_view kWxLoginLog = "quroui_channel::plugins::weixin::login";

template <class... F>
struct LoginVisitor : F... {
  using F::operator()...;
};
template <class... F>
LoginVisitor(F...) -> LoginVisitor<F...>;

base::Task<void> wx_login_wait(std::chrono::milliseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// A terminal event: its delivery failing changes nothing.
base::Task<void> wx_login_finish(base::QueueSender<WeixinLoginEvent>& events,
                                 WeixinLoginEvent event) {
  (void)co_await events.send(std::move(event));
}

}  // namespace

std::string_view login_event_name(const WeixinLoginEvent& event) {
  return std::visit(LoginVisitor{[](const LoginQr&) { return std::string_view("qr"); },
                                 [](const LoginScanned&) { return std::string_view("scanned"); },
                                 [](const LoginDone&) { return std::string_view("done"); },
                                 [](const LoginError&) { return std::string_view("error"); }},
                    event);
}

std::string to_json_data(const WeixinLoginEvent& event) {
  return std::visit(
      LoginVisitor{[](const LoginQr& e) { return base::write_json(SseQrEvent{e.qrcode_data}); },
                   [](const LoginScanned&) { return std::string("{}"); },
                   [](const LoginDone& e) {
                     return base::write_json(SseDoneEvent{e.account_id, e.bot_token, e.base_url});
                   },
                   [](const LoginError& e) { return base::write_json(SseErrorEvent{e.message}); }},
      event);
}

std::string login_event_frame(const WeixinLoginEvent& event) {
  return fmt::format("event: {}\ndata: {}\n\n", login_event_name(event), to_json_data(event));
}

base::Task<void> login_flow(base::QueueSender<WeixinLoginEvent> events, LoginFlowOptions options) {
  base::http::ClientOptions client_options;
  client_options.request_timeout = options.request_timeout;
  auto client = base::http::Client::create(std::move(client_options));
  if (!client) {
    {
      WeixinLoginEvent last =
          LoginError{fmt::format("HTTP client init failed: {}", client.error())};
      co_await wx_login_finish(events, std::move(last));
    }
    co_return;
  }
  const std::string default_base =
      options.base_url.empty() ? weixin_api_base_setting() : options.base_url;
  const WeixinApi api(std::move(*client), default_base, "");

  auto qr = co_await api.get_bot_qrcode();
  if (!qr) {
    const std::string shown = qr.error().message();
    base::log::error(kWxLoginLog, "Failed to fetch WeChat QR code", {{"error", shown}});
    {
      WeixinLoginEvent last = LoginError{"Failed to fetch QR code: " + shown};
      co_await wx_login_finish(events, std::move(last));
    }
    co_return;
  }
  if (!qr->qrcode || qr->qrcode->empty()) {
    {
      WeixinLoginEvent last = LoginError{"QR code response missing ticket"};
      co_await wx_login_finish(events, std::move(last));
    }
    co_return;
  }
  if (!qr->qrcode_img_content || qr->qrcode_img_content->empty()) {
    {
      WeixinLoginEvent last = LoginError{"QR code response missing qrcode_img_content"};
      co_await wx_login_finish(events, std::move(last));
    }
    co_return;
  }
  const std::string ticket = *qr->qrcode;
  base::log::info(kWxLoginLog, "WeChat QR code generated, waiting for scan");
  WeixinLoginEvent shown_qr = LoginQr{std::move(*qr->qrcode_img_content)};
  if (!co_await events.send(std::move(shown_qr))) co_return;

  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  bool scanned = false;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) {
      {
        WeixinLoginEvent last = LoginError{"QR code login timeout"};
        co_await wx_login_finish(events, std::move(last));
      }
      co_return;
    }
    co_await wx_login_wait(options.poll_interval);
    auto polled = co_await api.get_qrcode_status(ticket);
    if (!polled) {
      const std::string shown = polled.error().message();
      // libcurl's own time-out reads "timed out"; a 504 "Gateway Timeout".
      if (shown.find("timed out") != std::string::npos ||
          shown.find("Timeout") != std::string::npos) {
        base::log::debug(kWxLoginLog, "QR status poll timeout, retrying");
        continue;
      }
      base::log::error(kWxLoginLog, "Failed to poll QR code status", {{"error", shown}});
      {
        WeixinLoginEvent last = LoginError{"Status poll failed: " + shown};
        co_await wx_login_finish(events, std::move(last));
      }
      co_return;
    }
    const std::string status = polled->status.value_or("wait");
    base::log::debug(kWxLoginLog, "WeChat QR code status", {{"status", status}});
    if (status == "scaned") {
      if (!scanned) {
        scanned = true;
        WeixinLoginEvent seen = LoginScanned{};
        if (!co_await events.send(std::move(seen))) co_return;
      }
    } else if (status == "expired") {
      {
        WeixinLoginEvent last = LoginError{"QR code expired"};
        co_await wx_login_finish(events, std::move(last));
      }
      co_return;
    } else if (status == "confirmed") {
      LoginDone done{polled->ilink_bot_id.value_or(""), polled->bot_token.value_or(""),
                     polled->baseurl.value_or(default_base)};
      base::log::info(kWxLoginLog, "WeChat QR code login confirmed",
                      {{"account_id", done.account_id}});
      {
        WeixinLoginEvent last = std::move(done);
        co_await wx_login_finish(events, std::move(last));
      }
      co_return;
    }
  }
}

base::Task<base::QueueReceiver<WeixinLoginEvent>> weixin_login_stream(LoginFlowOptions options) {
  auto [tx, rx] = base::bounded_queue<WeixinLoginEvent>(kLoginEventCapacity);
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        login_flow(std::move(tx), std::move(options)), boost::asio::detached);
  co_return std::move(rx);
}

base::BodyProducer login_event_body(base::QueueReceiver<WeixinLoginEvent> events,
                                    std::chrono::milliseconds keep_alive) {
  auto shared = std::make_shared<base::QueueReceiver<WeixinLoginEvent>>(std::move(events));
  return [shared, keep_alive](base::BodySink& sink) -> base::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto executor = co_await boost::asio::this_coro::executor;
    while (true) {
      boost::asio::steady_timer quiet(executor, keep_alive);
      auto next = shared->recv();
      auto silence = quiet.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto racing = base::first_of(std::move(next), std::move(silence));
      auto first = co_await std::move(racing);
      if (first.index() == 1) {
        // A comment line: keeps proxies and the browser from timing out.
        if (!co_await sink.write(":\n\n")) co_return;
        continue;
      }
      auto& event = std::get<0>(first);
      if (!event) co_return;  // the flow ended and everything went out
      if (!co_await sink.write(login_event_frame(*event))) co_return;
    }
  };
}

}  // namespace quroui::channel::weixin
