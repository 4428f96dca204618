#include "quro_config/shell.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_runtime/shell_env.h"

namespace quro::config {

namespace {

constexpr std::string_view kShellLogTarget = "quro_config::shell";

constexpr std::string_view kPowerShellUtf8Prefix =
    "try { [Console]::OutputEncoding=[System.Text.Encoding]::UTF8 } catch {}";

std::string shell_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Symbolic links followed.
bool shell_is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool shell_is_executable_file(const std::string& path) {
  return shell_is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Whether a setting that is not an alias is meant as a path: absolute,
// holding a '\', or made of two or more components (a leading "." counts as
// one, later "." segments and empty segments do not).
bool shell_text_is_path(std::string_view text) {
  if (text.starts_with('/') || text.find('\\') != std::string_view::npos) return true;
  std::size_t components = 0;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty() && (piece != "." || first)) ++components;
    if (!piece.empty()) first = false;
    start = end + 1;
  }
  return components >= 2;
}

}  // namespace

std::string_view shell_kind_name(ShellKind kind) {
  switch (kind) {
    case ShellKind::Bash:
      return "bash";
    case ShellKind::Zsh:
      return "zsh";
    case ShellKind::Sh:
      return "sh";
    case ShellKind::PowerShell:
      return "powershell";
    case ShellKind::Cmd:
      return "cmd";
  }
  return "sh";
}

std::string ShellError::message() const {
  switch (kind_) {
    case Kind::ShellUnavailable:
      return fmt::format("configured shell '{}' was recognized as {}, but no executable was found",
                         requested_, shell_kind_name(shell_kind_));
    case Kind::UnsupportedShell:
      return fmt::format(
          "unsupported shell '{}'; supported shells are auto, pwsh, powershell, cmd, bash, zsh, "
          "sh, or a path to one of those executables",
          requested_);
    case Kind::PathUnavailable:
      return fmt::format("configured shell path '{}' does not exist or is not a file", requested_);
  }
  return {};
}

std::vector<std::string> ResolvedShell::derive_exec_args(std::string_view command,
                                                         bool login) const {
  switch (kind) {
    case ShellKind::Bash:
    case ShellKind::Zsh:
    case ShellKind::Sh:
      return {login ? "-lc" : "-c", std::string(command)};
    case ShellKind::PowerShell: {
      std::vector<std::string> args;
      if (!login) args.emplace_back("-NoProfile");
      args.emplace_back("-Command");
      args.push_back(fmt::format("{}\n{}", kPowerShellUtf8Prefix, command));
      return args;
    }
    case ShellKind::Cmd:
      return {"/C", std::string(command)};
  }
  return {};
}

std::optional<ShellKind> shell_kind_from_alias(std::string_view name) {
  const std::string lower = shell_ascii_lower(name);
  if (lower == "bash") return ShellKind::Bash;
  if (lower == "zsh") return ShellKind::Zsh;
  if (lower == "sh") return ShellKind::Sh;
  if (lower == "pwsh" || lower == "powershell") return ShellKind::PowerShell;
  if (lower == "cmd") return ShellKind::Cmd;
  return std::nullopt;
}

std::optional<ShellKind> detect_shell_kind(std::string_view path) {
  const std::string text = base::utf8_lossy(path);
  const std::size_t cut = text.find_last_of("/\\");
  std::string last = shell_ascii_lower(cut == std::string::npos ? text : text.substr(cut + 1));
  if (last.size() > 3 && last.ends_with(".exe")) last.resize(last.size() - 4);
  return shell_kind_from_alias(last);
}

