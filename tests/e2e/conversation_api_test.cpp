// The conversation HTTP API of a local-mode server, seen from outside: rows
// are seeded into, and checked in, the server's own database file with the
// sqlite3 command-line tool while the server runs (WAL lets both work on
// it), and list changes are watched on /ws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "ws_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kLocalUser = "system_default_user";
constexpr std::string_view kOtherUser = "other_user";
using sqlite::sql_text;

std::int64_t now_ms() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json parse_or_fail(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not JSON (" << e.what() << "): " << text.substr(0, 400);
    return Json();
  }
}

// The ids of a list of records, in order.
std::vector<std::string> ids_of(const Json& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.value("id", std::string("<no id>")));
  return ids;
}

// A stored conversation row; the defaults are an idle qurors chat of the
// local user.
struct ConversationSeed {
  std::string id;
  std::string user_id = std::string(kLocalUser);
  std::string type = "qurors";
  std::string extra = "{}";
  std::int64_t updated_at = 1'700'000'000'000;
  std::string status = "finished";
};

struct MessageSeed {
  std::string id;
  std::string conversation_id;
  std::string type = "text";
  std::string content = R"({"content":"hello"})";
  std::int64_t created_at = 1'700'000'000'000;
};

// The first "conversation.listChanged" event: since the hub delivers events
// in publication order, an event that should not have been sent shows up
// here ahead of the one a later, eventful request sends.
std::optional<Json> first_list_change(WsClient& ws) {
  return await_event(ws, "conversation.listChanged");
}

class ConversationApi : public testing::Test {
 protected:
  void SetUp() override {
    if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
    server_.emplace(ServerProcess::local(dir_.path()));
    // The port is announced before the database is migrated; a conversation
    // route answers once the schema is there.
    ASSERT_TRUE(wait_until_serving()) << server_->err();
    ASSERT_EQ(sql("SELECT count(*) FROM users WHERE id = " + sql_text(kLocalUser) + ";"), "1");
    sql("INSERT INTO users (id, username, password_hash, created_at, updated_at) VALUES (" +
        sql_text(kOtherUser) + ", 'other', 'x', 1, 1);");
  }

  bool wait_until_serving() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (call("GET", "/api/conversations").status == 200) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  fs::path database() const { return dir_ / kDatabaseFile; }

  // Runs `statements` with the sqlite3 tool on the server's database and
  // returns what it printed, without the last line break (one row per line,
  // columns split by '|').
  std::string sql(const std::string& statements) { return sqlite::run_sql(database(), statements); }

  void seed_conversation(const ConversationSeed& c) {
    sql("INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
        "updated_at) VALUES (" +
        sql_text(c.id) + ", " + sql_text(c.user_id) + ", " + sql_text("Chat " + c.id) + ", " +
        sql_text(c.type) + ", " + sql_text(c.extra) + ", " + sql_text(c.status) + ", " +
        std::to_string(c.updated_at - 1000) + ", " + std::to_string(c.updated_at) + ");");
  }

  void seed_message(const MessageSeed& m) {
    sql("INSERT INTO messages (id, conversation_id, type, content, position, status, created_at) "
        "VALUES (" +
        sql_text(m.id) + ", " + sql_text(m.conversation_id) + ", " + sql_text(m.type) + ", " +
        sql_text(m.content) + ", 'left', 'finish', " + std::to_string(m.created_at) + ");");
  }

  void seed_artifact(std::string_view id, std::string_view conversation_id,
                     std::int64_t created_at) {
    sql("INSERT INTO conversation_artifacts (id, conversation_id, cron_job_id, kind, status, "
        "payload, created_at, updated_at) VALUES (" +
        sql_text(id) + ", " + sql_text(conversation_id) +
        ", 'job-7', 'skill_suggest', 'active', '{\"skill\":\"tidy\"}', " +
        std::to_string(created_at) + ", " + std::to_string(created_at) + ");");
  }

  void seed_acp_session(std::string_view conversation_id) {
    sql("INSERT INTO acp_session (conversation_id, agent_backend, agent_source, agent_id, "
        "session_id) VALUES (" +
        sql_text(conversation_id) + ", 'claude', 'builtin', 'agent-1', 'session-1');");
  }

  // A conversation with history: a text message, a legacy job message, an
  // artifact and an ACP session record.
  void seed_with_history(const ConversationSeed& c) {
    seed_conversation(c);
    seed_message({.id = c.id + "-m1", .conversation_id = c.id});
    seed_message({.id = c.id + "-m2", .conversation_id = c.id, .type = "cron_trigger"});
    seed_artifact(c.id + "-a1", c.id, 1000);
    seed_acp_session(c.id);
  }

  // How many rows of what seed_with_history() stores are there for `id`:
  // "conversations|messages|artifacts|acp_session".
  std::string stored_parts(std::string_view id) {
    const std::string of = " WHERE conversation_id = " + sql_text(id) + ")";
    return sql("SELECT (SELECT count(*) FROM conversations WHERE id = " + sql_text(id) +
               "), (SELECT count(*) FROM messages" + of +
               ", (SELECT count(*) FROM conversation_artifacts" + of +
               ", (SELECT count(*) FROM acp_session" + of + ";");
  }

