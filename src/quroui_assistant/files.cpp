// The user assistants' files under the data directory (assistant-rules,
// assistant-skills, assistant-avatars), the rule dispatcher over them and
// the built-in registry, and the avatar lookup. Like the rest of the data
// directory they are the user's alone: folders 0700, files 0600.
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "quroui_assistant/service.h"
#include "quroui_common/os_error.h"
#include "quroui_file/readable.h"
#include "quroui_runtime/file_io.h"

namespace quroui::assistant {

namespace {

namespace fs = std::filesystem;
using extension::ExtensionError;

constexpr std::string_view kRulesDir = "assistant-rules";
constexpr std::string_view kSkillsDir = "assistant-skills";
constexpr std::string_view kAvatarsDir = "assistant-avatars";

// Empty, or holding "/", "\\" or "..": never joined to a directory.
bool unsafe_assistant_file_part(std::string_view part) {
  return part.empty() || part.find('/') != std::string_view::npos ||
         part.find('\\') != std::string_view::npos || part.find("..") != std::string_view::npos;
}

std::optional<fs::path> assistant_text_path(const fs::path& dir, std::string_view id,
                                            std::optional<std::string_view> locale) {
  if (unsafe_assistant_file_part(id)) return std::nullopt;
  if (locale && !locale->empty()) {
    if (unsafe_assistant_file_part(*locale)) return std::nullopt;
    return dir / fmt::format("{}.{}.md", id, *locale);
  }
  return dir / fmt::format("{}.md", id);
}

std::string assistant_lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The extension of `path` as UTF-8 text without its dot; none when it has
// none or it is not valid UTF-8.
std::optional<std::string> assistant_path_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2) return std::nullopt;
  ext.erase(0, 1);
  if (!base::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string assistant_os_text(const std::error_code& ec) { return common::os_error_text(ec); }

// Every entry name of `dir` (invalid UTF-8 replaced), in listing order;
// empty when the directory cannot be read.
std::vector<std::pair<std::string, fs::path>> assistant_dir_entries(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.emplace_back(base::utf8_lossy(it->path().filename().string()), it->path());
  }
  return out;
}

void remove_assistant_files_where(const fs::path& dir, bool& removed_any,
                                  const std::function<bool(std::string_view)>& matches) {
  for (const auto& [name, path] : assistant_dir_entries(dir)) {
    if (!matches(name)) continue;
    std::error_code ec;
    if (fs::remove(path, ec)) {
      removed_any = true;
    } else if (ec) {
      base::log::warn(kServiceLogTarget,
                      fmt::format("failed to remove {}: {}", path.string(), assistant_os_text(ec)));
    }
  }
}

// Fills `staged` with the bytes of the avatar that will be `destination`.
using StageAvatar =
    std::function<Outcome<void>(const fs::path& staged, const fs::path& destination)>;

AssistantError avatar_copy_failed(std::string_view source, const fs::path& destination,
                                  std::string_view cause) {
  return AssistantError::Internal(fmt::format("copy assistant avatar from '{}' to '{}': {}", source,
                                              destination.string(), cause));
}

// The avatar of `id` in `dir`, named by the extension of `named`: staged
// aside first, since the source may itself be one of this assistant's
// avatar files, which the removal of the old ones would take away.
Outcome<std::string> store_avatar(const fs::path& dir, std::string_view id, const fs::path& named,
                                  const StageAvatar& stage) {
  if (unsafe_assistant_file_part(id)) {
    return std::unexpected(
        AssistantError::BadRequest(fmt::format("Path traversal detected: {}", id)));
  }
  auto ext = assistant_path_extension(named);
  if (!ext) {
    return std::unexpected(
        AssistantError::BadRequest("assistant avatar must have a file extension"));
  }
  const std::string lower = assistant_lower_ascii(std::move(*ext));
  if (!is_supported_avatar_extension(lower)) {
    return std::unexpected(
        AssistantError::BadRequest(fmt::format("unsupported assistant avatar format: .{}", lower)));
  }
  std::error_code ec = base::create_private_directories(dir);
  if (ec) {
    return std::unexpected(AssistantError::Internal(
        fmt::format("create assistant avatar directory: {}", assistant_os_text(ec))));
  }
  const fs::path destination = dir / fmt::format("{}.{}", id, lower);
  const fs::path staged = dir / fmt::format(".{}.{}.incoming", id, lower);
  auto filled = stage(staged, destination);
  if (filled) {
    remove_assistant_avatar_files(dir, id);
    fs::rename(staged, destination, ec);
    if (ec) {
      filled =
          std::unexpected(avatar_copy_failed(named.string(), destination, assistant_os_text(ec)));
    }
  }
  if (!filled) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return std::unexpected(std::move(filled.error()));
  }
  return destination.string();
}

