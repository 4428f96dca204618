#include "quroui_db/repository/remote_agent_repository.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::RemoteAgentRow;
using testing::expect_error;
using testing::run_parallel;
using testing::run_task;
using namespace std::string_literals;

// Stored-secret texts as the service would pass them, plus bytes that a
// careless layer might trim or re-encode.
const std::string kToken = "bm9uY2UxMjM0NTY3OGNpcGhlcnRleHQrdGFn==";
const std::string kPrivateKey = " \tc2VjcmV0\n";

CreateRemoteAgentParams params() {
  return CreateRemoteAgentParams{.name = "Remote",
                                 .protocol = "openclaw",
                                 .url = "wss://example.test/ws",
                                 .auth_type = "bearer",
                                 .auth_token = kToken,
                                 .allow_insecure = true,
                                 .avatar = "🤖",
                                 .description = "far away",
                                 .device_id = "dev-1",
                                 .device_public_key = "pub",
                                 .device_private_key = kPrivateKey,
                                 .device_token = "device-token"};
}

class RemoteAgentRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteRemoteAgentRepository>(db());
  }
  RemoteAgentRow stored(const std::string& id) {
    auto r = run_task(repo_->find_by_id(id));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : RemoteAgentRow{};
  }
  std::shared_ptr<IRemoteAgentRepository> repo_;
};

TEST_F(RemoteAgentRepositoryTest, CreateStampsANewRowAndKeepsCredentialsByteForByte) {
  const std::int64_t before = common::now_ms();
  auto created = run_task(repo_->create(params()));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->id.starts_with("ra_"));
  EXPECT_EQ(created->id.size(), 3u + 36u);
  EXPECT_EQ(created->status, "unknown");
  EXPECT_FALSE(created->last_connected_at);
  EXPECT_GE(created->created_at, before);
  EXPECT_EQ(created->created_at, created->updated_at);
  EXPECT_EQ(created->auth_token, kToken);
  EXPECT_EQ(created->device_private_key, kPrivateKey);
  EXPECT_EQ(stored(created->id), *created);

  auto second = run_task(repo_->create(params()));
  ASSERT_TRUE(second);
  auto all = run_task(repo_->list());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0], *created);
  EXPECT_EQ((*all)[1].auth_token, kToken);
}

TEST_F(RemoteAgentRepositoryTest, UpdateMergesThreeStateFields) {
  struct Case {
    const char* name;
    UpdateRemoteAgentParams change;
    void (*expect)(RemoteAgentRow&);
  };
  const std::vector<Case> cases = {
      {"nothing present moves only updated_at", {}, [](RemoteAgentRow&) {}},
      {"explicit null clears the token",
       {.auth_token = base::Patch<std::string>::null()},
       [](RemoteAgentRow& r) { r.auth_token = std::nullopt; }},
      {"empty text is stored as such",
       {.auth_token = ""s},
       [](RemoteAgentRow& r) { r.auth_token = ""; }},
      {"plain fields and flags",
       {.name = "N",
        .protocol = "acp",
        .url = "ws://x",
        .auth_type = "none",
        .avatar = base::Patch<std::string>::null(),
        .description = "new"s,
        .allow_insecure = false},
       [](RemoteAgentRow& r) {
         r.name = "N";
         r.protocol = "acp";
         r.url = "ws://x";
         r.auth_type = "none";
         r.avatar = std::nullopt;
         r.description = "new";
         r.allow_insecure = false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = run_task(repo_->create(params()));
    ASSERT_TRUE(created);
    exec("UPDATE remote_agents SET status = 'connected', last_connected_at = 42, updated_at = 1");
    RemoteAgentRow expected = stored(created->id);
    c.expect(expected);
    const std::int64_t before = common::now_ms();
    auto updated = run_task(repo_->update(created->id, c.change));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_GE(updated->updated_at, before);
    expected.updated_at = updated->updated_at;
    EXPECT_EQ(*updated, expected);  // device identity, status and times kept
    EXPECT_EQ(stored(created->id), expected);
  }

  auto missing = run_task(repo_->update("ra_missing", {.name = "x"}));
  expect_error(missing, DbError::Kind::NotFound, "Remote agent 'ra_missing' not found");
  EXPECT_EQ(count("SELECT COUNT(*) FROM remote_agents WHERE name = 'x'"), 0);
}

TEST_F(RemoteAgentRepositoryTest, StatusAndDelete) {
  auto created = run_task(repo_->create(params()));
  ASSERT_TRUE(created);
  const std::string id = created->id;

  ASSERT_TRUE(run_task(repo_->update_status(id, "connected", 1234)));
  EXPECT_EQ(stored(id).last_connected_at, 1234);
  exec("UPDATE remote_agents SET updated_at = 1");
  ASSERT_TRUE(run_task(repo_->update_status(id, "error", std::nullopt)));
  RemoteAgentRow after = stored(id);
  EXPECT_EQ(after.status, "error");
  EXPECT_EQ(after.last_connected_at, 1234);  // kept without a time
  EXPECT_GT(after.updated_at, 1);

  const std::string missing = "Remote agent 'ra_x' not found";
  expect_error(run_task(repo_->update_status("ra_x", "error", std::nullopt)),
               DbError::Kind::NotFound, missing);
  ASSERT_TRUE(run_task(repo_->remove(id)));
  expect_error(run_task(repo_->remove(id)), DbError::Kind::NotFound,
               "Remote agent '" + id + "' not found");
  EXPECT_FALSE(run_task(repo_->find_by_id(id)).value());
}

// Writers of different fields of one agent race; each field ends with its
// writer's last value (no update restores a column from a stale read).
TEST_F(RemoteAgentRepositoryTest, OverlappingUpdatesKeepEveryChange) {
  auto created = run_task(repo_->create(params()));
  ASSERT_TRUE(created);
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  using Make = UpdateRemoteAgentParams (*)(std::string);
  const Make writers[] = {
      [](std::string v) { return UpdateRemoteAgentParams{.name = std::move(v)}; },
      [](std::string v) { return UpdateRemoteAgentParams{.url = std::move(v)}; },
      [](std::string v) { return UpdateRemoteAgentParams{.description = std::move(v)}; },
      [](std::string v) { return UpdateRemoteAgentParams{.avatar = std::move(v)}; },
  };
  auto writer = [](std::shared_ptr<IRemoteAgentRepository> repo, std::string id, Make make,
                   int which, std::atomic<int>& failures) -> base::Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await repo->update(id, make(fmt::format("w{}-{}", which, i)));
      if (!r) ++failures;
    }
  };
  std::vector<base::Task<void>> tasks;
  for (int w = 0; w < 4; ++w) tasks.push_back(writer(repo_, created->id, writers[w], w, failures));
  run_parallel(std::move(tasks), 4);

  EXPECT_EQ(failures.load(), 0);
  RemoteAgentRow last = stored(created->id);
  EXPECT_EQ(last.name, fmt::format("w0-{}", kRounds - 1));
  EXPECT_EQ(last.url, fmt::format("w1-{}", kRounds - 1));
  EXPECT_EQ(last.description, fmt::format("w2-{}", kRounds - 1));
  EXPECT_EQ(last.avatar, fmt::format("w3-{}", kRounds - 1));
}

}  // namespace
}  // namespace quroui::db
