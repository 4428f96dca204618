#include "quroui_ai_agent/services/provider_health.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/utf8.h"
#include "base/within.h"
#include "quro_agent/output.h"
#include "quro_config/config.h"
#include "quro_tools/registry.h"
#include "quroui_ai_agent/factory/qurors_engine_config.h"

namespace quroui::ai_agent::provider_health {
namespace {

namespace asio = boost::asio;
using api_types::HealthStatus;
using api_types::ProviderHealthCheckResponse;
using api_types::ProviderHealthErrorKind;

constexpr std::string_view kHealthTarget = "quroui_ai_agent::services::provider_health";
constexpr std::string_view kEngineRunStage = "engine_run";

// The failure classes, tried top to bottom on the lowered failure text; the
// first row with a phrase the text contains wins.
struct HealthPhraseRow {
  std::array<std::string_view, 4> phrases;
  ProviderHealthErrorKind kind;
};
constexpr HealthPhraseRow kHealthPhraseRows[] = {
    {{"invalid authorization header", "invalid x-api-key header"},
     ProviderHealthErrorKind::InvalidAuthorizationHeader},
    {{"rate limited", " 429", "api error 429"}, ProviderHealthErrorKind::RateLimited},
    {{"insufficient_quota", "insufficient quota", "credit balance is too low", "billing"},
     ProviderHealthErrorKind::InsufficientQuota},
    {{"aws credential", "loading credentials", "invalid refresh token", "session token not found"},
     ProviderHealthErrorKind::AwsCredentials},
    {{"api error 401", "unauthorized", "invalid api key"}, ProviderHealthErrorKind::Unauthorized},
    {{"api error 403", "forbidden"}, ProviderHealthErrorKind::Forbidden},
    {{"api error 404", "not found"}, ProviderHealthErrorKind::NotFound},
    {{"api error 400", "invalid_request", "invalid request"},
     ProviderHealthErrorKind::InvalidRequest},
    {{"connection error", "http error"}, ProviderHealthErrorKind::ConnectionError},
    {{"api error", "provider error"}, ProviderHealthErrorKind::ApiError},
};

ProviderHealthErrorKind classify_failure(std::string_view failure) {
  const std::string lowered = base::utf8_to_lower(failure);
  for (const auto& row : kHealthPhraseRows) {
    for (std::string_view phrase : row.phrases) {
      if (!phrase.empty() && lowered.find(phrase) != std::string::npos) return row.kind;
    }
  }
  return ProviderHealthErrorKind::Unknown;
}

// The status of the first "api error <3 digits>" (any case; white space and
// digits in the Unicode sense); none when there is none or its digits are
// not ASCII.
std::optional<std::uint16_t> http_status_of(std::string_view failure) {
  static const RE2 re(R"((?i)api error[\s\x0B\p{Z}\x{85}]+(\p{Nd}{3}))");
  std::string digits;
  if (!RE2::PartialMatch(failure, re, &digits)) return std::nullopt;
  if (digits.size() != 3) return std::nullopt;
  std::uint16_t status = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    status = static_cast<std::uint16_t>(status * 10 + (c - '0'));
  }
  return status;
}

std::string optional_log_text(const std::optional<std::string>& value) {
  return value.value_or("none");
}

}  // namespace

