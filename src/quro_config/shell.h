// The engine's shell: which of the five known shells runs the engine's
// command lines (the command tool, skills' inline commands, tool hooks), how
// one command string is handed to it, and the shell lines of the system
// prompt.
//
// Nothing here starts a process or caches anything: every call reads the
// environment (`SHELL`, `PATH`) and the file system afresh.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quro_config/shell_config.h"
#include "quroui_runtime/spawn.h"

namespace quro::config {

// The first three share POSIX syntax.
enum class ShellKind { Bash, Zsh, Sh, PowerShell, Cmd };

// "bash", "zsh", "sh", "powershell", "cmd": the name used in logs, error
// texts and the system prompt.
std::string_view shell_kind_name(ShellKind kind);

struct ResolvedShell {
  // Where the executable lies, exactly as configured or found (never
  // canonicalised).
  std::string path;
  ShellKind kind = ShellKind::Sh;

  // The arguments that make this shell run `command` (always one argument):
  // POSIX shells "-c" (or "-lc" with `login`) and the command; PowerShell
  // "-NoProfile" (without `login`), "-Command" and the command behind a line
  // that switches its output to UTF-8; cmd "/C" and the command.
  std::vector<std::string> derive_exec_args(std::string_view command, bool login) const;

  friend bool operator==(const ResolvedShell&, const ResolvedShell&) = default;
};

// Why a configured shell setting does not resolve.
class ShellError {
 public:
  enum class Kind {
    ShellUnavailable,  // a known alias whose executable is nowhere
    UnsupportedShell,  // neither an alias nor a path to a known shell
    PathUnavailable,   // a path to a known shell that is not a file
  };

  static ShellError shell_unavailable(std::string requested, ShellKind kind) {
    return ShellError(Kind::ShellUnavailable, std::move(requested), kind);
  }
  static ShellError unsupported_shell(std::string requested) {
    return ShellError(Kind::UnsupportedShell, std::move(requested), ShellKind::Sh);
  }
  static ShellError path_unavailable(std::string requested) {
    return ShellError(Kind::PathUnavailable, std::move(requested), ShellKind::Sh);
  }

  Kind kind() const { return kind_; }
  // The setting as given, trimmed.
  const std::string& requested() const { return requested_; }
  // The recognised kind; meaningful for ShellUnavailable only.
  ShellKind shell_kind() const { return shell_kind_; }
  std::string message() const;

  friend bool operator==(const ShellError&, const ShellError&) = default;

 private:
  ShellError(Kind kind, std::string requested, ShellKind shell_kind)
      : kind_(kind), requested_(std::move(requested)), shell_kind_(shell_kind) {}

  Kind kind_;
  std::string requested_;
  ShellKind shell_kind_;
};

// The kind an alias names: "bash", "zsh", "sh", "pwsh" or "powershell",
// "cmd", compared after lower-casing ASCII letters. Anything else: none.
std::optional<ShellKind> shell_kind_from_alias(std::string_view name);

// The kind named by the last segment of a path ('/' and '\' both separate),
// lower-cased, with a trailing ".exe" removed.
std::optional<ShellKind> detect_shell_kind(std::string_view path);

// The first executable regular file named `name` in the directories of
// `PATH` (relative entries taken against the current directory); none when
// there is none or `PATH` is unset.
std::optional<std::string> find_in_search_path(std::string_view name);

// The search-path hit for `name` (when there is one), then `fixed` in order.
std::vector<std::string> candidate_paths(std::string_view name,
                                         std::span<const std::string_view> fixed);

// The first candidate of `kind` that is an existing regular file (links
// followed). `alias` matters for PowerShell only: exactly "pwsh" looks for
// pwsh alone; anything else also accepts a "powershell" on the search path.
std::optional<ResolvedShell> resolve_kind(ShellKind kind,
                                          std::optional<std::string_view> alias = std::nullopt);

// The shell hooks and skills' inline commands always use: the kind that
// `SHELL` names (its executable found among the kind's own candidates),
// else zsh, bash, sh in this order, else "/bin/sh" unchecked. Never fails.
ResolvedShell default_shell();

// Resolves a `shell` setting: empty, blank or "auto" (any case) is
// `default_shell`; an alias must have an executable; anything else must be a
// path (absolute, several components, or holding '\') to an existing file
// whose last segment names a known shell.
std::expected<ResolvedShell, ShellError> resolve_shell(std::optional<std::string_view> configured);

// `resolve_shell` of the table's setting, logging the shell it settled on.
std::expected<ResolvedShell, ShellError> resolve_shell_config(const ShellConfig& config);

// A child-process description that runs `command` in `shell`; environment,
// directory and standard streams are left for the caller to set.
quroui::runtime::Builder shell_command_builder(const ResolvedShell& shell, std::string_view command,
                                               bool login);

// "Default shell: <kind>\nShell path: <path>\nShell syntax: <kind>".
std::string render_shell_prompt(const ResolvedShell& shell);

}  // namespace quro::config
