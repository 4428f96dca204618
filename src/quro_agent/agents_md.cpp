#include "quro_agent/agents_md.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "base/lines.h"
#include "base/utf8.h"
#include "quro_config/config.h"
#include "quro_skills/paths.h"
#include "quroui_runtime/cache.h"
#include "quroui_runtime/file_io.h"

namespace quro::agent {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kAgentsMdMaxDepth = 4;
constexpr std::array<std::string_view, 6> kAgentsMdExtensions = {".md",   ".txt",  ".yml",
                                                                 ".json", ".yaml", ".toml"};

// The text of a regular file (links followed), ill-formed UTF-8 replaced;
// none for anything else or when it cannot be read. Special files are
// never opened, so that a pipe cannot stall the prompt.
std::optional<std::string> agents_md_read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return std::nullopt;
  auto text = quroui::runtime::read_text_file(path);
  if (!text) return std::nullopt;
  if (base::is_valid_utf8(*text)) return std::move(*text);
  return base::utf8_lossy(*text);
}

std::optional<fs::path> agents_md_canonical(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// True when `path` lies strictly inside `root` (both canonical).
bool agents_md_is_below(const fs::path& path, const fs::path& root) {
  if (root.empty()) return false;
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end() && path_at != path.end();
}

// The path an include names, or none when it starts at a home directory
// that is unknown.
std::optional<fs::path> agents_md_resolve(std::string_view target, const fs::path& base_dir) {
  if (target.starts_with("~/")) {
    auto home = quroui::runtime::user_home_dir();
    if (!home) return std::nullopt;
    return *home / target.substr(2);
  }
  if (target.starts_with("./")) return base_dir / target.substr(2);
  if (target.starts_with("/")) return fs::path(target);
  return base_dir / target;
}

bool agents_md_allowed_extension(const fs::path& path) {
  const std::string extension = path.extension().string();
  return std::find(kAgentsMdExtensions.begin(), kAgentsMdExtensions.end(), extension) !=
         kAgentsMdExtensions.end();
}

// The text of an include line after "@", up to the first "#", trimmed;
// none when the line is no include line.
std::optional<std::string_view> agents_md_include_target(std::string_view line) {
  const std::string_view trimmed = base::trim_unicode(line);
  if (!trimmed.starts_with('@') || line.find('`') != std::string_view::npos) return std::nullopt;
  std::string_view target = trimmed.substr(1);
  target = target.substr(0, target.find('#'));
  return base::trim_unicode(target);
}

// The project root that a project file's includes must stay below: its git
// root, else its own directory.
std::optional<fs::path> agents_md_project_root(const fs::path& file_dir) {
  std::error_code ec;
  const fs::path dir = fs::absolute(file_dir.empty() ? fs::path(".") : file_dir, ec);
  if (ec) return std::nullopt;
  if (auto git_root = skills::find_git_root(dir)) return agents_md_canonical(*git_root);
  return agents_md_canonical(dir);
}

// `path` without a trailing separator, so that walking up visits each
// directory once.
fs::path agents_md_without_trailing_separator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) return path.parent_path();
  return path;
}

}  // namespace

std::optional<AgentsMdFile> read_agents_md(const std::filesystem::path& path, bool is_global) {
  auto text = agents_md_read_text(path);
  if (!text || base::trim_unicode(*text).empty()) return std::nullopt;
  if (!path.has_relative_path()) return std::nullopt;
  const fs::path base_dir = path.parent_path();

  std::set<fs::path> included;
  if (auto canonical = agents_md_canonical(path)) included.insert(*canonical);
  std::optional<fs::path> allowed_root;
  if (!is_global) {
    allowed_root = agents_md_project_root(base_dir);
    // Without a root to compare with, a project file includes nothing.
    if (!allowed_root) allowed_root = fs::path();
  }
  std::string content = expand_includes(*text, base_dir, 0, included, allowed_root);
  return AgentsMdFile{path, std::move(content), is_global};
}

std::string expand_includes(std::string_view content, const std::filesystem::path& base_dir,
                            std::uint32_t depth, std::set<std::filesystem::path>& included,
                            const std::optional<std::filesystem::path>& allowed_root) {
  std::string out;
  bool first = true;
  const auto emit = [&](std::string_view text) {
    if (!first) out.push_back('\n');
    out.append(text);
    first = false;
  };

  bool in_code_block = false;
  for (std::string_view line : base::split_lines(content)) {
    if (base::trim_start_unicode(line).starts_with("```")) {
      in_code_block = !in_code_block;
      emit(line);
      continue;
    }
    if (in_code_block) {
      emit(line);
      continue;
    }
    const std::optional<std::string_view> target = agents_md_include_target(line);
    if (!target || target->empty()) {
      emit(line);
      continue;
    }
    const std::optional<fs::path> resolved = agents_md_resolve(*target, base_dir);
    if (!resolved) {
      emit(line);
      continue;
    }

    // From here on the include line itself never stays.
    if (!agents_md_allowed_extension(*resolved)) continue;
    const std::optional<fs::path> canonical = agents_md_canonical(*resolved);
    const fs::path key = canonical.value_or(*resolved);
    if (included.contains(key)) continue;
    if (depth > kAgentsMdMaxDepth) continue;
    if (allowed_root && !(canonical && agents_md_is_below(*canonical, *allowed_root))) continue;
    std::optional<std::string> text = agents_md_read_text(*resolved);
    if (!text) continue;
    included.insert(key);
    emit(expand_includes(*text, resolved->parent_path(), depth + 1, included, allowed_root));
  }
  return out;
}

std::vector<AgentsMdFile> collect_agents_md(const std::filesystem::path& cwd) {
  std::vector<AgentsMdFile> files;
  if (auto config_dir = config::app_config_dir()) {
    if (auto global = read_agents_md(*config_dir / "AGENTS.md", true))
      files.push_back(std::move(*global));
  }

  const fs::path start = agents_md_without_trailing_separator(cwd);
  const std::optional<fs::path> boundary = skills::stop_boundary(start);
  std::vector<fs::path> found;
  fs::path current = start;
  while (true) {
    fs::path candidate = current / "AGENTS.md";
    std::error_code ec;
    if (fs::is_regular_file(fs::status(candidate, ec))) found.push_back(std::move(candidate));
    if (boundary && current == *boundary) break;
    if (!current.has_parent_path()) break;
    fs::path parent = current.parent_path();
    if (parent == current) break;
    current = std::move(parent);
  }
  std::reverse(found.begin(), found.end());
  for (const auto& path : found) {
    if (auto file = read_agents_md(path, false)) files.push_back(std::move(*file));
  }
  return files;
}

std::string format_agents_md_section(const std::vector<AgentsMdFile>& files) {
  if (files.empty()) return {};
  std::string out =
      "Codebase and user instructions are shown below. Be sure to adhere to these instructions. "
      "IMPORTANT: These instructions OVERRIDE any default behavior and you MUST follow them "
      "exactly as written.";
  for (const auto& file : files) {
    out += fmt::format(
        "\n\nContents of {} {}:\n\n{}", base::utf8_lossy(file.path.native()),
        file.is_global ? "(user's global instructions for all projects)" : "(project instructions)",
        base::trim_unicode(file.content));
  }
  return out;
}

}  // namespace quro::agent
