// The `pellixcore` executable.
#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/logging.h"
#include "quroui_app/cli.h"
#include "quroui_app/commands/cmd_doctor.h"
#include "quroui_app/commands/cmd_prepare_managed_resources.h"
#include "quroui_app/commands/cmd_server.h"
#include "quroui_app/error.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/descendants.h"
#include "quroui_runtime/managed_resources.h"
#include "quroui_runtime/shell_env.h"

namespace {

// One worker of the shared runtime. An exception out of a completion
// handler (one outside any coroutine, whose own handler would have taken
// it) ends that handler only: it is logged and the worker runs on, so that
// no single connection, child or timer takes the whole server down.
void run_worker(boost::asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      base::log::error("pellixcore", "uncaught exception in a completion handler",
                       {{"error", e.what()}});
    } catch (...) {
      base::log::error("pellixcore", "uncaught non-standard exception in a completion handler");
    }
  }
}

// The server, doctor and resource preparation find the managed runtime under
// the data directory; the MCP helper commands never touch it.
bool uses_managed_runtime(const pellixcore::cli::Cli& cli) {
  return !cli.command || std::holds_alternative<pellixcore::cli::Doctor>(*cli.command) ||
         std::holds_alternative<pellixcore::cli::PrepareManagedResources>(*cli.command);
}

quroui::runtime::ManagedResourcesMode runtime_mode(pellixcore::cli::ManagedResourcesMode mode) {
  return mode == pellixcore::cli::ManagedResourcesMode::Bundled
             ? quroui::runtime::ManagedResourcesMode::Bundled
             : quroui::runtime::ManagedResourcesMode::Download;
}

// Runs a helper command as the only task of a runtime of its own and turns
// its outcome into the exit status (a failure reported on stderr).
int run_helper_command(
    base::Task<std::expected<void, pellixcore::commands::CliBoundaryError>> command) {
  // A helper command sets up no logging: its output is its report, and the
  // log lines of the code it runs (database start-up, registry) go nowhere.
  spdlog::set_level(spdlog::level::off);
  base::set_logger_level_policy([](std::string_view) { return spdlog::level::off; });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { run_worker(io); });
  auto done = boost::asio::co_spawn(io, std::move(command), boost::asio::use_future);
  std::optional<pellixcore::MainError> failure;
  try {
    auto result = done.get();
    if (!result) failure = std::move(result.error());
  } catch (const std::exception& e) {
    failure = pellixcore::InternalError{e.what()};
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return failure ? pellixcore::report(*failure) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  pellixcore::cli::Cli cli = pellixcore::cli::parse_cli(argc, argv);
  base::log::quiet_until_installed();
  if (uses_managed_runtime(cli)) {
    quroui::runtime::set_managed_resources_mode(runtime_mode(cli.managed_resources_mode));
    quroui::runtime::init(cli.data_dir);
  }
  // Before logging exists: what the repair would log is dropped, and the
  // resulting PATH is handed on for the start-up to log.
  std::string path_text = quroui::runtime::enhance_process_path();

  if (cli.command) {
    if (const auto* prepare =
            std::get_if<pellixcore::cli::PrepareManagedResources>(&*cli.command)) {
      return run_helper_command(pellixcore::commands::run_prepare_managed_resources(
          prepare->bundle_out, std::cout, std::cerr));
    }
    if (std::holds_alternative<pellixcore::cli::Doctor>(*cli.command)) {
      return run_helper_command(
          pellixcore::commands::run_doctor(cli.data_dir, path_text, std::cout));
    }
    // The other helper commands arrive with their own issues.
    return pellixcore::report(pellixcore::InternalError{"command not available in this build"});
  }

  // Whatever an agent starts stays below the server, even a helper that left
  // the agent's process group (setsid): when its parent exits it comes to
  // the server, which reaps it, and kills it at the end of the run below.
  if (auto refused = quroui::runtime::adopt_orphaned_descendants()) {
    std::cerr << "pellixcore: cannot become a child subreaper: " << refused.message() << "\n";
  }
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  auto work = boost::asio::make_work_guard(io);
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; ++i) threads.emplace_back([&io] { run_worker(io); });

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
  // The agents were stopped during the shutdown; this ends what they left
  // behind (and anything else still running below the server).
  quroui::runtime::kill_all_descendants();
  if (failure) status = pellixcore::report(*failure);
  return status;
}