  // Sends an empty PATCH of `id`, whose "updated" must be the first list
  // change that `ws` sees: nothing was announced before it.
  void expect_no_list_change_before_update(WsClient& ws, const std::string& id) {
    EXPECT_EQ(call("PATCH", "/api/conversations/" + id, "{}").status, 200);
    auto event = first_list_change(ws);
    ASSERT_TRUE(event.has_value()) << ws.error();
    EXPECT_EQ(event->value("conversation_id", ""), id);
    EXPECT_EQ(event->value("action", ""), "updated");
  }

  // The stored `extra` of a conversation, parsed.
  Json stored_extra(std::string_view id) {
    return parse_or_fail(sql("SELECT extra FROM conversations WHERE id = " + sql_text(id) + ";"));
  }

  // One request; a body goes out as JSON. The server's output is drained
  // after each, so that its log lines never fill the pipes.
  HttpResult call(const std::string& method, const std::string& target,
                  const std::string& body = {}) {
    return server_->call(method, target, body);
  }

  // A /ws client that the hub has registered: the answer to its own
  // request proves that later events reach it.
  WsClient listen() { return registered_ws_client(server_->port()); }

  TempDir dir_{"e2e-conversation-api"};
  std::optional<ServerProcess> server_;
};

TEST_F(ConversationApi, ListPagesNewestFirstWithIdTiesAndOnlyTheCallersRows) {
  // Inserted out of order, so that neither insertion nor row order decides.
  seed_conversation({.id = "conv-b", .updated_at = 3000});
  seed_conversation({.id = "conv-a", .updated_at = 1000});
  seed_conversation({.id = "conv-c", .updated_at = 3000});
  seed_conversation({.id = "other-1", .user_id = std::string(kOtherUser), .updated_at = 5000});

  struct Case {
    std::string target;
    std::vector<std::string> ids;
    bool has_more;
  };
  const Case cases[] = {
      {"/api/conversations?limit=2", {"conv-c", "conv-b"}, true},
      {"/api/conversations?limit=2&cursor=conv-b", {"conv-a"}, false},
      {"/api/conversations?limit=2&cursor=conv-c", {"conv-b", "conv-a"}, false},
      {"/api/conversations?limit=2&cursor=no-such-conversation", {}, false},
      {"/api/conversations", {"conv-c", "conv-b", "conv-a"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Json page = success_data(call("GET", c.target));
    ASSERT_TRUE(page.is_object());
    EXPECT_EQ(ids_of(page["items"]), c.ids);
    EXPECT_EQ(page["has_more"], c.has_more);
    EXPECT_EQ(page["total"], 3);
    for (const auto& item : page["items"]) EXPECT_FALSE(item.contains("runtime"));
  }
}

TEST_F(ConversationApi, GetRepairsTheScheduledJobIdQuietlyAndHidesOtherUsersRows) {
  seed_conversation(
      {.id = "cron-1", .extra = R"({"cronJobId":"a"})", .updated_at = 1'700'000'123'456});
  seed_conversation({.id = "foreign-1",
                     .user_id = std::string(kOtherUser),
                     .extra = R"({"cronJobId":"z"})",
                     .updated_at = 1'700'000'000'001});

  Json conversation = success_data(call("GET", "/api/conversations/cron-1"));
  ASSERT_TRUE(conversation.is_object());
  EXPECT_EQ(conversation["id"], "cron-1");
  EXPECT_EQ(conversation["extra"]["cron_job_id"], "a");
  EXPECT_EQ(conversation["extra"]["cronJobId"], "a");
  // The read adds the shipped auto-injected skill.
  EXPECT_EQ(conversation["extra"]["skills"], Json::array({"pellix-skills"}));
  EXPECT_EQ(conversation["modified_at"], 1'700'000'123'456);
  EXPECT_EQ(conversation["runtime"]["state"], "idle");

  // The repair is stored, and leaves the row's place in the list alone.
  Json stored = stored_extra("cron-1");
  EXPECT_EQ(stored["cron_job_id"], "a");
  EXPECT_EQ(stored["cronJobId"], "a");
  EXPECT_EQ(stored["skills"], Json::array({"pellix-skills"}));
  EXPECT_EQ(sql("SELECT updated_at FROM conversations WHERE id = 'cron-1';"), "1700000123456");

  // Another user's conversation is answered as a missing one, and not
  // repaired either.
  for (const std::string id : {"foreign-1", "never-was"}) {
    expect_error(call("GET", "/api/conversations/" + id), 404, "NOT_FOUND",
                 "Conversation " + id + " not found");
  }
  EXPECT_EQ(stored_extra("foreign-1"), (Json{{"cronJobId", "z"}}));
}

// A tool message content of exactly 70,000 bytes: one string of 10,000
// characters (half of them two-byte), the rest in strings short enough to
// stay whole.
std::string large_tool_content(const std::string& big) {
  Json content = {{"big", big}, {"pad", Json::array()}};
  const std::string filler(1000, 'p');
  while (content.dump().size() + filler.size() + 3 + 40 < 70'000) content["pad"].push_back(filler);
  // `"tail":""` sorts after "pad"; the commas and quotes are counted here.
  const std::size_t rest = 70'000 - content.dump().size() - std::string(R"(,"tail":"")").size();
  content["tail"] = std::string(rest, 't');
  std::string text = content.dump();
  EXPECT_EQ(text.size(), 70'000u);
  return text;
}

TEST_F(ConversationApi, CompactListCutsLongToolStringsAndTheSingleRouteReturnsThemWhole) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "a\xC3\xA9";  // "aé": 10,000 characters
  std::string preview;
  for (int i = 0; i < 2048; ++i) preview += "a\xC3\xA9";  // the first 4,096 of them
  const std::string content = large_tool_content(big);

  seed_conversation({.id = "msgs"});
  seed_message({.id = "tool-1",
                .conversation_id = "msgs",
                .type = "tool_call",
                .content = content,
                .created_at = 1000});
  // The same size in a text message is never shortened.
  seed_message({.id = "text-1",
                .conversation_id = "msgs",
                .type = "text",
                .content = content,
                .created_at = 2000});

  const Json original = Json::parse(content);
  Json page = success_data(call("GET", "/api/conversations/msgs/messages?content_mode=compact"));
  ASSERT_TRUE(page.is_object());
  ASSERT_EQ(ids_of(page["items"]), (std::vector<std::string>{"tool-1", "text-1"}));
  EXPECT_EQ(page["total"], 2);

  Json compact = page["items"][0]["content"];
  EXPECT_EQ(compact["big"], preview + "\n...[truncated]");
  EXPECT_EQ(compact["_compact"],
            (Json{{"truncated", true}, {"original_size", 70'000}, {"preview_chars", 4096}}));
  EXPECT_EQ(compact["pad"], original["pad"]);
  EXPECT_EQ(compact["tail"], original["tail"]);
  EXPECT_EQ(page["items"][1]["content"], original);

  Json whole = success_data(call("GET", "/api/conversations/msgs/messages/tool-1"));
  ASSERT_TRUE(whole.is_object());
  EXPECT_EQ(whole["type"], "tool_call");
  EXPECT_EQ(whole["content"], original);

  expect_error(call("GET", "/api/messages/search?keyword=%20%20"), 400, "BAD_REQUEST",
               "keyword must not be empty");
}

TEST_F(ConversationApi, PatchRefusesCreationAndRuntimeKeysAndChangesNothing) {
  seed_conversation({.id = "q-1", .extra = R"({"skills":["a"]})", .updated_at = 1000});
  seed_conversation(
      {.id = "acp-1", .type = "acp", .extra = R"({"backend":"claude"})", .updated_at = 1000});
  struct Case {
    std::string id;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"q-1", R"({"extra":{"skills":["b"]}})",
       "extra.skills and MCP snapshots are immutable post-creation"},
      {"acp-1", R"({"name":"renamed","extra":{"current_mode_id":"plan"}})",
       "ACP runtime current mode/model must be changed via /config-options, not "
       "conversation.extra"},
      {"acp-1", R"({"model":{"provider_id":"p","model":"m"}})",
       "top-level `model` is only accepted for qurors conversations; pass model via `extra` for "
       "acp"},
      {"acp-1", R"({"extra":{"workspace":"../../../../../../../../etc"}})",
       "Workspace directory must be an absolute path: ../../../../../../../../etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string before = sql(
        "SELECT name, extra, model, updated_at FROM conversations WHERE id = " + sql_text(c.id) +
        ";");
    expect_error(call("PATCH", "/api/conversations/" + c.id, c.body), 400, "BAD_REQUEST", c.error);
    EXPECT_EQ(sql("SELECT name, extra, model, updated_at FROM conversations WHERE id = " +
                  sql_text(c.id) + ";"),
              before);
  }
}

TEST_F(ConversationApi, PatchPinsStoresOnlyClientKeysAndAnnouncesTheChange) {
  seed_conversation({.id = "p-1", .extra = R"({"keep":1})"});
  auto ws = listen();

  const std::int64_t before = now_ms();
  Json pinned = success_data(call("PATCH", "/api/conversations/p-1", R"({"pinned":true})"));
  const std::int64_t after = now_ms();
  EXPECT_EQ(pinned["pinned"], true);
  const std::string stored = sql("SELECT pinned, pinned_at FROM conversations WHERE id = 'p-1';");
  ASSERT_TRUE(stored.starts_with("1|")) << stored;
  const std::int64_t pinned_at = std::stoll(stored.substr(2));
  EXPECT_GE(pinned_at, before);
  EXPECT_LE(pinned_at, after);
  EXPECT_EQ(pinned["pinned_at"], pinned_at);

  auto event = first_list_change(ws);
  ASSERT_TRUE(event.has_value()) << ws.error();
  EXPECT_EQ(*event, (Json{{"conversation_id", "p-1"}, {"action", "updated"}, {"source", nullptr}}));

  // Keys that only the server writes are dropped from a client's patch.
  Json patched = success_data(call("PATCH", "/api/conversations/p-1",
                                   R"({"extra":{"guide_mcp_config":{"token":"forged","url":"x"},)"
                                   R"("user_id":"intruder","note":"remember"}})"));
  EXPECT_EQ(patched["extra"]["note"], "remember");
  Json extra = stored_extra("p-1");
  EXPECT_EQ(extra["note"], "remember");
  EXPECT_EQ(extra["keep"], 1);
  EXPECT_FALSE(extra.contains("guide_mcp_config")) << extra.dump();
  EXPECT_FALSE(extra.contains("user_id")) << extra.dump();
  EXPECT_EQ(sql("SELECT user_id FROM conversations WHERE id = 'p-1';"), kLocalUser);
}

TEST_F(ConversationApi, ConcurrentPatchesOfDistinctKeysAreAllStored) {
  seed_conversation({.id = "busy-1"});
  constexpr int kPatches = 50;
  const std::uint16_t port = server_->port();
  std::vector<int> patch_status(kPatches, 0);
  std::vector<int> get_status(kPatches, 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPatches; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      try {
        patch_status[i] =
            quroui::testkit::http_request(
                port, "PATCH", "/api/conversations/busy-1", {{"Content-Type", "application/json"}},
                R"({"extra":{"key_)" + std::to_string(i) + R"(":)" + std::to_string(i) + "}}")
                .status;
      } catch (const std::exception&) {
        patch_status[i] = -1;
      }
    });
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      try {
        get_status[i] =
            quroui::testkit::http_request(port, "GET", "/api/conversations/busy-1").status;
      } catch (const std::exception&) {
        get_status[i] = -1;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  server_->out();

  for (int i = 0; i < kPatches; ++i) {
    EXPECT_EQ(patch_status[i], 200) << "PATCH " << i;
    EXPECT_EQ(get_status[i], 200) << "GET " << i;
  }
  Json extra = stored_extra("busy-1");
  for (int i = 0; i < kPatches; ++i) {
    const std::string key = "key_" + std::to_string(i);
    EXPECT_EQ(extra.value(key, Json()), i) << key << " lost: " << extra.dump();
  }
}

TEST_F(ConversationApi, McpTokensStayInTheRowAndOutOfEveryAnswer) {
  constexpr std::string_view kGuideSecret = "guide-secret-5f1c";
  constexpr std::string_view kTeamSecret = "team-secret-93ab";
  seed_conversation(
      {.id = "tok-1",
       .extra = R"({"guide_mcp_config":{"token":")" + std::string(kGuideSecret) +
                R"(","url":"http://127.0.0.1:9/mcp"},"team_mcp_stdio_config":{"token":")" +
                std::string(kTeamSecret) + R"(","command":"node"}})"});

  const std::pair<const char*, HttpResult> answers[] = {
      {"get", call("GET", "/api/conversations/tok-1")},
      {"list", call("GET", "/api/conversations")},
      {"patch", call("PATCH", "/api/conversations/tok-1", R"({"extra":{"note":"n"}})")},
  };
  for (const auto& [what, r] : answers) {
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    EXPECT_EQ(r.body.find(kGuideSecret), std::string::npos) << what << ": " << r.body;
    EXPECT_EQ(r.body.find(kTeamSecret), std::string::npos) << what << ": " << r.body;
  }
  Json extra = stored_extra("tok-1");
  EXPECT_EQ(extra["guide_mcp_config"]["token"], kGuideSecret);
  EXPECT_EQ(extra["team_mcp_stdio_config"]["token"], kTeamSecret);
  EXPECT_EQ(extra["note"], "n");
}

TEST_F(ConversationApi, DeleteRemovesEverythingOfTheConversationAndAnnouncesIt) {
  seed_with_history({.id = "del-1", .type = "acp"});
  ASSERT_EQ(stored_parts("del-1"), "1|2|1|1");
  auto ws = listen();

  auto r = call("DELETE", "/api/conversations/del-1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");
  EXPECT_EQ(stored_parts("del-1"), "0|0|0|0");

  auto event = first_list_change(ws);
  ASSERT_TRUE(event.has_value()) << ws.error();
  EXPECT_EQ(*event,
            (Json{{"conversation_id", "del-1"}, {"action", "deleted"}, {"source", nullptr}}));

  expect_error(call("DELETE", "/api/conversations/del-1"), 404, "NOT_FOUND",
               "Conversation del-1 not found");
}

TEST_F(ConversationApi, DeleteThatTheDatabaseRefusesKeepsEverything) {
  seed_with_history({.id = "del-2", .type = "acp"});
  sql("CREATE TRIGGER block_delete BEFORE DELETE ON conversations WHEN old.id = 'del-2' "
      "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  auto ws = listen();

  expect_error(call("DELETE", "/api/conversations/del-2"), 500, "INTERNAL_ERROR",
               "Internal server error.");
  EXPECT_EQ(stored_parts("del-2"), "1|2|1|1");
  EXPECT_EQ(call("GET", "/api/conversations/del-2").status, 200);
  expect_no_list_change_before_update(ws, "del-2");

  // Once the database allows it, the same conversation goes.
  sql("DROP TRIGGER block_delete;");
  EXPECT_EQ(call("DELETE", "/api/conversations/del-2").status, 200);
  EXPECT_EQ(stored_parts("del-2"), "0|0|0|0");
}

TEST_F(ConversationApi, ResetEmptiesTheHistoryQuietly) {
  seed_with_history({.id = "rst-1", .extra = R"({"keep":true})", .updated_at = 1000});
  auto ws = listen();

  auto r = call("POST", "/api/conversations/rst-1/reset");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true})");

  Json messages = success_data(call("GET", "/api/conversations/rst-1/messages"));
  EXPECT_EQ(messages["items"], Json::array());
  EXPECT_EQ(messages["total"], 0);
  EXPECT_EQ(stored_parts("rst-1"), "1|0|0|1");
  Json conversation = success_data(call("GET", "/api/conversations/rst-1"));
  EXPECT_EQ(conversation["status"], "pending");
  EXPECT_EQ(conversation["extra"]["keep"], true);
  EXPECT_GT(conversation["modified_at"].get<std::int64_t>(), 1000);

  // The reset announced nothing.
  expect_no_list_change_before_update(ws, "rst-1");
}

TEST_F(ConversationApi, ArtifactsListLegacyJobMessagesAndChangeOnlyStoredOnes) {
  seed_conversation({.id = "art-conv"});
  seed_artifact("art-1", "art-conv", 1000);
  const std::string trigger = R"({"cronJobId":"job-7","title":"nightly"})";
  seed_message({.id = "ct-1",
                .conversation_id = "art-conv",
                .type = "cron_trigger",
                .content = trigger,
                .created_at = 2000});

  Json list = success_data(call("GET", "/api/conversations/art-conv/artifacts"));
  ASSERT_EQ(ids_of(list), (std::vector<std::string>{"art-1", "legacy-cron-trigger:ct-1"}));
  EXPECT_EQ(list[1], (Json{{"id", "legacy-cron-trigger:ct-1"},
                           {"conversation_id", "art-conv"},
                           {"cron_job_id", "job-7"},
                           {"kind", "cron_trigger"},
                           {"status", "active"},
                           {"payload", Json::parse(trigger)},
                           {"created_at", 2000},
                           {"updated_at", 2000}}));

  auto ws = listen();
  Json changed = success_data(
      call("PATCH", "/api/conversations/art-conv/artifacts/art-1", R"({"status":"saved"})"));
  EXPECT_EQ(changed["id"], "art-1");
  EXPECT_EQ(changed["status"], "saved");
  EXPECT_EQ(changed["payload"], (Json{{"skill", "tidy"}}));
  EXPECT_EQ(sql("SELECT status FROM conversation_artifacts WHERE id = 'art-1';"), "saved");
  auto event = await_event(ws, "conversation.artifact");
  ASSERT_TRUE(event.has_value()) << ws.error();
  EXPECT_EQ(*event, changed);

  expect_error(call("PATCH", "/api/conversations/art-conv/artifacts/legacy-cron-trigger:ct-1",
                    R"({"status":"dismissed"})"),
               404, "NOT_FOUND", "Artifact legacy-cron-trigger:ct-1 not found");
}

TEST_F(ConversationApi, WorkspaceBrowseListsDirectoriesFirstInsideTheWorkspaceOnly) {
  TempDir workspace("e2e-workspace");
  fs::create_directories(workspace / "zeta");
  fs::create_directories(workspace / "Beta");
  fs::create_directories(workspace / "a/b/c/d/e/f/g/h/i/j/k");
  std::ofstream(workspace / "alpha.txt") << "a";
  std::ofstream(workspace / "Gamma.md") << "g";
  // Links that cannot be followed are left out; they must not hide the rest.
  fs::create_symlink("nowhere", workspace / "dangling");
  fs::create_symlink("looping", workspace / "looping");
  seed_conversation({.id = "ws-1", .extra = Json{{"workspace", workspace.path().string()}}.dump()});

  using Entries = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string path;
    std::optional<Entries> entries;  // nullopt: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"/",
       Entries{{"a", "directory"},
               {"Beta", "directory"},
               {"zeta", "directory"},
               {"alpha.txt", "file"},
               {"Gamma.md", "file"}},
       ""},
      {"a/b/c/d/e/f/g/h/i/j", Entries{{"k", "directory"}}, ""},
      {"a/b/c/d/e/f/g/h/i/j/k", std::nullopt, "Directory depth exceeds maximum of 10"},
      {"a/../b", std::nullopt, "Path traversal outside workspace is not allowed"},
      {"alpha.txt", std::nullopt, "Path is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call("GET", "/api/conversations/ws-1/workspace?path=" + c.path);
    if (!c.entries) {
      expect_error(r, 400, "BAD_REQUEST", c.error);
      continue;
    }
    Entries got;
    for (const auto& e : success_data(r))
      got.emplace_back(e.value("name", ""), e.value("type", ""));
    EXPECT_EQ(got, *c.entries);
  }
}

TEST_F(ConversationApi, ActiveCountIsZeroWithoutLiveAgents) {
  auto r = call("GET", "/api/conversations/active-count");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"data":{"count":0}})");
}

