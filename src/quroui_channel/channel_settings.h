// ChannelSettingsService reads each platform's agent and model choice from
// the client preferences "assistant.{platform}" and
// "assistant.{platform}.defaultModel". It caches nothing: a change takes
// effect at the next read. Malformed values never fail; only the database
// does.
//
// Agent value, current format {"agent_type", "backend" (acp only)}; older
// format {"backend"} mapped through backend_to_agent_type. No value, or one
// that is not readable, gives "qurors" without backend.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quroui_api_types/channel.h"
#include "quroui_common/types.h"
#include "quroui_db/error.h"
#include "quroui_db/repository/client_preference_repository.h"

namespace quroui::channel {

struct ResolvedAgentConfig {
  std::string agent_type;
  std::optional<std::string> backend;  // only for "acp"

  friend bool operator==(const ResolvedAgentConfig&, const ResolvedAgentConfig&) = default;
};

struct ResolvedModelConfig {
  std::string provider_id;
  std::string model;
  std::optional<std::string> use_model;

  friend bool operator==(const ResolvedModelConfig&, const ResolvedModelConfig&) = default;
};

class ChannelSettingsService {
 public:
  explicit ChannelSettingsService(std::shared_ptr<db::IClientPreferenceRepository> preferences)
      : preferences_(std::move(preferences)) {}

  base::Task<std::expected<ResolvedAgentConfig, db::DbError>> get_agent_config(
      api_types::PluginType platform);
  // None when nothing usable is stored (no "use_model" and an empty "id").
  base::Task<std::expected<std::optional<ResolvedModelConfig>, db::DbError>> get_model_config(
      api_types::PluginType platform);

  static ResolvedAgentConfig default_agent_config();
  // "qurors" and "quro-cli" → "qurors"; "remote", "nanobot",
  // "openclaw-gateway" → themselves; anything else → "acp".
  static std::string backend_to_agent_type(std::string_view backend);
  static common::ProviderWithModel resolved_model_to_provider(
      const std::optional<ResolvedModelConfig>& config);
  static std::string agent_key(api_types::PluginType platform);
  static std::string model_key(api_types::PluginType platform);

 private:
  std::shared_ptr<db::IClientPreferenceRepository> preferences_;
};

}  // namespace quroui::channel
