#include "quroui_runtime/resolver.h"

#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/shell_env.h"

namespace quroui::runtime {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResolverTarget = "quroui_runtime::resolver";

struct KnownApp {
  std::string_view command;
  std::string_view app;
};
constexpr std::array<KnownApp, 11> kKnownApps{{
    {"lobster", "Lobster"},
    {"hermes", "Hermes"},
    {"gemini", "Gemini"},
    {"kimi", "Kimi"},
    {"kiro", "Kiro"},
    {"qwen", "Qwen"},
    {"qoder", "Qoder"},
    {"opencode", "OpenCode"},
    {"openclaw", "OpenClaw"},
    {"codebuddy", "CodeBuddy"},
    {"codex", "Codex"},
}};

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool stat_follow(const fs::path& p, struct stat& st) { return ::stat(p.c_str(), &st) == 0; }

bool is_regular_file_followed(const fs::path& p) {
  struct stat st {};
  return stat_follow(p, st) && S_ISREG(st.st_mode);
}

// The PATH test asks the kernel (access), so ACLs and root's rules count.
bool is_executable_file(const fs::path& p) {
  return is_regular_file_followed(p) && ::access(p.c_str(), X_OK) == 0;
}

// The bundle test reads the mode bits: any execute bit will do.
bool has_any_execute_bit(const fs::path& p) {
  struct stat st {};
  return stat_follow(p, st) && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<fs::path> current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  return cwd;
}

std::optional<fs::path> home_dir() {
  if (auto home = env_text("HOME"); home && !home->empty()) return fs::path(*home);
  return std::nullopt;
}

// An entry of PATH made into a directory to search: "~" or "~/x" uses the
// home directory; a relative (or empty) entry counts from the current
// directory, as the shell would.
std::optional<fs::path> search_dir(std::string_view entry, const std::optional<fs::path>& cwd) {
  if (entry == "~" || entry.starts_with("~/")) {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return entry.size() <= 2 ? *home : *home / entry.substr(2);
  }
  fs::path dir(entry);
  if (dir.is_absolute()) return dir;
  if (!cwd) return std::nullopt;
  return entry.empty() ? *cwd : *cwd / dir;
}

std::string upper_case(std::string_view character) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper(
      "", 0, icu::StringPiece(character.data(), static_cast<int32_t>(character.size())), sink,
      nullptr, status);
  if (U_FAILURE(status)) return std::string(character);
  return out;
}

std::optional<fs::path> find_in_app_bundles(std::string_view name,
                                            std::span<const fs::path> app_roots) {
  if (base::trim_unicode(name).empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) return std::nullopt;
  const std::string cmd(name);
  const auto apps = app_bundle_names(name);
  for (const auto& root : app_roots) {
    for (const auto& app : apps) {
      const fs::path contents = root / (app + ".app") / "Contents";
      for (const fs::path& candidate :
           {contents / "Resources" / cmd, contents / "Resources" / "app" / "bin" / cmd,
            contents / "MacOS" / cmd}) {
        if (has_any_execute_bit(candidate)) {
          base::log::debug(kResolverTarget, "resolved CLI from macOS app bundle fallback",
                           {{"command", name}, {"path", candidate.string()}});
          return candidate;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view name) {
  const auto cwd = current_dir();
  if (name.find('/') != std::string_view::npos) {
    fs::path candidate(name);
    if (candidate.is_relative()) {
      if (!cwd) return std::nullopt;
      candidate = *cwd / candidate;
    }
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  wait_for_process_path();
  const auto path = env_text("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (true) {
    const auto colon = rest.find(':');
    const auto entry = rest.substr(0, colon);
    if (auto dir = search_dir(entry, cwd)) {
      fs::path candidate = *dir / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> env_override() {
  const auto raw = env_text("QUROUI_BUN_PATH");
  if (!raw || !base::is_valid_utf8(*raw)) return std::nullopt;
  const auto trimmed = base::trim_unicode(*raw);
  if (trimmed.empty()) return std::nullopt;
  fs::path candidate(trimmed);
  if (is_regular_file_followed(candidate)) return candidate;
  base::log::warn(kResolverTarget, "QUROUI_BUN_PATH does not point to a file; ignoring",
                  {{"path", trimmed}});
  return std::nullopt;
}

std::optional<fs::path> BunCells::resolve_bun() {
  {
    std::lock_guard lock(mu_);
    if (resolved_bun_) return resolved_bun_;
  }
  auto found = env_override();
  if (!found) found = find_on_path("bun");
  if (!found) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!resolved_bun_) resolved_bun_ = found;
  return found;
}

const std::optional<fs::path>& BunCells::bun_dir() {
  std::call_once(bun_dir_once_, [this] {
    if (auto file = env_override(); file && file->has_parent_path()) {
      bun_dir_ = file->parent_path();
    }
  });
  return bun_dir_;
}

BunCells& process_bun_cells() {
  // Never destroyed: lookups may run from threads that outlive static
  // destruction at exit.
  static auto* cells = new BunCells;
  return *cells;
}

std::vector<fs::path> default_app_roots() {
  std::vector<fs::path> roots{"/Applications"};
  if (auto home = env_text("HOME")) roots.push_back(fs::path(*home) / "Applications");
  return roots;
}

std::string capitalize_command_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = true;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t len = std::max<std::size_t>(base::utf8_sequence_length(name.substr(pos)), 1);
    const auto character = name.substr(pos, len);
    pos += len;
    if (character == " " || character == "-" || character == "_") {
      upper_next = true;
      continue;
    }
    // A byte that is not a well-formed character is copied as it is.
    if (upper_next && base::utf8_sequence_length(character) == len) {
      out += upper_case(character);
    } else {
      out += character;
    }
    upper_next = false;
  }
  return out;
}

std::vector<std::string> app_bundle_names(std::string_view name) {
  std::vector<std::string> names;
  for (const auto& known : kKnownApps) {
    if (known.command == name) names.emplace_back(known.app);
  }
  names.push_back(capitalize_command_name(name));
  names.emplace_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::optional<fs::path> resolve_command_path(std::string_view name, BunCells& bun,
                                             std::span<const fs::path> app_roots) {
  if (name == "bunx") {
    if (const auto& dir = bun.bun_dir()) {
      fs::path candidate = *dir / "bunx";
      struct stat st {};
      if (stat_follow(candidate, st)) return candidate;
    }
    return find_on_path(name);
  }
  if (name == "bun") return bun.resolve_bun();
  if (auto found = find_on_path(name)) return found;
  return find_in_app_bundles(name, app_roots);
}

std::optional<fs::path> resolve_command_path(std::string_view name) {
  const auto roots = default_app_roots();
  return resolve_command_path(name, process_bun_cells(), roots);
}

std::optional<fs::path> resolve_bun() { return process_bun_cells().resolve_bun(); }

}  // namespace quroui::runtime
