// The `pellixcore` executable.
#include <boost/asio.hpp>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "quroui_app/cli.h"
#include "quroui_app/commands/cmd_server.h"
#include "quroui_app/error.h"

int main(int argc, char** argv) {
  pellixcore::cli::Cli cli = pellixcore::cli::parse_cli(argc, argv);
  const char* path = std::getenv("PATH");
  std::string path_text = path ? path : "";

  if (cli.command) {
    // The helper commands arrive with their own issues.
    return pellixcore::report(pellixcore::InternalError{"command not available in this build"});
  }

  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  auto work = boost::asio::make_work_guard(io);
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { io.run(); });

  auto done = boost::asio::co_spawn(io, pellixcore::commands::serve(io, signals, cli, path_text),
                                    boost::asio::use_future);
  int status = 0;
  std::optional<pellixcore::MainError> failure;
  try {
    auto result = done.get();
    if (result) {
      status = *result;
    } else {
      failure = std::move(result.error());
    }
  } catch (const std::exception& e) {
    failure = pellixcore::InternalError{e.what()};
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  if (failure) status = pellixcore::report(*failure);
  return status;
}
