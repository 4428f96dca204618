#include "quroui_app/commands/cmd_server.h"

#include <sys/resource.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/blocking.h"
#include "base/json.h"
#include "base/logging.h"
#include "base/watch.h"
#include "quroui_ai_agent/idle_scanner.h"
#include "quroui_ai_agent/manager/process_registry.h"
#include "quroui_app/bootstrap/data_layer.h"
#include "quroui_app/bootstrap/environment.h"
#include "quroui_app/bootstrap/parent_exit.h"
#include "quroui_app/bootstrap/private_files.h"
#include "quroui_app/bootstrap/startup_timeline.h"
#include "quroui_app/commands/runtime_preparation.h"
#include "quroui_app/commands/shutdown.h"
#include "quroui_app/env_setting.h"
#include "quroui_app/router/routes.h"
#include "quroui_app/services.h"
#include "quroui_auth/extract.h"
#include "quroui_common/origin.h"
#include "quroui_runtime/shell_env.h"

namespace pellixcore::commands {
namespace {

namespace asio = boost::asio;
using bootstrap::BootstrapError;
using bootstrap::BootstrapErrorKind;

constexpr std::string_view kCmdServerTarget = "pellixcore::commands::cmd_server";
constexpr int kDynamicBindAttempts = 50;
// How long open connections may take to finish once shutdown has begun;
// whatever is still open afterwards (an idle WebSocket, a stuck client) is
// closed by force.
constexpr std::chrono::seconds kDrainLimit{10};
// How long an abandoned start-up preparation may take to unwind.
constexpr std::chrono::seconds kPreparationStopLimit{10};
// How long the start-up stages that run after the first answers may take
// to end once shutdown has begun.
constexpr std::chrono::seconds kDeferredStopLimit{10};
// The idle scanner reckons in signed milliseconds.
constexpr std::uint64_t kMostIdleTimeoutSecs = std::numeric_limits<std::int64_t>::max() / 1000;

constexpr std::array<std::uint16_t, 80> kForbiddenPorts = {
    1,    7,    9,    11,   13,   15,   17,   19,   20,   21,   22,   23,   25,   37,
    42,   43,   53,   69,   77,   79,   87,   95,   101,  102,  103,  104,  109,  110,
    111,  113,  115,  117,  119,  123,  135,  137,  139,  143,  161,  179,  389,  427,
    465,  512,  513,  514,  515,  526,  530,  531,  532,  540,  548,  554,  556,  563,
    587,  601,  636,  989,  990,  993,  995,  1719, 1720, 1723, 2049, 3659, 4045, 5060,
    5061, 6000, 6566, 6665, 6666, 6667, 6668, 6669, 6697, 10080};

// Every connection, agent pipe and database file takes a descriptor: a
// soft limit left at a login default (256 on some systems) lets a few
// hundred stalled clients starve the server while the hard limit would
// allow thousands. The soft limit goes up to the hard one.
void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      base::log::warn(kCmdServerTarget, "could not raise the open file limit",
                      {{"soft", static_cast<std::uint64_t>(before)},
                       {"hard", static_cast<std::uint64_t>(limit.rlim_max)},
                       {"error", std::strerror(errno)}});
      return;
    }
  }
  base::log::info(kCmdServerTarget, "startup: open file limit",
                  {{"soft", static_cast<std::uint64_t>(limit.rlim_cur)},
                   {"was", static_cast<std::uint64_t>(before)}});
}

// The log files earlier runs left, made private beside serving: their
// number grows by two a day and must not delay the first answers.
void tighten_old_log_files_in_background(const asio::any_io_executor& executor,
                                         std::string log_dir) {
  auto body = [](std::string dir) -> base::Task<void> {
    std::vector<bootstrap::LooseEntry> loose;
    co_await base::run_blocking(
        [&loose, &dir] { loose = bootstrap::tighten_old_log_files(dir); });
    for (const auto& entry : loose) {
      base::log::warn(kCmdServerTarget, "startup: could not make a log file private",
                      {{"path", entry.path}, {"error", entry.error}});
    }
    base::log::info(kCmdServerTarget, "startup: earlier log files checked");
  };
  // Counted as a blocking job in flight, which the runtime waits for at
  // its end.
  asio::co_spawn(executor, body(std::move(log_dir)), asio::detached);
}

