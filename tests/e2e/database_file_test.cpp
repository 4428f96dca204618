// The database file of a running server meets what users' disks do to it:
// the disk of the data directory runs full, or the file is deleted. Every
// write is either kept or answered with what went wrong and what to do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chat_fixture.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string acp_conversation_named(const std::string& name) {
  return Json{{"type", "acp"}, {"name", name}, {"extra", {{"backend", "claude"}}}}.dump();
}

// The id of a conversation the server just created.
std::string conversation_made_by(ServerProcess& server, const std::string& name) {
  const auto created = server.call("POST", "/api/conversations", acp_conversation_named(name));
  EXPECT_EQ(created.status, 201) << created.body;
  return body_of(created)["data"].value("id", "");
}

struct DatabaseWrite {
  std::string method;
  std::string target;
  std::string body;
};

// A small file system of its own, unmounted again at the end.
class SmallDataDisk {
 public:
  explicit SmallDataDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    auto mounted = quroui::testkit::run_process(
        {"mount", "-t", "tmpfs", "-o", "size=16m,mode=0700", "tmpfs", at_.string()});
    mounted_ = mounted.status == 0;
    error_ = mounted.err;
  }
  ~SmallDataDisk() {
    if (mounted_) quroui::testkit::run_process({"umount", "-l", at_.string()});
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Takes every block that is left.
  void fill() {
    std::ofstream out(at_ / "filler", std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  void make_room() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_;
};

TEST(DatabaseFile, WritesOnAFullDataDiskAnswer507AndWorkAgainOnceThereIsRoom) {
  TempDir dir("e2e-db-file");
  SmallDataDisk disk(dir.path() / "disk");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small file system: " << disk.error();
  const fs::path data = dir.path() / "disk" / "data";
  auto server = ServerProcess::local(data);
  const std::string id = conversation_made_by(server, "Kept");
  ASSERT_FALSE(id.empty());

  // A reader keeps its snapshot (as a database browser open beside the
  // server would), so SQLite cannot start its log over: every commit from
  // now on appends to the log and needs room on the disk.
  sqlite3* reader = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2((data / kDatabaseFile).c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr),
      SQLITE_OK);
  sqlite3_busy_timeout(reader, 30'000);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM users;", nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(reader);
  disk.fill();

  const std::vector<DatabaseWrite> writes = {
      {"PATCH", "/api/settings", R"({"language":"ja-JP"})"},
      {"PUT", "/api/settings/client", R"({"theme":"dark"})"},
      {"PATCH", "/api/conversations/" + id, R"({"name":"Renamed"})"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.method + " " + w.target);
    expect_error(server.call(w.method, w.target, w.body), 507, "INSUFFICIENT_STORAGE",
                 "No space left on the disk (the temporary folder's or the data directory's); "
                 "free some space and try again.");
  }

  ASSERT_EQ(sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  disk.make_room();
  for (const auto& w : writes) {
    SCOPED_TRACE(w.method + " " + w.target);
    EXPECT_EQ(server.call(w.method, w.target, w.body).status, 200);
  }
  EXPECT_EQ(success_data(server.call("GET", "/api/settings"))["language"], "ja-JP");
  EXPECT_EQ(success_data(server.call("GET", "/api/settings/client?keys=theme"))["theme"], "dark");
  EXPECT_EQ(success_data(server.call("GET", "/api/conversations/" + id))["name"], "Renamed");
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
}

TEST(DatabaseFile, WritesAfterTheFileIsDeletedAreRefusedAndNoneIsLostAtTheNextStart) {
  TempDir dir("e2e-db-file");
  const fs::path data = dir.path() / "data";
  const fs::path db = data / kDatabaseFile;
  std::optional<ServerProcess> server;
  server.emplace(ServerProcess::local(data));
  const std::string id = conversation_made_by(*server, "Before");
  ASSERT_FALSE(id.empty());

  // As a user cleaning up the data directory would.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);

  // Each write, and how the next start shows it when it was acknowledged.
  struct Case {
    DatabaseWrite write;
    std::function<bool(ServerProcess&)> shown;
  };
  const std::vector<Case> cases = {
      {{"POST", "/api/conversations", acp_conversation_named("After")},
       [](ServerProcess& s) {
         return success_data(s.call("GET", "/api/conversations")).dump().find("\"After\"") !=
                std::string::npos;
       }},
      {{"PATCH", "/api/conversations/" + id, R"({"name":"Renamed"})"},
       [&](ServerProcess& s) { return s.call("GET", "/api/conversations/" + id).status == 200; }},
      {{"PATCH", "/api/settings", R"({"language":"ja-JP"})"},
       [](ServerProcess& s) {
         return success_data(s.call("GET", "/api/settings"))["language"] == "ja-JP";
       }},
      {{"PUT", "/api/settings/client", R"({"theme":"dark"})"},
       [](ServerProcess& s) {
         return success_data(s.call("GET", "/api/settings/client?keys=theme")).contains("theme");
       }},
  };
  std::vector<bool> acknowledged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.write.method + " " + c.write.target);
    const auto r = server->call(c.write.method, c.write.target, c.write.body);
    acknowledged.push_back(r.status / 100 == 2);
    expect_error(r, 500, "DATABASE_FILE_GONE",
                 "The database file was deleted or replaced while the server was running, so "
                 "nothing more can be saved. Stop the server, put the file back if you have a "
                 "copy, and start it again: without the file a start begins with an empty "
                 "database.");
  }
  // No empty database took the file's place.
  EXPECT_FALSE(fs::exists(db));
  const std::string& out = server->out();
  const std::string logged = "Database file " + db.string() + " was deleted or replaced";
  const auto first = out.find(logged);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(logged, first + 1), std::string::npos) << "logged more than once";
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();

  server.reset();
  server.emplace(ServerProcess::local(data));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].write.method + " " + cases[i].write.target);
    if (acknowledged[i]) EXPECT_TRUE(cases[i].shown(*server)) << "acknowledged, then lost";
  }
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
}