TEST(ConversationApiRemote, RoutesRefuseRequestsWithoutAToken) {
  TempDir dir("e2e-conversation-remote");
  auto server = ServerProcess::remote(dir.path());
  for (const char* target :
       {"/api/conversations", "/api/conversations/c-1", "/api/conversations/active-count",
        "/api/conversations/c-1/messages", "/api/conversations/c-1/workspace?path=/",
        "/api/messages/search?keyword=x"}) {
    SCOPED_TRACE(target);
    expect_error(server.get(target), 401, "UNAUTHORIZED", "Authentication required");
  }
}

// --- creation ----------------------------------------------------------------

TEST_F(ConversationApi, CreateMakesTheWorkspaceRowsAndSessionAndAnnouncesIt) {
  auto ws = listen();
  auto r = call("POST", "/api/conversations", R"({"type":"acp","extra":{"backend":"claude"}})");
  ASSERT_EQ(r.status, 201) << r.body;
  const Json body = parse_or_fail(r.body);
  ASSERT_EQ(body.size(), 2u) << r.body;
  EXPECT_EQ(body["success"], true);
  const Json& data = body["data"];
  const std::string id = data["id"];
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(data["status"], "pending");
  EXPECT_EQ(data["source"], "quroui");
  const fs::path workspace = dir_ / "conversations" / ("claude-temp-" + id);
  EXPECT_TRUE(fs::is_directory(workspace));
  EXPECT_EQ(data["extra"]["workspace"], workspace.string());
  EXPECT_EQ(data["extra"]["is_temporary_workspace"], true);

  EXPECT_EQ(sql("SELECT extra FROM conversations WHERE id = " + sql_text(id) + ";"),
            R"({"backend":"claude","mcp_server_ids":[],"mcp_servers":[],"mcp_statuses":[],)"
            R"("skills":["pellix-skills"],"workspace":")" +
                workspace.string() + R"("})");
  EXPECT_EQ(sql("SELECT agent_id || '|' || session_status || '|' || session_config FROM "
                "acp_session WHERE conversation_id = " +
                sql_text(id) + ";"),
            "2d23ff1c|idle|{}");
  auto event = first_list_change(ws);
  ASSERT_TRUE(event.has_value()) << ws.error();
  EXPECT_EQ(*event, (Json{{"conversation_id", id}, {"action", "created"}, {"source", "quroui"}}));
  ASSERT_TRUE(server_->wait_for_output(
      [&](const std::string& out) {
        return out.find("Conversation created (no assistant) conversation_id=" + id) !=
               std::string::npos;
      },
      milliseconds(5000)));

  auto model = call("POST", "/api/conversations",
                    R"({"type":"acp","extra":{"backend":"claude","current_model_id":"m"}})");
  ASSERT_EQ(model.status, 201) << model.body;
  const std::string model_id = parse_or_fail(model.body)["data"]["id"];
  EXPECT_EQ(sql("SELECT session_config FROM acp_session WHERE conversation_id = " +
                sql_text(model_id) + ";"),
            R"({"runtime":{"current_model_id":"m"}})");
}

