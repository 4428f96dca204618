#include <gtest/gtest.h>

#include "quroui_extension/hub_index.h"

namespace quroui::extension {
namespace hub_test {

TEST(HubIndex, OneFaultyEntryEmptiesTheWholeCatalogue) {
  struct Case {
    std::string_view text;
    std::size_t entries;  // SIZE_MAX: the catalogue is refused
  };
  constexpr auto kRefused = static_cast<std::size_t>(-1);
  const Case cases[] = {
      {R"({"extensions":[{"name":"a","version":"1.0.0"}]})", 1},
      {R"({"schema_version":2,"extensions":[{"name":"a","version":"1.0.0","x":1}]})", 1},
      {R"({})", 0},
      {R"({"extensions":[{"name":"a","version":"1.0.0"},{"name":"b"}]})", kRefused},
      {R"({"extensions":[{"name":"a","version":"1.0.0","tags":null}]})", kRefused},
      {R"({"extensions":[{"name":"a","name":"b","version":"1.0.0"}]})", kRefused},
      {R"({"extensions":[]} x)", kRefused},
      {R"([])", kRefused},
  };
  for (const auto& c : cases) {
    auto parsed = read_hub_index(c.text);
    if (c.entries == kRefused) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    } else {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed->extensions.size(), c.entries) << c.text;
    }
  }
}

TEST(HubIndex, StatusAgainstTheLoadedVersions) {
  struct Case {
    std::string_view name;
    std::string_view version;
    bool bundled;
    HubExtensionStatus status;
  };
  const std::map<std::string, std::string> loaded{
      {"demo", "1.9.0"}, {"rc", "1.0.0"}, {"short", "1.0"}};
  const Case cases[] = {
      {"demo", "1.10.0", false, HubExtensionStatus::UpdateAvailable},
      {"demo", "1.9.0", false, HubExtensionStatus::Installed},
      {"demo", "1.10.0", true, HubExtensionStatus::Installed},
      {"rc", "1.0.0-rc.1", false, HubExtensionStatus::Installed},
      {"short", "2.0.0", false, HubExtensionStatus::Installed},
      {"Demo", "2.0.0", false, HubExtensionStatus::NotInstalled},
      {"absent", "1.0.0", true, HubExtensionStatus::Installed},
  };
  for (const auto& c : cases) {
    HubIndexEntry e;
    e.name = c.name;
    e.version = c.version;
    e.bundled = c.bundled;
    EXPECT_EQ(resolve_status(e, loaded), c.status) << c.name << " " << c.version;
  }
}

TEST(HubIndex, NamesThatCouldLeaveTheInstallDirectoryAreRefused) {
  for (std::string_view bad : {"", ".", "..", "../x", "a/b", "a\\b", "x..y"}) {
    auto r = validate_hub_name(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), "Invalid extension name: '" + std::string(bad) + "'");
  }
  for (std::string_view good : {"demo", "a.b", ".hidden", "x-y_z"}) {
    EXPECT_TRUE(validate_hub_name(good).has_value()) << good;
  }
}

}  // namespace hub_test
}  // namespace quroui::extension