enum class ShutdownReason { Sigint, Sigterm, Sighup, ParentExit };

base::Task<ShutdownReason> wait_for_signal(asio::signal_set& signals) {
  int signal = co_await signals.async_wait(asio::use_awaitable);
  switch (signal) {
    case SIGINT:
      co_return ShutdownReason::Sigint;
    case SIGHUP:
      co_return ShutdownReason::Sighup;
    default:
      co_return ShutdownReason::Sigterm;
  }
}

base::Task<ShutdownReason> wait_for_parent(std::optional<std::uint32_t> parent_pid) {
  if (!parent_pid) {
    // Never completes: only the signals can end the run.
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
  co_await bootstrap::wait_for_parent_exit(*parent_pid);
  co_return ShutdownReason::ParentExit;
}

base::Task<ShutdownReason> shutdown_signal(asio::signal_set& signals,
                                           std::optional<std::uint32_t> parent_pid) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (wait_for_signal(signals) || wait_for_parent(parent_pid));
  co_return std::visit([](ShutdownReason r) { return r; }, first);
}

base::Task<std::expected<void, BootstrapError>> run_server(
    BoundHttpListener listener, bootstrap::ServerEnvironment env, quroui::app::AppServices services,
    asio::signal_set& signals, std::optional<std::uint32_t> parent_pid) {
  const auto started = std::chrono::steady_clock::now();
  auto has_users = co_await services.user_repo->has_users();
  if (!has_users) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::ServerFailed, "server.preflight",
                                             "server startup preflight failed")
                                  .with_source(has_users.error().message()));
  }
  if (!*has_users) {
    base::log::info(
        kCmdServerTarget,
        "No configured users detected \xE2\x80\x94 initial setup required via /api/auth/status");
  }
  auto built = co_await quroui::app::router::create_router(services);
  if (!built) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::ServerFailed,
                                             built.error().stage(), built.error().message())
                                  .with_source(built.error().debug_string()));
  }
  auto router = std::make_shared<const base::http::Router>(std::move(*built));
  base::log::info(kCmdServerTarget, "startup: router ready for bound socket",
                  {{"elapsed_ms", base::log::elapsed_ms(started)}});
  // Hands the full tree over to the early router's server: the requests
  // that waited for it go on now.
  listener.server->start(router);
  bootstrap::startup_stage("all routes served");
  base::log::info(kCmdServerTarget, "Server listening on " + env.config.socket_addr(),
                  {{"elapsed_ms", base::log::elapsed_ms(started)}});
  // Serving never waits for it; a failure only degrades.
  const auto executor = co_await asio::this_coro::executor;
  tighten_old_log_files_in_background(executor, env.log_dir);
  auto preparation =
      ManagedRuntimePreparation::start(executor, runtime_prepare_service(services.event_bus));
  // The orchestrator of the inbound chat queues must be running before the
  // enabled chat plugins start delivering; the restore runs beside serving.
  if (services.channel) {
    quroui::channel::spawn_channel_orchestrator(executor, *services.channel);
    base::log::info(kCmdServerTarget, "startup: channel orchestrator spawned");
    asio::co_spawn(executor, quroui::channel::restore_channel_plugins(services.channel),
                   asio::detached);
  }
  // Stops the agents of conversations left idle; told to end at shutdown.
  // The end-to-end tests, which cannot wait out the idle time, shorten it
  // with QUROUI_AGENT_IDLE_TIMEOUT_SECS (at most what the scanner's
  // millisecond clock can hold).
  auto [stop_idle_scanner, idle_scanner_stop] = base::make_watch<bool>();
  std::optional<quroui::ai_agent::IdleScannerHandle> idle_scanner;
  if (services.task_manager) {
    idle_scanner = quroui::ai_agent::start_idle_scanner(
        executor, services.task_manager, idle_scanner_stop,
        quroui::app::positive_number_from_env("QUROUI_AGENT_IDLE_TIMEOUT_SECS", "seconds",
                                              kMostIdleTimeoutSecs));
  }

  // On a strand: the wait races a signal against the parent's exit, and the
  // race's cancellation must reach the loser where it runs.
  auto waiting = asio::co_spawn(asio::make_strand(executor), shutdown_signal(signals, parent_pid),
                                asio::use_awaitable);
  ShutdownReason reason = co_await std::move(waiting);
  switch (reason) {
    case ShutdownReason::Sigint:
      base::log::info(kCmdServerTarget, "Received SIGINT, shutting down...");
      break;
    case ShutdownReason::Sigterm:
      base::log::info(kCmdServerTarget, "Received SIGTERM, shutting down...");
      break;
    case ShutdownReason::Sighup:
      base::log::info(kCmdServerTarget, "Received SIGHUP, shutting down...");
      break;
    case ShutdownReason::ParentExit:
      base::log::info(kCmdServerTarget, "Detected desktop parent exit, shutting down...");
      break;
  }
  // Abandoned before the drain: a login shell still working out the PATH,
  // and a preparation still at work (an npm install or a download), must
  // not keep their children alive nor delay the exit.
  quroui::runtime::stop_process_path_repair();
  preparation.cancel();
  stop_idle_scanner.publish(true);
  co_await stop_conversations_and_agents(services.shutdown);
  if (services.channel) co_await services.channel->manager->stop_all();
  // The catalogue's probe, released by the repair's stop above, finishes
  // before the services it logs through go.
  if (services.agent_registry) co_await services.agent_registry->wait_until_hydrated();
  co_await listener.server->shutdown(
      std::chrono::duration_cast<std::chrono::milliseconds>(kDrainLimit));
  // The start-up stages still running (an extension's activation hook) end
  // before the stores they write to are flushed and the database closes.
  if (services.deferred_startup && !co_await services.deferred_startup->join(kDeferredStopLimit)) {
    base::log::warn(kCmdServerTarget, "start-up stages still running at shutdown");
  }
  // After the drain no request can change an extension state any more; a
  // change made within the store's write delay is kept by this write.
  if (services.extension_states) {
    auto flushed = co_await services.extension_states->flush();
    if (!flushed) {
      base::log::warn(kCmdServerTarget, "failed to persist extension states at shutdown",
                      {{"error", flushed.error().message()}});
    }
  }
  if (idle_scanner) co_await idle_scanner->join();
  // Cancelled above, the preparation unwinds at its current wait; a step
  // that cannot be interrupted (an extraction) is waited for here, within
  // a limit, so that it does not run on into the services' teardown.
  if (!co_await preparation.join(kPreparationStopLimit)) {
    base::log::warn(kCmdServerTarget, "managed runtime preparation still running at shutdown");
  }
  // A deleted conversation's rows still being removed wait for the next
  // start; the batch under way ends first.
  if (services.conversation_service) {
    services.conversation_service->row_purge()->stop();
    co_await services.conversation_service->row_purge()->join();
  }
  co_await services.database.close();
  base::log::info(kCmdServerTarget, "Server shut down gracefully");
  env.guards.release();
  co_return std::expected<void, BootstrapError>{};
}

}  // namespace

