// The serve command: environment, port check, bind, announcement, data
// layer, services, and the server lifecycle until shutdown.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/task.h"
#include "quroui_app/bootstrap/error.h"
#include "quroui_app/cli.h"
#include "quroui_app/config.h"

namespace pellixcore::commands {

// True for the names and addresses that listen on this machine's loopback
// only: "localhost", 127.0.0.0/8 and ::1 (bracketed or not).
bool is_loopback_listen_host(std::string_view host);

// True exactly for the ports of the Fetch standard's bad-port list (without
// 4190 and 6679).
bool is_fetch_forbidden_backend_port(std::uint16_t port);

// The bound listener and its local address.
struct BoundHttpListener {
  std::shared_ptr<base::http::HttpServer> server;
  std::string host;  // the bound IP address, no brackets
  std::uint16_t port = 0;
};

// Binds `config`'s address (re-binding up to 50 times while a system-chosen
// port is on the bad-port list) and writes the bound port into `config`.
std::expected<BoundHttpListener, bootstrap::BootstrapError> bind_http_listener(
    boost::asio::io_context& io, quroui::app::AppConfig& config);

// The announcement line, without its line end.
std::string listening_line(const std::string& host, std::uint16_t port);
// Writes the announcement line to standard output in one write and flushes.
void emit_listening_event(const std::string& host, std::uint16_t port);

// The whole serve path; yields the exit status or the failure. `signals`
// (SIGINT, SIGTERM and SIGHUP) is set up by the caller before anything starts, so a
// signal that arrives during start-up is kept and ends the run as soon as
// serving begins instead of killing the process half-way.
base::Task<std::expected<int, bootstrap::BootstrapError>> serve(boost::asio::io_context& io,
                                                                boost::asio::signal_set& signals,
                                                                cli::Cli cli);

}  // namespace pellixcore::commands
