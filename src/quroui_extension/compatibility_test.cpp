#include "quroui_extension/compatibility.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quroui::extension {
namespace {

struct ApiCase {
  std::string declared;
  ApiVersionVerdict verdict;
};

TEST(ExtensionCompatibility, ApiVersionPassesOnlyTheSupportedReleaseAndItsPreReleases) {
  const std::vector<ApiCase> rows = {
      {"1.0.0", ApiVersionVerdict::Compatible},
      {"1.0.0-beta.2", ApiVersionVerdict::Compatible},
      {"1.0.0-0", ApiVersionVerdict::Compatible},
      {"1.0.1", ApiVersionVerdict::Incompatible},
      {"1.1.0", ApiVersionVerdict::Incompatible},
      {"1.0.0+build.5", ApiVersionVerdict::Incompatible},
      {"0.9.0", ApiVersionVerdict::Incompatible},
      {"0.0.1", ApiVersionVerdict::Incompatible},
      {"2.0.0", ApiVersionVerdict::Incompatible},
      {"2.0.0-alpha", ApiVersionVerdict::Incompatible},
      {"1.0", ApiVersionVerdict::Invalid},
      {"v1.0.0", ApiVersionVerdict::Invalid},
      {" 1.0.0", ApiVersionVerdict::Invalid},
      {"", ApiVersionVerdict::Invalid},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(check_api_version(row.declared), row.verdict) << row.declared;
  }
}

struct EngineCase {
  std::string requirement;
  std::string host;
  EngineVerdict verdict;
};

TEST(ExtensionCompatibility, EngineRequirementJudgesTheHostVersion) {
  const std::vector<EngineCase> rows = {
      {">=1.0.0", "1.2.3", EngineVerdict::Compatible},
      {"^1.2", "1.2.3", EngineVerdict::Compatible},
      {">=1.0, <2", "1.9.9", EngineVerdict::Compatible},
      {">=99.0.0", "1.2.3", EngineVerdict::Incompatible},
      {"~1.1", "1.2.3", EngineVerdict::Incompatible},
      // A pre-release host meets only requirements that speak of it.
      {">=1.0.0", "1.3.0-beta.1", EngineVerdict::Incompatible},
      {">=1.3.0-beta.0", "1.3.0-beta.1", EngineVerdict::Compatible},
      {"latest", "1.2.3", EngineVerdict::InvalidRequirement},
      {"", "1.2.3", EngineVerdict::InvalidRequirement},
      // An unparsable host version cannot be judged, whatever is required.
      {">=99.0.0", "dev", EngineVerdict::HostUnknown},
      {"latest", "dev", EngineVerdict::HostUnknown},
      {"*", "", EngineVerdict::HostUnknown},
  };
  for (const auto& row : rows) {
    const EngineCheck check = check_engine_requirement(row.requirement, row.host);
    EXPECT_EQ(check.verdict, row.verdict) << "'" << row.requirement << "' on " << row.host;
    const bool explained = row.verdict == EngineVerdict::InvalidRequirement ||
                           row.verdict == EngineVerdict::HostUnknown;
    EXPECT_EQ(check.error.empty(), !explained) << row.requirement << ": " << check.error;
  }
}

struct NewerCase {
  std::string candidate;
  std::string current;
  bool newer;
};

TEST(ExtensionCompatibility, IsNewerOrdersCatalogueVersions) {
  const std::vector<NewerCase> rows = {
      {"1.10.0", "1.9.0", true},
      {"1.9.0", "1.10.0", false},
      {"1.0.0", "1.0.0", false},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.0.0-rc.2", "1.0.0-rc.1", true},
      // Build metadata is the last tiebreak: none is older than any.
      {"1.0.0+build.2", "1.0.0", true},
      {"1.0.0", "1.0.0+build.2", false},
      {"1.0.0+build.10", "1.0.0+build.9", true},
      {"1.0.0+10", "1.0.0+9", true},
      // Equal values: fewer leading zeros is older.
      {"1.0.0+01", "1.0.0+1", true},
      {"1.0.0+1", "1.0.0+01", false},
      {"1.0.0+007", "1.0.0+7", true},
      // All-digit identifiers are older than any other; a prefix is older.
      {"1.0.0+a", "1.0.0+999", true},
      {"1.0.0+999", "1.0.0+a", false},
      {"1.0.0+a.b", "1.0.0+a", true},
      {"1.0.0+ab", "1.0.0+b", false},
      {"1.0.1", "1.0.0+zzz", true},
      // Either text unparsable: never newer.
      {"1.1", "1.0.0", false},
      {"2.0.0", "v1.0.0", false},
      {"v2.0.0", "1.0.0", false},
      {"", "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(is_newer(row.candidate, row.current), row.newer)
        << row.candidate << " newer than " << row.current;
  }
}

}  // namespace
}  // namespace quroui::extension
