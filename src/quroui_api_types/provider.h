// The model-provider catalogue as the API reads and writes it: the bodies
// of POST /api/providers and PUT /api/providers/{id}, the provider answer,
// and the records nested in them (model capabilities, per-model health, the
// AWS Bedrock settings), which the provider service also keeps as JSON text
// in the provider row's columns.
//
// Keys are snake_case only. Unknown keys are ignored. An optional field that
// is absent or null is not given; the four defaulted fields of a create
// request (`models`, `enabled`, `capabilities`, `is_full_url`) may be absent
// but a null there is refused, like a wrong type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_api_types/provider_health.h"

namespace quroui::api_types {

// One capability of a provider's models. "excludeFromPrimary" is camelCase
// on the wire, unlike the others.
enum class ModelType {
  Text,
  Vision,
  FunctionCalling,
  ImageGeneration,
  WebSearch,
  Reasoning,
  Embedding,
  Rerank,
  ExcludeFromPrimary,
};
constexpr auto json_enum(base::Tag<ModelType>) {
  using E = ModelType;
  return base::enumeration<E>("ModelType", {{E::Text, "text"},
                                            {E::Vision, "vision"},
                                            {E::FunctionCalling, "function_calling"},
                                            {E::ImageGeneration, "image_generation"},
                                            {E::WebSearch, "web_search"},
                                            {E::Reasoning, "reasoning"},
                                            {E::Embedding, "embedding"},
                                            {E::Rerank, "rerank"},
                                            {E::ExcludeFromPrimary, "excludeFromPrimary"}});
}

struct ModelCapability {
  ModelType type = ModelType::Text;
  // The user set this capability by hand.
  std::optional<bool> is_user_selected;

  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};
constexpr auto json_record(base::Tag<ModelCapability>) {
  using R = ModelCapability;
  return base::record<R>("ModelCapability", base::field("type", &R::type),
                         base::optional("is_user_selected", &R::is_user_selected));
}

// The last health result of one model, as the client reported it; stored
// and answered unchanged.
struct ModelHealthStatus {
  HealthStatus status = HealthStatus::Unknown;
  std::optional<std::int64_t> last_check;
  std::optional<std::int64_t> latency;
  std::optional<std::string> error;

  friend bool operator==(const ModelHealthStatus&, const ModelHealthStatus&) = default;
};
constexpr auto json_record(base::Tag<ModelHealthStatus>) {
  using R = ModelHealthStatus;
  return base::record<R>("ModelHealthStatus", base::field("status", &R::status),
                         base::optional("last_check", &R::last_check),
                         base::optional("latency", &R::latency),
                         base::optional("error", &R::error));
}

// How AWS Bedrock credentials are found: an access key pair, or a named
// AWS profile.
enum class BedrockAuthMethod { AccessKey, Profile };
constexpr auto json_enum(base::Tag<BedrockAuthMethod>) {
  using E = BedrockAuthMethod;
  return base::enumeration<E>("BedrockAuthMethod",
                              {{E::AccessKey, "accessKey"}, {E::Profile, "profile"}});
}

// A provider's AWS Bedrock settings. With either method the other method's
// fields may be present or absent; nothing here checks them.
struct BedrockConfig {
  BedrockAuthMethod auth_method = BedrockAuthMethod::AccessKey;
  std::string region;
  std::optional<std::string> access_key_id;
  // A credential: the provider service seals it before it stores the record
  // (quroui_common/secret_text.h) and unseals it when it reads it back.
  std::optional<std::string> secret_access_key;
  std::optional<std::string> profile;

  friend bool operator==(const BedrockConfig&, const BedrockConfig&) = default;
};
constexpr auto json_record(base::Tag<BedrockConfig>) {
  using R = BedrockConfig;
  return base::record<R>("BedrockConfig", base::field("auth_method", &R::auth_method),
                         base::field("region", &R::region),
                         base::optional("access_key_id", &R::access_key_id),
                         base::optional("secret_access_key", &R::secret_access_key),
                         base::optional("profile", &R::profile));
}

// Per-model maps, keyed by model id.
using ModelProtocols = std::map<std::string, std::string>;
using ModelEnabled = std::map<std::string, bool>;
using ModelHealth = std::map<std::string, ModelHealthStatus>;

// POST /api/providers. `platform`, `name`, `base_url` and `api_key` must be
// present even where validation lets them be blank (a Bedrock provider's
// key and URL). Without `id` the store makes one.
struct CreateProviderRequest {
  std::optional<std::string> id;
  std::string platform;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
  bool enabled = true;
  std::vector<ModelCapability> capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<ModelProtocols> model_protocols;
  std::optional<ModelEnabled> model_enabled;
  std::optional<ModelHealth> model_health;
  std::optional<BedrockConfig> bedrock_config;
  bool is_full_url = false;

