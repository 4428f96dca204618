// The provider health check: does a stored model provider, with its stored
// key and settings, answer a real request for a given model? The service
// builds the built-in engine for that provider and model (the same provider
// mapping as a conversation's engine agent) and runs one tiny turn asking
// for "OK". Every outcome of the turn, a timeout included, is an answer
// (healthy or unhealthy, with the elapsed time and a failure class); only a
// bad request, an unknown provider or a failure before the probe starts is
// an error.
//
//   ProviderHealthCheckService service(data_dir, key, providers);
//   auto answer = co_await service.health_check("prov_1", "gpt-4o-mini");
//
// Read-only after construction; each call builds and drops its own engine,
// so concurrent checks share nothing but the repository.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/task.h"
#include "quro_agent/bootstrap.h"
#include "quro_config/config_file.h"
#include "quroui_ai_agent/error.h"
#include "quroui_ai_agent/factory/qurors_provider.h"
#include "quroui_api_types/provider_health.h"
#include "quroui_common/crypto.h"
#include "quroui_db/models/provider.h"

namespace quroui::db {
class IProviderRepository;
}

namespace quroui::ai_agent::provider_health {

// The name of the probe's session directory under the data directory.
inline constexpr std::string_view kHealthCheckSessionsDir = "qurors-health-check-sessions";
inline constexpr std::string_view kProbeSystemPrompt =
    "You are a provider health probe. Reply with exactly OK and do not use tools.";
inline constexpr std::string_view kProbeInput = "Reply with exactly OK.";
inline constexpr std::string_view kProbeMessageId = "provider-health-check";
// How long the probe turn may take.
inline constexpr std::chrono::seconds kProbeTimeLimit{30};

// Everything the probe engine is built from.
struct QurorsResolvedConfig {
  std::string provider_kind;  // "anthropic", "openai", "bedrock" or "vertex"
  std::string api_key;        // decrypted; never logged
  std::string model;
  std::filesystem::path session_dir;    // <data dir>/qurors-health-check-sessions
  std::optional<std::string> base_url;  // none: the engine's default
  QurorsCompatOverrides compat;
  std::string system_prompt;
  std::optional<quro::config::BedrockConfig> bedrock;  // for platform "bedrock" only
  std::uint64_t max_turns = 1;
  std::uint32_t max_tokens = 16;
};

// The unhealthy answer for `failure`: the class is "timeout" when a timeout
// stage is given, else the first row of the phrase table that the lowered
// text contains; the HTTP status is the first "api error <3 digits>" in the
// text (any case), timeout or not.
api_types::ProviderHealthCheckResponse unhealthy_response(std::string provider_id,
                                                          std::string platform, std::string model,
                                                          std::chrono::nanoseconds elapsed,
                                                          std::string failure,
                                                          std::optional<std::string> timeout_stage);

// One log line: INFO "Provider health check succeeded" or WARN "Provider
// health check failed" with the answer's fields.
void log_health_check_result(const api_types::ProviderHealthCheckResponse& response);

// Whole milliseconds of `elapsed`, saturating at the largest u64.
std::uint64_t elapsed_millis(std::chrono::nanoseconds elapsed);

// Resolves the engine configuration for `probe` (blocking file reads run on
// the blocking pool), switches off sessions, MCP servers and the file
// cache, applies the quirk switches and Bedrock settings, and builds the
// engine with output discarded and no approval manager. Whatever the
// user's configuration files say, the engine offers no tools, approves no
// tool call and has no hooks: a tool call in the model's answer is denied
// and nothing runs. Internal "Config resolve failed: …" or the builder's
// text on failure.
base::Task<std::expected<quro::agent::BootstrappedEngine, AgentError>> build_probe_engine(
    QurorsResolvedConfig probe);

// The probe turn on `engine`, cut off after `limit`: none when the turn
// completed, else the failure text and, for a timeout, its stage.
struct ProbeFailure {
  std::string message;
  std::optional<std::string> timeout_stage;
};
base::Task<std::optional<ProbeFailure>> run_probe(quro::agent::AgentEngine& engine,
                                                  std::chrono::milliseconds limit);

class ProviderHealthCheckService {
 public:
  ProviderHealthCheckService(std::filesystem::path data_dir,
                             std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key,
                             std::shared_ptr<db::IProviderRepository> providers,
                             std::chrono::milliseconds probe_limit = kProbeTimeLimit);

  // Checks provider `provider_id` with `model` (both trimmed of Unicode
  // white space). BadRequest "provider_id is required", "model is
  // required", "Provider '<id>' not found"; Internal "Failed to load
  // provider config: …" or the decryption error's text. The provider's
  // enabled flag and model list play no part.
  base::Task<std::expected<api_types::ProviderHealthCheckResponse, AgentError>> health_check(
      std::string provider_id, std::string model) const;

  // The probe configuration of `row` for `model`; Internal with the
  // decryption error's text when the stored key cannot be decrypted.
  std::expected<QurorsResolvedConfig, AgentError> resolve_probe_config(
      const db::models::Provider& row, const std::string& model) const;

 private:
  std::filesystem::path data_dir_;
  std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key_;
  std::shared_ptr<db::IProviderRepository> providers_;
  std::chrono::milliseconds probe_limit_;
};

}  // namespace quroui::ai_agent::provider_health
