// The readable summary of the host capabilities an extension declares: seven
// rows in a fixed order, each with a level, and one overall risk level.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "quroui_extension/manifest_types.h"

namespace quroui::extension {

enum class RiskLevel { Safe, Moderate, Dangerous };
constexpr auto json_enum(base::Tag<RiskLevel>) {
  using E = RiskLevel;
  return base::enumeration<E>(
      "RiskLevel", {{E::Safe, "safe"}, {E::Moderate, "moderate"}, {E::Dangerous, "dangerous"}});
}

struct PermissionDetail {
  std::string permission;
  PermissionLevel level = PermissionLevel::None;
  std::string description;
};
constexpr auto json_record(base::Tag<PermissionDetail>) {
  using R = PermissionDetail;
  return base::record<R>("PermissionDetailResponse", base::field("permission", &R::permission),
                         base::field("level", &R::level),
                         base::field("description", &R::description));
}

// What the permission route answers: the declaration as written
// (permissions_json), the risk level and the rows.
struct PermissionSummaryResponse {
  base::Json permissions = base::Json::object();
  RiskLevel risk_level = RiskLevel::Safe;
  std::vector<PermissionDetail> details;
};
constexpr auto json_record(base::Tag<PermissionSummaryResponse>) {
  using R = PermissionSummaryResponse;
  return base::record<R>("PermissionSummaryResponse", base::field("permissions", &R::permissions),
                         base::field("risk_level", &R::risk_level),
                         base::field("details", &R::details));
}

// dangerous: shell, full filesystem or unrestricted network; moderate: a
// scoped network grant or a limited filesystem; safe otherwise.
RiskLevel risk_level_of(const ExtPermissions& permissions);

// Rows storage, network, shell, filesystem, clipboard, activeUser, events.
PermissionSummaryResponse build_permission_summary(const ExtPermissions& permissions);

}  // namespace quroui::extension
