#include "quroui_db/repository/channel_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::AssistantSessionRow;
using models::AssistantUserRow;
using models::ChannelPluginRow;
using models::PairingCodeRow;
using models::WaitingMessageRow;
using testing::expect_error;
using testing::run_parallel;
using testing::run_task;

ChannelPluginRow plugin(std::string id, std::int64_t created) {
  return ChannelPluginRow{.id = std::move(id),
                          .type = "telegram",
                          .name = "Bot",
                          .enabled = true,
                          .config = R"({"token":"c2VjcmV0LWNpcGhlcnRleHQ="})",
                          .status = "running",
                          .last_connected = 500,
                          .created_at = created,
                          .updated_at = created};
}

AssistantUserRow user(std::string id, std::string platform_user, std::string platform,
                      std::int64_t authorized) {
  return AssistantUserRow{.id = std::move(id),
                          .platform_user_id = std::move(platform_user),
                          .platform_type = std::move(platform),
                          .display_name = "Ann",
                          .authorized_at = authorized,
                          .last_active = std::nullopt,
                          .session_id = std::nullopt};
}

AssistantSessionRow session(std::string id, std::string user_id, std::string chat,
                            std::string agent_type) {
  return AssistantSessionRow{.id = std::move(id),
                             .user_id = std::move(user_id),
                             .agent_type = std::move(agent_type),
                             .conversation_id = std::nullopt,
                             .workspace = "/ws",
                             .chat_id = std::move(chat),
                             .created_at = 100,
                             .last_activity = 100};
}

PairingCodeRow pairing(std::string code, std::int64_t requested, std::int64_t expires,
                       std::string status = "pending") {
  return PairingCodeRow{.code = std::move(code),
                        .platform_user_id = "p1",
                        .platform_type = "telegram",
                        .display_name = std::nullopt,
                        .requested_at = requested,
                        .expires_at = expires,
                        .status = std::move(status)};
}

template <class R>
std::vector<std::string> keys_of(const std::vector<R>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if constexpr (requires { r.code; }) {
      out.push_back(r.code);
    } else {
      out.push_back(r.id);
    }
  }
  return out;
}

class ChannelRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteChannelRepository>(db());
  }
  void must(std::expected<void, DbError> r) { ASSERT_TRUE(r) << r.error().message(); }
  std::shared_ptr<IChannelRepository> repo_;
};

