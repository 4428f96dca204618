#include "quroui_channel/channel_settings.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/logging.h"

namespace quroui::channel {

namespace {

constexpr std::string_view kSettingsTarget = "quroui_channel::channel_settings";

// The stored text as JSON; anything unreadable counts as null.
base::Json settings_value(const std::string& text) {
  auto parsed = base::parse_json(text);
  if (!parsed) return base::Json();
  return std::move(parsed->value);
}

const std::string* settings_text_member(const base::Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

base::Task<std::expected<std::optional<std::string>, db::DbError>> read_one_preference(
    std::shared_ptr<db::IClientPreferenceRepository> preferences, std::string key) {
  std::vector<std::string> keys{key};
  auto reading = preferences->get_by_keys(std::move(keys));
  auto rows = co_await std::move(reading);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (auto& row : *rows) {
    if (row.key == key) co_return std::optional<std::string>(std::move(row.value));
  }
  co_return std::optional<std::string>();
}

}  // namespace

std::string ChannelSettingsService::agent_key(api_types::PluginType platform) {
  return fmt::format("assistant.{}", api_types::to_string(platform));
}

std::string ChannelSettingsService::model_key(api_types::PluginType platform) {
  return fmt::format("assistant.{}.defaultModel", api_types::to_string(platform));
}

ResolvedAgentConfig ChannelSettingsService::default_agent_config() {
  return ResolvedAgentConfig{"qurors", std::nullopt};
}

std::string ChannelSettingsService::backend_to_agent_type(std::string_view backend) {
  if (backend == "qurors" || backend == "quro-cli") return "qurors";
  if (backend == "remote" || backend == "nanobot" || backend == "openclaw-gateway") {
    return std::string(backend);
  }
  return "acp";
}

common::ProviderWithModel ChannelSettingsService::resolved_model_to_provider(
    const std::optional<ResolvedModelConfig>& config) {
  if (!config) return common::ProviderWithModel{};
  return common::ProviderWithModel{config->provider_id, config->model, config->use_model};
}

base::Task<std::expected<ResolvedAgentConfig, db::DbError>>
ChannelSettingsService::get_agent_config(api_types::PluginType platform) {
  auto reading = read_one_preference(preferences_, agent_key(platform));
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return default_agent_config();
  const base::Json value = settings_value(**stored);
  const std::string platform_name(api_types::to_string(platform));
  ResolvedAgentConfig out;
  const std::string* backend = settings_text_member(value, "backend");
  if (const std::string* type = settings_text_member(value, "agent_type")) {
    out.agent_type = *type;
    if (out.agent_type == "acp" && backend != nullptr) out.backend = *backend;
    base::log::debug(kSettingsTarget, "resolved channel agent config (new format)",
                     {{"platform", platform_name},
                      {"agent_type", out.agent_type},
                      {"backend", out.backend.value_or("")}});
    co_return out;
  }
  const std::string legacy = backend != nullptr ? *backend : std::string("qurors");
  out.agent_type = backend_to_agent_type(legacy);
  if (out.agent_type == "acp") out.backend = legacy;
  base::log::debug(kSettingsTarget, "resolved channel agent config (legacy format)",
                   {{"platform", platform_name},
                    {"agent_type", out.agent_type},
                    {"backend", out.backend.value_or("")}});
  co_return out;
}

base::Task<std::expected<std::optional<ResolvedModelConfig>, db::DbError>>
ChannelSettingsService::get_model_config(api_types::PluginType platform) {
  auto reading = read_one_preference(preferences_, model_key(platform));
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::optional<ResolvedModelConfig>();
  const base::Json value = settings_value(**stored);
  const std::string* id = settings_text_member(value, "id");
  const std::string* use_model = settings_text_member(value, "use_model");
  ResolvedModelConfig out;
  out.provider_id = id != nullptr ? *id : std::string();
  if (use_model != nullptr) out.use_model = *use_model;
  if (!out.use_model && out.provider_id.empty()) co_return std::optional<ResolvedModelConfig>();
  out.model = out.use_model.value_or("");
  base::log::debug(kSettingsTarget, "resolved channel model config",
                   {{"platform", std::string(api_types::to_string(platform))},
                    {"provider_id", out.provider_id},
                    {"use_model", out.use_model.value_or("")}});
  co_return std::optional<ResolvedModelConfig>(std::move(out));
}

}  // namespace quroui::channel