bool is_loopback_listen_host(std::string_view host) {
  if (base::http::iequals(host, "localhost")) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

bool is_fetch_forbidden_backend_port(std::uint16_t port) {
  return std::find(kForbiddenPorts.begin(), kForbiddenPorts.end(), port) != kForbiddenPorts.end();
}

std::expected<BoundHttpListener, BootstrapError> bind_http_listener(
    asio::io_context& io, quroui::app::AppConfig& config) {
  const bool dynamic = config.port == 0;
  const int attempts = dynamic ? kDynamicBindAttempts : 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    base::log::info(kCmdServerTarget, "startup: socket bind started",
                    {{"address", config.socket_addr()}, {"attempt", attempt}});
    auto bound = base::http::HttpServer::bind(io, config.host, config.port);
    if (!bound) {
      return std::unexpected(BootstrapError(BootstrapErrorKind::BindFailed, "bind.listener",
                                            "failed to bind HTTP listener")
                                 .with_field("address", config.socket_addr())
                                 .with_source(bound.error()));
    }
    auto server = *bound;
    if (dynamic && is_fetch_forbidden_backend_port(server->port())) {
      base::log::warn(kCmdServerTarget, "startup: skipped Fetch-forbidden dynamic backend port",
                      {{"port", server->port()}, {"attempt", attempt}});
      server->close();
      continue;
    }
    config.port = server->port();
    std::string host = server->host();
    base::log::info(kCmdServerTarget, "startup: socket bind completed",
                    {{"address", host.find(':') != std::string::npos
                                     ? "[" + host + "]:" + std::to_string(config.port)
                                     : host + ":" + std::to_string(config.port)}});
    return BoundHttpListener{server, host, config.port};
  }
  return std::unexpected(BootstrapError(BootstrapErrorKind::BindFailed, "bind.dynamic_port",
                                        "failed to bind HTTP listener"));
}

