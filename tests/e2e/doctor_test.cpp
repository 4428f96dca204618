// `pellixcore doctor`: the environment and catalogue report from a shell,
// with agents found on (or missing from) that shell's PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/immutable_file.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using quroui::testkit::run_process;
using quroui::testkit::TempDir;

// The report line of the catalogue row whose BACKEND column is `backend`.
std::string row_of(const std::string& out, const std::string& backend) {
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    if (line.size() > 44 && line.substr(33, backend.size() + 1) == backend + " ") return line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

quroui::testkit::ProcessResult doctor(const fs::path& data, const std::string& path) {
  return run_process({server_binary(), "--data-dir", data.string(), "doctor"},
                     std::chrono::seconds(60), {.env = {"NO_COLOR=1", "PATH=" + path}});
}

TEST(Doctor, ReportsAgentsFoundOnThisShellsPathAndWhyTheOthersAreMissing) {
  const fs::path peers = fs::path(QUROUI_SOURCE_DIR) / ".node-peers" / "node_modules" / ".bin";
  if (!fs::exists(peers / "gemini")) GTEST_SKIP() << "the test peers are not installed";
  TempDir dir("e2e-doctor");
  fs::create_directories(dir.path() / "bin");
  auto run = doctor(dir.path() / "data",
                    (dir.path() / "bin").string() + ":" + peers.string() + ":/usr/bin:/bin");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string& out = run.out;
  EXPECT_EQ(out.rfind("Pellix local backend doctor — agent CLI detection self-check\n"
                      "  data-dir       : " +
                          (dir.path() / "data").string() + "\n",
                      0),
            0u)
      << out;
  EXPECT_NE(out.find("\nAgents in catalog: "), std::string::npos) << out;
  // No log line reaches the report.
  EXPECT_EQ(out.find("Applied migration"), std::string::npos) << out;

  const std::string gemini = row_of(out, "gemini");
  EXPECT_NE(gemini.find(" available  "), std::string::npos) << gemini;
  EXPECT_NE(gemini.find("gemini"), std::string::npos) << gemini;
  EXPECT_TRUE(gemini.ends_with("/gemini")) << gemini;
  EXPECT_TRUE(row_of(out, "codebuddy").ends_with(" missing    CLI `codebuddy` not on $PATH"))
      << out;
  EXPECT_NE(out.find("Internal       missing    disabled by user\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(
      "\nTip: rows marked `missing` could not resolve their CLI on $PATH from this shell.\n"
      "     If a CLI is installed but missing here, the Electron app may inherit a different "
      "PATH —\n"
      "     reproduce by launching the app from this same shell or check your login shell "
      "profile.\n"))
      << out;
}

TEST(Doctor, ADatabaseThatCannotBeOpenedFailsAfterTheEnvironmentSection) {
  TempDir dir("e2e-doctor");
  fs::create_directories(dir.path() / "data" / "pellix-backend.db");
  auto run = doctor(dir.path() / "data", "/usr/bin:/bin");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("  PATH length    : "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Agents in catalog"), std::string::npos) << run.out;
  EXPECT_EQ(run.err,
            "CLI_DOCTOR_DATABASE_FAILED subcommand=doctor: doctor failed to open the application "
            "database\n");
}

// Every file under `dir` with its bytes: what "left as it was" compares.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out[fs::relative(entry.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

void overwrite(const fs::path& file, std::uintmax_t offset, const std::string& bytes) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A data directory a server has made and stopped, with one conversation.
fs::path served_data_dir(const TempDir& dir) {
  const fs::path data = dir.path() / "data";
  auto server = ServerProcess::local(data);
  const auto created = server.call("POST", "/api/conversations",
                                   R"({"type":"acp","name":"Kept","extra":{"backend":"claude"}})");
  EXPECT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
  return data;
}

TEST(Doctor, NamesTheDamageOfADatabaseAndWhatAStartWouldDoWithoutChangingIt) {
  const auto page_of = [](const fs::path& db, const std::string& table) {
    return std::stoull(sqlite::run_sql(
        db, "SELECT rootpage FROM sqlite_schema WHERE name = " + sqlite::sql_text(table)));
  };
  struct Damage {
    std::string name;
    std::function<void(const fs::path& db)> apply;
    std::string problem;     // a piece of SQLite's words for it
    bool start_moves_aside;  // what the next start does with the file
  };
  const std::string garbage(4096, '\x5a');
  const std::vector<Damage> damages = {
      {"flipped header", [](const fs::path& db) { overwrite(db, 0, "SQLite formaX"); },
       "file is not a database", true},
      {"truncated file", [](const fs::path& db) { fs::resize_file(db, fs::file_size(db) / 3); },
       "malformed", true},
      {"overwritten schema page",
       [&](const fs::path& db) { overwrite(db, 100, garbage.substr(0, 3996)); }, "malformed", true},
      {"overwritten page of a table",
       [&](const fs::path& db) {
         overwrite(db, (page_of(db, "conversations") - 1) * 4096, garbage);
       },
       "", false},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir dir("e2e-doctor");
    const fs::path data = served_data_dir(dir);
    const fs::path db = data / kDatabaseFile;
    damage.apply(db);
    const auto before = contents(data);

    auto run = doctor(data, "/usr/bin:/bin");
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err,
              "CLI_DOCTOR_DATABASE_DAMAGED subcommand=doctor: the application database is "
              "damaged\n");
    const auto section = run.out.find("Database: " + db.string() + ": DAMAGED\n");
    ASSERT_NE(section, std::string::npos) << run.out;
    EXPECT_NE(run.out.find(damage.problem, section), std::string::npos) << run.out;
    const std::string moves =
        "A start would move it (with its -wal and -shm) aside as " + db.string() + ".backup.<";
    EXPECT_EQ(run.out.find(moves) != std::string::npos, damage.start_moves_aside) << run.out;
    EXPECT_EQ(run.out.find("Agents in catalog"), std::string::npos) << run.out;
    EXPECT_TRUE(contents(data) == before) << "doctor changed the data directory";

    // The start does what the doctor said it would.
    auto server = ServerProcess::local(data);
    EXPECT_EQ(server.call("GET", "/health").status, 200);
    if (!damage.start_moves_aside) {
      // Served as it is: a request that meets the damage fails, and the log
      // says why and where.
      EXPECT_EQ(server.call("GET", "/api/conversations").status, 500);
      EXPECT_TRUE(server.wait_for_output(
          [](const std::string& out) {
            const auto at = out.find("request failed");
            return at != std::string::npos &&
                   out.find("/api/conversations", at) != std::string::npos &&
                   out.find("malformed", at) != std::string::npos;
          },
          std::chrono::seconds(10)))
          << server.out();
    }
    ASSERT_EQ(server.stop(SIGTERM), 0) << server.err();
    bool backup = false;
    for (const auto& entry : fs::directory_iterator(data)) {
      backup = backup || entry.path().filename().string().starts_with(std::string(kDatabaseFile) +
                                                                      ".backup.");
    }
    EXPECT_EQ(backup, damage.start_moves_aside) << server.out();
  }
}

// The migrations a start checks before it serves, as the doctor checks
// them: a database written by a newer build, a migration left half-way, a
// migration whose text changed; and, as a control, a foreign checksum of
// migration 7 whose change is in place, which a start aligns and serves.
TEST(Doctor, RefusesWhatAStartRefusesAboutTheMigrationsAndNamesTheMigration) {
  struct Case {
    std::string name;
    std::string sql;
    std::string start_says;  // empty: a start serves it
  };
  const std::vector<Case> cases = {
      {"written by a newer build",
       "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
       "VALUES (9999, 'from a newer build', 1, x'00', 0)",
       "migration 9999 was previously applied but is missing in the resolved migrations"},
      {"left half-way", "UPDATE _sqlx_migrations SET success = 0 WHERE version = 5",
       "migration 5 is partially applied; fix and remove row from `_sqlx_migrations` table"},
      {"changed since it was applied",
       "UPDATE _sqlx_migrations SET checksum = x'00' WHERE version = 3",
       "migration 3 was previously applied but has been modified"},
      {"migration 7 recorded by another build",
       "UPDATE _sqlx_migrations SET checksum = x'00' WHERE version = 7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("e2e-doctor");
    const fs::path data = served_data_dir(dir);
    const fs::path db = data / kDatabaseFile;
    sqlite::run_sql(db, c.sql);
    const auto before = contents(data);

    auto run = doctor(data, "/usr/bin:/bin");
    EXPECT_TRUE(contents(data) == before) << "doctor changed the data directory";
    if (c.start_says.empty()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("Database: " + db.string() + ": ok (quick check passed)\n"),
                std::string::npos)
          << run.out;
      EXPECT_NE(run.out.find("\nAgents in catalog: "), std::string::npos) << run.out;
      auto server = ServerProcess::local(data);
      EXPECT_EQ(server.call("GET", "/api/conversations").status, 200) << server.out();
      EXPECT_EQ(server.stop(SIGTERM), 0) << server.err();
      continue;
    }
    RunResult start = run_to_exit({"--local", "--port", "0", "--managed-resources-mode", "bundled",
                                   "--data-dir", data.string()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err,
              "CLI_DOCTOR_DATABASE_FAILED subcommand=doctor: doctor failed to open the "
              "application database\n");
    EXPECT_NE(run.out.find("Database: " + db.string() +
                           ": a start refuses it\n"
                           "  database.migration: Migration failed: " +
                           c.start_says + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Agents in catalog"), std::string::npos) << run.out;
    // The start stops the same way.
    EXPECT_EQ(start.status, 1) << start.out << start.err;
    EXPECT_TRUE(start.err.starts_with("BOOTSTRAP_DATA_INIT_FAILED stage=database.migration "))
        << start.err;
    EXPECT_NE(start.out.find(c.start_says), std::string::npos) << start.out;
  }
}

// `source` seen read-only at `at` (a bind mount), unmounted again at the
// end.
class ReadOnlyView {
 public:
  ReadOnlyView(const fs::path& source, const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    auto bound = run_process({"mount", "--bind", source.string(), at_.string()});
    if (bound.status != 0) {
      error_ = bound.err;
      return;
    }
    mounted_ = true;
    auto sealed = run_process({"mount", "-o", "remount,bind,ro", at_.string()});
    if (sealed.status != 0) error_ = sealed.err;
  }
  ~ReadOnlyView() {
    if (mounted_) run_process({"umount", "-l", at_.string()});
  }
  ReadOnlyView(const ReadOnlyView&) = delete;
  ReadOnlyView& operator=(const ReadOnlyView&) = delete;
  // Empty once the view is read-only.
  const std::string& error() const { return error_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string error_ = "";
};

// What a start cannot write it refuses before it serves, whichever of it
// cannot be written and however; the doctor refuses the same data
// directory with the start's own line and leaves it as it was. Root may
// write past any permission bits, so a read-only mount and the immutable
// attribute stand for them. A data directory a start may write passes.
TEST(Doctor, RefusesADataDirectoryAStartCannotWriteWithTheStartsCause) {
  struct Unwritable {
    fs::path data;   // the data directory the doctor and the start are given
    fs::path named;  // what the refusal names
    std::shared_ptr<void> hold;
    std::string cannot;  // why this machine cannot make it so
  };
  struct Case {
    std::string name;
    std::function<Unwritable(const TempDir& dir)> make;
    std::string reason;  // empty: a start serves it
  };
  const std::vector<Case> cases = {
      {"writable",
       [](const TempDir& dir) {
         const fs::path data = served_data_dir(dir);
         return Unwritable{data, data, nullptr, ""};
       },
       ""},
      {"on a read-only mount",
       [](const TempDir& dir) {
         const fs::path served = served_data_dir(dir);
         auto view = std::make_shared<ReadOnlyView>(served, dir.path() / "view");
         return Unwritable{dir.path() / "view", dir.path() / "view", view, view->error()};
       },
       "Read-only_file_system"},
      {"not made yet, in a folder on a read-only mount",
       [](const TempDir& dir) {
         fs::create_directories(dir.path() / "empty");
         auto view = std::make_shared<ReadOnlyView>(dir.path() / "empty", dir.path() / "view");
         return Unwritable{dir.path() / "view" / "data", dir.path() / "view", view, view->error()};
       },
       "Read-only_file_system"},
      {"its database immutable",
       [](const TempDir& dir) {
         const fs::path data = served_data_dir(dir);
         auto stuck = std::make_shared<quroui::testkit::Immutable>(data / kDatabaseFile);
         return Unwritable{data, data / kDatabaseFile, stuck,
                           stuck->ok() ? "" : "the immutable attribute cannot be set"};
       },
       "Operation_not_permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("e2e-doctor");
    const Unwritable made = c.make(dir);
    if (!made.cannot.empty()) GTEST_SKIP() << c.name << ": " << made.cannot;
    const bool existed = fs::exists(made.data);
    const auto before = existed ? contents(made.data) : std::map<std::string, std::string>{};

    auto run = doctor(made.data, "/usr/bin:/bin");
    EXPECT_EQ(fs::exists(made.data), existed);
    if (existed) EXPECT_TRUE(contents(made.data) == before) << "doctor changed the data directory";
    if (c.reason.empty()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("Database: " + (made.data / kDatabaseFile).string() +
                             ": ok (quick check passed)\n"),
                std::string::npos)
          << run.out;
      EXPECT_EQ(run.out.find("Data directory: "), std::string::npos) << run.out;
      continue;
    }
    RunResult start = run_to_exit({"--local", "--port", "0", "--managed-resources-mode", "bundled",
                                   "--data-dir", made.data.string()});
    EXPECT_EQ(start.status, 1) << start.err;
    EXPECT_EQ(start.out.find("PELLIXCORE_LISTENING"), std::string::npos) << start.out;
    EXPECT_TRUE(start.err.starts_with("BOOTSTRAP_DATA_INIT_FAILED stage=data_dir.writable path=" +
                                      made.named.string() + " reason=" + c.reason + ": "))
        << start.err;

    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err,
              "CLI_DOCTOR_DATA_DIR_REFUSED subcommand=doctor: a start cannot write the data "
              "directory\n");
    EXPECT_NE(run.out.find("Data directory: " + made.data.string() + ": a start refuses it\n  " +
                           start.err +
                           "A start stops there, before it serves. Doctor changed nothing.\n"),
              std::string::npos)
        << run.out << start.err;
    EXPECT_EQ(run.out.find("Database: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Agents in catalog"), std::string::npos) << run.out;
  }
}

TEST(Doctor, ReadsADatabaseAKilledServerLeftWithItsLogWithoutChangingIt) {
  TempDir dir("e2e-doctor");
  const fs::path data = dir.path() / "data";
  auto server = ServerProcess::local(data);
  ASSERT_EQ(server
                .call("POST", "/api/conversations",
                      R"({"type":"acp","name":"Kept","extra":{"backend":"claude"}})")
                .status,
            201);
  ASSERT_TRUE(server.stop(SIGKILL).has_value());
  ASSERT_TRUE(fs::exists(data / (std::string(kDatabaseFile) + "-wal")));
  auto before = contents(data);
  // The reader's marks in the shared-memory index are no change of the data.
  before.erase(std::string(kDatabaseFile) + "-shm");

  auto run = doctor(data, "/usr/bin:/bin");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(
      run.out.find("Database: " + (data / kDatabaseFile).string() + ": ok (quick check passed)\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nAgents in catalog: "), std::string::npos) << run.out;
  auto after = contents(data);
  after.erase(std::string(kDatabaseFile) + "-shm");
  EXPECT_TRUE(after == before) << "doctor changed the data directory";
}

TEST(Doctor, LeavesADataDirectoryWithoutADatabaseAsItWas) {
  TempDir dir("e2e-doctor");
  const fs::path data = dir.path() / "data";
  auto run = doctor(data, "/usr/bin:/bin");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Database: " + (data / kDatabaseFile).string() +
                         ": not created yet; a start creates it\n"),
            std::string::npos)
      << run.out;
  // The catalogue of a first start, seeded built-in agents included.
  EXPECT_NE(run.out.find(" Builtin "), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(data / kDatabaseFile));
}

TEST(Doctor, NamesTheLegacyDatabaseAStartWouldImportWithoutImportingIt) {
  TempDir dir("e2e-doctor");
  const fs::path served = served_data_dir(dir);
  const fs::path data = dir.path() / "fresh";
  fs::create_directories(data);
  fs::copy_file(served / kDatabaseFile, data / "quroui.db");
  const auto before = contents(data);
  auto run = doctor(data, "/usr/bin:/bin");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Database: " + (data / kDatabaseFile).string() +
                         ": not created yet; a start imports " + (data / "quroui.db").string() +
                         " into it\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\nAgents in catalog: "), std::string::npos) << run.out;
  EXPECT_TRUE(contents(data) == before) << "doctor changed the data directory";
}

}  // namespace
}  // namespace e2e
