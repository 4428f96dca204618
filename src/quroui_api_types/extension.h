// The request bodies of the /api/extensions routes. Members match exactly;
// unknown members are ignored; an array holding the values in member order
// reads like the object.
#pragma once

#include <optional>
#include <string>

#include "base/record.h"

namespace quroui::api_types {

struct EnableExtensionRequest {
  std::string name;
};
constexpr auto json_record(base::Tag<EnableExtensionRequest>) {
  using R = EnableExtensionRequest;
  return base::record<R>("EnableExtensionRequest", base::field("name", &R::name));
}

struct DisableExtensionRequest {
  std::string name;
  std::optional<std::string> reason;  // only logged
};
constexpr auto json_record(base::Tag<DisableExtensionRequest>) {
  using R = DisableExtensionRequest;
  return base::record<R>("DisableExtensionRequest", base::field("name", &R::name),
                         base::optional("reason", &R::reason));
}

struct GetPermissionsRequest {
  std::string name;
};
constexpr auto json_record(base::Tag<GetPermissionsRequest>) {
  using R = GetPermissionsRequest;
  return base::record<R>("GetPermissionsRequest", base::field("name", &R::name));
}

struct GetRiskLevelRequest {
  std::string name;
};
constexpr auto json_record(base::Tag<GetRiskLevelRequest>) {
  using R = GetRiskLevelRequest;
  return base::record<R>("GetRiskLevelRequest", base::field("name", &R::name));
}

struct GetI18nRequest {
  std::string locale;
};
constexpr auto json_record(base::Tag<GetI18nRequest>) {
  using R = GetI18nRequest;
  return base::record<R>("GetI18nRequest", base::field("locale", &R::locale));
}

}  // namespace quroui::api_types
