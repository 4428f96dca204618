// A team MCP listener on its own io_context thread, for the benchmarks that
// talk to it from the benchmark thread (frames straight over TCP, or
// through the stdio helper). One slot, "s1", answered by `tools`.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "quroui_team/mcp_server.h"

namespace bench {

struct RunningTeamMcpListener {
  explicit RunningTeamMcpListener(std::shared_ptr<quroui::team::mcp::ITeamMcpTools> tools) {
    thread = std::thread([this] { io.run(); });
    quroui::team::mcp::TeamMcpServerConfig config{.team_id = "bench",
                                                  .slot_ids = {"s1"},
                                                  .roster = nullptr,
                                                  .broadcaster = nullptr,
                                                  .tools = std::move(tools),
                                                  .http = nullptr};
    auto started = boost::asio::co_spawn(io, quroui::team::mcp::TeamMcpServer::start(config),
                                         boost::asio::use_future)
                       .get();
    if (!started) {
      std::fprintf(stderr, "team MCP listener start failed\n");
      std::exit(1);
    }
    server = *started;
  }
  ~RunningTeamMcpListener() {
    server.reset();
    work.reset();
    io.stop();
    thread.join();
  }
  RunningTeamMcpListener(const RunningTeamMcpListener&) = delete;
  RunningTeamMcpListener& operator=(const RunningTeamMcpListener&) = delete;

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread;
  std::shared_ptr<quroui::team::mcp::TeamMcpServer> server;
};

}  // namespace bench
