#include "quroui_app/router/team_provider_models.h"

#include <gtest/gtest.h>

#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::app::router {
namespace {

class TeamProviderModelsTest : public db::testing::RepositoryTest {
 protected:
  // A provider row as a writer before this one may have left it.
  void provider(const std::string& id, const std::string& models, bool enabled, int created_at) {
    exec(
        "INSERT INTO providers (id, platform, name, base_url, api_key_encrypted, models, "
        "enabled, created_at, updated_at) VALUES ('" +
        id + "', 'openai', '" + id + "', 'https://x.test', '', '" + models + "', " +
        (enabled ? "1" : "0") + ", " + std::to_string(created_at) + ", " +
        std::to_string(created_at) + ");");
  }
  std::expected<std::vector<std::string>, std::string> ids() {
    TeamProviderModels port(std::make_shared<db::SqliteProviderRepository>(db()));
    return db::testing::run_task(port.provider_model_ids());
  }
};

TEST_F(TeamProviderModelsTest, EnabledProvidersGiveTheirModelsInProviderOrder) {
  // Inserted out of order: the providers' order is their creation time.
  provider("later", R"(["l-1"])", true, 30);
  provider("first", R"(["f-1","f-2"])", true, 10);
  provider("off", R"(["off-1"])", false, 20);
  provider("object", R"({"models":["o-1"]})", true, 40);
  provider("mixed", R"(["m-1",2])", true, 50);
  provider("broken", "[nope", true, 60);
  provider("empty", "[]", true, 70);
  provider("last", R"(["z-1","f-1"])", true, 80);
  const auto got = ids();
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{"f-1", "f-2", "l-1", "z-1", "f-1"}));
}

TEST_F(TeamProviderModelsTest, AFailedReadIsItsText) {
  exec("DROP TABLE providers;");
  const auto got = ids();
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("providers"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace quroui::app::router
