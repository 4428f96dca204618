// Test fixture: scripted MCP servers behind an in-process transport, and a
// connector that opens them by server name. Test code only.
//
//   auto fs = std::make_shared<FakeMcpServer>();
//   fs->tools = {{{"name", "read"}, {"inputSchema", {{"type", "object"}}}}};
//   auto manager = connect_fakes({{"fs", {}}}, {{"fs", fs}});
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "quro_mcp/manager.h"
#include "quro_mcp/protocol.h"
#include "quro_mcp/transport.h"

namespace quro::mcp::fakes {

// An answer with `result` (none when `result` is absent).
inline JsonRpcResponse fake_answer(const JsonRpcRequest& request,
                                   std::optional<base::Json> result) {
  return JsonRpcResponse{"2.0", request.id, std::move(result), std::nullopt};
}

// An error answer.
inline JsonRpcResponse fake_error_answer(const JsonRpcRequest& request, std::int64_t code,
                                         std::string message) {
  return JsonRpcResponse{"2.0", request.id, std::nullopt,
                         JsonRpcError{code, std::move(message), std::nullopt}};
}

struct FakeMcpServer {
  using Handler = std::function<JsonRpcResponse(const JsonRpcRequest&)>;

  FakeMcpServer() {
    handlers["initialize"] = [this](const JsonRpcRequest& r) {
      return fake_answer(r, initialize_result);
    };
    handlers["tools/list"] = [this](const JsonRpcRequest& r) {
      return fake_answer(r, base::Json{{"tools", tools}});
    };
  }

  // The `result` of the default `initialize` answer.
  base::Json initialize_result = {{"protocolVersion", "2025-03-26"},
                                  {"capabilities", {{"tools", base::Json::object()}}}};
  // The `tools` of the default `tools/list` answer.
  base::Json tools = base::Json::array();
  // Answers by method; a method without handler gets an answer without
  // `result`.
  std::map<std::string, Handler> handlers;
  // Opening the transport fails with this.
  std::optional<McpError> open_error;
  // Sending a notification fails with this.
  std::optional<McpError> notify_error;
  // Never answers a request; the request waits until it is cancelled.
  bool silent = false;
  // Requests are answered only once this holds (checked every few ms).
  std::function<bool()> answer_when;

  // Every message the client sent, in order.
  std::vector<JsonRpcRequest> received() const {
    std::lock_guard lock(mu);
    return received_;
  }
  std::vector<std::string> received_texts() const {
    std::vector<std::string> out;
    for (const auto& r : received()) out.push_back(write_request(r));
    return out;
  }
  bool got(std::string_view method) const {
    for (const auto& r : received()) {
      if (r.method == method) return true;
    }
    return false;
  }
  void record(const JsonRpcRequest& r) {
    std::lock_guard lock(mu);
    received_.push_back(r);
  }

  // The transport last opened (expired once the client released it).
  std::weak_ptr<McpTransport> transport;

 private:
  mutable std::mutex mu;
  std::vector<JsonRpcRequest> received_;
};

class FakeMcpTransport final : public McpTransport {
 public:
  explicit FakeMcpTransport(std::shared_ptr<FakeMcpServer> server) : server_(std::move(server)) {}

  base::Task<std::expected<JsonRpcResponse, McpError>> request(JsonRpcRequest request) override {
    server_->record(request);
    auto executor = co_await boost::asio::this_coro::executor;
    if (server_->silent) {
      boost::asio::steady_timer forever(executor, std::chrono::hours(1));
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    while (server_->answer_when && !server_->answer_when()) {
      boost::asio::steady_timer tick(executor, std::chrono::milliseconds(5));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    auto handler = server_->handlers.find(request.method);
    JsonRpcResponse answer = handler == server_->handlers.end() ? fake_answer(request, std::nullopt)
                                                                : handler->second(request);
    co_return answer_or_error(std::move(answer));
  }

  base::Task<std::expected<void, McpError>> notify(JsonRpcRequest notification) override {
    server_->record(notification);
    if (server_->notify_error) co_return std::unexpected(*server_->notify_error);
    co_return std::expected<void, McpError>();
  }

  base::Task<std::expected<void, McpError>> close() override {
    co_return std::expected<void, McpError>();
  }

 private:
  std::shared_ptr<FakeMcpServer> server_;
};

inline base::Task<std::expected<std::shared_ptr<McpTransport>, McpError>> fake_open(
    std::shared_ptr<FakeMcpServer> server) {
  if (server->open_error) co_return std::unexpected(*server->open_error);
  std::shared_ptr<McpTransport> transport = std::make_shared<FakeMcpTransport>(server);
  server->transport = transport;
  co_return transport;
}

// Opens the fake server of the configured name.
inline McpConnector fake_connector(std::map<std::string, std::shared_ptr<FakeMcpServer>> servers) {
  return [servers = std::move(servers)](std::string name, config::McpServerConfig) {
    return fake_open(servers.at(name));
  };
}

using FakeServers = std::map<std::string, std::shared_ptr<FakeMcpServer>>;

// A manager over the fake servers, connected on a loop of its own.
inline std::shared_ptr<McpManager> connect_fakes(McpServerConfigs configs, FakeServers fakes) {
  return base::testing::run_task(
      McpManager::connect_all_with_connector(std::move(configs), fake_connector(std::move(fakes))));
}

// What the client sent after the three messages of the handshake.
inline std::vector<std::string> sent_after_handshake(const FakeMcpServer& server) {
  auto texts = server.received_texts();
  if (texts.size() < 3) return {};
  return std::vector<std::string>(texts.begin() + 3, texts.end());
}

// A tool entry of a `tools/list` answer.
inline base::Json fake_tool(std::string name) {
  return {{"name", std::move(name)}, {"inputSchema", {{"type", "object"}}}};
}

}  // namespace quro::mcp::fakes
