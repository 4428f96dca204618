// The `hooks` table of the engine's configuration file: shell commands run
// around the engine's tool calls. Skills bring hooks of the same form. When
// and how they run is hooks.h's job.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"

namespace quro::config {

inline constexpr std::uint64_t kDefaultHookTimeoutMs = 30000;

struct HookDef {
  // Required; also the hook's identity when hook lists are merged.
  std::string name;
  // Glob patterns over the tool name; empty: every tool.
  std::vector<std::string> tool_match;
  // Glob patterns over the tool input's `file_path`; empty: no file condition.
  std::vector<std::string> file_match;
  // Required: the command line, run by the default shell.
  std::string command;
  // Time limit of one run, in milliseconds.
  std::uint64_t timeout_ms = kDefaultHookTimeoutMs;

  friend bool operator==(const HookDef&, const HookDef&) = default;
};

constexpr auto json_record(base::Tag<HookDef>) {
  using R = HookDef;
  return base::record<R>(
      "HookDef", base::field("name", &R::name), base::with_default("tool_match", &R::tool_match),
      base::with_default("file_match", &R::file_match), base::field("command", &R::command),
      base::with_default("timeout_ms", &R::timeout_ms));
}

struct HooksConfig {
  std::vector<HookDef> pre_tool_use;
  std::vector<HookDef> post_tool_use;
  // Read and merged like the others; nothing runs them.
  std::vector<HookDef> stop;

  friend bool operator==(const HooksConfig&, const HooksConfig&) = default;
};

constexpr auto json_record(base::Tag<HooksConfig>) {
  using R = HooksConfig;
  return base::record<R>("HooksConfig", base::with_default("pre_tool_use", &R::pre_tool_use),
                         base::with_default("post_tool_use", &R::post_tool_use),
                         base::with_default("stop", &R::stop));
}

}  // namespace quro::config