template <class F>
auto assistant_blocking(F job) -> base::Task<std::invoke_result_t<F&>> {
  auto running = base::run_blocking_for(std::move(job));
  co_return co_await std::move(running);
}

}  // namespace

// --- helpers ----------------------------------------------------------------------

std::string generate_user_id() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const auto since = system_clock::now().time_since_epoch();
  std::uint16_t suffix = 0xa5a5;
  if (since.count() >= 0) {
    const auto nanos = duration_cast<nanoseconds>(since).count() % 1'000'000'000;
    suffix = static_cast<std::uint16_t>((static_cast<std::uint64_t>(nanos) & 0xffff) ^ 0xa5a5);
  }
  std::string id = fmt::format("custom-{}-{:04x}", ms, suffix);
  base::log::debug(kServiceLogTarget, fmt::format("generated user assistant id: {}", id));
  return id;
}

bool is_supported_avatar_extension(std::string_view extension) {
  const std::string ext = assistant_lower_ascii(std::string(extension));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp" ||
         ext == "svg";
}

std::string read_file_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !base::is_valid_utf8(bytes)) return {};
  return bytes;
}

bool remove_assistant_md_files(const fs::path& dir, std::string_view id) {
  bool removed = false;
  const std::string exact = fmt::format("{}.md", id);
  const std::string prefix = fmt::format("{}.", id);
  remove_assistant_files_where(dir, removed, [&](std::string_view name) {
    return name == exact || (name.starts_with(prefix) && name.ends_with(".md"));
  });
  return removed;
}

void remove_assistant_avatar_files(const fs::path& dir, std::string_view id) {
  bool removed = false;
  const std::string prefix = fmt::format("{}.", id);
  remove_assistant_files_where(dir, removed,
                               [&](std::string_view name) { return name.starts_with(prefix); });
}

std::string_view content_type_for_extension(const std::optional<std::string>& extension) {
  if (!extension) return "application/octet-stream";
  const std::string& e = *extension;
  if (e == "png") return "image/png";
  if (e == "jpg" || e == "jpeg") return "image/jpeg";
  if (e == "svg") return "image/svg+xml";
  if (e == "webp") return "image/webp";
  if (e == "gif") return "image/gif";
  return "application/octet-stream";
}

// --- paths and avatars ---------------------------------------------------------------

std::optional<fs::path> AssistantService::user_rule_path(
    std::string_view id, std::optional<std::string_view> locale) const {
  return assistant_text_path(data_dir_ / kRulesDir, id, locale);
}

std::optional<fs::path> AssistantService::user_skill_path(
    std::string_view id, std::optional<std::string_view> locale) const {
  return assistant_text_path(data_dir_ / kSkillsDir, id, locale);
}

void AssistantService::cleanup_user_assets(std::string_view id) const {
  remove_assistant_md_files(data_dir_ / kRulesDir, id);
  remove_assistant_md_files(data_dir_ / kSkillsDir, id);
  remove_assistant_avatar_files(data_dir_ / kAvatarsDir, id);
}

Outcome<std::string> AssistantService::persist_user_avatar_file(std::string_view id,
                                                                const fs::path& source) const {
  const StageAvatar copy = [&](const fs::path& staged,
                               const fs::path& destination) -> Outcome<void> {
    std::error_code ec;
    fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      return std::unexpected(
          avatar_copy_failed(source.string(), destination, assistant_os_text(ec)));
    }
    return {};
  };
  return store_avatar(data_dir_ / kAvatarsDir, id, source, copy);
}

