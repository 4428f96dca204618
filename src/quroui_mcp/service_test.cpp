#include "quroui_mcp/service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "quroui_mcp/test_support.h"

namespace quroui::mcp {
namespace {

using api_types::CreateMcpServerRequest;
using api_types::ImportMcpServerRequest;
using api_types::McpServerResponse;
using api_types::McpStdioTransport;
using api_types::McpTransport;
using api_types::UpdateMcpServerRequest;

McpTransport command_line(std::string command) { return McpStdioTransport{std::move(command)}; }

CreateMcpServerRequest create(std::string name, std::string command = "npx -y pkg",
                              bool builtin = false) {
  return CreateMcpServerRequest{.name = std::move(name),
                                .description = "files",
                                .transport = command_line(std::move(command)),
                                .original_json = "{\"x\":1}",
                                .builtin = builtin};
}

ImportMcpServerRequest entry(std::string name, std::string command,
                             std::optional<bool> enabled = std::nullopt) {
  return ImportMcpServerRequest{.name = std::move(name),
                                .description = std::nullopt,
                                .transport = command_line(std::move(command)),
                                .original_json = std::nullopt,
                                .builtin = false,
                                .enabled = enabled};
}

std::vector<std::string> names(const std::vector<McpServerResponse>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.name);
  return out;
}

class McpConfigServiceTest : public testing::CatalogueTest {
 protected:
  McpServerResponse add(CreateMcpServerRequest request) {
    auto added = run(service().add_server(std::move(request)));
    EXPECT_TRUE(added) << added.error().to_string();
    return added ? *added : McpServerResponse{};
  }
  std::string column(const std::string& id, const std::string& expr) {
    return one<std::string>("SELECT CAST(" + expr + " AS TEXT) FROM mcp_servers WHERE id = '" + id +
                            "'")
        .value_or("<no row>");
  }
  std::int64_t rows() { return count("SELECT COUNT(*) FROM mcp_servers"); }
};

TEST_F(McpConfigServiceTest, AddStoresANewServerSwitchedOffWithItsCommandSplit) {
  const McpServerResponse fs =
      add(create("fs", "npx -y @modelcontextprotocol/server-filesystem /tmp"));
  EXPECT_TRUE(fs.id.starts_with("mcp_"));
  EXPECT_FALSE(fs.enabled);
  EXPECT_EQ(fs.last_test_status, api_types::McpServerStatus::Disconnected);
  EXPECT_EQ(fs.description, "files");
  EXPECT_EQ(fs.transport, McpTransport(McpStdioTransport{
                              "npx", {"-y", "@modelcontextprotocol/server-filesystem", "/tmp"}}));
  EXPECT_EQ(column(fs.id, "transport_type"), "stdio");
  EXPECT_EQ(
      column(fs.id, "transport_config"),
      R"({"args":["-y","@modelcontextprotocol/server-filesystem","/tmp"],"command":"npx","env":{}})");
  auto got = run(service().get_server(fs.id));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fs);
}

TEST_F(McpConfigServiceTest, AddOverAnExistingNameKeepsTheRowAndReplacesTheRequestFields) {
  const McpServerResponse first = add(create("fs"));
  exec(
      "UPDATE mcp_servers SET enabled = 1, tools = '[{\"name\":\"read\"}]', "
      "last_test_status = 'connected', last_connected = 77 WHERE id = '" +
      first.id + "'");
  CreateMcpServerRequest again{.name = "fs",
                               .description = std::nullopt,
                               .transport = api_types::McpSseTransport{"http://h/sse", {}},
                               .original_json = std::nullopt,
                               .builtin = false};
  const McpServerResponse second = add(again);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_FALSE(second.enabled);
  EXPECT_FALSE(second.description);
  EXPECT_FALSE(second.original_json);
  EXPECT_EQ(second.transport, McpTransport(api_types::McpSseTransport{"http://h/sse", {}}));
  ASSERT_TRUE(second.tools);
  EXPECT_EQ(second.tools->at(0).name, "read");
  EXPECT_EQ(second.last_test_status, api_types::McpServerStatus::Connected);
  EXPECT_EQ(second.last_connected, 77);
  EXPECT_EQ(rows(), 1);

  // A deleted name comes back as the same row.
  ASSERT_TRUE(run(service().delete_server(first.id)));
  EXPECT_EQ(column(first.id, "deleted_at IS NOT NULL"), "1");
  const McpServerResponse revived = add(create("fs"));
  EXPECT_EQ(revived.id, first.id);
  EXPECT_EQ(column(first.id, "deleted_at IS NULL"), "1");
  EXPECT_EQ(rows(), 1);
}

