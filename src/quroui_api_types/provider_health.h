// The provider health check: the body of POST
// /api/agents/provider-health-check (a stored provider and a model to try),
// and its answer, which reports healthy or unhealthy with the elapsed time
// and, when unhealthy, the failure text and its class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"

namespace quroui::api_types {

// The request; a JSON array of the two strings in this order is read like
// the object.
struct ProviderHealthCheckRequest {
  std::string provider_id;
  std::string model;
};
constexpr auto json_record(base::Tag<ProviderHealthCheckRequest>) {
  using R = ProviderHealthCheckRequest;
  return base::record<R>("ProviderHealthCheckRequest", base::field("provider_id", &R::provider_id),
                         base::field("model", &R::model));
}

// The outcome of a check; "unknown" is never answered by the probe.
enum class HealthStatus { Unknown, Healthy, Unhealthy };
constexpr auto json_enum(base::Tag<HealthStatus>) {
  using E = HealthStatus;
  return base::enumeration<E>(
      "HealthStatus",
      {{E::Unknown, "unknown"}, {E::Healthy, "healthy"}, {E::Unhealthy, "unhealthy"}});
}

// The class of an unhealthy outcome, read from the failure text.
enum class ProviderHealthErrorKind {
  Timeout,
  InvalidAuthorizationHeader,
  Unauthorized,
  Forbidden,
  NotFound,
  InsufficientQuota,
  AwsCredentials,
  InvalidRequest,
  RateLimited,
  ConnectionError,
  ApiError,
  Unknown,
};
constexpr auto json_enum(base::Tag<ProviderHealthErrorKind>) {
  using E = ProviderHealthErrorKind;
  return base::enumeration<E>("ProviderHealthErrorKind",
                              {{E::Timeout, "timeout"},
                               {E::InvalidAuthorizationHeader, "invalid_authorization_header"},
                               {E::Unauthorized, "unauthorized"},
                               {E::Forbidden, "forbidden"},
                               {E::NotFound, "not_found"},
                               {E::InsufficientQuota, "insufficient_quota"},
                               {E::AwsCredentials, "aws_credentials"},
                               {E::InvalidRequest, "invalid_request"},
                               {E::RateLimited, "rate_limited"},
                               {E::ConnectionError, "connection_error"},
                               {E::ApiError, "api_error"},
                               {E::Unknown, "unknown"}});
}

// The answer. A healthy one carries only the first five fields; the others
// are left out when they have no value.
struct ProviderHealthCheckResponse {
  std::string provider_id;  // trimmed
  std::string platform;     // the provider row's
  std::string model;        // trimmed
  HealthStatus status = HealthStatus::Unknown;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> message;  // the failure text
  std::optional<ProviderHealthErrorKind> error_kind;
  std::optional<std::uint16_t> http_status;  // found in the failure text
  std::optional<std::string> timeout_stage;  // "engine_run" on a timeout

  friend bool operator==(const ProviderHealthCheckResponse&,
                         const ProviderHealthCheckResponse&) = default;
};
constexpr auto json_record(base::Tag<ProviderHealthCheckResponse>) {
  using R = ProviderHealthCheckResponse;
  return base::record<R>(
      "ProviderHealthCheckResponse", base::field("provider_id", &R::provider_id),
      base::field("platform", &R::platform), base::field("model", &R::model),
      base::field("status", &R::status), base::field("elapsed_ms", &R::elapsed_ms),
      base::optional("message", &R::message), base::optional("error_kind", &R::error_kind),
      base::optional("http_status", &R::http_status),
      base::optional("timeout_stage", &R::timeout_stage));
}

}  // namespace quroui::api_types
