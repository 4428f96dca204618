// The first step of serving: the data directory claimed for the user
// (refused when another user owns it, private_files.h), logging (console
// plus the two daily log files), the data directory's private entries made
// owner-only, the work directory, and the application configuration.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/logging.h"
#include "quroui_app/bootstrap/error.h"
#include "quroui_app/cli.h"
#include "quroui_app/config.h"

namespace pellixcore::bootstrap {

// The two file writers of the process log. While they live, their writer
// threads run; releasing them flushes what is queued and leaves the console
// as the only output.
class LogGuards {
 public:
  LogGuards() = default;
  LogGuards(base::log::Output console, std::shared_ptr<void> backend, std::shared_ptr<void> engine)
      : console_(std::move(console)), backend_(std::move(backend)), engine_(std::move(engine)) {}
  LogGuards(LogGuards&&) = default;
  LogGuards& operator=(LogGuards&&) = default;
  ~LogGuards() { release(); }

  void release();

 private:
  std::optional<base::log::Output> console_;
  std::shared_ptr<void> backend_;
  std::shared_ptr<void> engine_;
};

struct ServerEnvironment {
  LogGuards guards;
  quroui::app::AppConfig config;
  // Where the log files go.
  std::string log_dir;
};

// The names of the two daily log files end in ".<suffix>", after the UTC
// date.
inline constexpr std::string_view kBackendLogSuffix = "pellixcore.log";
inline constexpr std::string_view kEngineLogSuffix = "qurors.log";

// The engine components, whose events go to "qurors.log" only.
inline constexpr std::string_view kEngineComponents[] = {
    "quro_agent",    "quro_config", "quro_compact", "quro_mcp",   "quro_providers",
    "quro_protocol", "quro_tools",  "quro_skills",  "quro_memory"};

// The filter texts of the three outputs for a level text.
struct FilterTexts {
  std::string console;
  std::string backend_file;
  std::string engine_file;
};
FilterTexts filter_texts(std::string_view level_text);

std::expected<ServerEnvironment, BootstrapError> init_environment(const cli::Cli& cli);

// `--work-dir` when given (even empty), else QUROUI_WORK_DIR when set and not
// empty, else the data directory.
std::string resolve_work_dir(const std::optional<std::string>& work_dir,
                             const std::string& data_dir);

}  // namespace pellixcore::bootstrap
