#include "quroui_file/sandbox.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/utf8.h"
#include "quroui_common/os_error.h"

namespace quroui::file {
namespace fs = std::filesystem;
namespace {

// The components of a path as the file service reads it: an absolute path
// starts with "/"; empty components and "." are dropped except a leading "."
// of a relative path; ".." is kept.
std::vector<std::string_view> components(std::string_view text) {
  std::vector<std::string_view> out;
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && (part != "." || (out.empty() && pos == 0))) out.push_back(part);
    pos = end + 1;
  }
  return out;
}

std::string display(std::string_view path) { return base::utf8_lossy(path); }

FileError outside(std::string_view path, std::string_view operation) {
  return FileError::PathOutsideSandbox(
      fmt::format("path '{}' is outside the allowed sandbox", display(path)), "path", operation);
}

}  // namespace

std::optional<fs::path> home_directory() {
  if (const char* env = std::getenv("HOME"); env != nullptr && *env != '\0') return fs::path(env);
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir);
  }
  return std::nullopt;
}

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

FileError nul_path_error(std::string_view path) {
  return FileError::BadRequest(
      fmt::format("cannot resolve path '{}': {}", base::utf8_lossy_showing_nul(path),
                  common::os_error_text(std::make_error_code(std::errc::invalid_argument))));
}

FileResult<void> refuse_nul_paths(std::initializer_list<std::optional<std::string_view>> texts) {
  for (const auto& text : texts) {
    if (text && holds_nul(*text)) return std::unexpected(nul_path_error(*text));
  }
  return {};
}

FileResult<void> refuse_nul_paths(const std::vector<std::string>& texts) {
  for (const auto& text : texts) {
    if (holds_nul(text)) return std::unexpected(nul_path_error(text));
  }
  return {};
}

bool has_traversal(std::string_view path) {
  if (holds_nul(path)) return true;
  for (const auto part : components(path)) {
    if (part == "..") return true;
  }
  return false;
}

FileError traversal_error(std::string_view path) {
  return FileError::BadRequest(
      fmt::format("path '{}' contains invalid traversal patterns", display(path)));
}

bool has_separator(std::string_view name) {
  return name.find_first_of("/\\") != std::string_view::npos;
}

bool is_within(const fs::path& path, const fs::path& root) {
  const auto p = components(path.native());
  const auto r = components(root.native());
  if (r.empty() || r.size() > p.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

std::expected<fs::path, std::error_code> resolve_path(const fs::path& path) {
  if (path.empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // The system call would stop at the NUL and resolve a shorter path.
  if (holds_nul(path.native()))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(ec);
  return resolved;
}

std::optional<fs::path> containing_root(const fs::path& resolved, const Roots& roots) {
  for (const auto& root : roots) {
    auto canon = resolve_path(root);
    if (canon && is_within(resolved, *canon)) return std::move(*canon);
  }
  return std::nullopt;
}

FileResult<fs::path> validate_path(std::string_view path, const Roots& roots) {
  if (holds_nul(path)) return std::unexpected(nul_path_error(path));
  auto resolved = resolve_path(fs::path(path));
  if (!resolved) {
    return std::unexpected(FileError::BadRequest(fmt::format(
        "cannot resolve path '{}': {}", display(path), common::os_error_text(resolved.error()))));
  }
  if (!containing_root(*resolved, roots)) return std::unexpected(outside(path, "access"));
  return std::move(*resolved);
}

std::optional<std::string> lexical_parent(std::string_view path) {
  const auto parts = components(path);
  const bool absolute = !parts.empty() && parts.front() == "/";
  if (parts.empty() || (absolute && parts.size() == 1)) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "/") {
      parent = "/";
      continue;
    }
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += parts[i];
  }
  return parent;
}

namespace {

// Names are listed with every byte that is not UTF-8 replaced by U+FFFD. A
// name written with one that does not exist in `dir`, where an entry is
// listed under that very spelling, is that entry's listed name: writing it
// would make a second file beside the one it was meant for.
bool listed_spelling_of_another(const fs::path& dir, std::string_view name) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (name.find(kReplacement) == std::string_view::npos) return false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir / fs::path(name), ec))) return false;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string real = it->path().filename().native();
    if (real != name && base::utf8_lossy(real) == name) return true;
  }
  return false;
}

}  // namespace

FileResult<fs::path> validate_path_for_write(std::string_view path, const Roots& roots) {
  // Checked whole: the final name is joined as written, so a NUL in it
  // would reach the caller's system call and cut the name there.
  if (holds_nul(path)) return std::unexpected(nul_path_error(path));
  const auto parent = lexical_parent(path);
  if (!parent) {
    return std::unexpected(
        FileError::BadRequest(fmt::format("path '{}' has no parent directory", display(path))));
  }
  const std::string_view name = components(path).back();
  if (name == ".." || name == ".") {
    return std::unexpected(
        FileError::BadRequest(fmt::format("path '{}' has no file name component", display(path))));
  }
  auto resolved = resolve_path(fs::path(*parent));
  if (!resolved) {
    return std::unexpected(
        FileError::BadRequest(fmt::format("cannot resolve parent of '{}': {}", display(path),
                                          common::os_error_text(resolved.error()))));
  }
  if (!containing_root(*resolved, roots)) return std::unexpected(outside(path, "write"));
  fs::path target = *resolved / fs::path(name);
  if (listed_spelling_of_another(*resolved, name)) {
    return std::unexpected(FileError::BadRequest(fmt::format(
        "path '{}' is how a file whose name is not valid UTF-8 is listed; it cannot be written "
        "under that spelling",
        display(path))));
  }
  return target;
}

FileResult<fs::path> validate_path_with_extra_root(std::string_view path, const Roots& roots,
                                                   std::optional<std::string_view> extra_root) {
  if (!extra_root) return validate_path(path, roots);
  Roots all = roots;
  all.emplace_back(*extra_root);
  return validate_path(path, all);
}

bool path_uses_allowed_root(const Roots& roots, std::string_view path,
                            std::optional<std::string_view> workspace) {
  fs::path absolute(path);
  if (absolute.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (!ec) absolute = cwd / absolute;
  }
  if (containing_root(absolute, roots)) return true;
  if (workspace) {
    auto canon = resolve_path(fs::path(*workspace));
    if (canon && is_within(absolute, *canon)) return true;
  }
  return false;
}

base::Task<std::optional<std::string>> admit_workspace(const Roots& roots,
                                                       const IKnownWorkspaces* known,
                                                       std::optional<std::string> workspace) {
  if (!workspace || workspace->empty()) co_return std::nullopt;
  std::vector<std::string> candidates{*workspace};
  if (auto canon = resolve_path(fs::path(*workspace))) {
    if (containing_root(*canon, roots)) co_return workspace;
    candidates.push_back(path_text(*canon));
  }
  if (known == nullptr) co_return std::nullopt;
  const bool owned = co_await known->is_conversation_workspace(std::move(candidates));
  if (owned) co_return workspace;
  co_return std::nullopt;
}

}  // namespace quroui::file
