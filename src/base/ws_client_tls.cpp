// The WebSocket client over TLS (see ws_client_stream.h).
#include "base/ws_client_stream.h"

namespace base::ws_detail {

base::Task<std::expected<std::unique_ptr<WsClient>, WsConnectFailure>> open_secure_ws_client(
    WsConnectorPtr connector, WsTarget target,
    std::vector<std::pair<std::string, std::string>> headers, WsClientLimits limits) {
  auto executor = co_await asio::this_coro::executor;
  auto& context = *connector->context;
  auto shared =
      std::make_shared<WsClientShared<SecureUpstreamWs>>(std::move(connector), executor, context);
  co_return co_await open_ws_client<SecureUpstreamWs>(std::move(shared), std::move(target),
                                                      std::move(headers), limits);
}

}  // namespace base::ws_detail
