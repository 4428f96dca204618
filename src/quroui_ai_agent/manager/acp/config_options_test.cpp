#include "quroui_ai_agent/manager/acp/config_options.h"

#include <gtest/gtest.h>

#include "quroui_ai_agent/manager/acp/session.h"
#include "quroui_ai_agent/manager/acp/session_test_support.h"

namespace quroui::ai_agent {
namespace {

using session_testing::mode_state;
using session_testing::model_state;
using session_testing::options_from_json;
using session_testing::select_option;

TEST(DtoFromSdkOption, FlattensGroupsAndDropsMeta) {
  auto options = options_from_json(R"([{"id":"model","name":"Model","description":"d",
      "category":"model","type":"select","currentValue":"b","_meta":{"x":1},
      "options":[{"group":"g1","name":"G1","options":[{"value":"a","name":"A","description":"da"}]},
                 {"group":"g2","name":"G2","options":[{"value":"b","name":"B"}]}]}])");
  ASSERT_EQ(options.size(), 1u);
  auto dto = dto_from_sdk_option(options[0]);
  EXPECT_EQ(base::write_json(dto),
            R"({"id":"model","name":"Model","description":"d","category":"model","type":"select",)"
            R"("current_value":"b","options":[{"value":"a","name":"A","description":"da"},)"
            R"({"value":"b","name":"B"}]})");
}

TEST(DtoFromSdkOption, CategoryTextAndBooleanKind) {
  auto other = dto_from_sdk_option(select_option("x", "model_config", "v", {"v"}));
  EXPECT_EQ(other.category, "model_config");
  EXPECT_EQ(dto_from_sdk_option(select_option("x", std::nullopt, "v", {})).category, std::nullopt);

  auto flag =
      options_from_json(R"([{"id":"web","name":"Web","type":"boolean","currentValue":true}])");
  ASSERT_EQ(flag.size(), 1u);
  auto dto = dto_from_sdk_option(flag[0]);
  EXPECT_EQ(dto.type, "boolean");
  EXPECT_EQ(dto.current_value, "true");
  EXPECT_TRUE(dto.options.empty());
}

TEST(ConfigSnapshot, AdvertisedOptionsWinEvenWhenEmpty) {
  AcpSession session;
  session.advertised.modes = mode_state("plan", {"plan"});
  session.advertised.config_options = std::vector<acp::SessionConfigOption>{};
  EXPECT_TRUE(session.config_snapshot().options().empty());

  session.advertised.config_options = {
      select_option("effort", "thought_level", "low", {"low", "high"})};
  auto snapshot = session.config_snapshot();
  ASSERT_EQ(snapshot.options().size(), 1u);
  EXPECT_EQ(snapshot.options()[0].id, "effort");
  EXPECT_EQ(snapshot.options()[0].current_value, "low");
}

TEST(ConfigSnapshot, StandInsForModeAndModel) {
  AcpSession session;
  EXPECT_TRUE(session.config_snapshot().options().empty());

  session.advertised.modes = mode_state("plan", {"plan", "code"});
  auto only_mode = session.config_snapshot();
  ASSERT_EQ(only_mode.options().size(), 1u);
  EXPECT_EQ(
      base::write_json(only_mode.options()[0]),
      R"({"id":"mode","name":"Mode","category":"mode","type":"select","current_value":"plan",)"
      R"("options":[{"value":"plan","name":"plan"},{"value":"code","name":"code"}]})");

  session.advertised.models = model_state("m1", {"m1"});
  auto both = session.config_snapshot();
  ASSERT_EQ(both.options().size(), 2u);
  EXPECT_EQ(both.options()[1].id, "model");
  EXPECT_EQ(both.options()[1].category, "model");
  EXPECT_EQ(both.options()[1].current_value, "m1");
}

TEST(ConfigSnapshot, Lookups) {
  ConfigSnapshot snapshot(
      {dto_from_sdk_option(select_option("approval", "mode", "ask", {"ask"})),
       dto_from_sdk_option(select_option("effort", std::nullopt, "low", {"low"})),
       dto_from_sdk_option(select_option("effort", std::nullopt, "high", {"high"}))});
  EXPECT_TRUE(snapshot.is_mode_option("approval"));
  EXPECT_FALSE(snapshot.is_mode_option("effort"));
  EXPECT_FALSE(snapshot.is_mode_option("mode"));        // no entry with that id
  EXPECT_EQ(snapshot.option_current("effort"), "low");  // the first entry counts
  EXPECT_EQ(snapshot.option_current("missing"), std::nullopt);
  EXPECT_TRUE(snapshot.observed_matches("effort", "low"));
  EXPECT_FALSE(snapshot.observed_matches("effort", "high"));
  EXPECT_FALSE(snapshot.observed_matches("missing", "low"));

  ConfigSnapshot stand_in({api_types::AcpConfigOptionDto{.id = "mode", .type = "select"}});
  EXPECT_TRUE(stand_in.is_mode_option("mode"));
  EXPECT_EQ(stand_in.option_current("mode"), std::nullopt);
  EXPECT_FALSE(stand_in.observed_matches("mode", ""));
}

TEST(ResolveSetPath, Table) {
  AcpSession no_modes;
  no_modes.advertised.modes = mode_state("default", {});
  ConfigSnapshot synthetic = no_modes.config_snapshot();
  ConfigSnapshot two(
      {dto_from_sdk_option(select_option("effort", std::nullopt, "low", {"low", "high"}))});

  struct Case {
    const ConfigSnapshot* snapshot;
    std::string id, value;
    std::optional<ConfigSetPathError> error;
    std::string message;
  };
  const Case cases[] = {
      {&synthetic, "mode", "anything", std::nullopt, ""},
      {&two, "effort", "high", std::nullopt, ""},
      {&two, "effort", "max", ConfigSetPathError::ValueNotSelectable,
       "Value 'max' is not selectable for config option 'effort'"},
      {&two, "Effort", "high", ConfigSetPathError::OptionNotAvailable,
       "Config option 'Effort' is not available"},
  };
  for (const auto& c : cases) {
    auto got = resolve_set_path(*c.snapshot, c.id, c.value);
    if (!c.error) {
      ASSERT_TRUE(got) << c.id;
      EXPECT_EQ(*got, ConfigSetTarget(ConfigSetTargetOption{c.id}));
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_EQ(config_set_path_error_message(got.error(), c.id, c.value), c.message);
    }
  }
}

}  // namespace
}  // namespace quroui::ai_agent
