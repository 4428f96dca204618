// The guide tool server: one per backend process, on 127.0.0.1 at a port
// the system chooses, answering POST /tool alone (handlers.h). Solo
// conversations reach it through their `mcp-guide-stdio` bridge to turn
// themselves into a team.
//
// Its token is made afresh at each start and never leaves the process:
// agents are handed only their conversation's credential derived from it
// (common::guide_conversation_token). The team service is injected after
// start; until then (and once the service is gone) the tools that need it
// answer "service_unavailable" and quro_list_models the built-in listing.
//
// `stop` (also run on release) closes the listener and lets requests in
// flight finish; a stopped server is never restarted.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "quroui_team/guide/handlers.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace base::http {
class HttpServer;
}  // namespace base::http

namespace quroui::team::guide {

class GuideMcpServer {
 public:
  // Binds and starts serving on `io`. The error is "Failed to bind guide
  // MCP HTTP listener: {}" with the bind's reason.
  static std::expected<std::shared_ptr<GuideMcpServer>, std::string> start(
      boost::asio::io_context& io);

  GuideMcpServer(boost::asio::io_context& io, std::shared_ptr<base::http::HttpServer> http,
                 GuideState state);
  ~GuideMcpServer();
  GuideMcpServer(const GuideMcpServer&) = delete;
  GuideMcpServer& operator=(const GuideMcpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The server's own token: the key of every conversation's credential.
  const std::string& token() const { return state_.token; }

  // Holds `service` weakly from now on, replacing any earlier one.
  void set_service(const std::weak_ptr<TeamSessionService>& service);

  // Stops serving; later calls do nothing.
  void stop();

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<base::http::HttpServer> http_;  // null once stopped
  GuideState state_;
  std::uint16_t port_ = 0;
};

}  // namespace quroui::team::guide
