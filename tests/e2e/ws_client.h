// The WebSocket client of the end-to-end tests (see support/ws_client.h).
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "server_process.h"
#include "support/ws_client.h"

namespace e2e {

using quroui::testkit::WsClient;
using quroui::testkit::WsClose;

// Reads frames until an event called `name` whose data satisfies `match`
// arrives; its data, or nullopt when the socket closed or `limit` ran out
// first.
inline std::optional<nlohmann::json> await_event(
    WsClient& ws, std::string_view name,
    const std::function<bool(const nlohmann::json&)>& match =
        [](const nlohmann::json&) { return true; },
    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto frame = ws.read_text(left);
    if (!frame) return std::nullopt;
    nlohmann::json event = nlohmann::json::parse(*frame, nullptr, false);
    if (event.is_object() && event.value("name", std::string()) == name && event.contains("data") &&
        match(event["data"])) {
      return event["data"];
    }
  }
}

}  // namespace e2e