  friend bool operator==(const CreateProviderRequest&, const CreateProviderRequest&) = default;
};
constexpr auto json_record(base::Tag<CreateProviderRequest>) {
  using R = CreateProviderRequest;
  return base::record<R>("CreateProviderRequest", base::optional("id", &R::id),
                         base::field("platform", &R::platform), base::field("name", &R::name),
                         base::field("base_url", &R::base_url), base::field("api_key", &R::api_key),
                         base::with_default("models", &R::models),
                         base::with_default("enabled", &R::enabled),
                         base::with_default("capabilities", &R::capabilities),
                         base::optional("context_limit", &R::context_limit),
                         base::optional("model_protocols", &R::model_protocols),
                         base::optional("model_enabled", &R::model_enabled),
                         base::optional("model_health", &R::model_health),
                         base::optional("bedrock_config", &R::bedrock_config),
                         base::with_default("is_full_url", &R::is_full_url));
}

// PUT /api/providers/{id}: every field optional, absent and null alike
// leave the stored value as it is, so nothing can be cleared through it.
// A given field replaces the stored value whole (maps are not merged).
struct UpdateProviderRequest {
  std::optional<std::string> platform;
  std::optional<std::string> name;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::vector<std::string>> models;
  std::optional<bool> enabled;
  std::optional<std::vector<ModelCapability>> capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<ModelProtocols> model_protocols;
  std::optional<ModelEnabled> model_enabled;
  std::optional<ModelHealth> model_health;
  std::optional<BedrockConfig> bedrock_config;
  std::optional<bool> is_full_url;

  friend bool operator==(const UpdateProviderRequest&, const UpdateProviderRequest&) = default;
};
constexpr auto json_record(base::Tag<UpdateProviderRequest>) {
  using R = UpdateProviderRequest;
  return base::record<R>(
      "UpdateProviderRequest", base::optional("platform", &R::platform),
      base::optional("name", &R::name), base::optional("base_url", &R::base_url),
      base::optional("api_key", &R::api_key), base::optional("models", &R::models),
      base::optional("enabled", &R::enabled), base::optional("capabilities", &R::capabilities),
      base::optional("context_limit", &R::context_limit),
      base::optional("model_protocols", &R::model_protocols),
      base::optional("model_enabled", &R::model_enabled),
      base::optional("model_health", &R::model_health),
      base::optional("bedrock_config", &R::bedrock_config),
      base::optional("is_full_url", &R::is_full_url));
}

// One provider as the list, create and update routes answer it. The five
// optional fields are left out when never set; `api_key` is always there
// (in clear or masked, as the service answers it).
struct ProviderResponse {
  std::string id;
  std::string platform;
  std::string name;
  std::string base_url;
  std::string api_key;
  std::vector<std::string> models;
  bool enabled = true;
  std::vector<ModelCapability> capabilities;
  std::optional<std::int64_t> context_limit;
  std::optional<ModelProtocols> model_protocols;
  std::optional<ModelEnabled> model_enabled;
  std::optional<ModelHealth> model_health;
  std::optional<BedrockConfig> bedrock_config;
  bool is_full_url = false;
  std::int64_t created_at = 0;  // ms since the Unix epoch
  std::int64_t updated_at = 0;  // ms since the Unix epoch

  friend bool operator==(const ProviderResponse&, const ProviderResponse&) = default;
};
constexpr auto json_record(base::Tag<ProviderResponse>) {
  using R = ProviderResponse;
  return base::record<R>(
      "ProviderResponse", base::field("id", &R::id), base::field("platform", &R::platform),
      base::field("name", &R::name), base::field("base_url", &R::base_url),
      base::field("api_key", &R::api_key), base::field("models", &R::models),
      base::field("enabled", &R::enabled), base::field("capabilities", &R::capabilities),
      base::optional("context_limit", &R::context_limit),
      base::optional("model_protocols", &R::model_protocols),
      base::optional("model_enabled", &R::model_enabled),
      base::optional("model_health", &R::model_health),
      base::optional("bedrock_config", &R::bedrock_config),
      base::field("is_full_url", &R::is_full_url), base::field("created_at", &R::created_at),
      base::field("updated_at", &R::updated_at));
}

}  // namespace quroui::api_types
