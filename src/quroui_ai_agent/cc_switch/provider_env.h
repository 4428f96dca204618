// The environment variables of the provider profile that cc-switch marks as
// current for Claude, so that a Claude agent started by this backend talks to
// the same provider the user picked in cc-switch.
//
//   auto env = cc_switch::read_claude_provider_env();
//   for (const auto& [name, value] : env) spec.env.emplace_back(name, value);
//
// The reader never fails: a missing, unreadable or malformed file yields an
// empty map (with a WARN line where something is configured but broken), and
// the agent then starts with its own provider settings. Values are never
// logged, only variable names. Log target "quroui_ai_agent::cc_switch".
#pragma once

#include <map>
#include <string>

#include "quroui_ai_agent/cc_switch/paths.h"
#include "quroui_ai_agent/cc_switch/settings.h"

namespace quroui::ai_agent::cc_switch {

// read_claude_provider_env_with_paths for the paths below the user's home
// directory; empty when there is no home directory. Blocking file and
// SQLite I/O on the calling thread.
ProviderEnv read_claude_provider_env();

// The current Claude provider's variables: "currentProviderClaude" of
// `paths.settings_path` names a row of the `providers` table (app_type
// 'claude') in `paths.db_path`, opened read-only; the string members of
// the "env" object of its `settings_config` whose value is not blank are
// the result, values unchanged. Blocking; opens the database anew on each
// call and closes it before returning.
ProviderEnv read_claude_provider_env_with_paths(const CcSwitchPaths& paths);

// The names of `env` as a list literal for log lines: ["A", "B"].
std::string env_key_list(const ProviderEnv& env);

}  // namespace quroui::ai_agent::cc_switch
