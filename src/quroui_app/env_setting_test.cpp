// A limit a test shortens through the environment: only a positive whole
// number counts; anything else keeps the default and says so.
#include "quroui_app/env_setting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/testing.h"
#include "support/scoped_env.h"

namespace quroui::app {
namespace {

constexpr const char* kName = "QUROUI_ENV_SETTING_TEST_SECS";

TEST(EnvSetting, OnlyAPositiveWholeNumberTakesThePlaceOfTheDefault) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> read;
    bool warned;
  };
  // Read with 1000 as the most.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {"1", 1, false},
      {"1000", 1000, false},
      {"1001", std::nullopt, true},
      {"0", std::nullopt, true},
      {"-5", std::nullopt, true},
      {" 5", std::nullopt, true},
      {"5 ", std::nullopt, true},
      {"5s", std::nullopt, true},
      {"1.5", std::nullopt, true},
      {"+5", std::nullopt, true},
      {"99999999999999999999", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    testkit::ScopedEnv env(kName, c.value);
    base::testing::LogCapture logs;
    EXPECT_EQ(positive_number_from_env(kName, "seconds", 1000), c.read);
    const auto warnings = logs.with_message(
        std::string(kName) + " is not a positive number of seconds; using the default");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << logs.all_text();
    if (c.warned) {
      EXPECT_EQ(warnings[0].level, "warning");
      EXPECT_EQ(warnings[0].fields.value("value", ""), *c.value);
    }
  }
}

}  // namespace
}  // namespace quroui::app
