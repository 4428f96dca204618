#include "quroui_extension/permission.h"

#include <gtest/gtest.h>

namespace quroui::extension {
namespace permission_test {

ExtPermissions declared(std::string_view json) {
  auto p = base::read_json<ExtPermissions>(json);
  EXPECT_TRUE(p.has_value()) << json;
  return p.value_or(ExtPermissions{});
}

TEST(PermissionSummary, RiskLevelByDeclaration) {
  struct Case {
    std::string_view json;
    RiskLevel risk;
  };
  const Case cases[] = {
      {"{}", RiskLevel::Safe},
      {R"({"storage":true,"clipboard":true,"active_user":true,"events":true})", RiskLevel::Safe},
      {R"({"network":false})", RiskLevel::Safe},
      {R"({"network":{"allowedDomains":[],"reasoning":"r"}})", RiskLevel::Moderate},
      {R"({"filesystem":"workspace","network":false})", RiskLevel::Moderate},
      {R"({"filesystem":"extension-only"})", RiskLevel::Moderate},
      {R"({"filesystem":"full"})", RiskLevel::Dangerous},
      {R"({"network":true})", RiskLevel::Dangerous},
      {R"({"shell":true,"network":{"allowedDomains":["a"],"reasoning":"r"}})",
       RiskLevel::Dangerous},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(risk_level_of(declared(c.json)), c.risk) << c.json;
    EXPECT_EQ(build_permission_summary(declared(c.json)).risk_level, c.risk) << c.json;
  }
}

TEST(PermissionSummary, SevenRowsInFixedOrder) {
  EXPECT_EQ(base::write_json(build_permission_summary(ExtPermissions{})),
            R"({"permissions":{},"risk_level":"safe","details":[)"
            R"({"permission":"storage","level":"none","description":"No storage access"},)"
            R"({"permission":"network","level":"none","description":"No network access"},)"
            R"({"permission":"shell","level":"none","description":"No shell access"},)"
            R"({"permission":"filesystem","level":"none","description":"No filesystem access"},)"
            R"({"permission":"clipboard","level":"none","description":"No clipboard access"},)"
            R"({"permission":"activeUser","level":"none","description":"No activeUser access"},)"
            R"({"permission":"events","level":"none","description":"No events access"}]})");
  auto scoped = build_permission_summary(declared(
      R"({"network":{"allowedDomains":["a.example","b.example"],"reasoning":"r"},"active_user":true})"));
  EXPECT_EQ(scoped.details[1].level, PermissionLevel::Limited);
  EXPECT_EQ(scoped.details[1].description, "Network access limited to: a.example, b.example");
  EXPECT_EQ(scoped.details[5].description, "Access to current user information");
  EXPECT_EQ(
      base::dump_compact(scoped.permissions),
      R"({"active_user":true,"network":{"allowedDomains":["a.example","b.example"],"reasoning":"r"}})");
}

}  // namespace permission_test
}  // namespace quroui::extension
