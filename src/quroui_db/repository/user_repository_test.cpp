#include "quroui_db/repository/user_repository.h"

#include <gtest/gtest.h>

#include <functional>

#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::User;
using testing::expect_error;
using testing::run_task;

class UserRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteUserRepository>(db());
  }

  User create(std::string name, std::string hash = "h") {
    auto user = run_task(repo_->create_user(std::move(name), std::move(hash)));
    EXPECT_TRUE(user) << user.error().message();
    return user.value_or(User{});
  }

  std::shared_ptr<IUserRepository> repo_;
};

TEST_F(UserRepositoryTest, AFreshDatabaseHasOnlyThePasswordlessSystemUser) {
  EXPECT_EQ(run_task(repo_->has_users()).value(), false);
  EXPECT_EQ(run_task(repo_->count_users()).value(), 1);
  auto system = run_task(repo_->get_system_user()).value();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->id, "system_default_user");
  EXPECT_EQ(system->username, "admin");
  EXPECT_EQ(run_task(repo_->get_primary_webui_user()).value(), system);
  EXPECT_EQ(run_task(repo_->find_by_username("admin")).value(), system);
  EXPECT_EQ(run_task(repo_->find_by_username("Admin")).value(), std::nullopt);

  // Accounts without a password never count as users.
  create("a", "");
  create("b", "");
  EXPECT_EQ(run_task(repo_->has_users()).value(), false);
  EXPECT_EQ(run_task(repo_->count_users()).value(), 3);
}

TEST_F(UserRepositoryTest, SystemUserCredentials) {
  ASSERT_TRUE(run_task(repo_->set_system_user_credentials("root", "hash")));
  EXPECT_EQ(run_task(repo_->has_users()).value(), true);
  auto primary = run_task(repo_->get_primary_webui_user()).value();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->id, "system_default_user");
  EXPECT_EQ(primary->username, "root");
  EXPECT_EQ(primary->password_hash, "hash");

  create("alice");
  expect_error(run_task(repo_->set_system_user_credentials("alice", "x")), DbError::Kind::Conflict,
               "Username 'alice' already exists");
  EXPECT_EQ(run_task(repo_->get_system_user()).value()->username, "root");

  exec("DELETE FROM users WHERE id = 'system_default_user'");
  expect_error(run_task(repo_->set_system_user_credentials("root", "x")), DbError::Kind::NotFound,
               "system_default_user not found");
}

TEST_F(UserRepositoryTest, PrimaryWebUiUserFallsBackToAdmin) {
  exec("DELETE FROM users WHERE id = 'system_default_user'");
  EXPECT_EQ(run_task(repo_->get_primary_webui_user()).value(), std::nullopt);
  User admin = create("admin");
  EXPECT_EQ(run_task(repo_->get_primary_webui_user()).value(), admin);
}

TEST_F(UserRepositoryTest, CreateUser) {
  User alice = create("alice", "hash-a");
  EXPECT_EQ(alice.id.rfind("user_", 0), 0u);
  EXPECT_EQ(alice.id.size(), 5u + 36u);
  EXPECT_EQ(alice.created_at, alice.updated_at);
  EXPECT_EQ(alice.email, std::nullopt);
  EXPECT_EQ(alice.avatar_path, std::nullopt);
  EXPECT_EQ(alice.jwt_secret, std::nullopt);
  EXPECT_EQ(alice.last_login, std::nullopt);
  EXPECT_EQ(run_task(repo_->find_by_id(alice.id)).value(), alice);
  EXPECT_EQ(run_task(repo_->list_users()).value().size(), 2u);

  expect_error(run_task(repo_->create_user("alice", "other")), DbError::Kind::Conflict,
               "Username 'alice' already exists");
  EXPECT_NE(create("Alice").id, alice.id);  // names are case-sensitive
}