TEST_F(ConversationApi, CreateRefusalsAnswerTheirErrorsAndMakeNothing) {
  const fs::path missing = dir_ / "no-such-dir";
  const struct {
    const char* path;
    std::string content_type;
    std::string body;
    int status;
    std::string code;
    std::string error;
  } cases[] = {
      {"/api/conversations", "application/json", R"({"type":"qurors","extra":{}})", 400,
       "BAD_REQUEST", "This agent type is no longer supported for new conversations."},
      {"/api/conversations", "application/json",
       R"({"type":"acp","model":{"provider_id":"p","model":"m"},"extra":{}})", 400, "BAD_REQUEST",
       "top-level `model` is only accepted for qurors conversations; pass model via `extra` for "
       "acp"},
      {"/api/conversations", "text/plain", R"({"type":"acp","extra":{}})", 415,
       "UNSUPPORTED_MEDIA_TYPE", "Unsupported media type."},
      {"/api/conversations", "application/json", R"({"type":"acp"})", 400, "BAD_REQUEST",
       "Invalid JSON request body."},
      {"/api/conversations/clone", "application/json", R"({"type":"acp","extra":{}})", 400,
       "BAD_REQUEST", "Invalid JSON request body."},
      {"/api/conversations", "application/json", R"({"type":"acp","extra":{"workspace":"  "}})",
       400, "BAD_REQUEST", "Workspace directory is empty"},
      {"/api/conversations", "application/json",
       R"({"type":"acp","extra":{"workspace":")" + missing.string() + R"("}})", 400,
       "WORKSPACE_PATH_UNAVAILABLE", "Workspace path is unavailable."},
      // Relative paths exist from the server's working directory, which the
      // user never chose.
      {"/api/conversations", "application/json",
       R"({"type":"acp","extra":{"workspace":"../../../../../../../../etc"}})", 400, "BAD_REQUEST",
       "Workspace directory must be an absolute path: ../../../../../../../../etc"},
      {"/api/conversations", "application/json", R"({"type":"acp","extra":{"workspace":"."}})", 400,
       "BAD_REQUEST", "Workspace directory must be an absolute path: ."},
      {"/api/conversations", "application/json", R"({"type":"acp","extra":{"backend":"a/b"}})", 400,
       "BAD_REQUEST", ""},
      // No agent has it: every message would fail.
      {"/api/conversations", "application/json",
       R"({"type":"acp","extra":{"agent_id":"no-such-agent","backend":"claude"}})", 400,
       "BAD_REQUEST",
       "No agent has the id 'no-such-agent' given as `agent_id`; GET /api/agents lists the agents "
       "and their ids"},
  };
  for (const auto& c : cases) {
    auto r = server_->request("POST", c.path, {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    const Json body = parse_or_fail(r.body);
    EXPECT_EQ(body["code"], c.code) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << c.body;
    }
    if (c.code == "WORKSPACE_PATH_UNAVAILABLE") {
      EXPECT_EQ(body["details"], (Json{{"field", "workspace"},
                                       {"workspace_path", missing.string()},
                                       {"operation", "create"}}));
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM conversations;"), "0");
  EXPECT_FALSE(fs::exists(dir_ / "conversations") && !fs::is_empty(dir_ / "conversations"));

  auto wrapped = call("POST", "/api/conversations/clone",
                      R"({"conversation":{"type":"acp","name":"copy","extra":{}},"more":1})");
  ASSERT_EQ(wrapped.status, 201) << wrapped.body;
  EXPECT_EQ(parse_or_fail(wrapped.body)["data"]["name"], "copy");
  // The built-in Claude Code row's id is an agent.
  auto by_id =
      call("POST", "/api/conversations", R"({"type":"acp","extra":{"agent_id":"2d23ff1c"}})");
  EXPECT_EQ(by_id.status, 201) << by_id.body;
}

// An `extra` of about `bytes` of compact text: one long note.
std::string extra_with_note(std::size_t bytes) {
  return R"({"backend":"claude","note":")" + std::string(bytes - 32, 'n') + "\"}";
}

TEST_F(ConversationApi, ExtraOverTheLimitIsRefusedEverywhereAndLargeStoredRowsStillLoad) {
  constexpr std::size_t kLimit = 256 * 1024;
  const std::string over = extra_with_note(kLimit + 100);
  // A row stored before there was a limit (made by SQLite itself: the
  // command line could not carry it).
  constexpr std::size_t kLegacyNote = 3 * kLimit;
  sql("INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, updated_at) "
      "VALUES ('old-1', " +
      sql_text(kLocalUser) +
      ", 'old', 'acp', "
      "'{\"backend\":\"claude\",\"note\":\"' || replace(hex(zeroblob(" +
      std::to_string(kLegacyNote) + ")), '00', 'n') || '\"}', 'finished', 1, 1000);");
  const std::string legacy_size = std::to_string(kLegacyNote + 30);
  ASSERT_EQ(sql("SELECT length(extra) FROM conversations WHERE id = 'old-1';"), legacy_size);
  auto fresh = call("POST", "/api/conversations", R"({"type":"acp","extra":{"backend":"claude"}})");
  ASSERT_EQ(fresh.status, 201) << fresh.body;
  const std::string fresh_id = parse_or_fail(fresh.body)["data"]["id"];
  const std::string fresh_extra = stored_extra(fresh_id).dump();

  const struct {
    const char* name;
    const char* method;
    std::string path;
    std::string body;
  } cases[] = {
      {"create", "POST", "/api/conversations", R"({"type":"acp","extra":)" + over + "}"},
      {"create, array form", "POST", "/api/conversations",
       R"(["acp",null,null,null,null,null,)" + over + "]"},
      {"create, the whole body limit", "POST", "/api/conversations",
       R"({"type":"acp","extra":)" + extra_with_note(9'500'000) + "}"},
      {"clone", "POST", "/api/conversations/clone",
       R"({"conversation":{"type":"acp","extra":)" + over + "}}"},
      {"update", "PATCH", "/api/conversations/" + fresh_id, R"({"extra":)" + over + "}"},
      {"update that grows past the limit", "PATCH", "/api/conversations/" + fresh_id,
       R"({"extra":{"a":")" + std::string(kLimit / 2, 'a') + R"(","b":")" +
           std::string(kLimit / 2, 'b') + R"("}})"},
      {"update that grows a large row", "PATCH", "/api/conversations/old-1",
       R"({"extra":{"more":"x"}})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body.substr(0, 300);
    const Json body = parse_or_fail(r.body);
    EXPECT_EQ(body["code"], "BAD_REQUEST") << c.name;
    EXPECT_EQ(body["error"],
              "`extra` is too large: at most 262144 bytes of JSON text may be stored")
        << c.name;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM conversations;"), "2");
  EXPECT_EQ(stored_extra(fresh_id).dump(), fresh_extra);

  // The limit is on the stored text: escapes that store shorter than they
  // were sent do not count.
  std::string escaped = R"({"type":"acp","extra":{"backend":"claude","note":")";
  for (std::size_t i = 0; i < kLimit / 5; ++i) escaped += "\\u00e9";
  auto roomy = call("POST", "/api/conversations", escaped + R"("}})");
  ASSERT_EQ(roomy.status, 201) << roomy.body.substr(0, 300);
  const std::string roomy_id = parse_or_fail(roomy.body)["data"]["id"];
  EXPECT_EQ(sql("SELECT length(extra) FROM conversations WHERE id = 'old-1';"), legacy_size);

  // The large row still reads, in the list and alone, and may shrink.
  auto one = call("GET", "/api/conversations/old-1");
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(success_data(one)["extra"]["note"].get<std::string>().size(), kLegacyNote);
  auto list = success_data(call("GET", "/api/conversations"));
  EXPECT_EQ(ids_of(list["items"]), (std::vector<std::string>{roomy_id, fresh_id, "old-1"}));
  auto shrink = call("PATCH", "/api/conversations/old-1", R"({"extra":{"note":"short"}})");
  EXPECT_EQ(shrink.status, 200) << shrink.body.substr(0, 300);
  EXPECT_EQ(stored_extra("old-1")["note"], "short");
}

