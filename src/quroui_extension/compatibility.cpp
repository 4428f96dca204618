#include "quroui_extension/compatibility.h"

#include "quroui_runtime/node_runtime/semver.h"

namespace quroui::extension {

namespace semver = runtime::node_runtime;

EngineCheck check_engine_requirement(std::string_view requirement, std::string_view host_version) {
  auto host = semver::parse_semantic_version(host_version);
  if (!host) return {EngineVerdict::HostUnknown, std::move(host.error())};
  auto parsed = semver::parse_version_requirement(requirement);
  if (!parsed) return {EngineVerdict::InvalidRequirement, std::move(parsed.error())};
  return {semver::matches(*parsed, *host) ? EngineVerdict::Compatible : EngineVerdict::Incompatible,
          {}};
}

ApiVersionVerdict check_api_version(std::string_view declared) {
  auto version = semver::parse_semantic_version(declared);
  if (!version) return ApiVersionVerdict::Invalid;
  const auto supported = semver::parse_semantic_version(kSupportedApiVersion);
  if (version->major == supported->major && *version <= *supported) {
    return ApiVersionVerdict::Compatible;
  }
  return ApiVersionVerdict::Incompatible;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  auto a = semver::parse_semantic_version(candidate);
  auto b = semver::parse_semantic_version(current);
  return a && b && *a > *b;
}

}  // namespace quroui::extension
