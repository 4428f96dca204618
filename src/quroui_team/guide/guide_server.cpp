#include "quroui_team/guide/guide_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <utility>

#include "base/http_server.h"
#include "base/logging.h"
#include "quroui_common/id.h"

namespace quroui::team::guide {
namespace {

constexpr std::string_view kGuideServerLogTarget = "quroui_team::guide";
// Requests still in flight at stop get this long to finish.
constexpr std::chrono::milliseconds kGuideStopDrain{2000};

base::Task<void> drain_guide_http(std::shared_ptr<base::http::HttpServer> http) {
  auto draining = http->shutdown(kGuideStopDrain);
  co_await std::move(draining);
}

}  // namespace

std::expected<std::shared_ptr<GuideMcpServer>, std::string> GuideMcpServer::start(
    boost::asio::io_context& io) {
  GuideState state{.token = common::generate_id(),
                   .slot = std::make_shared<GuideServiceSlot>(),
                   .adoption_locks = std::make_shared<ConversationAdoptionLocks>()};
  auto bound = base::http::HttpServer::bind(io, "127.0.0.1", 0);
  if (!bound) return std::unexpected("Failed to bind guide MCP HTTP listener: " + bound.error());
  auto router = std::make_shared<base::http::Router>();
  router->post("/tool", base::http::bind_state(state, &handle_tool_request),
               base::http::RouteOptions{.body_limit = kGuideToolBodyLimit});
  (*bound)->start(std::move(router));
  auto server = std::make_shared<GuideMcpServer>(io, std::move(*bound), std::move(state));
  base::log::debug(kGuideServerLogTarget, "Guide MCP server started", {{"port", server->port()}});
  return server;
}

GuideMcpServer::GuideMcpServer(boost::asio::io_context& io,
                               std::shared_ptr<base::http::HttpServer> http, GuideState state)
    : io_(io), http_(std::move(http)), state_(std::move(state)), port_(http_->port()) {}

GuideMcpServer::~GuideMcpServer() {
  if (http_) http_->close();
}

void GuideMcpServer::set_service(const std::weak_ptr<TeamSessionService>& service) {
  state_.slot->set(service);
}

void GuideMcpServer::stop() {
  if (!http_) return;
  base::log::debug(kGuideServerLogTarget, "Guide MCP Server stop requested", {{"port", port_}});
  boost::asio::co_spawn(io_, drain_guide_http(std::exchange(http_, nullptr)),
                        boost::asio::detached);
}

}  // namespace quroui::team::guide
