#include "quroui_app/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace pellixcore::cli {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const char* to_string(ManagedResourcesMode mode) {
  return mode == ManagedResourcesMode::Bundled ? "bundled" : "download";
}

std::string display_name(const std::vector<std::string>& args) {
  if (args.empty()) return "pellixcore";
  std::string_view name = args[0];
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (name.ends_with(".exe")) name.remove_suffix(4);
  return ascii_iequals(name, "qurocore") ? "qurocore" : "pellixcore";
}

std::variant<Cli, ParseExit> parse_args(const std::vector<std::string>& args) {
  const std::string name = display_name(args);
  CLI::App app{"Pellix Local Backend Server", name};
  app.set_version_flag("-V,--version", name + " " + kVersion);
  app.require_subcommand(0, 1);

  Cli cli;
  std::uint32_t parent_pid = 0;
  std::string work_dir, log_dir, log_level;
  std::string mode = "download";
  app.add_option("--host", cli.host, "Host address to listen on")
      ->type_name("HOST")
      ->capture_default_str();
  app.add_option("--port", cli.port, "Port number to listen on")
      ->type_name("PORT")
      ->capture_default_str();
  app.add_option("--data-dir", cli.data_dir, "Data directory for database and file storage")
      ->type_name("DATA_DIR")
      ->capture_default_str();
  auto* parent_pid_opt =
      app.add_option("--parent-pid", parent_pid,
                     "Parent process ID used to terminate the backend when the desktop app dies")
          ->type_name("PARENT_PID");
  auto* work_dir_opt =
      app.add_option("--work-dir", work_dir,
                     "Working directory for conversation workspaces. Falls back to "
                     "QUROUI_WORK_DIR env, then to data-dir")
          ->type_name("WORK_DIR");
  app.add_option("--app-version", cli.app_version,
                 "Host application version used for extension engine compatibility")
      ->type_name("APP_VERSION")
      ->capture_default_str();
  app.add_flag("--local", cli.local,
               "Run in local embedded mode (skip authentication, use system_default_user)");
  auto* log_dir_opt =
      app.add_option("--log-dir", log_dir, "Directory for log files. Defaults to {data-dir}/logs/")
          ->type_name("LOG_DIR");
  auto* log_level_opt = app.add_option("--log-level", log_level,
                                       "Log level filter (e.g. \"info\", \"debug\", "
                                       "\"info,quroui_mcp=trace\")")
                            ->type_name("LOG_LEVEL");
  app.add_option("--allowed-origin", cli.allowed_origins,
                 "Browser origin allowed to use the API and /ws besides the mode's own: in "
                 "local mode besides loopback pages (e.g. \"null\" for a host page with an "
                 "opaque origin), in remote mode besides the server's own origin (e.g. the "
                 "UI's origin behind a proxy that rewrites the Host). Repeatable or "
                 "comma-separated; also read from QUROUI_ALLOWED_ORIGINS")
      ->type_name("ORIGIN")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--trusted-proxy", cli.trusted_proxies,
                 "IP address of a reverse proxy whose X-Forwarded-For names the client that "
                 "login and API rate limits count (its entries read from the right, named "
                 "proxies skipped; X-Real-IP only without X-Forwarded-For); any other peer, "
                 "loopback included, is counted by its own address. None by default. "
                 "Repeatable or comma-separated; also read from QUROUI_TRUSTED_PROXIES")
      ->type_name("ADDRESS")
      ->delimiter(',')
      ->allow_extra_args(false);
  app.add_option("--managed-resources-mode", mode, "Managed runtime resource source selection")
      ->type_name("MANAGED_RESOURCES_MODE")
      ->check(CLI::IsMember({"bundled", "download"}))
      ->capture_default_str();

  auto* bridge = app.add_subcommand(
      "mcp-bridge",
      "Stdio \xE2\x86\x94 TCP bridge for the team MCP server (spawned by the ACP agent CLI)");
  auto* guide = app.add_subcommand(
      "mcp-guide-stdio", "MCP stdio server for team-guide tools (spawned by the ACP agent CLI)");
  auto* team = app.add_subcommand("mcp-team-stdio",
                                  "MCP stdio server for team tools (spawned by the ACP agent CLI)");
  auto* doctor = app.add_subcommand(
      "doctor",
      "Self-check: hydrate the agent registry, probe every CLI on `$PATH`, and print a per-agent "
      "availability table. Useful when the user reports \"no agent works\" \xE2\x80\x94 running "
      "this "
      "from the same shell the app launched from confirms whether each backend is detectable "
      "before involving server logs");
  // Also after the subcommand's name, where one naturally writes it for a
  // command that reads the data directory a server uses.
  doctor->add_option("--data-dir", cli.data_dir, "Data directory whose database doctor reads")
      ->type_name("DATA_DIR");
  auto* prepare = app.add_subcommand(
      "prepare-managed-resources",
      "Prepare current-platform managed runtime resources under a bundle output root");
  std::string bundle_out;
  prepare
      ->add_option("--bundle-out", bundle_out,
                   "Bundle output root. Qurocore writes the managed resources under "
                   "`<bundle-out>/{node,acp}/...` for packaging")
      ->type_name("BUNDLE_OUT")
      ->required();

  std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments reversed
  try {
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, e.what() + std::string("\n"), {}};
  } catch (const CLI::ParseError& e) {
    std::ostringstream err;
    err << "error: " << e.what() << "\n\nFor more information, try '--help'.\n";
    return ParseExit{2, {}, err.str()};
  }

  if (parent_pid_opt->count()) cli.parent_pid = parent_pid;
  if (work_dir_opt->count()) cli.work_dir = work_dir;
  if (log_dir_opt->count()) cli.log_dir = log_dir;
  if (log_level_opt->count()) cli.log_level = log_level;
  cli.managed_resources_mode =
      mode == "bundled" ? ManagedResourcesMode::Bundled : ManagedResourcesMode::Download;
  if (bridge->parsed()) cli.command = McpBridge{};
  if (guide->parsed()) cli.command = McpGuideStdio{};
  if (team->parsed()) cli.command = McpTeamStdio{};
  if (doctor->parsed()) cli.command = Doctor{};
  if (prepare->parsed()) cli.command = PrepareManagedResources{bundle_out};
  return cli;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto result = parse_args(args);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  auto& exit = std::get<ParseExit>(result);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::exit(exit.status);
}

}  // namespace pellixcore::cli
