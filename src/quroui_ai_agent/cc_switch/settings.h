// The two texts of the cc-switch tool that the provider-environment reader
// takes apart: its settings.json and a provider's stored settings_config.
// Both are written by another program, so anything may be in them; each
// reader either succeeds or returns the parse error's text.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quroui::ai_agent::cc_switch {

// Variable name to value, ordered by name.
using ProviderEnv = std::map<std::string, std::string>;

// The "currentProviderClaude" of a settings.json text, untrimmed; nothing
// when the key is absent or its value blank. Other keys are ignored.
std::expected<std::optional<std::string>, std::string> current_claude_provider_id(
    std::string_view settings_json);

// The string members of the "env" object of a settings_config text whose
// value is not blank, values unchanged; members of any other type are
// skipped. No "env": an empty map.
std::expected<ProviderEnv, std::string> provider_env_from_settings_config(
    std::string_view settings_config);

}  // namespace quroui::ai_agent::cc_switch
