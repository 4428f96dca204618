// The WebSocket client of the end-to-end tests (see support/ws_client.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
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

// A /ws client that the server at `port` already broadcasts to. The server
// adds a connection to its broadcasts after the upgrade answer, so a client
// that only connected can miss an event sent right after; a request answered
// on the socket (a show-open subscription, whose reply this reads) proves the
// connection is added.
inline WsClient registered_ws_client(std::uint16_t port) {
  auto ws = WsClient::connect(port);
  EXPECT_TRUE(ws.upgraded()) << ws.error();
  EXPECT_TRUE(ws.send_text(R"({"name":"subscribe-show-open","data":{"id":"registered"}})"));
  EXPECT_TRUE(await_event(ws, "show-open-request").has_value()) << ws.error();
  return ws;
}

}  // namespace e2e
