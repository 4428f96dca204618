#include "quroui_extension/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "quroui_common/error.h"

namespace quroui::extension {
namespace error_test {

using K = ExtensionError::Kind;

struct Row {
  ExtensionError error;
  K kind;
  std::string message;
  int status;
  std::string code;
  // What the client reads in the answer's "error" member.
  std::string public_text;
};

TEST(ExtensionError, EveryKindHasItsMessageAndMapping) {
  const std::string enoent = std::error_code(ENOENT, std::system_category()).message();
  const std::vector<Row> rows = {
      {ExtensionError::manifest_validation("extension name must not be empty"),
       K::ManifestValidation, "Manifest validation failed: extension name must not be empty", 400,
       "BAD_REQUEST", "extension name must not be empty"},
      {ExtensionError::reserved_prefix("Quro-x", "quro-"), K::ReservedPrefix,
       "Extension name 'Quro-x' uses reserved prefix 'quro-'", 400, "BAD_REQUEST",
       "Extension name 'Quro-x' uses reserved prefix 'quro-'"},
      {ExtensionError::invalid_version("1.0", "too short"), K::InvalidVersion,
       "Invalid version '1.0': too short", 400, "BAD_REQUEST", "Invalid version '1.0': too short"},
      {ExtensionError::undefined_env_var("UNSET"), K::UndefinedEnvVar,
       "Undefined environment variable: UNSET", 400, "BAD_REQUEST",
       "Undefined environment variable: UNSET"},
      {ExtensionError::file_reference_not_found("a.json"), K::FileReferenceNotFound,
       "File reference not found: a.json", 404, "NOT_FOUND", "File reference not found: a.json"},
      {ExtensionError::path_traversal("../x"), K::PathTraversal, "Path traversal detected: ../x",
       400, "BAD_REQUEST", "Path traversal detected: ../x"},
      {ExtensionError::engine_incompatible("demo", ">=2.0.0", "1.5.0"), K::EngineIncompatible,
       "Engine incompatible: extension 'demo' requires quroui >=2.0.0, got 1.5.0", 400,
       "BAD_REQUEST", "Engine incompatible: extension 'demo' requires quroui >=2.0.0, got 1.5.0"},
      {ExtensionError::api_version_incompatible("demo", "2.0.0", "1.0.0"),
       K::ApiVersionIncompatible,
       "API version incompatible: extension 'demo' requires API 2.0.0, supported 1.0.0", 400,
       "BAD_REQUEST",
       "API version incompatible: extension 'demo' requires API 2.0.0, supported 1.0.0"},
      {ExtensionError::webui_route_outside_namespace("/other/x", "demo"),
       K::WebUiRouteOutsideNamespace, "WebUI route '/other/x' must be under '/demo/' namespace",
       400, "BAD_REQUEST", "WebUI route '/other/x' must be under '/demo/' namespace"},
      {ExtensionError::webui_route_reserved_prefix("/api/x", "/api/"), K::WebUiRouteReservedPrefix,
       "WebUI route '/api/x' uses reserved prefix '/api/'", 400, "BAD_REQUEST",
       "WebUI route '/api/x' uses reserved prefix '/api/'"},
      {ExtensionError::theme_css_not_found("p"), K::ThemeCssNotFound, "Theme CSS file not found: p",
       404, "NOT_FOUND", "Theme CSS not found: p"},
      {ExtensionError::contribution_resolution("demo", "bad file"), K::ContributionResolution,
       "Contribution resolution failed for 'demo': bad file", 500, "INTERNAL_ERROR",
       "Internal server error."},
      {ExtensionError::hook_timeout("onActivate", 30, "demo"), K::HookTimeout,
       "Lifecycle hook 'onActivate' timed out after 30s for extension 'demo'", 500,
       "INTERNAL_ERROR", "Internal server error."},
      {ExtensionError::hook_failed("onInstall", "demo", "exit 1"), K::HookFailed,
       "Lifecycle hook 'onInstall' failed for extension 'demo': exit 1", 500, "INTERNAL_ERROR",
       "Internal server error."},
      {ExtensionError::hook_script_not_found("hooks/a.js"), K::HookScriptNotFound,
       "Lifecycle hook script not found: hooks/a.js", 404, "NOT_FOUND",
       "Hook script not found: hooks/a.js"},
      {ExtensionError::not_found("demo"), K::NotFound, "Extension not found: demo", 404,
       "NOT_FOUND", "Extension not found: demo"},
      {ExtensionError::state_persistence("disk full"), K::StatePersistence,
       "State persistence failed: disk full", 500, "INTERNAL_ERROR", "Internal server error."},
      {ExtensionError::builtin_skill_delete("pellix-config"), K::BuiltinSkillDelete,
       "Cannot delete built-in skill: pellix-config", 400, "BAD_REQUEST",
       "Cannot delete built-in skill: pellix-config"},
      {ExtensionError::skill_not_found("s"), K::SkillNotFound, "Skill not found: s", 404,
       "NOT_FOUND", "Skill not found: s"},
      {ExtensionError::invalid_skill_path("a/b"), K::InvalidSkillPath, "Invalid skill path: a/b",
       400, "BAD_REQUEST", "Invalid skill path: a/b"},
      {ExtensionError::invalid_request("name is required"), K::InvalidRequest,
       "Invalid request: name is required", 400, "BAD_REQUEST", "name is required"},
      {ExtensionError::internal("lock poisoned"), K::Internal,
       "Internal extension error: lock poisoned", 500, "INTERNAL_ERROR", "Internal server error."},
      {ExtensionError::io(std::error_code(ENOENT, std::system_category())), K::Io,
       enoent + " (os error 2)", 500, "INTERNAL_ERROR", "Internal server error."},
      {ExtensionError::json("missing field `version`"), K::Json, "missing field `version`", 400,
       "BAD_REQUEST", "missing field `version`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.message(), row.message);
    const common::ApiError api = to_api_error(row.error);
    EXPECT_EQ(api.status(), row.status);
    EXPECT_EQ(api.code(), row.code);
    EXPECT_EQ(api.public_message(), row.public_text);
  }
}

// The detail of an internal fault stays in the log text; the carried
// message is the bare reason for the kinds that carry it bare.
TEST(ExtensionError, InternalKindsCarryTheirDetailOnlyInTheLogText) {
  const common::ApiError state = to_api_error(ExtensionError::state_persistence("disk full"));
  EXPECT_EQ(state.message(), "disk full");
  const common::ApiError hook = to_api_error(ExtensionError::hook_timeout("h", 5, "demo"));
  EXPECT_EQ(hook.message(), "Lifecycle hook 'h' timed out after 5s for extension 'demo'");
}

TEST(ExtensionError, StructuredKindsKeepTheirFields) {
  const ExtensionError timeout = ExtensionError::hook_timeout("onActivate", 30, "demo");
  ASSERT_NE(timeout.info<ExtensionError::HookTimeoutInfo>(), nullptr);
  EXPECT_EQ(*timeout.info<ExtensionError::HookTimeoutInfo>(),
            (ExtensionError::HookTimeoutInfo{"demo", "onActivate", 30}));
  EXPECT_EQ(timeout.info<ExtensionError::HookFailedInfo>(), nullptr);
  EXPECT_EQ(ExtensionError::io(std::error_code(EEXIST, std::system_category())).raw_os_error(),
            EEXIST);
}

}  // namespace error_test
}  // namespace quroui::extension