std::uint64_t elapsed_millis(std::chrono::nanoseconds elapsed) {
  const auto count = elapsed.count();
  if (count <= 0) return 0;
  const auto nanos = static_cast<std::uint64_t>(count);
  const std::uint64_t seconds = nanos / 1'000'000'000;
  const std::uint64_t millis = (nanos % 1'000'000'000) / 1'000'000;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (seconds > (kMax - millis) / 1000) return kMax;
  return seconds * 1000 + millis;
}

ProviderHealthCheckResponse unhealthy_response(std::string provider_id, std::string platform,
                                               std::string model, std::chrono::nanoseconds elapsed,
                                               std::string failure,
                                               std::optional<std::string> timeout_stage) {
  const ProviderHealthErrorKind kind =
      timeout_stage ? ProviderHealthErrorKind::Timeout : classify_failure(failure);
  auto status = http_status_of(failure);
  return ProviderHealthCheckResponse{.provider_id = std::move(provider_id),
                                     .platform = std::move(platform),
                                     .model = std::move(model),
                                     .status = HealthStatus::Unhealthy,
                                     .elapsed_ms = elapsed_millis(elapsed),
                                     .message = std::move(failure),
                                     .error_kind = kind,
                                     .http_status = status,
                                     .timeout_stage = std::move(timeout_stage)};
}

void log_health_check_result(const ProviderHealthCheckResponse& response) {
  if (response.status == HealthStatus::Healthy) {
    base::log::info(kHealthTarget, "Provider health check succeeded",
                    {{"provider_id", response.provider_id},
                     {"platform", response.platform},
                     {"model", response.model},
                     {"elapsed_ms", response.elapsed_ms}});
    return;
  }
  const std::string kind = response.error_kind ? std::string(base::wire_name(*response.error_kind))
                                               : std::string("none");
  const std::string status =
      response.http_status ? std::to_string(*response.http_status) : std::string("none");
  base::log::warn(kHealthTarget, "Provider health check failed",
                  {{"provider_id", response.provider_id},
                   {"platform", response.platform},
                   {"model", response.model},
                   {"elapsed_ms", response.elapsed_ms},
                   {"error_kind", kind},
                   {"http_status", status},
                   {"timeout_stage", optional_log_text(response.timeout_stage)}});
}

base::Task<std::expected<quro::agent::BootstrappedEngine, AgentError>> build_probe_engine(
    QurorsResolvedConfig probe) {
  quro::config::CliArgs args;
  args.provider = probe.provider_kind;
  args.api_key = probe.api_key;
  args.base_url = probe.base_url;
  args.model = probe.model;
  args.system_prompt = probe.system_prompt;
  args.project_dir = probe.session_dir.parent_path();
  args.max_tokens = probe.max_tokens;
  args.max_turns = probe.max_turns;
  args.auto_approve = false;

  auto resolving = resolve_qurors_config(args, std::move(probe.bedrock), std::move(probe.compat));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  quro::config::Config config = std::move(*resolved);
  // No session file, no MCP server, no file cache: the probe leaves nothing
  // behind and starts nothing beside the provider request.
  config.session.enabled = false;
  config.session.directory = probe.session_dir.string();
  config.mcp.servers.clear();
  config.file_cache.enabled = false;
  // The user's files may approve every call, name tools that never ask or
  // add hooks; none of that applies to a probe. Its confirmer then denies
  // any call the model makes anyway, before a hook could see it.
  config.tools.auto_approve = false;
  config.tools.allow_list.clear();
  config.hooks = {};

  auto building = quro::agent::AgentBootstrap(std::move(config), *args.project_dir,
                                              std::make_shared<quro::agent::NullSink>())
                      .build();
  auto built = co_await std::move(building);
  if (!built) co_return std::unexpected(AgentError::internal(built.error().message()));
  // The bootstrap always registers the built-in tools; the probe offers the
  // model none.
  built->engine.tools = quro::tools::ToolRegistry();
  co_return std::move(*built);
}

base::Task<std::optional<ProbeFailure>> run_probe(quro::agent::AgentEngine& engine,
                                                  std::chrono::milliseconds limit) {
  // The race's losers are cancelled from whichever thread decides it, so it
  // runs on a strand of its own.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto turn = engine.run(std::string(kProbeInput), std::string(kProbeMessageId));
  auto limited = base::within(std::move(turn), limit);
  auto spawned = asio::co_spawn(strand, std::move(limited), asio::use_awaitable);
  auto outcome = co_await std::move(spawned);
  if (!outcome) {
    co_return ProbeFailure{
        fmt::format("Health check timeout ({}s)",
                    std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
        std::string(kEngineRunStage)};
  }
  if (!*outcome) co_return ProbeFailure{outcome->error().message(), std::nullopt};
  co_return std::nullopt;
}

ProviderHealthCheckService::ProviderHealthCheckService(
    std::filesystem::path data_dir,
    std::array<std::uint8_t, common::kEncryptionKeyLength> encryption_key,
    std::shared_ptr<db::IProviderRepository> providers, std::chrono::milliseconds probe_limit)
    : data_dir_(std::move(data_dir)),
      encryption_key_(encryption_key),
      providers_(std::move(providers)),
      probe_limit_(probe_limit) {}

std::expected<QurorsResolvedConfig, AgentError> ProviderHealthCheckService::resolve_probe_config(
    const db::models::Provider& row, const std::string& model) const {
  auto settings = resolve_qurors_provider_settings(row, model, encryption_key_);
  if (!settings) return std::unexpected(std::move(settings.error()));
  QurorsResolvedConfig probe;
  probe.provider_kind = std::move(settings->provider_kind);
  probe.api_key = std::move(settings->api_key);
  probe.model = model;
  probe.session_dir = data_dir_ / kHealthCheckSessionsDir;
  probe.base_url = std::move(settings->base_url);
  probe.compat = std::move(settings->compat);
  probe.system_prompt = std::string(kProbeSystemPrompt);
  probe.bedrock = std::move(settings->bedrock);
  return probe;
}

base::Task<std::expected<ProviderHealthCheckResponse, AgentError>>
ProviderHealthCheckService::health_check(std::string provider_id, std::string model) const {
  std::string id(base::trim_unicode(provider_id));
  std::string trimmed_model(base::trim_unicode(model));
  if (id.empty()) co_return std::unexpected(AgentError::bad_request("provider_id is required"));
  if (trimmed_model.empty())
    co_return std::unexpected(AgentError::bad_request("model is required"));

  auto finding = find_qurors_provider(providers_, id);
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const db::models::Provider row = std::move(*found);
  auto probe = resolve_probe_config(row, trimmed_model);
  if (!probe) co_return std::unexpected(std::move(probe.error()));

  const auto start = std::chrono::steady_clock::now();
  base::log::info(kHealthTarget, "Provider health check started",
                  {{"provider_id", id}, {"platform", row.platform}, {"model", trimmed_model}});

  auto building = build_probe_engine(std::move(*probe));
  auto built = co_await std::move(building);
  std::optional<ProbeFailure> failure;
  if (!built) {
    failure = ProbeFailure{
        fmt::format("Qurors probe bootstrap failed: {}", built.error().to_string()), std::nullopt};
  } else {
    auto probing = run_probe(built->engine, probe_limit_);
    failure = co_await std::move(probing);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ProviderHealthCheckResponse response;
  if (failure) {
    response = unhealthy_response(id, row.platform, trimmed_model, elapsed,
                                  std::move(failure->message), std::move(failure->timeout_stage));
  } else {
    response = ProviderHealthCheckResponse{.provider_id = id,
                                           .platform = row.platform,
                                           .model = trimmed_model,
                                           .status = HealthStatus::Healthy,
                                           .elapsed_ms = elapsed_millis(elapsed)};
  }
  log_health_check_result(response);
  co_return response;
}

}  // namespace quroui::ai_agent::provider_health
