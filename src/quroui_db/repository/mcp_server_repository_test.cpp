#include "quroui_db/repository/mcp_server_repository.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quroui_common/timestamp.h"
#include "quroui_db/repository/repo_test_fixture.h"

namespace quroui::db {
namespace {

using models::McpServerRow;
using testing::expect_error;
using testing::run_parallel;
using testing::run_task;
using namespace std::string_literals;

CreateMcpServerParams server(std::string name) {
  return CreateMcpServerParams{.name = std::move(name),
                               .description = "files",
                               .enabled = true,
                               .transport_type = "stdio",
                               .transport_config = R"({"command":"npx","args":["srv"]})",
                               .tools = R"([{"name":"read"}])",
                               .original_json = R"({"mcpServers":{}})",
                               .builtin = false};
}

std::vector<std::string> names_of(const std::vector<McpServerRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

class McpServerRepositoryTest : public testing::RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    repo_ = std::make_shared<SqliteMcpServerRepository>(db());
  }
  McpServerRow create(std::string name) {
    auto r = run_task(repo_->create(server(std::move(name))));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : McpServerRow{};
  }
  std::optional<McpServerRow> any(const std::string& id) {
    return run_task(repo_->find_by_id_any(id)).value();
  }
  std::shared_ptr<IMcpServerRepository> repo_;
};

TEST_F(McpServerRepositoryTest, CreateMakesANewActiveServer) {
  const std::int64_t before = common::now_ms();
  McpServerRow a = create("alpha");
  EXPECT_TRUE(a.id.starts_with("mcp_"));
  EXPECT_EQ(a.id.size(), 4u + 36u);
  EXPECT_EQ(a.last_test_status, "disconnected");
  EXPECT_FALSE(a.last_connected);
  EXPECT_FALSE(a.deleted_at);
  EXPECT_GE(a.created_at, before);
  EXPECT_EQ(a.created_at, a.updated_at);
  EXPECT_EQ(a.transport_config, server("alpha").transport_config);
  EXPECT_EQ(run_task(repo_->find_by_id(a.id)).value(), a);
  EXPECT_EQ(run_task(repo_->find_by_name("alpha")).value(), a);
  EXPECT_FALSE(run_task(repo_->find_by_name("Alpha")).value());  // names compare exactly

  create("beta");
  EXPECT_EQ(names_of(run_task(repo_->list()).value()), (std::vector<std::string>{"alpha", "beta"}));
  auto dup = run_task(repo_->create(server("alpha")));
  expect_error(dup, DbError::Kind::Conflict, "MCP server name 'alpha' already exists");
  EXPECT_EQ(dup.error().message(), "Duplicate record: MCP server name 'alpha' already exists");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 2);
}

TEST_F(McpServerRepositoryTest, DeleteIsSoftAndKeepsTheName) {
  McpServerRow a = create("alpha");
  ASSERT_TRUE(run_task(repo_->remove(a.id)));

  EXPECT_FALSE(run_task(repo_->find_by_id(a.id)).value());
  EXPECT_FALSE(run_task(repo_->find_by_name("alpha")).value());
  EXPECT_TRUE(run_task(repo_->list()).value().empty());
  auto deleted = any(a.id);
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->enabled);
  EXPECT_EQ(deleted->deleted_at, deleted->updated_at);
  EXPECT_EQ(run_task(repo_->find_by_name_any("alpha")).value(), deleted);

  const std::string missing = "MCP server '" + a.id + "' not found";
  expect_error(run_task(repo_->remove(a.id)), DbError::Kind::NotFound, missing);
  expect_error(run_task(repo_->update_status(a.id, "connected", 5)), DbError::Kind::NotFound,
               missing);
  expect_error(run_task(repo_->update_tools(a.id, "[]")), DbError::Kind::NotFound, missing);
  expect_error(run_task(repo_->create(server("alpha"))), DbError::Kind::Conflict,
               "MCP server name 'alpha' already exists");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), 1);
  EXPECT_EQ(any(a.id), deleted);
}

