#include "quroui_ai_agent/cc_switch/settings.h"

#include "base/json.h"
#include "base/record.h"
#include "base/utf8.h"

namespace quroui::ai_agent::cc_switch {
namespace {

// The part of cc-switch's settings.json read here; other keys are ignored.
struct CcSwitchSettings {
  std::optional<std::string> current_provider_claude;
};
constexpr auto json_record(base::Tag<CcSwitchSettings>) {
  using R = CcSwitchSettings;
  return base::record<R>("CcSwitchSettings",
                         base::optional("currentProviderClaude", &R::current_provider_claude));
}

// The part of a provider's stored settings read here.
struct ProviderSettingsConfig {
  std::optional<std::map<std::string, base::Json>> env;
};
constexpr auto json_record(base::Tag<ProviderSettingsConfig>) {
  using R = ProviderSettingsConfig;
  return base::record<R>("ProviderSettingsConfig", base::optional("env", &R::env));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> current_claude_provider_id(
    std::string_view settings_json) {
  auto settings = base::read_json<CcSwitchSettings>(settings_json);
  if (!settings) return std::unexpected(settings.error().message);
  if (!settings->current_provider_claude ||
      base::trim_unicode(*settings->current_provider_claude).empty()) {
    return std::optional<std::string>();
  }
  return std::move(settings->current_provider_claude);
}

std::expected<ProviderEnv, std::string> provider_env_from_settings_config(
    std::string_view settings_config) {
  auto config = base::read_json<ProviderSettingsConfig>(settings_config);
  if (!config) return std::unexpected(config.error().message);
  ProviderEnv env;
  if (!config->env) return env;
  for (const auto& [name, value] : *config->env) {
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (base::trim_unicode(text).empty()) continue;
    env.emplace(name, text);
  }
  return env;
}

}  // namespace quroui::ai_agent::cc_switch
