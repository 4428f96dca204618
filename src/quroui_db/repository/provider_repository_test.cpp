#include "quroui_db/repository/provider_repository.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::Provider;
using testing::expect_error;
using testing::run_parallel;
using testing::run_task;

CreateProviderParams params(std::optional<std::string> id) {
  return CreateProviderParams{{.platform = "anthropic",
                               .name = "Claude",
                               .base_url = "https://api.example.com",
                               .api_key_encrypted = "c2VhbGVkAAEC/+==",
                               .models = R"(["m1","m2"])",
                               .capabilities = "[]",
                               .enabled = true,
                               .context_limit = 200000,
                               .model_protocols = R"({"m1":"anthropic"})",
                               .model_enabled = std::nullopt,
                               .model_health = std::nullopt,
                               .bedrock_config = R"({"region":"us-east-1"})",
                               .is_full_url = false},
                              std::move(id)};
}

class ProviderRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteProviderRepository>(db());
  }

  Provider create(std::optional<std::string> id) {
    auto p = run_task(repo_->create(params(std::move(id))));
    EXPECT_TRUE(p) << p.error().message();
    return p.value_or(Provider{});
  }

  std::shared_ptr<IProviderRepository> repo_;
};

TEST_F(ProviderRepositoryTest, CreateStoresExactlyWhatWasGiven) {
  Provider made = create(std::nullopt);
  EXPECT_EQ(made.id.rfind("prov_", 0), 0u);
  EXPECT_EQ(made.id.size(), 5u + 36u);
  EXPECT_EQ(made.created_at, made.updated_at);
  EXPECT_EQ(made.api_key_encrypted, "c2VhbGVkAAEC/+==");
  EXPECT_EQ(made.context_limit, 200000);
  EXPECT_EQ(made.model_enabled, std::nullopt);
  EXPECT_EQ(run_task(repo_->find_by_id(made.id)).value(), made);

  Provider given = create("p1");
  EXPECT_EQ(given.id, "p1");
  auto all = run_task(repo_->list());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<Provider>{made, given}));

  CreateProviderParams clash = params("p1");
  clash.name = "Other";
  expect_error(run_task(repo_->create(clash)), DbError::Kind::Conflict,
               "Provider with id 'p1' already exists");
  EXPECT_EQ(run_task(repo_->find_by_id("p1")).value(), given);
}

TEST_F(ProviderRepositoryTest, UpdateMergesPresentFieldsAndNulls) {
  Provider before = create("p1");
  exec("UPDATE providers SET updated_at = 1");
  before.updated_at = 1;

  struct Case {
    const char* name;
    UpdateProviderParams update;
    std::function<void(Provider&)> expect;
  };
  const Case cases[] = {
      {"nothing present rewrites the same values", {}, [](Provider&) {}},
      {"plain fields",
       {.name = "Renamed", .api_key_encrypted = "bmV3", .enabled = false, .is_full_url = true},
       [](Provider& p) {
         p.name = "Renamed";
         p.api_key_encrypted = "bmV3";
         p.enabled = false;
         p.is_full_url = true;
       }},
      {"explicit nulls clear",
       {.context_limit = base::Patch<std::int64_t>::null(),
        .bedrock_config = base::Patch<std::string>::null()},
       [](Provider& p) {
         p.context_limit = std::nullopt;
         p.bedrock_config = std::nullopt;
       }},
      {"values set",
       {.context_limit = std::int64_t{8192}, .model_health = std::string("{}")},
       [](Provider& p) {
         p.context_limit = 8192;
         p.model_health = "{}";
       }},
  };
  Provider expected = before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE providers SET updated_at = 1");
    auto after = run_task(repo_->update("p1", c.update));
    ASSERT_TRUE(after) << after.error().message();
    c.expect(expected);
    EXPECT_GT(after->updated_at, 1);
    expected.updated_at = after->updated_at;
    EXPECT_EQ(*after, expected);
    EXPECT_EQ(run_task(repo_->find_by_id("p1")).value(), expected);
  }
}

TEST_F(ProviderRepositoryTest, UnknownAndVanishedRowsAreNotFound) {
  expect_error(run_task(repo_->update("nope", {.name = "x"})), DbError::Kind::NotFound,
               "Provider 'nope' not found");
  expect_error(run_task(repo_->remove("nope")), DbError::Kind::NotFound,
               "Provider 'nope' not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM providers"), 0);

  create("p1");
  // The row is read but the write changes nothing, as when the row is
  // deleted between the two: not found, not a made-up success.
  exec("CREATE TRIGGER vanish BEFORE UPDATE ON providers BEGIN SELECT RAISE(IGNORE); END");
  expect_error(run_task(repo_->update("p1", {.name = "x"})), DbError::Kind::NotFound,
               "Provider 'p1' not found");
  exec("DROP TRIGGER vanish");

  ASSERT_TRUE(run_task(repo_->remove("p1")));
  EXPECT_EQ(run_task(repo_->find_by_id("p1")).value(), std::nullopt);
  EXPECT_EQ(create("p1").id, "p1");
}

// Each writer owns one column and writes it `rounds` times.
base::Task<void> update_rounds(std::shared_ptr<IProviderRepository> repo, int column, int rounds,
                               std::atomic<int>* failures) {
  for (int i = 0; i < rounds; ++i) {
    const std::string v = fmt::format("v{}", i);
    UpdateProviderParams u;
    switch (column) {
      case 0:
        u.platform = v;
        break;
      case 1:
        u.name = v;
        break;
      case 2:
        u.base_url = v;
        break;
      case 3:
        u.api_key_encrypted = v;
        break;
      case 4:
        u.models = v;
        break;
      case 5:
        u.capabilities = v;
        break;
      case 6:
        u.context_limit = std::int64_t{i};
        break;
      case 7:
        u.model_protocols = v;
        break;
      case 8:
        u.model_enabled = v;
        break;
      case 9:
        u.model_health = v;
        break;
      default:
        u.bedrock_config = v;
        break;
    }
    auto r = co_await repo->update("p1", std::move(u));
    if (!r) failures->fetch_add(1);
  }
}

TEST_F(ProviderRepositoryTest, ConcurrentUpdatesOfOneRowLoseNoColumn) {
  create("p1");
  constexpr int kColumns = 11;
  constexpr int kRounds = 30;
  std::atomic<int> failures{0};
  std::vector<base::Task<void>> tasks;
  for (int column = 0; column < kColumns; ++column) {
    tasks.push_back(update_rounds(repo_, column, kRounds, &failures));
  }
  run_parallel(std::move(tasks), 4);
  EXPECT_EQ(failures.load(), 0);
  const std::string last = fmt::format("v{}", kRounds - 1);
  Provider p = run_task(repo_->find_by_id("p1")).value().value();
  EXPECT_EQ(p.platform, last);
  EXPECT_EQ(p.name, last);
  EXPECT_EQ(p.base_url, last);
  EXPECT_EQ(p.api_key_encrypted, last);
  EXPECT_EQ(p.models, last);
  EXPECT_EQ(p.capabilities, last);
  EXPECT_EQ(p.context_limit, kRounds - 1);
  EXPECT_EQ(p.model_protocols, last);
  EXPECT_EQ(p.model_enabled, last);
  EXPECT_EQ(p.model_health, last);
  EXPECT_EQ(p.bedrock_config, last);
}

}  // namespace
}  // namespace quroui::db
