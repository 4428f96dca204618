// The `shell` table of the engine's configuration file: which shell the
// engine runs command lines in. The text is kept as written; checking and
// resolving it is shell.h's job.
#pragma once

#include <string>

#include "base/record.h"

namespace quro::config {

// The one source of the setting's default: the detected default shell.
inline constexpr const char* kDefaultShellSetting = "auto";

struct ShellConfig {
  // Key `default`: "auto" (any letter case), an alias (pwsh, powershell,
  // cmd, bash, zsh, sh) or a path to one of those programs.
  std::string default_shell = kDefaultShellSetting;

  friend bool operator==(const ShellConfig&, const ShellConfig&) = default;
};

constexpr auto json_record(base::Tag<ShellConfig>) {
  using R = ShellConfig;
  return base::record<R>("ShellConfig", base::with_default("default", &R::default_shell));
}

}  // namespace quro::config
