// Another program holds the server's database in a write transaction (the
// sqlite3 tool, as a user inspecting the data would): writes are answered
// with what the user can act on, and work again once it is done.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "chat_fixture.h"
#include "database_server.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class DatabaseBusy : public DatabaseServerTest {
 protected:
  DatabaseBusy() : DatabaseServerTest("e2e-db-busy") {}
};

std::string provider_body(const std::string& name) {
  return Json{{"platform", "openai"},
              {"name", name},
              {"base_url", "https://api.example.test/v1"},
              {"api_key", "sk-e2e-busy"}}
      .dump();
}

TEST_F(DatabaseBusy, AWriteWhileAnotherProgramHoldsTheDatabaseIsAnswered503) {
  // The server has its database open (the port is announced before).
  ASSERT_TRUE(eventually([&] { return call("GET", "/api/providers").status == 200; }));
  const fs::path held = dir_.path() / "held";
  const fs::path release = dir_.path() / "release";
  // The tool takes the write lock, says so, and keeps it until told.
  quroui::testkit::ChildProcess tool(
      {"sqlite3", (data_ / "pellix-backend.db").string(), "BEGIN IMMEDIATE;",
       ".shell touch '" + held.string() + "'",
       ".shell while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done", "COMMIT;"});
  ASSERT_TRUE(eventually([&] { return fs::exists(held); })) << tool.err();

  auto refused = call("POST", "/api/providers", provider_body("While held"));
  EXPECT_EQ(refused.status, 503) << refused.body;
  const Json body = Json::parse(refused.body, nullptr, false);
  EXPECT_EQ(body.value("code", ""), "DATABASE_BUSY") << refused.body;
  EXPECT_NE(body.value("error", "").find("The database is in use by another program"),
            std::string::npos)
      << refused.body;

  std::ofstream(release).put('\n');
  EXPECT_EQ(tool.wait(std::chrono::seconds(30)), 0) << tool.err();
  EXPECT_EQ(call("POST", "/api/providers", provider_body("After")).status, 201);
  // The cause is in the log.
  EXPECT_NE(server_->out().find("database is locked"), std::string::npos);
}

}  // namespace
}  // namespace e2e
