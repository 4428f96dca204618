#include "quroui_app/router/trace.h"

#include <chrono>

#include "base/logging.h"

namespace quroui::app::router {
namespace {

constexpr std::string_view kTraceTarget = "quroui_app::router::trace";

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace

base::Task<base::HttpResponse> with_access_log(base::http::Request& req,
                                               const base::http::Next& next) {
  const auto started = std::chrono::steady_clock::now();
  base::log::debug(kTraceTarget, "started processing request",
                   {{"method", req.method}, {"path", req.path}});
  base::HttpResponse response = co_await next(req);
  const auto latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count());
  const base::log::Level level = response.status >= 500   ? base::log::Level::Error
                                 : response.status >= 400 ? base::log::Level::Warn
                                                          : base::log::Level::Info;
  base::log::emit(level, kTraceTarget, "response",
                  {{"method", req.method},
                   {"path", req.path},
                   {"status", response.status},
                   {"latency_ms", latency_ms}});
  if (response.status >= 500 && response.status <= 599) {
    std::string error = "Status code: " + std::to_string(response.status);
    if (auto phrase = reason_phrase(response.status); !phrase.empty()) {
      error += ' ';
      error += phrase;
    }
    if (response.log_cause.empty()) {
      base::log::error(kTraceTarget, "request failed",
                       {{"method", req.method},
                        {"path", req.path},
                        {"error", error},
                        {"latency_ms", latency_ms}});
    } else {
      base::log::error(kTraceTarget, "request failed",
                       {{"method", req.method},
                        {"path", req.path},
                        {"error", error},
                        {"cause", response.log_cause},
                        {"latency_ms", latency_ms}});
    }
  }
  co_return response;
}

}  // namespace quroui::app::router