TEST_F(ConversationApi, ClientsCannotSetTheServerOwnedKeys) {
  auto r =
      call("POST", "/api/conversations",
           R"({"type":"acp","extra":{"cli_path":"/opt/agent","teamId":"t1","user_id":"someone",)"
           R"("guide_mcp_config":{"port":1,"token":"g","binary_path":"/b"},)"
           R"("team_mcp_stdio_config":{"team_id":"t1","port":1,"token":"k","slot_id":"s",)"
           R"("binary_path":"/b"}}})");
  ASSERT_EQ(r.status, 201) << r.body;
  const Json stored = stored_extra(parse_or_fail(r.body)["data"]["id"].get<std::string>());
  EXPECT_EQ(stored["cli_path"], "/opt/agent");
  for (const char* key : {"teamId", "user_id", "guide_mcp_config", "team_mcp_stdio_config"}) {
    EXPECT_FALSE(stored.contains(key)) << key << " in " << stored.dump();
  }
}

TEST_F(ConversationApi, McpServersAreJudgedAgainstTheAgentAndSessionServersStart) {
  const fs::path everything = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" /
                              ".bin" / "mcp-server-everything";
  if (!fs::exists(everything)) GTEST_SKIP() << "the test peers are not installed";
  sql("INSERT INTO mcp_servers (id, name, enabled, transport_type, transport_config, created_at, "
      "updated_at) VALUES "
      "('m1', 'everything', 1, 'stdio', " +
      sql_text(Json{{"command", everything.string()}, {"args", Json::array()}}.dump()) +
      ", 1, 1), ('m2', 'missing', 1, 'stdio', '{\"command\":\"no-such-cmd\"}', 2, 2), "
      "('m3', 'remote', 1, 'sse', '{\"url\":\"http://127.0.0.1:9/sse\"}', 3, 3);");
  auto statuses_of = [&](const std::string& extra) {
    auto r = call("POST", "/api/conversations", R"({"type":"acp","extra":)" + extra + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return stored_extra(parse_or_fail(r.body)["data"]["id"].get<std::string>());
  };
  const Json claude = statuses_of(R"({"backend":"claude"})");
  EXPECT_EQ(claude["mcp_statuses"],
            Json::parse(R"([{"id":"m1","name":"everything","status":"loaded"},)"
                        R"({"id":"m2","name":"missing","status":"failed",)"
                        R"("reason":"command 'no-such-cmd' was not found in PATH"},)"
                        R"({"id":"m3","name":"remote","status":"unsupported",)"
                        R"("reason":"transport 'sse' is not supported by this agent"}])"))
      << claude.dump();
  const Json qwen = statuses_of(R"({"agent_id":"26a946ed"})");
  EXPECT_EQ(qwen["mcp_statuses"][2]["status"], "loaded") << qwen.dump();
  EXPECT_EQ(statuses_of(R"({"backend":"claude","selected_mcp_server_ids":[]})")["mcp_server_ids"],
            Json::array());

  const Json session = statuses_of(
      R"({"backend":"claude","selected_mcp_server_ids":[],"selected_session_mcp_servers":[)"
      R"({"id":"s1","name":"session-everything","transport":{"type":"stdio","command":")" +
      everything.string() + R"("}}]})");
  ASSERT_EQ(session["session_mcp_servers"].size(), 1u) << session.dump();
  EXPECT_EQ(session["mcp_statuses"],
            Json::parse(R"([{"id":"s1","name":"session-everything","status":"loaded"}])"));
  // The stored entry, as a client of the official SDK starts it.
  auto listed = quroui::testkit::run_process(
      {"env", "MCP_SDK_ROOT=" + (fs::path(QUROUI_SOURCE_DIR) / ".node-peers").string(), "node",
       (fs::path(QUROUI_SOURCE_DIR) / "tests" / "mcp_client" / "list_tools.mjs").string(),
       session["session_mcp_servers"][0].dump()},
      std::chrono::seconds(60));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("echo\n"), std::string::npos) << listed.out;
}

