#include "quroui_extension/error.h"

#include <fmt/format.h>

#include "quroui_common/error.h"
#include "quroui_common/os_error.h"

namespace quroui::extension {

using K = ExtensionError::Kind;

ExtensionError ExtensionError::text(Kind kind, std::string_view prefix, std::string payload) {
  std::string message = std::string(prefix) + payload;
  return ExtensionError(kind, std::move(payload), std::move(message));
}

ExtensionError ExtensionError::manifest_validation(std::string reason) {
  return text(K::ManifestValidation, "Manifest validation failed: ", std::move(reason));
}

ExtensionError ExtensionError::reserved_prefix(std::string name, std::string prefix) {
  std::string message = fmt::format("Extension name '{}' uses reserved prefix '{}'", name, prefix);
  return ExtensionError(K::ReservedPrefix, ReservedPrefixInfo{std::move(name), std::move(prefix)},
                        std::move(message));
}

ExtensionError ExtensionError::invalid_version(std::string version, std::string reason) {
  std::string message = fmt::format("Invalid version '{}': {}", version, reason);
  return ExtensionError(K::InvalidVersion,
                        InvalidVersionInfo{std::move(version), std::move(reason)},
                        std::move(message));
}

ExtensionError ExtensionError::undefined_env_var(std::string name) {
  return text(K::UndefinedEnvVar, "Undefined environment variable: ", std::move(name));
}

ExtensionError ExtensionError::file_reference_not_found(std::string path) {
  return text(K::FileReferenceNotFound, "File reference not found: ", std::move(path));
}

ExtensionError ExtensionError::path_traversal(std::string path) {
  return text(K::PathTraversal, "Path traversal detected: ", std::move(path));
}

ExtensionError ExtensionError::engine_incompatible(std::string extension, std::string required,
                                                   std::string actual) {
  std::string message =
      fmt::format("Engine incompatible: extension '{}' requires quroui {}, got {}", extension,
                  required, actual);
  return ExtensionError(
      K::EngineIncompatible,
      EngineIncompatibleInfo{std::move(extension), std::move(required), std::move(actual)},
      std::move(message));
}

ExtensionError ExtensionError::api_version_incompatible(std::string extension, std::string required,
                                                        std::string supported) {
  std::string message =
      fmt::format("API version incompatible: extension '{}' requires API {}, supported {}",
                  extension, required, supported);
  return ExtensionError(
      K::ApiVersionIncompatible,
      ApiVersionIncompatibleInfo{std::move(extension), std::move(required), std::move(supported)},
      std::move(message));
}

ExtensionError ExtensionError::webui_route_outside_namespace(std::string route,
                                                             std::string extension) {
  std::string message =
      fmt::format("WebUI route '{}' must be under '/{}/' namespace", route, extension);
  return ExtensionError(K::WebUiRouteOutsideNamespace,
                        RouteOutsideNamespaceInfo{std::move(extension), std::move(route)},
                        std::move(message));
}

ExtensionError ExtensionError::webui_route_reserved_prefix(std::string route, std::string prefix) {
  std::string message = fmt::format("WebUI route '{}' uses reserved prefix '{}'", route, prefix);
  return ExtensionError(K::WebUiRouteReservedPrefix,
                        RouteReservedPrefixInfo{std::move(route), std::move(prefix)},
                        std::move(message));
}

ExtensionError ExtensionError::theme_css_not_found(std::string path) {
  return text(K::ThemeCssNotFound, "Theme CSS file not found: ", std::move(path));
}

ExtensionError ExtensionError::contribution_resolution(std::string extension, std::string reason) {
  std::string message =
      fmt::format("Contribution resolution failed for '{}': {}", extension, reason);
  return ExtensionError(K::ContributionResolution,
                        ContributionResolutionInfo{std::move(extension), std::move(reason)},
                        std::move(message));
}

ExtensionError ExtensionError::hook_timeout(std::string hook, std::uint64_t timeout_secs,
                                            std::string extension) {
  std::string message = fmt::format("Lifecycle hook '{}' timed out after {}s for extension '{}'",
                                    hook, timeout_secs, extension);
  return ExtensionError(K::HookTimeout,
                        HookTimeoutInfo{std::move(extension), std::move(hook), timeout_secs},
                        std::move(message));
}

ExtensionError ExtensionError::hook_failed(std::string hook, std::string extension,
                                           std::string message) {
  std::string text =
      fmt::format("Lifecycle hook '{}' failed for extension '{}': {}", hook, extension, message);
  return ExtensionError(K::HookFailed,
                        HookFailedInfo{std::move(extension), std::move(hook), std::move(message)},
                        std::move(text));
}

ExtensionError ExtensionError::hook_script_not_found(std::string path) {
  return text(K::HookScriptNotFound, "Lifecycle hook script not found: ", std::move(path));
}

ExtensionError ExtensionError::not_found(std::string name) {
  return text(K::NotFound, "Extension not found: ", std::move(name));
}

ExtensionError ExtensionError::state_persistence(std::string reason) {
  return text(K::StatePersistence, "State persistence failed: ", std::move(reason));
}

ExtensionError ExtensionError::builtin_skill_delete(std::string name) {
  return text(K::BuiltinSkillDelete, "Cannot delete built-in skill: ", std::move(name));
}

ExtensionError ExtensionError::skill_not_found(std::string name) {
  return text(K::SkillNotFound, "Skill not found: ", std::move(name));
}

ExtensionError ExtensionError::invalid_skill_path(std::string path) {
  return text(K::InvalidSkillPath, "Invalid skill path: ", std::move(path));
}

ExtensionError ExtensionError::invalid_request(std::string reason) {
  return text(K::InvalidRequest, "Invalid request: ", std::move(reason));
}

ExtensionError ExtensionError::internal(std::string reason) {
  return text(K::Internal, "Internal extension error: ", std::move(reason));
}

ExtensionError ExtensionError::io(std::error_code error) {
  std::string message = common::os_error_text(error);
  return ExtensionError(K::Io, message, message, error.value());
}

ExtensionError ExtensionError::io_text(std::string text) {
  return ExtensionError(K::Io, text, text);
}

ExtensionError ExtensionError::json(std::string text) {
  return ExtensionError(K::Json, text, text);
}

const std::string& ExtensionError::detail() const {
  static const std::string kNone;
  const std::string* own = std::get_if<std::string>(&payload_);
  return own != nullptr ? *own : kNone;
}

common::ApiError to_api_error(ExtensionError error) {
  using common::ApiError;
  switch (error.kind()) {
    case K::ManifestValidation:
    case K::InvalidRequest:
      return ApiError::BadRequest(error.detail());
    case K::ReservedPrefix:
    case K::InvalidVersion:
    case K::UndefinedEnvVar:
    case K::PathTraversal:
    case K::EngineIncompatible:
    case K::ApiVersionIncompatible:
    case K::WebUiRouteOutsideNamespace:
    case K::WebUiRouteReservedPrefix:
    case K::BuiltinSkillDelete:
    case K::InvalidSkillPath:
    case K::Json:
      return ApiError::BadRequest(error.message());
    case K::FileReferenceNotFound:
    case K::NotFound:
    case K::SkillNotFound:
      return ApiError::NotFound(error.message());
    case K::ThemeCssNotFound:
      return ApiError::NotFound("Theme CSS not found: " + error.detail());
    case K::HookScriptNotFound:
      return ApiError::NotFound("Hook script not found: " + error.detail());
    case K::StatePersistence:
    case K::Internal:
      return ApiError::Internal(error.detail());
    case K::ContributionResolution:
    case K::HookTimeout:
    case K::HookFailed:
    case K::Io:
      return ApiError::Internal(error.message());
  }
  return ApiError::Internal(error.message());
}

}  // namespace quroui::extension
