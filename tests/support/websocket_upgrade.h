// The server side of a WebSocket opening handshake on a connection whose
// request head has already been read, for tests that script a
// LoopbackHttpServer: one connection answers the upgrade, another a
// redirect or silence, as the test needs.
//
//   LoopbackHttpServer server([](int fd, const LoopbackHttpServer::Request& r) {
//     if (accept_websocket(fd, r.head)) LoopbackHttpServer::wait_for_close(fd, 5s);
//   });
#pragma once

#include <chrono>
#include <string_view>

#include "support/loopback_http_server.h"

namespace quroui::testkit {

// Answers the upgrade request `head` (request line and header fields, as
// LoopbackHttpServer reads them) on `fd` with 101 and the matching
// Sec-WebSocket-Accept. False when `head` is no valid upgrade request (the
// client then receives an error answer). `fd` stays open either way.
bool accept_websocket(int fd, std::string_view head);

// A script that accepts every upgrade and then holds the connection until
// the client closes it or `hold` passes.
LoopbackHttpServer::Script accepting_websockets(
    std::chrono::milliseconds hold = std::chrono::seconds(5));

}  // namespace quroui::testkit