TEST_F(ConversationApi, APresetAssistantIsFrozenWithTheRequestsOverrides) {
  sql("INSERT INTO assistant_definitions (definition_id, assistant_key, source, owner_type, name, "
      "agent_backend, rule_resource_type, default_model_mode, default_model_value, "
      "default_permission_mode, default_skills_mode, default_mcps_mode, created_at, updated_at) "
      "VALUES ('d1', 'helper', 'user', 'user', 'Helper', 'claude', 'none', 'fixed', 'fixed', "
      "'auto', 'auto', 'auto', 1, 1);"
      "INSERT INTO assistant_preferences (definition_id, last_model_id, last_permission_value, "
      "created_at, updated_at) VALUES ('d1', 'remembered', 'old', 1, 1);");
  auto r = call("POST", "/api/conversations",
                R"({"type":"acp","assistant":{"id":"helper","conversation_overrides":)"
                R"({"model":"m2","permission":"p2"}},"extra":{"backend":"claude"}})");
  ASSERT_EQ(r.status, 201) << r.body;
  const std::string id = parse_or_fail(r.body)["data"]["id"];
  const Json stored = stored_extra(id);
  EXPECT_EQ(stored["current_model_id"], "m2") << stored.dump();
  EXPECT_EQ(stored["preset_assistant_id"], "helper");
  EXPECT_EQ(sql("SELECT assistant_definition_id || '|' || resolved_model_id || '|' || "
                "resolved_permission_value FROM conversation_assistant_snapshots WHERE "
                "conversation_id = " +
                sql_text(id) + ";"),
            "d1|m2|p2");
  EXPECT_EQ(sql("SELECT last_model_id || '|' || last_permission_value FROM assistant_preferences "
                "WHERE definition_id = 'd1';"),
            "remembered|p2");
}

}  // namespace
}  // namespace e2e
