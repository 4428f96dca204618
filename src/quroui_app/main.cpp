// The `pellixcore` executable.
#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/logging.h"
#include "quroui_app/bootstrap/startup_timeline.h"
#include "quroui_app/cli.h"
#include "quroui_app/commands/cmd_doctor.h"
#include "quroui_app/commands/cmd_mcp_bridge.h"
#include "quroui_app/commands/cmd_prepare_managed_resources.h"
#include "quroui_app/commands/cmd_server.h"
#include "quroui_app/commands/cmd_team_guide.h"
#include "quroui_app/commands/cmd_team_stdio.h"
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

// The shared runtime: an io_context run by kIoThreads workers.
//
// Its handlers never block (blocking work goes to the blocking pool, one
// thread per core), so more I/O threads buy little: an event of a chat turn
// passes through several short steps (the agent's pipe, the relay, the bus,
// the /ws send loop), and every step posted while another thread idles
// wakes that thread to run it, cold, after a scheduler delay. With one
// thread per core (15 here) a turn's first text reached the UI in about
// 4.4 ms and its end in 12 ms; with two, in 2.0 ms and 4.5 ms
// (docs/architecture.md, "A chat turn's path").
constexpr unsigned kIoThreads = 2;

class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (unsigned i = 0; i < kIoThreads; ++i) threads_.emplace_back([this] { run_worker(io_); });
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }

  // The one way out once the main task has ended, whatever ended it: what
  // still works off the I/O threads (HTTP transfers on the curl worker,
  // jobs on the blocking pools) is ended or waited for while the threads
  // still run, so that nothing hands work back to the io_context once it
  // is gone, nor runs inside the TLS library while exit tears it down.
  // Then the threads stop; the tasks still suspended go with the context.
  // A task resumed between the first wait and the stop (by a timer, say)
  // may still have handed a job to a pool: that one is waited for once the
  // threads are gone, so that its completion finds the context there.
  // False when a blocking job did not end in time: the process then has no
  // safe teardown and must leave with `leave_now`.
  bool stop() {
    quroui::runtime::stop_process_path_repair();
    base::http::shut_down_client();
    if (!drain_blocking_jobs()) return false;
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    return drain_blocking_jobs();
  }

  // Ends the process at once, skipping every destructor and exit handler
  // (the io_context stays, for the jobs that may still post to it). What
  // matters is already safe: the database was closed before.
  [[noreturn]] static void leave_now(int status) {
    base::log::flush_console();
    std::fflush(stdout);
    std::fflush(stderr);
    quroui::runtime::kill_all_descendants();
    std::_Exit(status);
  }

 private:
  static constexpr std::chrono::seconds kBlockingDrainLimit{10};

  static bool drain_blocking_jobs() {
    if (base::wait_for_blocking_jobs(kBlockingDrainLimit)) return true;
    base::log::warn("pellixcore", "blocking work still running at exit; leaving without teardown");
    return false;
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs a helper command as the only task of a runtime of its own and turns
// its outcome into the exit status (a failure reported on stderr).
int run_helper_command(
    base::Task<std::expected<void, pellixcore::commands::CliBoundaryError>> command) {
  // A helper command sets up no logging: its output is its report, and the
  // log lines of the code it runs (database start-up, registry) go nowhere.
  spdlog::set_level(spdlog::level::off);
  base::set_logger_level_policy([](std::string_view) { return spdlog::level::off; });
  Runtime runtime;
  // On a strand: a helper is one flow of work, and the races it awaits
  // (its reader against the stop, a connect against its limit) cancel
  // their losers from the winner's completion.
  auto done = boost::asio::co_spawn(boost::asio::make_strand(runtime.io()), std::move(command),
                                    boost::asio::use_future);
  std::optional<pellixcore::MainError> failure;
  try {
    auto result = done.get();
    if (!result) failure = std::move(result.error());
  } catch (const std::exception& e) {
    failure = pellixcore::InternalError{e.what()};
  }
  const bool stopped = runtime.stop();
  const int status = failure ? pellixcore::report(*failure) : 0;
  if (!stopped) Runtime::leave_now(status);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  pellixcore::bootstrap::mark_process_entry();
  pellixcore::cli::Cli cli = pellixcore::cli::parse_cli(argc, argv);
  base::log::quiet_until_installed();
  if (uses_managed_runtime(cli)) {
    quroui::runtime::set_managed_resources_mode(runtime_mode(cli.managed_resources_mode));
    quroui::runtime::init(cli.data_dir);
  }
  // Runs beside everything below; what needs the PATH waits for it. What
  // the repair logs before logging exists is dropped. The MCP helper
  // commands start no child, so they skip the login shell an agent would
  // otherwise pay for at every start of one.
  if (uses_managed_runtime(cli)) quroui::runtime::start_process_path_repair();

  if (cli.command) {
    if (const auto* prepare =
            std::get_if<pellixcore::cli::PrepareManagedResources>(&*cli.command)) {
      return run_helper_command(pellixcore::commands::run_prepare_managed_resources(
          prepare->bundle_out, std::cout, std::cerr));
    }
    if (std::holds_alternative<pellixcore::cli::Doctor>(*cli.command)) {
      return run_helper_command(pellixcore::commands::run_doctor(
          cli.data_dir, !cli.log_dir, quroui::runtime::wait_for_process_path(), std::cout));
    }
    if (std::holds_alternative<pellixcore::cli::McpTeamStdio>(*cli.command)) {
      return run_helper_command(pellixcore::commands::run_team_stdio());
    }
    if (std::holds_alternative<pellixcore::cli::McpGuideStdio>(*cli.command)) {
      return run_helper_command(pellixcore::commands::run_team_guide());
    }
    return run_helper_command(pellixcore::commands::run_mcp_bridge());
  }

  // Whatever an agent starts stays below the server, even a helper that left
  // the agent's process group (setsid): when its parent exits it comes to
  // the server, which reaps it, and kills it at the end of the run below.
  // Once the login shell is done, so that a daemon its profile leaves
  // behind (an ssh-agent) goes to init as before; no agent starts earlier.
  quroui::runtime::when_process_path_repaired([](const std::string&) {
    if (auto refused = quroui::runtime::adopt_orphaned_descendants()) {
      std::cerr << "pellixcore: cannot become a child subreaper: " << refused.message() << "\n";
    }
  });
  Runtime runtime;
  // SIGHUP too: a closed terminal or a dropped SSH session must stop the
  // server in order, not kill it with its agents still running.
  boost::asio::signal_set signals(runtime.io(), SIGINT, SIGTERM, SIGHUP);
  auto done =
      boost::asio::co_spawn(runtime.io(), pellixcore::commands::serve(runtime.io(), signals, cli),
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
  const bool stopped = runtime.stop();
  // The agents were stopped during the shutdown; this ends what they left
  // behind (and anything else still running below the server).
  quroui::runtime::kill_all_descendants();
  if (failure) status = pellixcore::report(*failure);
  if (!stopped) Runtime::leave_now(status);
  return status;
}