TEST_F(McpServerRepositoryTest, UpdateMergesAndCanRestore) {
  struct Case {
    const char* name;
    bool delete_first;
    UpdateMcpServerParams change;
    void (*expect)(McpServerRow&);
  };
  const std::vector<Case> cases = {
      {"nothing present moves only updated_at", false, {}, [](McpServerRow&) {}},
      {"values and nulls",
       false,
       {.name = "renamed",
        .transport_type = "http",
        .transport_config = R"({"url":"u"})",
        .description = base::Patch<std::string>::null(),
        .tools = R"([])"s,
        .original_json = base::Patch<std::string>::null(),
        .enabled = false,
        .builtin = true},
       [](McpServerRow& r) {
         r.name = "renamed";
         r.transport_type = "http";
         r.transport_config = R"({"url":"u"})";
         r.description = std::nullopt;
         r.tools = "[]";
         r.original_json = std::nullopt;
         r.enabled = false;
         r.builtin = true;
       }},
      {"a deleted server stays deleted",
       true,
       {.description = "d"s},
       [](McpServerRow& r) { r.description = "d"; }},
      {"null deleted_at restores it, still off",
       true,
       {.deleted_at = base::Patch<std::int64_t>::null()},
       [](McpServerRow& r) { r.deleted_at = std::nullopt; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpServerRow row = create("server" + std::to_string(n++));
    if (c.delete_first) {
      ASSERT_TRUE(run_task(repo_->remove(row.id)));
    }
    exec(
        "UPDATE mcp_servers SET last_test_status = 'connected', last_connected = 9, "
        "updated_at = 1, created_at = 1 WHERE id = '" +
        row.id + "'");
    McpServerRow expected = *any(row.id);
    c.expect(expected);
    auto updated = run_task(repo_->update(row.id, c.change));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_GT(updated->updated_at, 1);
    expected.updated_at = updated->updated_at;
    EXPECT_EQ(*updated, expected);  // status, last connection and created_at kept
    EXPECT_EQ(any(row.id), expected);
  }
  auto restored = any(run_task(repo_->find_by_name_any("server3")).value()->id);
  EXPECT_FALSE(restored->enabled);
  EXPECT_EQ(run_task(repo_->find_by_id(restored->id)).value(), restored);

  // Renaming onto another server's name (live or deleted) changes nothing.
  McpServerRow before = *any(restored->id);
  for (const char* taken : {"renamed", "server2"}) {
    auto clash = run_task(repo_->update(restored->id, {.name = taken, .enabled = true}));
    expect_error(clash, DbError::Kind::Conflict,
                 fmt::format("MCP server name '{}' already exists", taken));
  }
  EXPECT_EQ(any(restored->id), before);
  expect_error(run_task(repo_->update("mcp_none", {})), DbError::Kind::NotFound,
               "MCP server 'mcp_none' not found");
}

TEST_F(McpServerRepositoryTest, StatusAndTools) {
  McpServerRow a = create("alpha");
  ASSERT_TRUE(run_task(repo_->update_status(a.id, "connected", 1234)));
  ASSERT_TRUE(run_task(repo_->update_status(a.id, "error", std::nullopt)));
  McpServerRow after = *any(a.id);
  EXPECT_EQ(after.last_test_status, "error");
  EXPECT_EQ(after.last_connected, 1234);
  EXPECT_GE(after.updated_at, a.updated_at);

  ASSERT_TRUE(run_task(repo_->update_tools(a.id, R"([{"name":"w"}])")));
  EXPECT_EQ(any(a.id)->tools, R"([{"name":"w"}])");
  ASSERT_TRUE(run_task(repo_->update_tools(a.id, std::nullopt)));
  EXPECT_FALSE(any(a.id)->tools);
}

// A test's outcome lands whole: status, time and tools together, the time
// kept when none is given, and a deleted server is left untouched.
TEST_F(McpServerRepositoryTest, TestOutcomeIsOneWrite) {
  McpServerRow a = create("alpha");
  ASSERT_TRUE(run_task(repo_->update_test_outcome(a.id, "connected", 1234, R"([{"name":"w"}])")));
  McpServerRow ok = *any(a.id);
  EXPECT_EQ(ok.last_test_status, "connected");
  EXPECT_EQ(ok.last_connected, 1234);
  EXPECT_EQ(ok.tools, R"([{"name":"w"}])");

  ASSERT_TRUE(run_task(repo_->update_test_outcome(a.id, "error", std::nullopt, std::nullopt)));
  McpServerRow failed = *any(a.id);
  EXPECT_EQ(failed.last_test_status, "error");
  EXPECT_EQ(failed.last_connected, 1234);
  EXPECT_FALSE(failed.tools);

  ASSERT_TRUE(run_task(repo_->remove(a.id)));
  expect_error(run_task(repo_->update_test_outcome(a.id, "connected", 99, "[]")),
               DbError::Kind::NotFound, "MCP server '" + a.id + "' not found");
  McpServerRow deleted = *any(a.id);
  EXPECT_EQ(deleted.last_test_status, "error");
  EXPECT_EQ(deleted.last_connected, 1234);
  EXPECT_FALSE(deleted.tools);
}

TEST_F(McpServerRepositoryTest, ListByIdsKeepsTheGivenOrder) {
  McpServerRow a = create("a");
  McpServerRow b = create("b");
  create("c");
  ASSERT_TRUE(run_task(repo_->remove(b.id)));
  auto rows = run_task(repo_->list_by_ids_any({b.id, "mcp_x", a.id, b.id}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(names_of(*rows), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_TRUE((*rows)[0].deleted_at);
  EXPECT_TRUE(run_task(repo_->list_by_ids_any({})).value().empty());
}

TEST_F(McpServerRepositoryTest, BatchUpsertUpdatesInPlaceOrCreates) {
  McpServerRow existing = create("alpha");
  ASSERT_TRUE(run_task(repo_->update_status(existing.id, "connected", 77)));

  CreateMcpServerParams changed = server("alpha");
  changed.transport_type = "sse";
  changed.transport_config = R"({"url":"https://x"})";
  changed.description = std::nullopt;
  changed.tools = std::nullopt;
  changed.enabled = false;
  changed.builtin = true;
  auto rows = run_task(repo_->batch_upsert({server("gamma"), changed}));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "gamma");
  EXPECT_EQ((*rows)[0].last_test_status, "disconnected");
  const McpServerRow& alpha = (*rows)[1];
  EXPECT_EQ(alpha.id, existing.id);
  EXPECT_EQ(alpha.created_at, existing.created_at);
  EXPECT_EQ(alpha.last_test_status, "connected");
  EXPECT_EQ(alpha.last_connected, 77);
  EXPECT_EQ(alpha.transport_type, "sse");
  EXPECT_FALSE(alpha.description);
  EXPECT_FALSE(alpha.tools);
  EXPECT_EQ(alpha.original_json, changed.original_json);
  EXPECT_FALSE(alpha.enabled);
  EXPECT_TRUE(alpha.builtin);
  EXPECT_EQ(any(existing.id), alpha);
  EXPECT_TRUE(run_task(repo_->batch_upsert({})).value().empty());
}

TEST_F(McpServerRepositoryTest, BatchUpsertIsAllOrNothing) {
  McpServerRow alpha = create("alpha");
  McpServerRow gone = create("gone");
  ASSERT_TRUE(run_task(repo_->remove(gone.id)));
  const std::int64_t servers = count("SELECT COUNT(*) FROM mcp_servers");

  CreateMcpServerParams changed = server("alpha");
  changed.transport_type = "http";
  // The third item's name is held by a deleted server: it fails on create.
  auto r = run_task(repo_->batch_upsert({changed, server("new"), server("gone")}));
  expect_error(r, DbError::Kind::Conflict, "MCP server name 'gone' already exists");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mcp_servers"), servers);
  EXPECT_FALSE(run_task(repo_->find_by_name("new")).value());
  EXPECT_EQ(any(alpha.id), alpha);
}

TEST_F(McpServerRepositoryTest, OverlappingUpdatesKeepEveryChange) {
  McpServerRow row = create("alpha");
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  using Make = UpdateMcpServerParams (*)(std::string);
  const Make writers[] = {
      [](std::string v) { return UpdateMcpServerParams{.transport_config = std::move(v)}; },
      [](std::string v) { return UpdateMcpServerParams{.description = std::move(v)}; },
      [](std::string v) { return UpdateMcpServerParams{.tools = std::move(v)}; },
      [](std::string v) { return UpdateMcpServerParams{.original_json = std::move(v)}; },
  };
  auto writer = [](std::shared_ptr<IMcpServerRepository> repo, std::string id, Make make, int which,
                   std::atomic<int>& failures) -> base::Task<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await repo->update(id, make(fmt::format("w{}-{}", which, i)));
      if (!r) ++failures;
    }
  };
  std::vector<base::Task<void>> tasks;
  for (int w = 0; w < 4; ++w) tasks.push_back(writer(repo_, row.id, writers[w], w, failures));
  run_parallel(std::move(tasks), 4);

  EXPECT_EQ(failures.load(), 0);
  McpServerRow last = *any(row.id);
  EXPECT_EQ(last.transport_config, fmt::format("w0-{}", kRounds - 1));
  EXPECT_EQ(last.description, fmt::format("w1-{}", kRounds - 1));
  EXPECT_EQ(last.tools, fmt::format("w2-{}", kRounds - 1));
  EXPECT_EQ(last.original_json, fmt::format("w3-{}", kRounds - 1));
}

}  // namespace
}  // namespace quroui::db
