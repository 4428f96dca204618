#include "quroui_office/runtime.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/http_client.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/listeners.h"
#include "quroui_runtime/resolver.h"

namespace quroui::office {
namespace {

constexpr std::string_view kWatchTarget = "quroui_office::watch_manager";

// The installer line; $1 primary, $2 fallback, $3 digest. Nothing of the
// configuration is spliced in, so no value can change what the shell runs.
constexpr std::string_view kInstallerLine =
    R"(tmp=$(mktemp) || exit 1
status=1
if curl -fsSL "$1" -o "$tmp" || { [ -n "$2" ] && curl -fsSL "$2" -o "$tmp"; }; then
  if [ -n "$3" ] && printf '%s  %s\n' "$3" "$tmp" | sha256sum -c --status - 2>/dev/null; then
    bash "$tmp"
    status=$?
  fi
fi
rm -f "$tmp" 2>/dev/null
exit $status)";

std::optional<std::string> office_env_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool office_is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A short run of the tool under the command-line preset.
base::Task<std::expected<runtime::Output, std::error_code>> run_tool_probe(
    std::filesystem::path tool, std::vector<std::string> args, std::chrono::milliseconds limit) {
  auto builder = runtime::Builder::clean_cli(tool.native());
  builder.args(args).time_limit(limit).die_with_backend();
  auto running = builder.output();
  co_return co_await std::move(running);
}

// The last path segment of a URL (query and fragment cut off).
std::string office_last_segment(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  if (auto cut = url.find_first_of("?#"); cut != std::string_view::npos) url = url.substr(0, cut);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

class WatchProcessHandle final : public ProcessHandle {
 public:
  explicit WatchProcessHandle(runtime::Child child) : child_(std::move(child)) {}
  ~WatchProcessHandle() override { kill_now(); }

  void kill() override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    kill_locked();
  }

  bool is_alive() override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !child_) return false;
    auto exited = child_->try_wait();
    if (!exited) return true;
    return !exited->has_value();
  }

  bool serves(std::uint16_t port) override {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !child_) return false;
    const auto pid = child_->id();
    return pid && runtime::group_listens_on(*pid, port);
  }

 private:
  void kill_now() {
    std::lock_guard lock(mu_);
    kill_locked();
  }
  void kill_locked() {
    if (!child_) return;
    // The group, not only the child: a helper the tool forked keeps the
    // port otherwise.
    if (auto pid = child_->id()) {
      (void)runtime::force_kill_process_tree(*pid, static_cast<std::uint32_t>(*pid));
    }
    child_.reset();
  }

  std::mutex mu_;
  std::optional<runtime::Child> child_;
};

}  // namespace

std::string_view doc_type_name(DocType type) {
  switch (type) {
    case DocType::Word:
      return "word";
    case DocType::Excel:
      return "excel";
    case DocType::Ppt:
      return "ppt";
  }
  return "word";
}

QuistemorSettings QuistemorSettings::from_env() {
  QuistemorSettings s;
  s.installer_url = office_env_setting("QUROUI_QUISTEMOR_INSTALLER_URL");
  s.installer_fallback_url = office_env_setting("QUROUI_QUISTEMOR_INSTALLER_FALLBACK_URL");
  s.installer_sha256 = office_env_setting("QUROUI_QUISTEMOR_INSTALLER_SHA256");
  s.release_url = office_env_setting("QUROUI_QUISTEMOR_RELEASE_URL");
  return s;
}

QuistemorInstallCommand install_command(const QuistemorSettings& settings) {
  return QuistemorInstallCommand{
      "bash",
      {"-c", std::string(kInstallerLine), "quistemor-installer",
       settings.installer_url.value_or(""), settings.installer_fallback_url.value_or(""),
       settings.installer_sha256.value_or("")}};
}