TEST_F(ChannelRepositoryTest, PluginsAreUpsertedWhole) {
  must(run_task(repo_->upsert_plugin(plugin("p2", 20))));
  must(run_task(repo_->upsert_plugin(plugin("p1", 10))));
  ChannelPluginRow changed = plugin("p2", 99);
  changed.name = "Renamed";
  changed.enabled = false;
  changed.status = std::nullopt;
  changed.updated_at = 120;
  must(run_task(repo_->upsert_plugin(changed)));

  auto all = run_task(repo_->get_all_plugins());
  ASSERT_TRUE(all);
  EXPECT_EQ(keys_of(*all), (std::vector<std::string>{"p1", "p2"}));
  ChannelPluginRow expected = changed;
  expected.created_at = 20;  // the first insert's
  EXPECT_EQ((*all)[1], expected);
  auto none = run_task(repo_->get_plugin("p9"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  must(run_task(repo_->delete_plugin("p1")));
  expect_error(run_task(repo_->delete_plugin("p1")), DbError::Kind::NotFound,
               "Plugin 'p1' not found");
}

TEST_F(ChannelRepositoryTest, PluginStatusUpdates) {
  must(run_task(repo_->upsert_plugin(plugin("p1", 10))));
  struct Case {
    const char* name;
    std::string id;
    UpdatePluginStatusParams params;
    std::optional<std::string> not_found;
    std::string expected;  // status|last_connected|enabled
    bool stamps;
  };
  const std::vector<Case> cases = {
      {"nothing present on a missing id", "missing", {}, std::nullopt, "running|500|1", false},
      {"enabled only", "p1", {.enabled = false}, std::nullopt, "running|500|0", true},
      {"status and time",
       "p1",
       {.status = "error", .last_connected = 700},
       std::nullopt,
       "error|700|0",
       true},
      {"missing id",
       "missing",
       {.status = "ready"},
       "Plugin 'missing' not found",
       "error|700|0",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t stamp = count("SELECT updated_at FROM assistant_plugins");
    const std::int64_t before = common::now_ms();
    auto r = run_task(repo_->update_plugin_status(c.id, c.params));
    if (c.not_found) {
      expect_error(r, DbError::Kind::NotFound, *c.not_found);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(
        one<std::string>(
            "SELECT status || '|' || last_connected || '|' || enabled FROM assistant_plugins"),
        c.expected);
    if (c.stamps) {
      EXPECT_GE(count("SELECT updated_at FROM assistant_plugins"), before);
    } else {
      EXPECT_EQ(count("SELECT updated_at FROM assistant_plugins"), stamp);
    }
  }
}

TEST_F(ChannelRepositoryTest, UsersAreUniquePerPlatform) {
  must(run_task(repo_->create_user(user("u1", "p1", "telegram", 10))));
  must(run_task(repo_->create_user(user("u2", "p1", "lark", 30))));  // another platform

  struct Case {
    const char* name;
    AssistantUserRow row;
    std::string conflict;
  };
  const Case cases[] = {
      {"same user and platform", user("u3", "p1", "telegram", 40),
       "User 'p1' on platform 'telegram' already exists"},
      {"same id, other user", user("u1", "p7", "dingtalk", 40),
       "User 'p7' on platform 'dingtalk' already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_task(repo_->create_user(c.row));
    expect_error(r, DbError::Kind::Conflict, c.conflict);
    EXPECT_EQ(r.error().message(), "Duplicate record: " + c.conflict);
  }

  auto all = run_task(repo_->get_all_users());
  ASSERT_TRUE(all);
  EXPECT_EQ(keys_of(*all), (std::vector<std::string>{"u2", "u1"}));  // newest first
  auto found = run_task(repo_->get_user_by_platform("p1", "lark"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "u2");
  EXPECT_EQ(run_task(repo_->get_user("u2")).value(), *found);
  EXPECT_EQ(run_task(repo_->get_user("u9")).value(), std::nullopt);

  must(run_task(repo_->update_user_last_active("u1", 77)));
  EXPECT_EQ(count("SELECT last_active FROM assistant_users WHERE id = 'u1'"), 77);
  expect_error(run_task(repo_->update_user_last_active("u9", 77)), DbError::Kind::NotFound,
               "User 'u9' not found");
}

TEST_F(ChannelRepositoryTest, SessionsAreFoundOrCreatedPerChat) {
  must(run_task(repo_->create_user(user("u1", "p1", "telegram", 10))));
  exec(
      "INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) "
      "VALUES ('conv', 'system_default_user', 'c', 'acp', 1, 1)");

  auto created = run_task(
      repo_->get_or_create_session("u1", "chat-1", session("s1", "u1", "chat-1", "claude")));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, session("s1", "u1", "chat-1", "claude"));

  // A second call returns the stored row, whatever the new record holds.
  const std::int64_t before = common::now_ms();
  auto reused = run_task(
      repo_->get_or_create_session("u1", "chat-1", session("s2", "u1", "chat-1", "codex")));
  ASSERT_TRUE(reused);
  AssistantSessionRow expected = session("s1", "u1", "chat-1", "claude");
  EXPECT_GE(reused->last_activity, before);
  expected.last_activity = reused->last_activity;
  EXPECT_EQ(*reused, expected);
  EXPECT_EQ(run_task(repo_->get_session("s1")).value(), expected);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_sessions"), 1);

  // An unknown user violates the foreign key; nothing is written.
  expect_error(
      run_task(repo_->get_or_create_session("ghost", "c", session("s3", "ghost", "c", "x"))),
      DbError::Kind::Query, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_sessions"), 1);

  must(run_task(repo_->update_session_activity("s1", 5)));
  EXPECT_EQ(count("SELECT last_activity FROM assistant_sessions"), 5);
  must(run_task(repo_->update_session_conversation("s1", "conv")));
  must(run_task(repo_->update_session_agent_type("s1", "gemini")));
  EXPECT_EQ(one<std::string>("SELECT conversation_id || '|' || agent_type FROM assistant_sessions"),
            "conv|gemini");
  EXPECT_GE(count("SELECT last_activity FROM assistant_sessions"), before);
  expect_error(run_task(repo_->update_session_conversation("s1", "no-such-conversation")),
               DbError::Kind::Query, "");

  // Deleting the conversation keeps the session without it.
  exec("DELETE FROM conversations WHERE id = 'conv'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_sessions WHERE conversation_id IS NULL"), 1);

  const char* missing = "Session 'nope' not found";
  expect_error(run_task(repo_->update_session_activity("nope", 1)), DbError::Kind::NotFound,
               missing);
  expect_error(run_task(repo_->update_session_conversation("nope", "conv")),
               DbError::Kind::NotFound, missing);
  expect_error(run_task(repo_->update_session_agent_type("nope", "a")), DbError::Kind::NotFound,
               missing);
}

TEST_F(ChannelRepositoryTest, SessionDeletes) {
  must(run_task(repo_->create_user(user("u1", "p1", "telegram", 10))));
  must(run_task(repo_->create_user(user("u2", "p2", "telegram", 10))));
  for (const char* chat : {"a", "b"}) {
    ASSERT_TRUE(run_task(repo_->get_or_create_session(
        "u1", chat, session(std::string("u1") + chat, "u1", chat, "x"))));
    ASSERT_TRUE(run_task(repo_->get_or_create_session(
        "u2", chat, session(std::string("u2") + chat, "u2", chat, "x"))));
  }
  must(run_task(repo_->delete_session_by_user_chat("u1", "a")));
  must(run_task(repo_->delete_session_by_user_chat("u1", "a")));  // nothing left: still fine
  EXPECT_EQ(keys_of(run_task(repo_->get_all_sessions()).value()).size(), 3u);
  must(run_task(repo_->delete_sessions_by_user("u9")));
  must(run_task(repo_->delete_user("u2")));  // cascades to u2's sessions
  EXPECT_EQ(one<std::string>("SELECT group_concat(id) FROM assistant_sessions"), "u1b");
  expect_error(run_task(repo_->delete_user("u2")), DbError::Kind::NotFound, "User 'u2' not found");
  must(run_task(repo_->delete_sessions_by_user("u1")));
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_sessions"), 0);
}

TEST_F(ChannelRepositoryTest, PairingCodes) {
  must(run_task(repo_->create_pairing(pairing("111111", 10, 1000))));
  must(run_task(repo_->create_pairing(pairing("222222", 20, 2000))));
  must(run_task(repo_->create_pairing(pairing("333333", 30, 500, "approved"))));
  auto dup = run_task(repo_->create_pairing(pairing("111111", 40, 9000)));
  expect_error(dup, DbError::Kind::Conflict, "Pairing code '111111' already exists");
  expect_error(run_task(repo_->create_pairing(pairing("444444", 1, 1, "lost"))),
               DbError::Kind::Query, "");

  // Expired but not yet swept codes are still pending.
  EXPECT_EQ(keys_of(run_task(repo_->get_pending_pairings()).value()),
            (std::vector<std::string>{"222222", "111111"}));
  EXPECT_EQ(run_task(repo_->cleanup_expired_pairings(1000)).value(), 1u);  // equal time expires
  EXPECT_EQ(keys_of(run_task(repo_->get_pending_pairings()).value()),
            (std::vector<std::string>{"222222"}));
  EXPECT_EQ(run_task(repo_->get_pairing_by_code("111111")).value()->status, "expired");
  EXPECT_EQ(run_task(repo_->get_pairing_by_code("333333")).value()->status, "approved");
  EXPECT_EQ(run_task(repo_->cleanup_expired_pairings(1000)).value(), 0u);

  must(run_task(repo_->update_pairing_status("222222", "rejected")));
  EXPECT_EQ(run_task(repo_->cleanup_expired_pairings(99999)).value(), 0u);
  expect_error(run_task(repo_->update_pairing_status("999999", "approved")),
               DbError::Kind::NotFound, "Pairing code '999999' not found");
  expect_error(run_task(repo_->update_pairing_status("222222", "lost")), DbError::Kind::Query, "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_pairing_codes"), 3);
}

// Messages wait per chat, oldest first, at most `limit` above the id the
// caller has taken through; taking them removes exactly those.
TEST_F(ChannelRepositoryTest, WaitingMessagesAreKeptPerChatInOrder) {
  const auto waiting = [](std::string user, std::string chat, std::string text) {
    return WaitingMessageRow{.id = 0,
                             .platform = "telegram",
                             .user_id = std::move(user),
                             .chat_id = std::move(chat),
                             .text = std::move(text),
                             .created_at = 5};
  };
  const auto add = [&](std::string user, std::string chat, std::string text, std::int64_t after,
                       std::size_t limit) {
    auto added = run_task(repo_->add_waiting_message(waiting(user, chat, text), after, limit));
    EXPECT_TRUE(added) << added.error().message();
    return added.value_or(std::nullopt);
  };
  const auto texts = [&](std::string user, std::string chat) {
    std::vector<std::string> out;
    const auto stored = run_task(repo_->get_waiting_messages(user, chat)).value();
    for (const auto& m : stored) out.push_back(m.text);
    return out;
  };
  const auto first = add("u1", "c", "one", 0, 2);
  ASSERT_TRUE(first);
  ASSERT_TRUE(add("u1", "c", "two", 0, 2));
  EXPECT_FALSE(add("u1", "c", "three", 0, 2));  // two wait already
  // Another user in the chat, the same user in another chat: their own.
  ASSERT_TRUE(add("u2", "c", "other user", 0, 2));
  ASSERT_TRUE(add("u1", "d", "other chat", 0, 2));
  // Those through `first` are being taken: they no longer count.
  ASSERT_TRUE(add("u1", "c", "four", *first, 2));
  EXPECT_EQ(texts("u1", "c"), (std::vector<std::string>{"one", "two", "four"}));
  auto stored = run_task(repo_->get_waiting_messages("u1", "c")).value();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], (WaitingMessageRow{*first, "telegram", "u1", "c", "one", 5}));

  std::vector<std::string> all;
  const auto every_chat = run_task(repo_->get_all_waiting_messages()).value();
  for (const auto& m : every_chat) all.push_back(m.text);
  EXPECT_EQ(all, (std::vector<std::string>{"one", "two", "other user", "other chat", "four"}));

  must(run_task(repo_->delete_waiting_messages("u1", "c", stored[1].id)));
  EXPECT_EQ(texts("u1", "c"), std::vector<std::string>{"four"});
  EXPECT_EQ(texts("u2", "c"), std::vector<std::string>{"other user"});
  EXPECT_EQ(texts("u1", "d"), std::vector<std::string>{"other chat"});
}

TEST(ChannelUniqueViolation, RecognisedByMessageText) {
  struct Case {
    SqlError error;
    bool unique;
  };
  const Case cases[] = {
      {SqlError::database(2067, "UNIQUE constraint failed: assistant_users.id"), true},
      {SqlError::database(1555, "UNIQUE constraint failed: assistant_pairing_codes.code"), true},
      {SqlError::database(2067, "unique constraint failed"), false},
      {SqlError::database(787, "FOREIGN KEY constraint failed"), false},
      {SqlError::io("UNIQUE constraint failed"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SqliteChannelRepository::is_unique_violation(c.error), c.unique) << c.error.message();
  }
}

// Many first calls for the same chats at once: one session per chat.
TEST_F(ChannelRepositoryTest, ConcurrentFirstCallsCreateOneSession) {
  must(run_task(repo_->create_user(user("u1", "p1", "telegram", 10))));
  constexpr int kChats = 16;
  constexpr int kCallsPerChat = 8;
  std::mutex mu;
  std::map<std::string, std::set<std::string>> returned;  // chat -> session ids handed out
  std::atomic<int> failures{0};

  auto call = [](std::shared_ptr<IChannelRepository> repo, std::string chat, std::string fresh_id,
                 std::mutex& mu, std::map<std::string, std::set<std::string>>& returned,
                 std::atomic<int>& failures) -> base::Task<void> {
    auto r =
        co_await repo->get_or_create_session("u1", chat, session(fresh_id, "u1", chat, "claude"));
    if (!r) {
      ++failures;
      co_return;
    }
    std::lock_guard lock(mu);
    returned[chat].insert(r->id);
  };
  std::vector<base::Task<void>> tasks;
  for (int round = 0; round < kCallsPerChat; ++round) {
    for (int chat = 0; chat < kChats; ++chat) {
      std::shared_ptr<IChannelRepository> repo =
          round % 2 == 0 ? repo_ : std::make_shared<SqliteChannelRepository>(db());
      tasks.push_back(call(repo, "chat" + std::to_string(chat),
                           "s" + std::to_string(chat) + "-" + std::to_string(round), mu, returned,
                           failures));
    }
  }
  run_parallel(std::move(tasks), 4);

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM assistant_sessions"), kChats);
  ASSERT_EQ(returned.size(), static_cast<std::size_t>(kChats));
  for (const auto& [chat, ids] : returned) EXPECT_EQ(ids.size(), 1u) << chat;
}

}  // namespace
}  // namespace quroui::db