TEST_F(McpConfigServiceTest, ABuiltinNameIsReservedLiveOrDeleted) {
  const McpServerResponse live = add(create("b", "npx b", true));
  const McpServerResponse gone = add(create("g", "npx g", true));
  ASSERT_TRUE(run(service().delete_server(gone.id)));
  const std::string before = column(live.id, "updated_at") + column(gone.id, "updated_at");
  for (const std::string& name : {std::string("b"), std::string("g")}) {
    SCOPED_TRACE(name);
    auto refused = run(service().add_server(create(name)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), McpError::Kind::NameConflict);
    EXPECT_EQ(refused.error().text(), "Builtin MCP server name '" + name + "' is reserved");
    // The transport is looked at first.
    auto malformed = run(service().add_server(create(name, "python3 'x")));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().text(), "Unterminated quoted command string");
  }
  EXPECT_EQ(column(live.id, "updated_at") + column(gone.id, "updated_at"), before);
  EXPECT_EQ(rows(), 2);
}

TEST_F(McpConfigServiceTest, ImportStoresInOrderSkipsReservedNamesAndCounts) {
  add(create("reserved", "npx r", true));
  auto imported = run(service().batch_import({
      entry("a", "npx a", true),
      entry("reserved", "python3 'x"),  // skipped, its transport never read
      entry("b", "uvx b"),
      entry("a", "npx a2", false),  // the second of a name overwrites the first
  }));
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_EQ(names(*imported), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ((*imported)[0].id, (*imported)[2].id);
  EXPECT_TRUE((*imported)[0].enabled);
  EXPECT_FALSE((*imported)[1].enabled);
  EXPECT_EQ((*imported)[2].transport, McpTransport(McpStdioTransport{"npx", {"a2"}}));
  EXPECT_EQ(rows(), 3);

  auto warned = logs_.with_message("skipping batch import for builtin MCP name");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "quroui_mcp::service");
  EXPECT_EQ(warned[0].fields["name"], "reserved");
  auto summary = logs_.with_message("batch imported MCP servers");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].fields, (base::Json{{"requested_count", 4},
                                           {"imported_count", 3},
                                           {"skipped_reserved_count", 1},
                                           {"enabled_count", 1}}));

  logs_.clear();
  auto empty = run(service().batch_import({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  summary = logs_.with_message("batch imported MCP servers");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].fields, (base::Json{{"requested_count", 0},
                                           {"imported_count", 0},
                                           {"skipped_reserved_count", 0},
                                           {"enabled_count", 0}}));
}

TEST_F(McpConfigServiceTest, AnEntryThatCannotBeSplitCostsNoOtherEntry) {
  auto imported = run(service().batch_import(
      {entry("a", "npx a"), entry("c", "python3 'x"), entry("b", "node it's \"quoted\"")}));
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->size(), 1u);
  EXPECT_EQ((*imported)[0].name, "a");
  EXPECT_EQ(rows(), 1);
  auto skipped = logs_.with_message("skipping batch import of an invalid MCP transport");
  ASSERT_EQ(skipped.size(), 2u);
  EXPECT_EQ(skipped[0].fields,
            (base::Json{{"name", "c"},
                        {"error",
                         "Invalid transport configuration: Unterminated quoted command "
                         "string"}}));
  EXPECT_EQ(skipped[1].fields["name"], "b");
  EXPECT_EQ(logs_.with_message("batch imported MCP servers").size(), 1u);

  // Nothing imported: the answer says why.
  logs_.clear();
  auto refused = run(service().batch_import({entry("d", "python3 'x")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), McpError::Kind::InvalidTransport);
  EXPECT_EQ(refused.error().text(), "Unterminated quoted command string");
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(logs_.with_message("batch imported MCP servers").empty());
}

TEST_F(McpConfigServiceTest, EditKeepsTheNameAndFollowsEachFieldsStates) {
  const McpServerResponse fs = add(create("fs"));
  const std::string names_refused[] = {"FS", "fs ", " fs", "other"};
  for (const auto& name : names_refused) {
    SCOPED_TRACE(name);
    auto refused = run(service().edit_server(fs.id, UpdateMcpServerRequest{.name = name}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), McpError::Kind::InvalidEdit);
    EXPECT_EQ(refused.error().text(), "MCP server name cannot be changed during edit; keep 'fs'");
  }

  struct Step {
    std::string body;
    std::optional<std::string> description;
    std::optional<std::string> original_json;
    McpTransport transport;
    bool builtin;
  };
  const McpTransport split = McpStdioTransport{"npx", {"-y", "pkg"}};
  const Step steps[] = {
      {"{}", "files", "{\"x\":1}", split, false},
      {R"({"name":"fs","transport":null,"builtin":null})", "files", "{\"x\":1}", split, false},
      {R"({"description":null})", std::nullopt, "{\"x\":1}", split, false},
      {R"({"description":"d2","original_json":null,"builtin":true})", "d2", std::nullopt, split,
       true},
      {R"({"transport":{"type":"stdio","command":"uvx  tool  --x"}})", "d2", std::nullopt,
       McpStdioTransport{"uvx", {"tool", "--x"}}, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    auto request = base::read_json<UpdateMcpServerRequest>(step.body);
    ASSERT_TRUE(request);
    auto edited = run(service().edit_server(fs.id, *request));
    ASSERT_TRUE(edited) << edited.error().to_string();
    EXPECT_EQ(edited->name, "fs");
    EXPECT_EQ(edited->description, step.description);
    EXPECT_EQ(edited->original_json, step.original_json);
    EXPECT_EQ(edited->transport, step.transport);
    EXPECT_EQ(edited->builtin, step.builtin);
    EXPECT_EQ(edited->enabled, false);
    EXPECT_GE(edited->updated_at, fs.updated_at);
  }
  auto malformed = run(
      service().edit_server(fs.id, UpdateMcpServerRequest{.transport = command_line("node 'x")}));
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().text(), "Unterminated quoted command string");
  EXPECT_EQ(column(fs.id, "transport_config"),
            R"({"args":["tool","--x"],"command":"uvx","env":{}})");
}