std::optional<std::filesystem::path> resolve_quistemor_path() {
  if (auto found = runtime::resolve_command_path("quistemor")) return found;
  std::vector<std::filesystem::path> candidates;
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    candidates.push_back(std::filesystem::path(local) / "QuisteMor" / "quistemor.exe");
  }
  if (const char* home = std::getenv("HOME")) {
    candidates.push_back(std::filesystem::path(home) / ".local" / "bin" / "quistemor");
  }
  for (auto& candidate : candidates) {
    if (office_is_regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string normalize_quistemor_version(std::string_view text) {
  std::string last;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) last.assign(text.substr(start, i - start));
  }
  std::size_t v = 0;
  while (v < last.size() && last[v] == 'v') ++v;
  return last.substr(v);
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

base::Task<bool> quistemor_supports_watch(std::filesystem::path tool,
                                          std::chrono::milliseconds limit) {
  std::vector<std::string> version_args{"--version"};
  auto version = co_await run_tool_probe(tool, std::move(version_args), limit);
  if (!version || !version->status.success()) co_return false;
  std::vector<std::string> help_args{"watch", "--help"};
  auto help = co_await run_tool_probe(tool, std::move(help_args), limit);
  if (help && help->status.success()) co_return true;
  base::log::warn(kWatchTarget, "quistemor exists but does not expose watch command");
  co_return false;
}

std::unique_ptr<ProcessHandle> make_process_handle(runtime::Child child) {
  return std::make_unique<WatchProcessHandle>(std::move(child));
}

base::Task<OfficeResult<std::unique_ptr<ProcessHandle>>> DefaultProcessSpawner::spawn_quistemor(
    std::string file_path, std::uint16_t port, DocType) const {
  using Result = OfficeResult<std::unique_ptr<ProcessHandle>>;
  auto tool = resolve_quistemor_path();
  if (!tool) co_return Result(std::unexpect, OfficeError::Kind::QuistemorNotFound);
  if (!co_await quistemor_supports_watch(*tool, settings_.probe_limit)) {
    co_return Result(std::unexpect, OfficeError::Kind::QuistemorNotFound);
  }
  auto builder = runtime::Builder::make(tool->native());
  // A killed server must not leave the tool serving the port.
  builder.die_with_backend();
  builder.arg("watch")
      .arg(file_path)
      .arg("--port")
      .arg(std::to_string(port))
      .stdin_mode(runtime::Stdio::Null)
      .stdout_mode(runtime::Stdio::Null)
      .stderr_mode(runtime::Stdio::Null)
      .kill_group_on_exit();
  auto child = builder.spawn();
  if (!child) {
    if (child.error() == std::errc::no_such_file_or_directory) {
      co_return Result(std::unexpect, OfficeError::Kind::QuistemorNotFound);
    }
    co_return Result(std::unexpect, OfficeError::Kind::StartFailed, child.error().message());
  }
  co_return make_process_handle(std::move(*child));
}

base::Task<OfficeResult<void>> DefaultProcessSpawner::install_quistemor() const {
  if (!settings_.installer_sha256 || !settings_.installer_url) {
    base::log::info(kWatchTarget, "quistemor installer not configured, nothing downloaded");
    co_return std::unexpected(OfficeError(OfficeError::Kind::InstallFailed,
                                          "no installer address and digest configured"));
  }
  auto command = install_command(settings_);
  base::log::info(kWatchTarget, "installing quistemor via official Tovernal/QuisteMor installer",
                  {{"platform", "linux"}});
  auto builder = runtime::Builder::clean_cli(command.program);
  builder.args(command.arguments).time_limit(settings_.install_limit).die_with_backend();
  auto running = builder.output();
  auto out = co_await std::move(running);
  if (!out) {
    if (out.error() == std::errc::timed_out) {
      co_return std::unexpected(
          OfficeError(OfficeError::Kind::InstallFailed,
                      "installer did not finish within " + limit_text(settings_.install_limit)));
    }
    co_return std::unexpected(OfficeError(OfficeError::Kind::InstallFailed, out.error().message()));
  }
  if (out->status.success()) co_return OfficeResult<void>();
  base::log::warn(kWatchTarget, "quistemor official installer failed",
                  {{"status", out->status.code ? std::to_string(*out->status.code)
                                               : "signal " + std::to_string(*out->status.signal)}});
  co_return std::unexpected(
      OfficeError(OfficeError::Kind::InstallFailed, "official QuisteMOR installer failed"));
}

base::Task<bool> DefaultProcessSpawner::is_quistemor_installed() const {
  auto tool = resolve_quistemor_path();
  if (!tool) co_return false;
  co_return co_await quistemor_supports_watch(*tool, settings_.probe_limit);
}

base::Task<OfficeResult<void>> DefaultProcessSpawner::check_update() const {
  auto tool = resolve_quistemor_path();
  if (!tool) co_return std::unexpected(OfficeError(OfficeError::Kind::QuistemorNotFound));
  if (!co_await quistemor_supports_watch(*tool, settings_.probe_limit)) {
    co_return std::unexpected(OfficeError(OfficeError::Kind::QuistemorNotFound));
  }
  if (!settings_.release_url) {
    base::log::info(kWatchTarget, "quistemor release page not configured, update check skipped");
    co_return OfficeResult<void>();
  }
  std::vector<std::string> version_args{"--version"};
  auto version = co_await run_tool_probe(*tool, std::move(version_args), settings_.probe_limit);
  if (!version) {
    co_return std::unexpected(
        OfficeError(OfficeError::Kind::StartFailed, version.error().message()));
  }
  if (!version->status.success()) co_return OfficeResult<void>();
  const std::string local = normalize_quistemor_version(base::utf8_lossy(version->stdout_bytes));

  base::http::ClientOptions options;
  options.request_timeout = settings_.release_limit;
  base::http::Client client(std::move(options));
  base::http::ClientRequest request;
  request.url = *settings_.release_url;
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) {
    std::string text =
        response.error().kind == base::http::ClientError::Kind::Timeout
            ? "release page did not answer within " + limit_text(settings_.release_limit)
            : response.error().message;
    co_return std::unexpected(OfficeError(OfficeError::Kind::StartFailed, std::move(text)));
  }
  const std::string remote = normalize_quistemor_version(office_last_segment(response->url()));
  if (remote.empty() || remote == local) co_return OfficeResult<void>();
  base::log::info(kWatchTarget, "quistemor update available, installing via official installer",
                  {{"local_version", local}, {"remote_version", remote}});
  co_return co_await install_quistemor();
}

}  // namespace quroui::office
