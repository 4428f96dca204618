// ExtensionError: the one error of the extension component. Manifests,
// file references and templates, contributions, lifecycle hooks, the state
// file, the skill store and the extension routes all fail with it.
//
// It has two renderings: message(), the text logs show and other messages
// embed ("Extension not found: demo"), and to_api_error(), the one mapping
// to the handlers' ApiError that the extension and skill routes share. The
// mapping sometimes carries less than the message: a manifest fault shows
// its reason alone, and internal faults reach the client only as the fixed
// internal-error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace quroui::common {
class ApiError;
}  // namespace quroui::common

namespace quroui::extension {

class ExtensionError {
 public:
  // In declaration order; the numbers are part of nobody's contract.
  enum class Kind {
    ManifestValidation,
    ReservedPrefix,
    InvalidVersion,
    UndefinedEnvVar,
    FileReferenceNotFound,
    PathTraversal,
    EngineIncompatible,
    ApiVersionIncompatible,
    WebUiRouteOutsideNamespace,
    WebUiRouteReservedPrefix,
    ThemeCssNotFound,
    ContributionResolution,
    HookTimeout,
    HookFailed,
    HookScriptNotFound,
    NotFound,
    StatePersistence,
    BuiltinSkillDelete,
    SkillNotFound,
    InvalidSkillPath,
    InvalidRequest,
    Internal,
    Io,
    Json,
  };

  // The payloads of the kinds that carry more than one text.
  struct ReservedPrefixInfo {
    std::string name;    // as written
    std::string prefix;  // lowercase, as the reserved list spells it
    friend bool operator==(const ReservedPrefixInfo&, const ReservedPrefixInfo&) = default;
  };
  struct InvalidVersionInfo {
    std::string version;  // as written
    std::string reason;   // the version parser's description
    friend bool operator==(const InvalidVersionInfo&, const InvalidVersionInfo&) = default;
  };
  struct EngineIncompatibleInfo {
    std::string extension;
    std::string required;
    std::string actual;
    friend bool operator==(const EngineIncompatibleInfo&, const EngineIncompatibleInfo&) = default;
  };
  struct ApiVersionIncompatibleInfo {
    std::string extension;
    std::string required;
    std::string supported;
    friend bool operator==(const ApiVersionIncompatibleInfo&,
                           const ApiVersionIncompatibleInfo&) = default;
  };
  struct RouteOutsideNamespaceInfo {
    std::string extension;
    std::string route;
    friend bool operator==(const RouteOutsideNamespaceInfo&,
                           const RouteOutsideNamespaceInfo&) = default;
  };
  struct RouteReservedPrefixInfo {
    std::string route;
    std::string prefix;
    friend bool operator==(const RouteReservedPrefixInfo&,
                           const RouteReservedPrefixInfo&) = default;
  };
  struct ContributionResolutionInfo {
    std::string extension;
    std::string reason;
    friend bool operator==(const ContributionResolutionInfo&,
                           const ContributionResolutionInfo&) = default;
  };
  struct HookTimeoutInfo {
    std::string extension;
    std::string hook;
    std::uint64_t timeout_secs = 0;
    friend bool operator==(const HookTimeoutInfo&, const HookTimeoutInfo&) = default;
  };
  struct HookFailedInfo {
    std::string extension;
    std::string hook;
    std::string message;
    friend bool operator==(const HookFailedInfo&, const HookFailedInfo&) = default;
  };

  static ExtensionError manifest_validation(std::string reason);
  static ExtensionError reserved_prefix(std::string name, std::string prefix);
  static ExtensionError invalid_version(std::string version, std::string reason);
  static ExtensionError undefined_env_var(std::string name);
  static ExtensionError file_reference_not_found(std::string path);
  static ExtensionError path_traversal(std::string path);
  static ExtensionError engine_incompatible(std::string extension, std::string required,
                                            std::string actual);
  static ExtensionError api_version_incompatible(std::string extension, std::string required,
                                                 std::string supported);
  static ExtensionError webui_route_outside_namespace(std::string route, std::string extension);
  static ExtensionError webui_route_reserved_prefix(std::string route, std::string prefix);
  static ExtensionError theme_css_not_found(std::string path);
  static ExtensionError contribution_resolution(std::string extension, std::string reason);
  static ExtensionError hook_timeout(std::string hook, std::uint64_t timeout_secs,
                                     std::string extension);
  static ExtensionError hook_failed(std::string hook, std::string extension, std::string message);
  static ExtensionError hook_script_not_found(std::string path);
  static ExtensionError not_found(std::string name);
  static ExtensionError state_persistence(std::string reason);
  static ExtensionError builtin_skill_delete(std::string name);
  static ExtensionError skill_not_found(std::string name);
  static ExtensionError invalid_skill_path(std::string path);
  static ExtensionError invalid_request(std::string reason);
  static ExtensionError internal(std::string reason);
  // An I/O error carrying the operating system's error; its text is the
  // system's own ("File exists (os error 17)").
  static ExtensionError io(std::error_code error);
  // An I/O error that has no operating-system number, only a text.
  static ExtensionError io_text(std::string text);
  // A blocking job that could not complete (it threw or was abandoned).
  static ExtensionError background_task_failed() { return io_text("background task failed"); }
  // A JSON reading or writing error; its text is the reader's own.
  static ExtensionError json(std::string text);

  Kind kind() const { return kind_; }
  // The full text of the error, as logs and embedding messages show it.
  const std::string& message() const { return message_; }
  // The single text of a kind that carries one (the reason, the name, the
  // path, the wrapped error's text); empty for the structured kinds.
  const std::string& detail() const;
  // The operating system's error number of an I/O error, when it has one.
  std::optional<int> raw_os_error() const { return raw_os_error_; }

  // The payload of a structured kind; null for any other kind.
  template <class Info>
  const Info* info() const {
    return std::get_if<Info>(&payload_);
  }

  friend bool operator==(const ExtensionError&, const ExtensionError&) = default;

 private:
  using Payload =
      std::variant<std::string, ReservedPrefixInfo, InvalidVersionInfo, EngineIncompatibleInfo,
                   ApiVersionIncompatibleInfo, RouteOutsideNamespaceInfo, RouteReservedPrefixInfo,
                   ContributionResolutionInfo, HookTimeoutInfo, HookFailedInfo>;

  ExtensionError(Kind kind, Payload payload, std::string message,
                 std::optional<int> raw = std::nullopt)
      : kind_(kind),
        payload_(std::move(payload)),
        message_(std::move(message)),
        raw_os_error_(raw) {}
  static ExtensionError text(Kind kind, std::string_view prefix, std::string payload);

  Kind kind_;
  Payload payload_;
  std::string message_;
  std::optional<int> raw_os_error_;
};

// The handlers' error for `error`: NOT_FOUND, BAD_REQUEST or INTERNAL_ERROR
// by kind, carrying the full message, the bare payload text (a manifest
// fault, an invalid request, a state or internal fault) or the two shorter
// texts of a missing theme style sheet and hook script. Never fails.
common::ApiError to_api_error(ExtensionError error);

}  // namespace quroui::extension
