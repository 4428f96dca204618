// The MCP server catalogue through the binary: entries added, renamed,
// reserved, deleted, revived and imported over HTTP, with the database file
// read from outside (sqlite3) to see what each step left in the table; and
// a remote-mode server, where the catalogue needs a login like every other
// protected route.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database_server.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kFs =
    R"({"name":"fs","transport":{"type":"stdio",)"
    R"("command":"npx -y @modelcontextprotocol/server-filesystem /tmp"}})";

class McpCatalogue : public DatabaseServerTest {
 protected:
  McpCatalogue() : DatabaseServerTest("e2e-mcp-catalogue") {}
};

TEST_F(McpCatalogue, AddRenameReserveDeleteAndReAdd) {
  const Json fs = success_data(call("POST", "/api/mcp/servers", std::string(kFs)), true);
  const std::string id = fs.value("id", "");
  EXPECT_TRUE(id.starts_with("mcp_")) << fs.dump();
  EXPECT_EQ(fs["enabled"], false);
  EXPECT_EQ(fs["last_test_status"], "disconnected");
  EXPECT_EQ(fs["transport"],
            Json::parse(R"({"type":"stdio","command":"npx",)"
                        R"("args":["-y","@modelcontextprotocol/server-filesystem","/tmp"]})"));
  EXPECT_EQ(sql("SELECT transport_type, transport_config, enabled FROM mcp_servers;"),
            R"(stdio|{"args":["-y","@modelcontextprotocol/server-filesystem","/tmp"],)"
            R"("command":"npx","env":{}}|0)");

  const HttpResult renamed = call("PUT", "/api/mcp/servers/" + id, R"({"name":"fs2"})");
  EXPECT_EQ(renamed.status, 400);
  EXPECT_EQ(renamed.body,
            error_body("MCP server name cannot be changed during edit; keep 'fs'", "BAD_REQUEST"));

  const std::string builtin =
      R"({"name":"b","builtin":true,"transport":{"type":"sse","url":"http://127.0.0.1:9/sse"}})";
  success_data(call("POST", "/api/mcp/servers", builtin), true);
  const HttpResult again = call("POST", "/api/mcp/servers", builtin);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("Builtin MCP server name 'b' is reserved", "CONFLICT"));

  const HttpResult deleted = call("DELETE", "/api/mcp/servers/" + id);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"success":true})");
  const HttpResult gone = call("GET", "/api/mcp/servers/" + id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, error_body(id, "NOT_FOUND"));
  EXPECT_EQ(sql("SELECT deleted_at IS NOT NULL, enabled FROM mcp_servers WHERE id = " +
                sqlite::sql_text(id) + ";"),
            "1|0");
  const Json listed = success_data(call("GET", "/api/mcp/servers"), true);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["name"], "b");

  const Json revived = success_data(call("POST", "/api/mcp/servers", std::string(kFs)), true);
  EXPECT_EQ(revived["id"], id);
  EXPECT_EQ(sql("SELECT COUNT(*), SUM(deleted_at IS NULL) FROM mcp_servers;"), "2|2");
}

// An entry whose command cannot be split costs the others nothing; a batch
// of nothing else is refused with the reason.
TEST_F(McpCatalogue, AMalformedImportEntryIsSkippedAndTheRestImported) {
  const HttpResult imported = call(
      "POST", "/api/mcp/servers/import",
      R"({"servers":[{"name":"a","transport":{"type":"stdio","command":"npx a"},"enabled":true},)"
      R"({"name":"c","transport":{"type":"stdio","command":"python3 'x"}},)"
      R"({"name":"b","transport":{"type":"http","url":"http://127.0.0.1:9/mcp"}}]})");
  EXPECT_EQ(imported.status, 200) << imported.body;
  const Json stored = success_data(imported, true);
  ASSERT_EQ(stored.size(), 2u) << imported.body;
  EXPECT_EQ(stored[0]["name"], "a");
  EXPECT_EQ(stored[1]["name"], "b");
  EXPECT_EQ(sql("SELECT name, enabled, transport_type FROM mcp_servers ORDER BY name;"),
            "a|1|stdio\nb|0|http");
  const HttpResult refused =
      call("POST", "/api/mcp/servers/import",
           R"({"servers":[{"name":"c","transport":{"type":"stdio","command":"python3 'x"}}]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, error_body("Unterminated quoted command string", "BAD_REQUEST"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM mcp_servers WHERE name = 'c';"), "0");
}

TEST_F(McpCatalogue, AStoredRowThatNoLongerReadsIsAnInternalError) {
  const Json fs = success_data(call("POST", "/api/mcp/servers", std::string(kFs)), true);
  sql("UPDATE mcp_servers SET transport_config = 'not json';");
  const std::string internal = error_body("Internal server error.", "INTERNAL_ERROR");
  for (const std::string& target :
       {std::string("/api/mcp/servers"), "/api/mcp/servers/" + fs.value("id", "")}) {
    SCOPED_TRACE(target);
    const HttpResult r = call("GET", target);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, internal);
  }
}

// The catalogue's state is built in its own timed start-up phase, right
// after the file routes' and before the skill routes' state.
TEST_F(McpCatalogue, ItsStateIsBuiltInThePhaseAfterTheFiles) {
  ASSERT_EQ(server_->stop(SIGTERM), 0);
  std::vector<std::string> steps;
  for (const auto& entry : fs::directory_iterator(data_ / "logs")) {
    if (!entry.path().string().ends_with(".pellixcore.log")) continue;
    std::ifstream log(entry.path());
    for (std::string line; std::getline(log, line);) {
      const Json event = Json::parse(line, nullptr, false);
      if (!event.is_object() || !event.contains("fields")) continue;
      const Json& fields = event["fields"];
      const std::string message = fields.value("message", "");
      if (message.starts_with("startup: module state phase")) {
        steps.push_back(message.substr(message.rfind(' ') + 1) + " " + fields.value("phase", ""));
      } else if (message == "startup: module state build completed") {
        steps.push_back("build completed");
      }
    }
  }
  const std::vector<std::string> run = {"started file",  "completed file", "started mcp",
                                        "completed mcp", "started skill",  "completed skill"};
  const auto file = std::find(steps.begin(), steps.end(), "started file");
  ASSERT_NE(file, steps.end());
  ASSERT_GE(steps.end() - file, static_cast<std::ptrdiff_t>(run.size()));
  EXPECT_EQ(std::vector<std::string>(file, file + run.size()), run);
  EXPECT_EQ(steps.back(), "build completed");
}

TEST(McpCatalogueRemote, TheCatalogueNeedsALogin) {
  TempDir dir("e2e-mcp-remote");
  auto remote = ServerProcess::remote(dir.path());
  EXPECT_EQ(remote.get("/api/mcp/servers").status, 401);
  EXPECT_EQ(remote.get("/api/mcp/servers/mcp_any").status, 401);
}

}  // namespace
}  // namespace e2e
