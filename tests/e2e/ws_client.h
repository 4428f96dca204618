// The WebSocket client of the end-to-end tests (see support/ws_client.h).
#pragma once

#include "server_process.h"
#include "support/ws_client.h"

namespace e2e {

using quroui::testkit::WsClient;
using quroui::testkit::WsClose;

}  // namespace e2e