Outcome<std::string> AssistantService::import_user_avatar_file(std::string_view id,
                                                               const std::string& source) const {
  auto resolved = file::validate_path(source, deps_.file_roots);
  if (!resolved) {
    const file::FileError& refused = resolved.error();
    if (refused.kind() == file::FileError::Kind::PathOutsideSandbox) {
      return std::unexpected(
          AssistantError::PathOutsideSandbox(refused.message(), "avatar", "access"));
    }
    return std::unexpected(AssistantError::BadRequest(refused.message()));
  }
  // From the checked path, looked up once beneath its root, so that a
  // folder swapped for a link after the check is not followed out.
  const StageAvatar read = [&](const fs::path& staged,
                               const fs::path& destination) -> Outcome<void> {
    const auto failed = [&](const file::ReadFailure& failure) {
      if (auto refusal = file::refusal(*resolved, failure)) {
        return AssistantError::BadRequest(refusal->message());
      }
      // Only a directory comes without an error: one put there since the
      // type test.
      const std::error_code cause =
          failure.error ? failure.error : std::make_error_code(std::errc::is_a_directory);
      return avatar_copy_failed(source, destination, assistant_os_text(cause));
    };
    auto opened = file::open_readable(deps_.file_roots, *resolved);
    if (!opened) return std::unexpected(failed(opened.error()));
    auto bytes = file::read_whole(*opened);
    if (!bytes) return std::unexpected(failed(bytes.error()));
    if (std::error_code ec = base::write_private_file(staged, *bytes)) {
      return std::unexpected(avatar_copy_failed(source, destination, assistant_os_text(ec)));
    }
    return {};
  };
  return store_avatar(data_dir_ / kAvatarsDir, id, fs::path(source), read);
}

Outcome<std::optional<std::string>> AssistantService::normalize_user_avatar_input(
    std::string_view id, std::optional<std::string_view> input) const {
  if (unsafe_assistant_file_part(id)) {
    return std::unexpected(
        AssistantError::BadRequest(fmt::format("Path traversal detected: {}", id)));
  }
  const fs::path dir = data_dir_ / kAvatarsDir;
  const std::string s(input ? base::trim_unicode(*input) : std::string_view());
  if (s.empty()) {
    remove_assistant_avatar_files(dir, id);
    return std::optional<std::string>();
  }
  if (!is_avatar_asset_path(s)) {
    remove_assistant_avatar_files(dir, id);
    return std::optional<std::string>(s);
  }
  constexpr std::string_view kRoute = "/api/assistants/";
  if (auto at = s.find(kRoute); at != std::string::npos) {
    const std::string_view url = std::string_view(s).substr(at);
    if (url.size() >= 23 && url.ends_with("/avatar")) {
      const std::string key(base::trim_unicode(url.substr(
          kRoute.size(), url.size() - kRoute.size() - std::string_view("/avatar").size())));
      if (!key.empty()) {
        for (const auto& [name, path] : assistant_dir_entries(dir)) {
          const std::string stem = path.stem().string();
          if (!base::is_valid_utf8(stem) || stem != key) continue;
          if (key == id) return std::optional<std::string>(path.string());
          auto copied = persist_user_avatar_file(id, path);
          if (!copied) return std::unexpected(std::move(copied.error()));
          return std::optional<std::string>(std::move(*copied));
        }
        auto asset = registry().avatar_asset(key);
        if (!asset) return std::optional<std::string>(s);
        if (!asset->extension) {
          return std::unexpected(
              AssistantError::BadRequest("assistant avatar must have a file extension"));
        }
        const std::string ext = assistant_lower_ascii(*asset->extension);
        if (!is_supported_avatar_extension(ext)) {
          return std::unexpected(AssistantError::BadRequest(
              fmt::format("unsupported assistant avatar format: .{}", ext)));
        }
        std::error_code ec = base::create_private_directories(dir);
        if (ec) {
          return std::unexpected(AssistantError::Internal(
              fmt::format("create assistant avatar directory: {}", assistant_os_text(ec))));
        }
        remove_assistant_avatar_files(dir, id);
        const fs::path target = dir / fmt::format("{}.{}", id, ext);
        if (auto written = runtime::replace_private_file_atomically(target, asset->bytes); !written) {
          return std::unexpected(AssistantError::Internal(fmt::format(
              "write assistant avatar to '{}': {}", target.string(), written.error().message)));
        }
        return std::optional<std::string>(target.string());
      }
    }
  }
  std::string_view local = s;
  if (local.starts_with("file://")) local.remove_prefix(7);
  std::error_code ec;
  if (fs::is_regular_file(fs::path(std::string(local)), ec)) {
    auto copied = import_user_avatar_file(id, std::string(local));
    if (!copied) return std::unexpected(std::move(copied.error()));
    return std::optional<std::string>(std::move(*copied));
  }
  remove_assistant_avatar_files(dir, id);
  return std::optional<std::string>(s);
}

