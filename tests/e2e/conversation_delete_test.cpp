// Deleting a conversation with a long history: the delete is answered once
// the conversation is gone for every reader, its rows go in short writes
// afterwards, other writes keep being answered meanwhile, and a server
// killed half-way shows nothing of it after its next start, which finishes
// the removal. Driven through the real binary and its database file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_fixture.h"
#include "database_server.h"

namespace e2e {
namespace {

using Json = nlohmann::json;

// Enough messages that removing them takes some forty short writes, few
// enough to be stored in a moment.
constexpr int kHistory = 40'000;

class LargeConversationDelete : public DatabaseServerTest {
 protected:
  LargeConversationDelete() : DatabaseServerTest("e2e-large-delete") {}

  void SetUp() override {
    DatabaseServerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(serving()) << server_->err();
    // "big" with a long history of agent messages that all hold "needle",
    // "other" to write to meanwhile.
    sql("INSERT INTO conversations (id, user_id, name, type, created_at, updated_at) VALUES "
        "('big', 'system_default_user', 'Big', 'acp', 1, 2), "
        "('other', 'system_default_user', 'Other', 'acp', 1, 1);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kHistory) +
        ") INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
        "created_at) SELECT lower(hex(randomblob(16))), 'big', lower(hex(randomblob(8))), 'text', "
        "'{\"content\":\"needle ' || printf('%.150c', 'x') || '\"}', 'left', 'finish', "
        "1700000000000 + i FROM n;");
  }

  bool serving() {
    return eventually([&] { return call("GET", "/api/conversations").status == 200; });
  }

  std::int64_t rows_left() {
    return std::stoll(sql("SELECT count(*) FROM messages WHERE conversation_id = 'big';"));
  }

  // What a user can still see of "big": nothing, from the delete's answer on.
  void expect_nothing_of_big() {
    expect_error(call("GET", "/api/conversations/big"), 404, "NOT_FOUND");
    expect_error(call("GET", "/api/conversations/big/messages"), 404, "NOT_FOUND");
    Json listed = success_data(call("GET", "/api/conversations"));
    for (const auto& item : listed.value("items", Json::array())) {
      EXPECT_NE(item.value("id", ""), "big");
    }
    Json found = success_data(call("GET", "/api/messages/search?keyword=needle"));
    EXPECT_EQ(found.value("total", -1), 0) << found.dump();
  }

  // Waits for the server's line that the rows are gone.
  bool removal_logged() {
    return server_->wait_for_output(
        [](const std::string& out) {
          return out.find("Rows of a deleted conversation removed") != std::string::npos;
        },
        std::chrono::seconds(120));
  }
};

TEST_F(LargeConversationDelete, OtherWritesAreAnsweredBetweenTheBatchesOfItsRows) {
  auto deleted = call("DELETE", "/api/conversations/big");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  expect_nothing_of_big();

  // Writes of another conversation and of a setting, one after the other,
  // until the history is gone: each is answered, and some are stored while
  // the history is still being removed.
  int writes = 0;
  int during_removal = 0;
  for (bool left = true; left;) {
    auto renamed = call("PATCH", "/api/conversations/other",
                        Json{{"name", "Other " + std::to_string(writes)}}.dump());
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    auto setting =
        call("PUT", "/api/settings/client", Json{{"e2e.counter", std::to_string(writes)}}.dump());
    EXPECT_EQ(setting.status, 200) << setting.body;
    ++writes;
    left = rows_left() > 0;
    if (left) ++during_removal;
    if (HasFailure()) break;
  }
  EXPECT_GT(during_removal, 0) << "every write waited until the whole history was gone";
  EXPECT_EQ(sql("SELECT name FROM conversations WHERE id = 'other';"),
            "Other " + std::to_string(writes - 1));
  EXPECT_TRUE(removal_logged()) << server_->out();
  EXPECT_EQ(rows_left(), 0);
}

TEST_F(LargeConversationDelete, AKillDuringTheRemovalShowsNothingAndTheNextStartFinishesIt) {
  auto deleted = call("DELETE", "/api/conversations/big");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_GT(rows_left(), 0) << "the history was removed before the delete was answered";
  ASSERT_TRUE(server_->stop(SIGKILL).has_value());
  // The kill came half-way through: the conversation is gone, part of its
  // history is not.
  EXPECT_EQ(sql("SELECT count(*) FROM conversations WHERE id = 'big';"), "0");
  EXPECT_GT(rows_left(), 0);

  server_.emplace(ServerProcess::local(data_));
  ASSERT_TRUE(serving()) << server_->err();
  expect_nothing_of_big();
  EXPECT_TRUE(removal_logged()) << server_->out();
  EXPECT_NE(server_->out().find("Resuming the removal of deleted conversations' rows"),
            std::string::npos);
  EXPECT_EQ(rows_left(), 0);
  EXPECT_EQ(sql("SELECT name FROM conversations WHERE id = 'other';"), "Other");
}

}  // namespace
}  // namespace e2e
