#include "quro_skills/bundled.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "base/blocking.h"
#include "base/logging.h"
#include "base/utf8.h"

namespace quro::skills {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kBundledTarget = "quro_skills::bundled";

// The process's extraction root and the skills already extracted into it.
struct BundledExtractState {
  std::mutex mu;
  std::optional<fs::path> root;
  std::map<std::string, fs::path, std::less<>> extracted;
};

BundledExtractState& bundled_state() {
  static BundledExtractState state;
  return state;
}

std::string bundled_errno_text(std::string_view what, const fs::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

// Creates the root once per process; called with the state's lock held.
std::expected<fs::path, std::string> bundled_root_locked(BundledExtractState& state) {
  if (state.root) return *state.root;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern =
      (tmp / ("qurors-bundled-skills-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(bundled_errno_text("cannot create", pattern, errno));
  }
  state.root = fs::path(pattern);
  return *state.root;
}

// Creates `dir` and its missing ancestors with 0700; existing ones are fine.
std::expected<void, std::string> create_dir_secure(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_dir_secure(dir.parent_path());
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(bundled_errno_text("cannot create directory", dir, errno));
  }
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected("not a directory: " + dir.string());
  }
  return {};
}

// Opens `path` for writing: created exclusively, no final link, 0600.
std::expected<int, std::string> open_secure(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(bundled_errno_text("cannot create", path, errno));
  return fd;
}

std::expected<void, std::string> safe_write_file(const fs::path& path, std::string_view content) {
  auto fd = open_secure(path);
  if (!fd) return std::unexpected(fd.error());
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(*fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : 0;
      ::close(*fd);
      if (error == 0) return std::unexpected("failed to write whole buffer: " + path.string());
      return std::unexpected(bundled_errno_text("cannot write", path, error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(*fd) != 0) return std::unexpected(bundled_errno_text("cannot close", path, errno));
  return {};
}

using BundledFiles = std::vector<std::pair<std::string, std::string>>;

// Writes one skill's files below `dir`; the first failure ends it.
std::expected<void, std::string> extract_bundled_skill_files(const fs::path& dir,
                                                             const BundledFiles& files) {
  std::map<fs::path, std::vector<std::pair<fs::path, const std::string*>>> groups;
  for (const auto& [relative, content] : files) {
    auto target = resolve_skill_file_path(dir, relative);
    if (!target) return std::unexpected(target.error());
    if (!target->has_parent_path()) return std::unexpected("path has no parent");
    groups[target->parent_path()].emplace_back(*target, &content);
  }
  for (const auto& [parent, group] : groups) {
    auto made = create_dir_secure(parent);
    if (!made) return made;
    for (const auto& [target, content] : group) {
      auto written = safe_write_file(target, *content);
      if (!written) return written;
    }
  }
  return {};
}

}  // namespace

void BundledSkillRegistry::add(BundledSkillDefinition definition) {
  std::lock_guard lock(mu_);
  definitions_.push_back(std::move(definition));
}

std::vector<SkillMetadata> BundledSkillRegistry::skills() const {
  std::lock_guard lock(mu_);
  std::vector<SkillMetadata> out;
  out.reserve(definitions_.size());
  for (const auto& definition : definitions_) out.push_back(definition_to_metadata(definition));
  return out;
}

std::vector<std::pair<std::string, BundledFiles>> BundledSkillRegistry::files() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, BundledFiles>> out;
  for (const auto& definition : definitions_) {
    BundledFiles files;
    for (const auto& [path, content] : definition.files) files.emplace_back(path, content);
    out.emplace_back(std::string(definition.name), std::move(files));
  }
  return out;
}

BundledSkillRegistry& registry() {
  static BundledSkillRegistry instance;
  return instance;
}

SkillMetadata definition_to_metadata(const BundledSkillDefinition& definition) {
  auto text = [](std::optional<std::string_view> value) -> std::optional<std::string> {
    if (!value) return std::nullopt;
    return std::string(*value);
  };
  SkillMetadata meta;
  meta.name = std::string(definition.name);
  meta.description = std::string(definition.description);
  meta.description_from_frontmatter = true;
  meta.when_to_use = text(definition.when_to_use);
  meta.argument_hint = text(definition.argument_hint);
  meta.model = text(definition.model);
  meta.fork_context = definition.context == "fork";
  meta.agent = text(definition.agent);
  for (auto tool : definition.allowed_tools) meta.allowed_tools.emplace_back(tool);
  meta.content = std::string(definition.content);
  meta.content_length = meta.content.size();
  meta.hide_from_slash_command_tool = definition.hide_from_slash_command_tool;
  meta.user_invocable = definition.user_invocable;
  meta.source = SkillSource::Bundled;
  meta.loaded_from = SkillLoadedFrom::Bundled;
  return meta;
}

std::vector<SkillMetadata> get_bundled_skills() { return registry().skills(); }

std::optional<fs::path> get_bundled_skill_extract_dir(std::string_view name) {
  auto& state = bundled_state();
  std::lock_guard lock(state.mu);
  if (!state.root) return std::nullopt;
  return *state.root / name;
}

std::expected<fs::path, std::string> resolve_skill_file_path(const fs::path& dir,
                                                             const fs::path& relative) {
  if (relative.is_absolute() || relative.has_root_directory()) {
    return std::unexpected("bundled skill file path must be relative: " + relative.string());
  }
  for (const auto& component : relative) {
    if (component == "..") {
      return std::unexpected("bundled skill file path escapes skill dir: " + relative.string());
    }
  }
  return dir / relative;
}

base::Task<std::vector<SkillMetadata>> prepare_bundled_skills() {
  std::vector<SkillMetadata> skills = get_bundled_skills();
  const auto definitions = registry().files();
  for (const auto& [name, files] : definitions) {
    if (files.empty()) continue;
    std::string skill_name = name;
    BundledFiles skill_files = files;
    // The directory, or the text of why there is none (a warning below).
    // A named job: GCC 12 destroys owning temporaries inside co_await twice.
    auto extract = [skill_name,
                    skill_files]() -> std::expected<fs::path, std::pair<std::string, std::string>> {
      auto& state = bundled_state();
      std::lock_guard lock(state.mu);
      if (auto it = state.extracted.find(skill_name); it != state.extracted.end()) {
        return it->second;
      }
      auto root = bundled_root_locked(state);
      if (!root) return std::unexpected(std::pair{std::string(), root.error()});
      const fs::path dir = *root / skill_name;
      auto written = extract_bundled_skill_files(dir, skill_files);
      if (!written) return std::unexpected(std::pair{dir.string(), written.error()});
      state.extracted.emplace(skill_name, dir);
      return dir;
    };
    std::expected<fs::path, std::pair<std::string, std::string>> outcome =
        co_await base::run_blocking_for(std::move(extract));
    if (!outcome) {
      base::log::warn(kBundledTarget, "failed to extract bundled skill",
                      {{"skill", skill_name},
                       {"path", outcome.error().first},
                       {"error", outcome.error().second}});
      continue;
    }
    for (auto& skill : skills) {
      if (skill.name == skill_name) {
        skill.skill_dir = base::utf8_lossy(outcome->native());
        break;
      }
    }
  }
  co_return skills;
}

}  // namespace quro::skills
