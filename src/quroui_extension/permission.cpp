#include "quroui_extension/permission.h"

namespace quroui::extension {
namespace {

PermissionDetail build_bool_detail(std::string_view permission, bool granted,
                                   std::string_view granted_description) {
  if (granted) {
    return {std::string(permission), PermissionLevel::Full, std::string(granted_description)};
  }
  return {std::string(permission), PermissionLevel::None,
          "No " + std::string(permission) + " access"};
}

PermissionDetail network_detail(const std::optional<NetworkPermission>& network) {
  if (network) {
    if (const auto* scoped = std::get_if<NetworkScoped>(&network->value)) {
      std::string domains;
      for (const auto& d : scoped->allowed_domains) {
        if (!domains.empty()) domains += ", ";
        domains += d;
      }
      return {"network", PermissionLevel::Limited, "Network access limited to: " + domains};
    }
    if (std::get<bool>(network->value)) {
      return {"network", PermissionLevel::Full, "Unrestricted network access"};
    }
  }
  return {"network", PermissionLevel::None, "No network access"};
}

PermissionDetail filesystem_detail(const std::optional<FilesystemScope>& scope) {
  if (!scope) return {"filesystem", PermissionLevel::None, "No filesystem access"};
  switch (*scope) {
    case FilesystemScope::Full:
      return {"filesystem", PermissionLevel::Full, "Full filesystem access"};
    case FilesystemScope::Workspace:
      return {"filesystem", PermissionLevel::Limited, "Workspace directory access"};
    case FilesystemScope::ExtensionOnly:
      break;
  }
  return {"filesystem", PermissionLevel::Limited, "Extension directory access only"};
}

}  // namespace

RiskLevel risk_level_of(const ExtPermissions& p) {
  const bool network_full = p.network && std::holds_alternative<bool>(p.network->value) &&
                            std::get<bool>(p.network->value);
  const bool network_scoped = p.network && std::holds_alternative<NetworkScoped>(p.network->value);
  if (p.shell.value_or(false) || p.filesystem == FilesystemScope::Full || network_full) {
    return RiskLevel::Dangerous;
  }
  if (network_scoped || p.filesystem == FilesystemScope::ExtensionOnly ||
      p.filesystem == FilesystemScope::Workspace) {
    return RiskLevel::Moderate;
  }
  return RiskLevel::Safe;
}

PermissionSummaryResponse build_permission_summary(const ExtPermissions& p) {
  PermissionSummaryResponse out;
  out.permissions = permissions_json(p);
  out.risk_level = risk_level_of(p);
  out.details = {
      build_bool_detail("storage", p.storage.value_or(false),
                        "Persistent key-value storage access"),
      network_detail(p.network),
      build_bool_detail("shell", p.shell.value_or(false), "System command execution"),
      filesystem_detail(p.filesystem),
      build_bool_detail("clipboard", p.clipboard.value_or(false), "Clipboard read/write access"),
      build_bool_detail("activeUser", p.active_user.value_or(false),
                        "Access to current user information"),
      build_bool_detail("events", p.events.value_or(false), "Extension event bus communication"),
  };
  return out;
}

}  // namespace quroui::extension