std::string listening_line(const std::string& host, std::uint16_t port) {
  std::string line = "PELLIXCORE_LISTENING ";
  base::TextWriter w(line);
  w.begin_object();
  w.key("host");
  w.string(host);
  w.key("port");
  w.unsigned_integer(port);
  w.end_object();
  return line;
}

void emit_listening_event(const std::string& host, std::uint16_t port) {
  // Console lines travel through a writer thread: the ones logged so far
  // go out first, written with this line on this thread, without waiting
  // for the writer's turn (the host waits for the line).
  base::log::write_to_console_now(listening_line(host, port) + "\n");
}

namespace {

// Puts each of `values` in the form `canonical` gives it; the first one it
// refuses stops the start, named as `field` with the reason.
template <class Canonical>
std::optional<BootstrapError> put_in_canonical_form(std::vector<std::string>& values,
                                                    std::string_view stage, std::string_view field,
                                                    Canonical canonical) {
  for (auto& value : values) {
    std::expected<std::string, std::string> done = canonical(value);
    if (!done) {
      return BootstrapError(BootstrapErrorKind::ConfigInvalid, stage,
                            "invalid startup configuration")
          .with_field(field, value)
          .with_field("reason", done.error())
          .with_source(done.error());
    }
    value = std::move(*done);
  }
  return std::nullopt;
}

BootstrapError local_mode_off_loopback(const std::string& host) {
  return BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.host",
                        "local mode has no login and listens on loopback only (127.0.0.1, ::1 or "
                        "localhost), for the desktop host on this machine; to serve other "
                        "machines start without --local (remote mode, with its login)")
      .with_field("host", host);
}

// The serve start-up from the data layer on, with the port announced and
// the early routes served.
base::Task<std::expected<void, BootstrapError>> serve_started(BoundHttpListener listener,
                                                              bootstrap::ServerEnvironment env,
                                                              asio::signal_set& signals,
                                                              const cli::Cli& cli) {
  // What agents of a run that ended without its stop still run (a dev
  // server or a watcher one of their tools started) ends before any agent
  // of this run starts.
  {
    auto sweep = [dir = std::filesystem::path(env.config.data_dir)] {
      return quroui::ai_agent::process_registry::end_leftovers_of_earlier_runs(dir);
    };
    auto swept = co_await base::run_blocking_for(std::move(sweep));
    if (!swept) {
      base::log::warn(kCmdServerTarget, "could not end the agent processes of an earlier run",
                      {{"error", swept.error().message}});
    }
  }
  auto database = co_await bootstrap::init_data_layer(env.config);
  if (!database) co_return std::unexpected(std::move(database.error()));
  bootstrap::startup_stage("database open");

  auto services = co_await quroui::app::AppServices::from_config(env.config, std::move(*database));
  if (!services) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::ServiceInitFailed, "services.init",
                                             "failed to initialize application services")
                                  .with_source(services.error()));
  }
  bootstrap::startup_stage("services built");
  co_return co_await run_server(std::move(listener), std::move(env), std::move(*services), signals,
                                cli.parent_pid);
}

}  // namespace