std::optional<std::string> find_in_search_path(std::string_view name) {
  quroui::runtime::wait_for_process_path();
  const char* raw = std::getenv("PATH");
  if (raw == nullptr) return std::nullopt;
  std::string_view dirs(raw);
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::filesystem::path dir(dirs.substr(start, end - start));
    start = end + 1;
    if (dir.is_relative()) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) continue;
      dir = cwd / dir;
    }
    std::string candidate = (dir / name).string();
    if (shell_is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> candidate_paths(std::string_view name,
                                         std::span<const std::string_view> fixed) {
  std::vector<std::string> out;
  if (auto hit = find_in_search_path(name)) out.push_back(std::move(*hit));
  for (auto path : fixed) out.emplace_back(path);
  return out;
}

std::optional<ResolvedShell> resolve_kind(ShellKind kind, std::optional<std::string_view> alias) {
  static constexpr std::array<std::string_view, 2> kBashPaths{"/bin/bash", "/usr/bin/bash"};
  static constexpr std::array<std::string_view, 1> kZshPaths{"/bin/zsh"};
  static constexpr std::array<std::string_view, 1> kShPaths{"/bin/sh"};
  static constexpr std::array<std::string_view, 1> kPwshPaths{"/usr/local/bin/pwsh"};

  std::vector<std::string> candidates;
  switch (kind) {
    case ShellKind::Bash:
      candidates = candidate_paths("bash", kBashPaths);
      break;
    case ShellKind::Zsh:
      candidates = candidate_paths("zsh", kZshPaths);
      break;
    case ShellKind::Sh:
      candidates = candidate_paths("sh", kShPaths);
      break;
    case ShellKind::PowerShell:
      candidates = candidate_paths("pwsh", kPwshPaths);
      // Only the exact spelling "pwsh" restricts the search to pwsh.
      if (alias != "pwsh") {
        if (auto hit = find_in_search_path("powershell")) candidates.push_back(std::move(*hit));
      }
      break;
    case ShellKind::Cmd:
      if (auto hit = find_in_search_path("cmd")) candidates.push_back(std::move(*hit));
      break;
  }
  for (auto& path : candidates) {
    if (shell_is_regular_file(path)) return ResolvedShell{std::move(path), kind};
  }
  return std::nullopt;
}

ResolvedShell default_shell() {
  std::optional<ResolvedShell> found;
  if (const char* from_env = std::getenv("SHELL")) {
    // Only the kind is taken from SHELL; the executable comes from the
    // kind's own candidates.
    if (auto kind = detect_shell_kind(from_env)) found = resolve_kind(*kind);
  }
  for (ShellKind kind : {ShellKind::Zsh, ShellKind::Bash, ShellKind::Sh}) {
    if (found) break;
    found = resolve_kind(kind);
  }
  ResolvedShell shell = found ? std::move(*found) : ResolvedShell{"/bin/sh", ShellKind::Sh};
  base::log::debug(kShellLogTarget, "resolved default shell",
                   {{"shell_kind", shell_kind_name(shell.kind)}, {"shell_path", shell.path}});
  return shell;
}

std::expected<ResolvedShell, ShellError> resolve_shell(std::optional<std::string_view> configured) {
  const std::string text(base::trim_unicode(configured.value_or(std::string_view{})));
  if (text.empty() || shell_ascii_lower(text) == "auto") return default_shell();

  if (auto kind = shell_kind_from_alias(text)) {
    if (auto shell = resolve_kind(*kind, text)) return std::move(*shell);
    base::log::warn(kShellLogTarget, "configured shell executable was not found",
                    {{"requested_shell", text}, {"shell_kind", shell_kind_name(*kind)}});
    return std::unexpected(ShellError::shell_unavailable(text, *kind));
  }

  if (!shell_text_is_path(text)) return std::unexpected(ShellError::unsupported_shell(text));
  auto kind = detect_shell_kind(text);
  if (!kind) return std::unexpected(ShellError::unsupported_shell(text));
  if (!shell_is_regular_file(text)) return std::unexpected(ShellError::path_unavailable(text));
  return ResolvedShell{text, *kind};
}

std::expected<ResolvedShell, ShellError> resolve_shell_config(const ShellConfig& config) {
  auto shell = resolve_shell(config.default_shell);
  if (shell) {
    base::log::info(kShellLogTarget, "resolved configured shell",
                    {{"shell_kind", shell_kind_name(shell->kind)}, {"shell_path", shell->path}});
  }
  return shell;
}

quroui::runtime::Builder shell_command_builder(const ResolvedShell& shell, std::string_view command,
                                               bool login) {
  // A relative path is pinned to the current directory now: the caller may
  // give the child another working directory, which the kernel would
  // otherwise resolve the program against.
  std::filesystem::path program(shell.path);
  if (program.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (!ec) program = std::move(absolute);
  }
  auto builder = quroui::runtime::Builder::make(program.string());
  builder.args(shell.derive_exec_args(command, login));
  return builder;
}

std::string render_shell_prompt(const ResolvedShell& shell) {
  const auto name = shell_kind_name(shell.kind);
  return fmt::format("Default shell: {}\nShell path: {}\nShell syntax: {}", name, shell.path, name);
}

}  // namespace quro::config
