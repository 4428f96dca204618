// Test helper of the team component: a migrated database file of its own
// per test, the team repository over it, and the sqlite3 tool to read rows
// back as an outsider sees them.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "quroui_db/repository/repo_test_fixture.h"
#include "quroui_db/repository/team_repository.h"

namespace quroui::team::testing {

class TeamDbTest : public db::testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<db::SqliteTeamRepository>(db());
  }
  template <class T>
  T run(base::Task<T> t) {
    return db::testing::run_task(std::move(t));
  }
  std::string sqlite3(const std::string& sql) {
    return db::testing::sqlite3_cli(dir_ / db::kDatabaseFileName, sql);
  }
  // The output of a query with one row, without its line end.
  std::string sql_value(const std::string& sql) {
    std::string out = sqlite3(sql);
    if (out.ends_with('\n')) out.pop_back();
    return out;
  }
  std::shared_ptr<db::ITeamRepository> repo_;
};

}  // namespace quroui::team::testing
