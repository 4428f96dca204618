#include "quroui_app/bootstrap/environment.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/utf8.h"
#include "quro_config/config_file.h"
#include "quroui_app/bootstrap/private_files.h"
#include "quroui_runtime/shell_env.h"

namespace pellixcore::bootstrap {
namespace {

constexpr std::string_view kEnvironmentTarget = "pellixcore::bootstrap::environment";

// Directives every output starts from: the wire-level targets of our SQL,
// HTTP server and HTTP client layers stay at warn, the JSON-RPC layer of the
// agent protocol at info, the engine's loop and providers at info.
constexpr std::string_view kBaseDirectives =
    "quroui_db::query=warn,base::http=warn,base::http_client=warn,base::json_rpc=info,"
    "quro_agent=info,quro_providers=info";

BootstrapError logging_error(std::string_view stage, const std::string& log_dir,
                             std::string source) {
  return BootstrapError(BootstrapErrorKind::LoggingInitFailed, stage,
                        "failed to initialize logging")
      .with_field("logDir", log_dir)
      .with_source(std::move(source));
}

// The command line's values of a repeatable list option, then the
// environment variable `env_name`'s comma-separated list; each trimmed,
// empties dropped.
std::vector<std::string> configured_list(const std::vector<std::string>& from_cli,
                                         const char* env_name) {
  std::vector<std::string> values;
  auto add = [&](std::string_view text) {
    const std::string_view trimmed = base::trim_unicode(text);
    if (!trimmed.empty()) values.emplace_back(trimmed);
  };
  for (const auto& value : from_cli) add(value);
  if (const char* env = std::getenv(env_name)) {
    std::string_view rest = env;
    for (;;) {
      const auto comma = rest.find(',');
      add(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return values;
}

}  // namespace

void LogGuards::release() {
  if (!backend_ && !engine_) return;
  // Console only from here on; the file sinks flush and stop once the last
  // reference (the installed outputs and ours) is gone.
  if (console_) {
    base::log::install({*console_});
  } else {
    base::log::uninstall();
  }
  backend_.reset();
  engine_.reset();
}

FilterTexts filter_texts(std::string_view level_text) {
  FilterTexts t;
  std::string engine_off;
  std::string engine_level;
  for (auto component : kEngineComponents) {
    if (!engine_off.empty()) engine_off += ',';
    engine_off += std::string(component) + "=off";
    if (!engine_level.empty()) engine_level += ',';
    engine_level += std::string(component) + "=" + std::string(level_text);
  }
  t.console = std::string(kBaseDirectives) + "," + std::string(level_text);
  t.backend_file = std::string(kBaseDirectives) + "," + engine_off + "," + std::string(level_text);
  t.engine_file = engine_level;
  return t;
}

std::string resolve_work_dir(const std::optional<std::string>& work_dir,
                             const std::string& data_dir) {
  if (work_dir) return *work_dir;
  if (const char* env = std::getenv("QUROUI_WORK_DIR"); env != nullptr && *env != '\0') return env;
  return data_dir;
}

std::expected<ServerEnvironment, BootstrapError> init_environment(const cli::Cli& cli) {
  const std::string log_dir =
      cli.log_dir ? *cli.log_dir : (std::filesystem::path(cli.data_dir) / "logs").string();
  const std::string work_dir = resolve_work_dir(cli.work_dir, cli.data_dir);
  // Before anything is written to or run from these folders, and every
  // check before the claim changes any mode. The default log folder and a
  // work folder that is the data directory are the claim's to judge.
  if (cli.log_dir) {
    if (auto refused = check_log_dir(log_dir)) return std::unexpected(std::move(*refused));
  }
  if (!work_dir.empty() && work_dir != cli.data_dir) {
    if (auto refused = check_work_dir(work_dir)) return std::unexpected(std::move(*refused));
  }
  auto claimed = claim_data_directory(cli.data_dir);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  // Said as what it is, before a log file or the database fails on it
  // under another name.
  if (auto refused = check_data_directory_writable(cli.data_dir, !cli.log_dir)) {
    return std::unexpected(std::move(*refused));
  }
  std::error_code ec = create_log_dir(log_dir, cli.log_dir.has_value());
  if (ec || !std::filesystem::is_directory(log_dir)) {
    const std::error_code why = ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return std::unexpected(logging_error(
        "logging.dir", log_dir, quro::config::LoggingError::create_dir(log_dir, why).message()));
  }
  const std::string level_text = cli.log_level.value_or("info");
  const FilterTexts texts = filter_texts(level_text);

  const char* no_color = std::getenv("NO_COLOR");
  const bool colour = no_color == nullptr || *no_color == '\0';
  base::log::Output console{base::log::console_sink(colour),
                            *base::log::Filter::parse(texts.console, false)};

  auto backend = base::log::daily_json_file_sink(log_dir, std::string(kBackendLogSuffix));
  if (!backend) {
    return std::unexpected(
        logging_error("logging.appender", log_dir,
                      quro::config::LoggingError::appender_init(backend.error()).message())
            .with_field("reason", backend.error()));
  }
  base::log::Output backend_out{*backend, *base::log::Filter::parse(texts.backend_file, false)};

  auto engine_filter = base::log::Filter::parse(texts.engine_file, true);
  if (!engine_filter) {
    return std::unexpected(logging_error(
        "logging.appender", log_dir,
        quro::config::LoggingError::invalid_filter(texts.engine_file, engine_filter.error())
            .message()));
  }
  auto engine = base::log::daily_json_file_sink(log_dir, std::string(kEngineLogSuffix));
  if (!engine) {
    return std::unexpected(
        logging_error("logging.appender", log_dir,
                      quro::config::LoggingError::appender_init(engine.error()).message())
            .with_field("reason", engine.error()));
  }
  base::log::Output engine_out{*engine, *engine_filter};

  base::log::install({console, backend_out, engine_out});
  ServerEnvironment env{LogGuards(console, *backend, *engine), {}};
  for (const auto& entry : claimed->tightened) {
    base::log::warn(kEnvironmentTarget,
                    "startup: a data directory entry that others could write was made private",
                    {{"path", entry.path},
                     {"mode", fmt::format("{:o}", entry.old_mode)},
                     {"new_mode", fmt::format("{:o}", entry.new_mode)}});
  }
  for (const auto& entry : claimed->unchecked) {
    base::log::warn(kEnvironmentTarget, "startup: could not check a data directory entry",
                    {{"path", entry.path}, {"error", entry.error}});
  }
  for (const auto& entry : tighten_private_entries(cli.data_dir, log_dir)) {
    base::log::warn(kEnvironmentTarget, "startup: could not make a data directory entry private",
                    {{"path", entry.path}, {"error", entry.error}});
  }

  // Here when the login shell has answered by now; otherwise as soon as it
  // does, from the repair's thread, while the start-up goes on.
  quroui::runtime::when_process_path_repaired([](const std::string& path_text) {
    std::size_t segments = 1;
    for (char c : path_text) segments += c == ':' ? 1 : 0;
    base::log::info(kEnvironmentTarget, "startup: PATH ready",
                    {{"path_segments", segments}, {"path_len", path_text.size()}});
  });

  ::setenv("QUROUI_WORK_DIR", work_dir.c_str(), 1);

  env.log_dir = log_dir;
  env.config = quroui::app::AppConfig{
      .host = cli.host,
      .port = cli.port,
      .data_dir = cli.data_dir,
      .work_dir = work_dir,
      .app_version = cli.app_version,
      .local = cli.local,
      .allowed_origins = configured_list(cli.allowed_origins, "QUROUI_ALLOWED_ORIGINS"),
      .trusted_proxies = configured_list(cli.trusted_proxies, "QUROUI_TRUSTED_PROXIES")};
  base::log::info(kEnvironmentTarget,
                  cli.local ? "Running in local mode \xE2\x80\x94 authentication is disabled"
                            : "Running in remote mode \xE2\x80\x94 authentication is enabled");
  return env;
}

}  // namespace pellixcore::bootstrap