namespace {

base::Task<std::expected<int, BootstrapError>> serve_unchecked(asio::io_context& io,
                                                               asio::signal_set& signals,
                                                               cli::Cli cli) {
  auto env = bootstrap::init_environment(cli);
  if (!env) co_return std::unexpected(std::move(env.error()));
  bootstrap::startup_stage("logging ready");
  raise_open_file_limit();
  // The PATH repair logs through the outputs `env` holds: on every way out,
  // it is stopped before they go.
  struct StopPathRepair {
    ~StopPathRepair() { quroui::runtime::stop_process_path_repair(); }
  } stop_path_repair;

  if (env->config.port != 0 && is_fetch_forbidden_backend_port(env->config.port)) {
    co_return std::unexpected(BootstrapError(BootstrapErrorKind::ConfigInvalid, "config.port",
                                             "invalid startup configuration")
                                  .with_field("port", std::to_string(env->config.port)));
  }
  if (env->config.local && !is_loopback_listen_host(env->config.host)) {
    co_return std::unexpected(local_mode_off_loopback(env->config.host));
  }
  // Compared whole with a browser's Origin, so each is kept in the form a
  // browser writes ("https://ui.example/" as "https://ui.example").
  if (auto refused =
          put_in_canonical_form(env->config.allowed_origins, "config.allowed_origins", "origin",
                                [](const std::string& origin) {
                                  return quroui::common::normalize_configured_origin(origin);
                                })) {
    co_return std::unexpected(std::move(*refused));
  }
  // Compared whole with a socket peer's address, so each is kept in the
  // form the server writes peers in.
  if (auto refused = put_in_canonical_form(
          env->config.trusted_proxies, "config.trusted_proxies", "proxy",
          [](const std::string& proxy) { return quroui::auth::trusted_proxy_address(proxy); })) {
    co_return std::unexpected(std::move(*refused));
  }
  auto listener = bind_http_listener(io, env->config);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  // "localhost" is whatever the resolver says it is.
  if (env->config.local && !is_loopback_listen_host(listener->host)) {
    listener->server->close();
    co_return std::unexpected(local_mode_off_loopback(listener->host));
  }
  emit_listening_event(listener->host, listener->port);
  bootstrap::startup_stage("port announced");
  // /health is answered from here on; every other request waits in the
  // server for the full route tree, which needs the database and the
  // services.
  std::shared_ptr<base::http::HttpServer> http = listener->server;
  auto startup = std::make_shared<quroui::app::router::StartupHealth>();
  auto early = std::make_shared<const base::http::Router>(quroui::app::router::create_early_router(
      env->config.local, env->config.allowed_origins,
      std::make_shared<const quroui::auth::CookieConfig>(quroui::auth::CookieConfig::from_env()),
      startup));
  http->start_early(early);
  bootstrap::startup_stage("early routes served");

  auto result = co_await serve_started(std::move(*listener), std::move(*env), signals, cli);
  if (!result) {
    // A start-up that failed after the early routes: /health says so from
    // here on, and the early router takes the full tree's place, so the
    // requests that waited for it are answered 503 naming the step before
    // the connections close.
    startup->fail(result.error().stage());
    http->start(early);
    co_await http->shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainLimit));
    co_return std::unexpected(std::move(result.error()));
  }
  co_return 0;
}

}  // namespace

base::Task<std::expected<int, BootstrapError>> serve(asio::io_context& io,
                                                     asio::signal_set& signals, cli::Cli cli) {
  const std::filesystem::path data_dir = cli.data_dir;
  auto served = co_await serve_unchecked(io, signals, std::move(cli));
  if (served) co_return served;
  // Whatever step met it (the assistant storage, a migration, the log), a
  // full disk is what the user must be told about.
  BootstrapError error = std::move(served.error());
  const std::string text = std::string(error.message()) + " " + error.source().value_or("");
  if (bootstrap::failed_on_full_disk(text, data_dir)) {
    base::log::error(kCmdServerTarget, "start-up failed: the disk holding the data directory is full",
                     {{"data_dir", data_dir.string()}});
    co_return std::unexpected(
        std::move(error).with_field("disk", "full"));
  }
  co_return std::unexpected(std::move(error));
}

}  // namespace pellixcore::commands
