#include "quroui_db/repository/client_preference_repository.h"

#include <gtest/gtest.h>

#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::ClientPreference;
using testing::expect_error;
using testing::run_task;

using Batch = std::vector<std::pair<std::string, std::string>>;

class ClientPreferenceRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteClientPreferenceRepository>(db());
  }

  // (key, value) of every stored preference, by key.
  Batch stored() {
    auto all = run_task(repo_->get_all());
    EXPECT_TRUE(all) << all.error().message();
    Batch out;
    for (const auto& p : all.value_or(std::vector<ClientPreference>{}))
      out.emplace_back(p.key, p.value);
    return out;
  }

  std::shared_ptr<IClientPreferenceRepository> repo_;
};

TEST_F(ClientPreferenceRepositoryTest, EmptyListsAndBatchesTouchNothing) {
  EXPECT_EQ(run_task(repo_->get_all()).value(), std::vector<ClientPreference>{});
  // With the database closed, any statement would fail: these run none.
  db().close_sync();
  EXPECT_EQ(run_task(repo_->get_by_keys({})).value(), std::vector<ClientPreference>{});
  EXPECT_TRUE(run_task(repo_->delete_keys({})));
  EXPECT_TRUE(run_task(repo_->upsert_batch({})));
  expect_error(run_task(repo_->get_all()), DbError::Kind::Query, "");
}

TEST_F(ClientPreferenceRepositoryTest, UpsertBatchInsertsUpdatesAndStampsOnce) {
  ASSERT_TRUE(run_task(repo_->upsert_batch({{"theme", "light"}})));
  exec("UPDATE client_preferences SET updated_at = 1");
  ASSERT_TRUE(run_task(repo_->upsert_batch({{"theme", "dark"}, {"lang", "en"}, {"lang", "fr"}})));
  EXPECT_EQ(stored(), (Batch{{"lang", "fr"}, {"theme", "dark"}}));
  EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM client_preferences"), 1);
  EXPECT_GT(count("SELECT updated_at FROM client_preferences LIMIT 1"), 1);
}

TEST_F(ClientPreferenceRepositoryTest, AFailedBatchChangesNothing) {
  ASSERT_TRUE(run_task(repo_->upsert_batch({{"a", "1"}, {"b", "2"}})));
  // The third statement of the next batch is refused.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON client_preferences WHEN NEW.key = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  expect_error(run_task(repo_->upsert_batch({{"a", "changed"}, {"new", "x"}, {"boom", "y"}})),
               DbError::Kind::Query, "");
  EXPECT_EQ(stored(), (Batch{{"a", "1"}, {"b", "2"}}));
}

TEST_F(ClientPreferenceRepositoryTest, KeyListsSelectAndDelete) {
  ASSERT_TRUE(run_task(repo_->upsert_batch({{"a", "1"}, {"b", "2"}, {"c", "3"}})));
  auto some = run_task(repo_->get_by_keys({"c", "a", "missing", "a"}));
  ASSERT_TRUE(some);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].key, "a");
  EXPECT_EQ((*some)[1].key, "c");

  ASSERT_TRUE(run_task(repo_->delete_keys({"b", "missing"})));
  EXPECT_EQ(stored(), (Batch{{"a", "1"}, {"c", "3"}}));
}

TEST_F(ClientPreferenceRepositoryTest, ChangesApplyTogetherOrNotAtAll) {
  ASSERT_TRUE(run_task(repo_->upsert_batch({{"a", "1"}, {"b", "2"}, {"keep", "3"}})));
  ASSERT_TRUE(run_task(repo_->apply_changes({{"a", "10"}, {"new", "4"}}, {"b", "missing"})));
  EXPECT_EQ(stored(), (Batch{{"a", "10"}, {"keep", "3"}, {"new", "4"}}));

  // A refused delete undoes the writes before it.
  exec(
      "CREATE TRIGGER refuse BEFORE DELETE ON client_preferences WHEN OLD.key = 'keep' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  expect_error(run_task(repo_->apply_changes({{"a", "changed"}, {"other", "5"}}, {"new", "keep"})),
               DbError::Kind::Query, "");
  EXPECT_EQ(stored(), (Batch{{"a", "10"}, {"keep", "3"}, {"new", "4"}}));

  // Lists past SQLite's parameter limit of one statement.
  Batch many;
  std::vector<std::string> gone;
  for (int i = 0; i < 40000; ++i) {
    many.emplace_back("k" + std::to_string(i), "v");
    gone.push_back("k" + std::to_string(i));
  }
  ASSERT_TRUE(run_task(repo_->apply_changes(many, {})));
  EXPECT_EQ(count("SELECT COUNT(*) FROM client_preferences"), 40003);
  ASSERT_TRUE(run_task(repo_->apply_changes({}, gone)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM client_preferences"), 3);
}

}  // namespace
}  // namespace quroui::db