TEST_F(UserRepositoryTest, UpdatesMoveUpdatedAtAndNameUnknownIds) {
  User alice = create("alice");
  create("bob");
  exec("UPDATE users SET updated_at = 1");

  ASSERT_TRUE(run_task(repo_->update_password(alice.id, "new-hash")));
  ASSERT_TRUE(run_task(repo_->update_jwt_secret(alice.id, "secret")));
  ASSERT_TRUE(run_task(repo_->update_username(alice.id, "alice")));  // its own name
  ASSERT_TRUE(run_task(repo_->update_last_login(alice.id)));
  User after = run_task(repo_->find_by_id(alice.id)).value().value();
  EXPECT_EQ(after.password_hash, "new-hash");
  EXPECT_EQ(after.jwt_secret, "secret");
  EXPECT_GT(after.updated_at, 1);
  EXPECT_EQ(after.last_login, after.updated_at);

  expect_error(run_task(repo_->update_username(alice.id, "bob")), DbError::Kind::Conflict,
               "Username 'bob' already exists");
  ASSERT_TRUE(run_task(repo_->update_username(alice.id, "carol")));
  EXPECT_EQ(run_task(repo_->find_by_username("carol")).value()->id, alice.id);

  using Update = std::function<std::expected<void, DbError>(std::string)>;
  const std::pair<const char*, Update> updates[] = {
      {"password", [&](std::string id) { return run_task(repo_->update_password(id, "x")); }},
      {"username", [&](std::string id) { return run_task(repo_->update_username(id, "x")); }},
      {"last login", [&](std::string id) { return run_task(repo_->update_last_login(id)); }},
      {"jwt secret", [&](std::string id) { return run_task(repo_->update_jwt_secret(id, "x")); }},
  };
  for (const auto& [name, update] : updates) {
    SCOPED_TRACE(name);
    expect_error(update("user_missing"), DbError::Kind::NotFound, "User 'user_missing' not found");
  }
  EXPECT_EQ(run_task(repo_->count_users()).value(), 3);
}

// The identity that authentication reads is served from memory once read;
// a row removed behind the repository's back (direct SQL here) shows that.
// Every write through the repository, whatever account it touches, empties
// the cache before it answers, so the next lookup reads the row again.
// The time before which no session counts is set for every account, never
// moves back, and is what a later start reads.
TEST_F(UserRepositoryTest, EndedSessionsAreKeptForEveryAccountAndNeverMoveBack) {
  const User alice = create("alice");
  EXPECT_EQ(run_task(repo_->sessions_valid_after()).value(), 0);
  ASSERT_TRUE(run_task(repo_->end_sessions_before(2000)));
  ASSERT_TRUE(run_task(repo_->end_sessions_before(1500)));
  EXPECT_EQ(run_task(repo_->sessions_valid_after()).value(), 2000);
  for (const std::string id : {std::string("system_default_user"), alice.id}) {
    auto user = run_task(repo_->find_by_id(id)).value();
    ASSERT_TRUE(user.has_value()) << id;
    EXPECT_EQ(user->tokens_valid_after, 2000) << id;
  }
  // An account made afterwards has none of its own; the latest still holds.
  const User bob = create("bob");
  EXPECT_EQ(run_task(repo_->find_by_id(bob.id)).value()->tokens_valid_after, std::nullopt);
  EXPECT_EQ(run_task(repo_->sessions_valid_after()).value(), 2000);
}

TEST_F(UserRepositoryTest, EveryWriteToUsersInvalidatesTheIdentityCache) {
  User bystander = create("bystander");
  using Write = std::function<bool()>;
  const std::pair<const char*, Write> writes[] = {
      {"system user credentials",
       [&] { return bool(run_task(repo_->set_system_user_credentials("root", "h2"))); }},
      {"create user", [&] { return bool(run_task(repo_->create_user("newcomer", "h"))); }},
      {"password", [&] { return bool(run_task(repo_->update_password(bystander.id, "p"))); }},
      {"username", [&] { return bool(run_task(repo_->update_username(bystander.id, "b2"))); }},
      {"last login", [&] { return bool(run_task(repo_->update_last_login(bystander.id))); }},
      {"jwt secret", [&] { return bool(run_task(repo_->update_jwt_secret(bystander.id, "s"))); }},
      {"a failing write (name taken)",
       [&] { return !run_task(repo_->update_username(bystander.id, "root")); }},
  };
  for (const auto& [name, write] : writes) {
    SCOPED_TRACE(name);
    User gone = create(std::string("gone-") + name);
    auto cached = run_task(repo_->find_identity(gone.id));
    ASSERT_TRUE(cached && *cached);
    EXPECT_EQ(**cached, (UserIdentity{gone.id, gone.username}));
    exec("DELETE FROM users WHERE id = '" + gone.id + "'");
    EXPECT_TRUE(run_task(repo_->find_identity(gone.id)).value()) << "served from the cache";

    ASSERT_TRUE(write());
    EXPECT_EQ(run_task(repo_->find_identity(gone.id)).value(), std::nullopt);
  }
}

TEST_F(UserRepositoryTest, IdentityFollowsARenameAtOnce) {
  User alice = create("alice");
  EXPECT_EQ(run_task(repo_->find_identity(alice.id)).value()->username, "alice");
  ASSERT_TRUE(run_task(repo_->update_username(alice.id, "alicia")));
  EXPECT_EQ(run_task(repo_->find_identity(alice.id)).value()->username, "alicia");
  EXPECT_EQ(run_task(repo_->find_identity("user_missing")).value(), std::nullopt);
}

}  // namespace
}  // namespace quroui::db
