// The WebSocket client over plain TCP (see ws_client_stream.h).
#include "base/ws_client_stream.h"

namespace base::ws_detail {

base::Task<std::expected<std::unique_ptr<WsClient>, WsConnectFailure>> open_plain_ws_client(
    WsConnectorPtr connector, WsTarget target,
    std::vector<std::pair<std::string, std::string>> headers, WsClientLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<WsClientShared<PlainUpstreamWs>>(std::move(connector), executor);
  co_return co_await open_ws_client<PlainUpstreamWs>(std::move(shared), std::move(target),
                                                     std::move(headers), limits);
}

}  // namespace base::ws_detail