AssistantService::Result<AvatarAsset> AssistantService::avatar(std::string id) {
  auto job = [this, id]() -> Outcome<AvatarAsset> {
    std::optional<AvatarAsset> found;
    if (registry().has(id)) {
      found = registry().avatar_asset(id);
    } else {
      for (const auto& [name, path] : assistant_dir_entries(data_dir_ / kAvatarsDir)) {
        if (name.substr(0, name.find('.')) != id) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) break;
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) break;
        AvatarAsset asset{std::move(bytes), std::nullopt};
        if (auto dot = name.rfind('.'); dot != std::string::npos) {
          asset.extension = assistant_lower_ascii(name.substr(dot + 1));
        }
        found = std::move(asset);
        break;
      }
    }
    if (!found) {
      return std::unexpected(AssistantError::NotFound(fmt::format("avatar '{}' not found", id)));
    }
    return std::move(*found);
  };
  auto file_work = assistant_blocking(std::move(job));
  co_return co_await std::move(file_work);
}

// --- the rule dispatcher -------------------------------------------------------------

std::string AssistantService::read_rule_now(std::string_view id,
                                            std::optional<std::string_view> locale) const {
  if (registry().has(id)) {
    auto bytes = registry().rule_bytes(id, locale.value_or(""));
    if (!bytes || !base::is_valid_utf8(*bytes)) return {};
    return std::move(*bytes);
  }
  auto path = user_rule_path(id, locale);
  return path ? read_file_or_empty(*path) : std::string();
}

base::Task<std::string> AssistantService::read_rule_text(std::string assistant_id,
                                                         std::optional<std::string> locale) {
  auto job = [this, id = std::move(assistant_id), loc = std::move(locale)] {
    return read_rule_now(id, loc);
  };
  auto file_work = assistant_blocking(std::move(job));
  co_return co_await std::move(file_work);
}

base::Task<std::expected<std::string, ExtensionError>> AssistantService::read_rule(
    std::string assistant_id, std::optional<std::string> locale) {
  auto reading = read_rule_text(std::move(assistant_id), std::move(locale));
  co_return co_await std::move(reading);
}

base::Task<std::expected<std::string, ExtensionError>> AssistantService::read_skill(
    std::string assistant_id, std::optional<std::string> locale) {
  if (registry().has(assistant_id)) co_return std::string();
  auto job = [this, id = std::move(assistant_id), loc = std::move(locale)] {
    auto path = user_skill_path(id, loc);
    return path ? read_file_or_empty(*path) : std::string();
  };
  auto file_work = assistant_blocking(std::move(job));
  co_return co_await std::move(file_work);
}

namespace {

// The write of a rules or skills text: refused for built-ins and unsafe
// names; otherwise the file is replaced whole, never left half-written.
std::expected<void, ExtensionError> write_assistant_text(
    const AssistantService& service, std::string_view word, const std::optional<fs::path>& path,
    std::string_view id, const std::optional<std::string>& locale, std::string_view content) {
  if (service.registry().has(id)) {
    return std::unexpected(
        AssistantError::BadRequest(fmt::format("Cannot write {} for built-in assistant", word))
            .to_extension_error());
  }
  if (!path) {
    const bool bad_id = unsafe_assistant_file_part(id);
    return std::unexpected(
        ExtensionError::path_traversal(bad_id ? std::string(id) : locale.value_or("")));
  }
  std::error_code ec = base::create_private_directories(path->parent_path());
  if (ec) {
    return std::unexpected(
        AssistantError::Internal(fmt::format("create dir failed: {}", assistant_os_text(ec)))
            .to_extension_error());
  }
  if (auto written = runtime::replace_private_file_atomically(*path, content); !written) {
    return std::unexpected(
        AssistantError::Internal(fmt::format("write failed: {}", written.error().message))
            .to_extension_error());
  }
  return {};
}

}  // namespace