// The log and the shared index beside the database deleted, the database
// kept: the connections still hold what the log had, so writes are refused
// (a new log would be a second one of the same database) and a stop copies
// the log back: everything acknowledged before is there at the next start.
TEST(DatabaseFile, WritesAfterTheLogAndIndexAreDeletedAreRefusedAndTheStopKeepsWhatWasSaved) {
  TempDir dir("e2e-db-log");
  const fs::path data = dir.path() / "data";
  const fs::path db = data / kDatabaseFile;
  std::optional<ServerProcess> server;
  server.emplace(ServerProcess::local(data));
  const std::string id = conversation_made_by(*server, "Before");
  ASSERT_FALSE(id.empty());
  for (const char* suffix : {"-wal", "-shm"}) ASSERT_TRUE(fs::remove(db.string() + suffix));

  std::vector<std::string> acknowledged;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "After " + std::to_string(i);
    const auto r = server->call("POST", "/api/conversations", acp_conversation_named(name));
    if (r.status / 100 == 2) acknowledged.push_back(name);
    expect_error(r, 500, "DATABASE_FILE_GONE",
                 "A file the database keeps beside it (its log or its shared index) was deleted "
                 "or replaced while the server was running, so nothing more can be saved. Stop "
                 "the server normally (do not kill it) and start it again: what was saved before "
                 "is kept.");
  }
  // No second log or index was made beside the database.
  EXPECT_FALSE(fs::exists(db.string() + "-wal"));
  EXPECT_FALSE(fs::exists(db.string() + "-shm"));
  EXPECT_NE(server->out().find("Database's log file " + db.string() + "-wal was deleted"),
            std::string::npos)
      << server->out();
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();

  server.reset();
  server.emplace(ServerProcess::local(data));
  const std::string listed = success_data(server->call("GET", "/api/conversations")).dump();
  EXPECT_NE(listed.find("\"Before\""), std::string::npos) << listed;
  for (const auto& name : acknowledged) {
    EXPECT_NE(listed.find("\"" + name + "\""), std::string::npos) << "acknowledged, then lost";
  }
  EXPECT_EQ(server->call("GET", "/api/conversations/" + id).status, 200);
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
}

}  // namespace
}  // namespace e2e
