#include "quroui_skill/external_paths.h"

#include <algorithm>
#include <chrono>

#include "base/blocking.h"
#include "base/json.h"
#include "base/logging.h"
#include "base/private_files.h"
#include "base/record.h"
#include "base/utf8.h"
#include "quroui_runtime/file_io.h"

namespace quroui::skill {
namespace {

namespace fs = std::filesystem;
using extension::ExtensionError;

constexpr std::string_view kExternalPathsLogTarget = "quroui_extension::external_paths";

std::string external_path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

std::int64_t external_paths_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes `text` to `file`, first keeping a damaged file aside; blocking.
std::expected<void, ExtensionError> save_external_paths_now(const fs::path& file, bool damaged,
                                                            const std::string& text) {
  std::error_code ec;
  if (file.has_parent_path()) {
    ec = base::create_private_directories(file.parent_path());
    if (ec) return std::unexpected(ExtensionError::io(ec));
  }
  if (damaged && fs::exists(fs::symlink_status(file, ec))) {
    fs::path aside = file;
    aside += ".corrupt-" + std::to_string(external_paths_now_ms());
    fs::rename(file, aside, ec);
    if (ec) return std::unexpected(ExtensionError::io(ec));
  }
  // The user's own folders, listed for this user alone.
  if (auto written = runtime::replace_private_file_atomically(file, text); !written) {
    return std::unexpected(ExtensionError::io(written.error().code));
  }
  return {};
}

}  // namespace

constexpr auto json_record(base::Tag<NamedPath>) {
  using R = NamedPath;
  return base::record<R>("PersistedNamedPath", base::field("name", &R::name),
                         base::field("path", &R::path));
}

LoadedExternalPaths load_external_paths_file(const fs::path& file) {
  auto text = runtime::read_text_file(file);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return {};
    base::log::warn(kExternalPathsLogTarget,
                    "failed to read custom skill paths file, starting fresh",
                    {{"path", external_path_text(file)}, {"error", text.error().message}});
    return {{}, true};
  }
  if (!base::is_valid_utf8(*text)) {
    base::log::warn(
        kExternalPathsLogTarget, "failed to read custom skill paths file, starting fresh",
        {{"path", external_path_text(file)}, {"error", "stream did not contain valid UTF-8"}});
    return {{}, true};
  }
  auto parsed = base::read_json<std::vector<NamedPath>>(*text);
  if (!parsed) {
    base::log::warn(kExternalPathsLogTarget,
                    "failed to parse custom skill paths file, starting fresh",
                    {{"path", external_path_text(file)}, {"error", parsed.error().message}});
    return {{}, true};
  }
  return {std::move(*parsed), false};
}

std::string external_paths_file_text(const std::vector<NamedPath>& paths) {
  base::Json array = base::Json::array();
  for (const auto& p : paths) array.push_back({{"name", p.name}, {"path", p.path}});
  return array.dump(2);
}

ExternalPathsManager::ExternalPathsManager(fs::path file, LoadedExternalPaths loaded)
    : file_(std::move(file)), state_(State{std::move(loaded.paths), loaded.damaged}) {}

base::Task<std::shared_ptr<ExternalPathsManager>> ExternalPathsManager::create(fs::path file) {
  auto job = [file] { return load_external_paths_file(file); };
  auto loading = base::run_blocking_for(std::move(job));
  auto loaded = co_await std::move(loading);
  co_return std::make_shared<ExternalPathsManager>(std::move(file), std::move(loaded));
}

base::Task<std::expected<void, ExtensionError>> ExternalPathsManager::save_locked(State& state) {
  auto job = [file = file_, damaged = state.damaged, text = external_paths_file_text(state.paths)] {
    return save_external_paths_now(file, damaged, text);
  };
  auto saving = base::run_blocking_for(std::move(job));
  auto saved = co_await std::move(saving);
  if (saved) state.damaged = false;
  co_return saved;
}

base::Task<std::expected<void, ExtensionError>> ExternalPathsManager::add_custom_external_path(
    std::string name, std::string path) {
  auto locking = state_.write();
  auto guard = co_await std::move(locking);
  auto& paths = guard->paths;
  auto it =
      std::find_if(paths.begin(), paths.end(), [&](const NamedPath& p) { return p.path == path; });
  if (it != paths.end()) {
    it->name = name;
  } else {
    paths.push_back(NamedPath{name, path});
  }
  auto saving = save_locked(*guard);
  auto saved = co_await std::move(saving);
  if (saved) {
    base::log::debug(kExternalPathsLogTarget, "added custom external path",
                     {{"name", name}, {"path", path}});
  }
  co_return saved;
}

base::Task<std::expected<void, ExtensionError>> ExternalPathsManager::remove_custom_external_path(
    std::string path) {
  auto locking = state_.write();
  auto guard = co_await std::move(locking);
  const auto removed =
      std::erase_if(guard->paths, [&](const NamedPath& p) { return p.path == path; });
  if (removed == 0) co_return std::expected<void, ExtensionError>{};
  auto saving = save_locked(*guard);
  auto saved = co_await std::move(saving);
  if (saved)
    base::log::debug(kExternalPathsLogTarget, "removed custom external path", {{"path", path}});
  co_return saved;
}

base::Task<std::vector<NamedPath>> ExternalPathsManager::get_custom_external_paths() {
  auto locking = state_.read();
  auto guard = co_await std::move(locking);
  co_return guard->paths;
}

}  // namespace quroui::skill