base::Task<std::expected<void, ExtensionError>> AssistantService::require_user_assistant(
    std::string assistant_id, std::optional<std::string> locale) {
  // Built-ins and unsafe names are refused by the write itself.
  using Checked = std::expected<void, ExtensionError>;
  if (registry().has(assistant_id) || !user_rule_path(assistant_id, locale)) co_return Checked{};
  auto finding = get(std::move(assistant_id));
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(found.error().to_extension_error());
  co_return Checked{};
}

base::Task<std::expected<void, ExtensionError>> AssistantService::write_rule(
    std::string assistant_id, std::optional<std::string> locale, std::string content) {
  // A text for an assistant that does not exist would be inherited by a
  // later one of that id.
  auto checking = require_user_assistant(assistant_id, locale);
  if (auto known = co_await std::move(checking); !known) co_return known;
  auto job = [this, id = std::move(assistant_id), loc = std::move(locale),
              text = std::move(content)] {
    return write_assistant_text(*this, "rule", user_rule_path(id, loc), id, loc, text);
  };
  auto file_work = assistant_blocking(std::move(job));
  co_return co_await std::move(file_work);
}

base::Task<std::expected<void, ExtensionError>> AssistantService::write_skill(
    std::string assistant_id, std::optional<std::string> locale, std::string content) {
  auto checking = require_user_assistant(assistant_id, locale);
  if (auto known = co_await std::move(checking); !known) co_return known;
  auto job = [this, id = std::move(assistant_id), loc = std::move(locale),
              text = std::move(content)] {
    return write_assistant_text(*this, "skill", user_skill_path(id, loc), id, loc, text);
  };
  auto file_work = assistant_blocking(std::move(job));
  co_return co_await std::move(file_work);
}

base::Task<std::expected<bool, ExtensionError>> AssistantService::delete_rule(
    std::string assistant_id) {
  if (registry().has(assistant_id)) {
    co_return std::unexpected(
        AssistantError::BadRequest("Cannot delete rule for built-in assistant")
            .to_extension_error());
  }
  auto job = [dir = data_dir_ / kRulesDir,
              id = std::move(assistant_id)]() -> std::expected<bool, ExtensionError> {
    return remove_assistant_md_files(dir, id);
  };
  auto file_work = assistant_blocking(std::move(job));
  co_return co_await std::move(file_work);
}

base::Task<std::expected<bool, ExtensionError>> AssistantService::delete_skill(
    std::string assistant_id) {
  if (registry().has(assistant_id)) {
    co_return std::unexpected(
        AssistantError::BadRequest("Cannot delete skill for built-in assistant")
            .to_extension_error());
  }
  auto job = [dir = data_dir_ / kSkillsDir,
              id = std::move(assistant_id)]() -> std::expected<bool, ExtensionError> {
    return remove_assistant_md_files(dir, id);
  };
  auto file_work = assistant_blocking(std::move(job));
  co_return co_await std::move(file_work);
}

namespace {

class ConversationRuleReader final : public conversation::AssistantRuleDispatcher {
 public:
  explicit ConversationRuleReader(std::shared_ptr<AssistantService> service)
      : service_(std::move(service)) {}

  base::Task<std::expected<std::string, std::string>> read_rule(
      std::string assistant_id, std::optional<std::string> locale) override {
    auto reading = service_->read_rule_text(std::move(assistant_id), std::move(locale));
    co_return co_await std::move(reading);
  }

 private:
  std::shared_ptr<AssistantService> service_;
};

}  // namespace

std::shared_ptr<conversation::AssistantRuleDispatcher> conversation_rule_reader(
    std::shared_ptr<AssistantService> service) {
  return std::make_shared<ConversationRuleReader>(std::move(service));
}

}  // namespace quroui::assistant