TEST_F(McpConfigServiceTest, ToggleInvertsAndTwiceRestores) {
  const McpServerResponse fs = add(create("fs"));
  auto on = run(service().toggle_server(fs.id));
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  auto off = run(service().toggle_server(fs.id));
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(column(fs.id, "enabled"), "0");
}

TEST_F(McpConfigServiceTest, DeletedAndUnknownIdsAreNotFound) {
  const McpServerResponse fs = add(create("fs"));
  ASSERT_TRUE(run(service().delete_server(fs.id)));
  EXPECT_EQ(column(fs.id, "enabled"), "0");
  for (const std::string& id : {fs.id, std::string("mcp_unknown")}) {
    SCOPED_TRACE(id);
    auto expect_not_found = [&](const McpError& e) {
      EXPECT_EQ(e.kind(), McpError::Kind::NotFound);
      EXPECT_EQ(e.text(), id);
    };
    expect_not_found(run(service().get_server(id)).error());
    expect_not_found(run(service().edit_server(id, {})).error());
    expect_not_found(run(service().toggle_server(id)).error());
    expect_not_found(run(service().delete_server(id)).error());
  }
  EXPECT_EQ(rows(), 1);
}

TEST_F(McpConfigServiceTest, ListShowsLiveServersOldestFirst) {
  const McpServerResponse c = add(create("c"));
  const McpServerResponse a = add(create("a"));
  const McpServerResponse b = add(create("b"));
  exec("UPDATE mcp_servers SET created_at = 3 WHERE id = '" + c.id +
       "';"
       "UPDATE mcp_servers SET created_at = 1 WHERE id = '" +
       a.id +
       "';"
       "UPDATE mcp_servers SET created_at = 2 WHERE id = '" +
       b.id + "';");
  ASSERT_TRUE(run(service().delete_server(b.id)));
  auto listed = run(service().list_servers());
  ASSERT_TRUE(listed);
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a", "c"}));
}

// A row that no longer reads fails every call that reads it back, the
// whole list included; the other rows are not answered half.
TEST_F(McpConfigServiceTest, AnUnreadableRowFailsItsCall) {
  const McpServerResponse good = add(create("good"));
  const McpServerResponse bad = add(create("bad"));
  struct Corruption {
    std::string set;
    McpError::Kind kind;
  };
  const Corruption corruptions[] = {
      {"transport_config = 'not json'", McpError::Kind::Json},
      {"transport_type = 'ws'", McpError::Kind::InvalidTransport},
      {"tools = '{\"name\":\"x\"}'", McpError::Kind::Json},
  };
  for (const auto& c : corruptions) {
    SCOPED_TRACE(c.set);
    exec(
        "UPDATE mcp_servers SET transport_type = 'stdio', "
        "transport_config = '{\"command\":\"npx\"}', tools = NULL WHERE id = '" +
        bad.id +
        "';"
        "UPDATE mcp_servers SET " +
        c.set + " WHERE id = '" + bad.id + "'");
    auto listed = run(service().list_servers());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), c.kind);
    EXPECT_EQ(run(service().get_server(bad.id)).error().kind(), c.kind);
    EXPECT_EQ(run(service().toggle_server(bad.id)).error().kind(), c.kind);
    EXPECT_TRUE(run(service().get_server(good.id)));
  }
}

TEST_F(McpConfigServiceTest, ALostDatabaseIsADatabaseError) {
  const McpServerResponse fs = add(create("fs"));
  close_database();
  auto listed = run(service().list_servers());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), McpError::Kind::Database);
  EXPECT_EQ(listed.error().to_api_error().status(), 500);
  EXPECT_EQ(run(service().add_server(create("x"))).error().kind(), McpError::Kind::Database);
  EXPECT_EQ(run(service().delete_server(fs.id)).error().kind(), McpError::Kind::Database);
}

}  // namespace
}  // namespace quroui::mcp
