// Agent rows a previous run left open are closed when the server starts
// again, before it serves; a SIGTERM marks the conversation runtime as
// shutting down. Driven through the real binary and its database file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "server_process.h"
#include "sqlite_cli.h"

namespace e2e {
namespace {

// Answers once a conversation route answers (the schema is in place and the
// start-up steps before serving are done).
bool wait_until_serving(ServerProcess& server) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.call("GET", "/api/conversations").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The server's database opened directly, as another program would.
class Database {
 public:
  explicit Database(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sql;
    sqlite3_free(error);
  }
  // The first row of `sql` as "col|col|…" (NULL as "NULL"); none without a row.
  std::optional<std::string> row(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db_) << "\n" << sql;
      return std::nullopt;
    }
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      out.emplace();
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) *out += "|";
        const auto* text = sqlite3_column_text(stmt, i);
        *out += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(StartupRecovery, ClosesRowsAPreviousRunLeftOpenAndShutsTheRuntimeDown) {
  TempDir dir;
  {
    auto first = ServerProcess::local(dir.path());
    ASSERT_TRUE(wait_until_serving(first)) << first.err();
    ASSERT_EQ(first.stop(SIGTERM), 0) << first.err();
    EXPECT_EQ(first.out().find("startup recovery completed"), std::string::npos)
        << "a fresh database has nothing to recover";
  }
  {
    Database db(dir.path() / kDatabaseFile);
    db.exec(
        "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
        "updated_at) VALUES ('conv-1', 'system_default_user', 'Chat', 'acp', '{}', 'running', "
        "1000, 2000);"
        "INSERT INTO messages (id, conversation_id, msg_id, type, content, position, status, "
        "hidden, created_at) VALUES "
        "('empty001', 'conv-1', 'm-empty', 'text', '{\"content\":\"\"}', 'left', 'work', 0, 10),"
        "('part0002', 'conv-1', 'm-part', 'text', '{\"content\":\"partial\"}', 'left', 'work', 0, "
        "11),"
        "('done0003', 'conv-1', 'm-done', 'text', '{\"content\":\"\"}', 'left', 'finish', 0, 12);");
  }

  auto second = ServerProcess::local(dir.path());
  ASSERT_TRUE(wait_until_serving(second)) << second.err();
  // Console lines reach the pipe in batches: wait for the line rather than
  // expect it already read.
  EXPECT_TRUE(second.wait_for_output(
      [](const std::string& out) {
        const auto at = out.find("startup recovery completed for stale runtime messages");
        return at != std::string::npos && out.find("recovered=2", at) != std::string::npos;
      },
      std::chrono::seconds(10)))
      << second.out();
  // The rows were closed before the server answered its first request.
  {
    Database db(dir.path() / kDatabaseFile);
    EXPECT_EQ(db.row("SELECT status, hidden FROM messages WHERE id = 'empty001'"), "finish|1");
    EXPECT_EQ(db.row("SELECT status, hidden FROM messages WHERE id = 'part0002'"), "error|0");
    EXPECT_EQ(db.row("SELECT count(*), json_extract(content, '$.content'), status FROM messages "
                     "WHERE type = 'tips'"),
              "1|Agent killed|error");
    EXPECT_EQ(db.row("SELECT status, hidden, content FROM messages WHERE id = 'done0003'"),
              "finish|0|{\"content\":\"\"}");
    EXPECT_EQ(db.row("SELECT content FROM messages WHERE id = 'part0002'"),
              "{\"content\":\"partial\"}");
    EXPECT_EQ(db.row("SELECT status, updated_at FROM conversations WHERE id = 'conv-1'"),
              "running|2000");
  }

  ASSERT_EQ(second.stop(SIGTERM), 0) << second.err();
  EXPECT_TRUE(second.wait_for_output(
      [](const std::string& out) {
        return out.find("conversation runtime marked shutting down") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << second.out();
}

}  // namespace
}  // namespace e2e
