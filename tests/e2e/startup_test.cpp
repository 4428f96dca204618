// Start-up, announcement, failure reports and shutdown of the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "server_process.h"
#include "support/child_process.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

std::string utc_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

// A host that reads the announcement and then never reads the server's
// standard output again: the pipe fills with the log lines of many
// requests, which are still answered, and a stop still ends the process
// within a few seconds.
TEST(Startup, AStopEndsTheServerWhileNobodyReadsItsOutput) {
  TempDir dir;
  auto server = ServerProcess::local(dir.path());
  // Each answer logs a line on the console: far more than a pipe holds.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(server.get("/api/conversations").status, 200) << i;
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server.pid(), 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  // Readable once the process has ended; nothing reads its output meanwhile.
  pollfd ended{pidfd, POLLIN, 0};
  const int polled = ::poll(&ended, 1, 5000);
  ::close(pidfd);
  EXPECT_EQ(polled, 1) << "still running 5 s after SIGTERM";
  // An orderly stop, not a kill.
  EXPECT_EQ(server.stop(SIGKILL), 0);
}

TEST(Startup, AnnouncesOnceServesHealthAndShutsDownOnSigterm) {
  TempDir dir;
  auto server = ServerProcess::local(dir.path());
  auto health = server.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_TRUE(health.body.starts_with(R"({"status":"ok","version":"0.1.31","build_time":")"))
      << health.body;

  EXPECT_EQ(server.stop(SIGTERM), 0);
  const std::string& out = server.out();
  EXPECT_EQ(count(out, "PELLIXCORE_LISTENING "), 1);
  EXPECT_NE(out.find("PELLIXCORE_LISTENING {\"host\":\"127.0.0.1\",\"port\":" +
                     std::to_string(server.port()) + "}\n"),
            std::string::npos);
  EXPECT_NE(out.find("Received SIGTERM, shutting down..."), std::string::npos);
  EXPECT_NE(out.find("Server shut down gracefully"), std::string::npos);

  // The backend log file of the day holds one JSON object per line.
  std::ifstream log(dir.path() / "logs" / (utc_date() + ".pellixcore.log"));
  ASSERT_TRUE(log.good());
  std::string line;
  int lines = 0;
  bool saw_listening = false;
  while (std::getline(log, line)) {
    ++lines;
    EXPECT_TRUE(line.starts_with("{\"timestamp\":\"")) << line;
    EXPECT_TRUE(line.ends_with("}")) << line;
    saw_listening |= line.find("Server listening on 127.0.0.1:") != std::string::npos;
  }
  EXPECT_GT(lines, 3);
  EXPECT_TRUE(saw_listening);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / (utc_date() + ".qurors.log")));
}

// Reads one value with Debian's sqlite3 tool, an independent reader of the
// database file.
std::string sqlite3_query(const std::filesystem::path& db, const std::string& sql) {
  std::string out = quroui::testkit::run_process({"sqlite3", db.string(), sql}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The migrations a start applies: one per file of the source's folder.
std::string migration_files() {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(QUROUI_SOURCE_DIR) / "src" / "quroui_db" / "migrations")) {
    if (entry.path().extension() == ".sql") ++files;
  }
  return std::to_string(files);
}

TEST(Startup, DataLayerIsInPlaceAndAReopenAppliesNothing) {
  TempDir dir;
  {
    auto server = ServerProcess::local(dir.path());
    ASSERT_EQ(server.stop(SIGTERM), 0);
    EXPECT_NE(server.out().find("startup: database initialized"), std::string::npos);
    EXPECT_NE(server.out().find("materializing embedded builtin skills"), std::string::npos);
    EXPECT_NE(server.out().find("Generated and persisted new JWT secret"), std::string::npos);
    EXPECT_NE(server.out().find("No configured users detected"), std::string::npos);
  }
  const auto db = dir.path() / "pellix-backend.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM _sqlx_migrations WHERE success = 1"),
            migration_files());
  EXPECT_EQ(sqlite3_query(db, "SELECT id || '|' || username FROM users"),
            "system_default_user|admin");
  const std::string secret = sqlite3_query(db, "SELECT jwt_secret FROM users");
  EXPECT_EQ(secret.size(), 88u);
  EXPECT_TRUE(secret.ends_with("=="));
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream marker(dir.path() / "builtin-skills" / ".version");
  std::string version((std::istreambuf_iterator<char>(marker)), std::istreambuf_iterator<char>());
  EXPECT_EQ(version, "pellix-skills-0.1.31");

  // A second start finds everything in place and stale entries go.
  std::filesystem::create_directories(dir.path() / "tmp" / "x");
  auto again = ServerProcess::local(dir.path());
  ASSERT_EQ(again.stop(SIGTERM), 0);
  EXPECT_NE(again.out().find("builtin skills up to date; skipping materialize"), std::string::npos);
  EXPECT_EQ(again.out().find("Generated and persisted new JWT secret"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tmp"));
  EXPECT_EQ(sqlite3_query(db, "SELECT count(*) FROM _sqlx_migrations"), migration_files());
  EXPECT_EQ(sqlite3_query(db, "SELECT jwt_secret FROM users"), secret);  // kept, not regenerated
}

TEST(Startup, UnusableDatabaseFailsAfterTheAnnouncement) {
  TempDir dir;
  // A directory where the database file should be cannot be opened.
  std::filesystem::create_directories(dir.path() / "pellix-backend.db");
  ServerProcess server({"--local", "--port", "0", "--data-dir", dir.path().string()});
  EXPECT_TRUE(server.wait_for_announcement());
  EXPECT_EQ(server.wait(std::chrono::seconds(30)), 1);
  EXPECT_TRUE(server.err().starts_with("BOOTSTRAP_DATA_INIT_FAILED stage=database."))
      << server.err();
}

// A data directory that a build of another branch migrated (a version this
// build lacks), or whose migration was edited after it ran, as the shared
// development folder is after a switch of branch: the start stops with one
// line on stderr that names the migration and the folder and says what to
// do, and leaves the database as it was.
TEST(Startup, AStartRefusedOverTheMigrationsNamesTheMigrationAndWhatToDo) {
  const std::string advice =
      "start with another data directory (--data-dir), or remove this one if it holds nothing "
      "to keep\n";
  struct Case {
    const char* name;
    const char* sql;
    const char* migration;
    const char* says;
  };
  const Case cases[] = {
      {"applied by another branch",
       "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
       "VALUES (9999, 'from another branch', 1, x'00', 0)",
       "9999",
       "the database holds a migration that this build does not have (a newer build or another "
       "branch applied it); "},
      {"edited after it ran", "UPDATE _sqlx_migrations SET checksum = x'00' WHERE version = 3", "3",
       "a migration the database applied differs from this build's (it was edited after it ran, "
       "or another branch has its own under the same number); "},
  };
  const std::string bookkeeping =
      "SELECT group_concat(version || ':' || hex(checksum), ',') FROM _sqlx_migrations";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto data = dir.path() / "data";
    {
      auto server = ServerProcess::local(data);
      ASSERT_EQ(server.stop(SIGTERM), 0) << server.err();
    }
    const auto db = data / "pellix-backend.db";
    ASSERT_EQ(quroui::testkit::run_process({"sqlite3", db.string(), c.sql}).status, 0);
    const std::string before = sqlite3_query(db, bookkeeping);

    RunResult r = run_to_exit(ServerProcess::local_arguments(data));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, std::string("BOOTSTRAP_DATA_INIT_FAILED stage=database.migration migration=") +
                         c.migration + " dataDir=" + data.string() +
                         " databasePath=" + db.string() + ": " + c.says + advice);
    EXPECT_EQ(sqlite3_query(db, bookkeeping), before);
    for (const auto& entry : std::filesystem::directory_iterator(data)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("pellix-backend.db.backup"))
          << entry.path();
    }
  }
}

// The port is announced before the database opens, so a start can still
// fail after it. From that moment nothing answers as if the server were
// up: a request that waited for the start is answered 503 naming the
// failing step, and the process exits with its error line. The start is
// held at the database's start-up lock until the first answer is in, so
// that the waiting request is on its way when the start fails.
TEST(Startup, ARequestWaitingWhenTheStartFailsIsAnsweredWithTheFailingStep) {
  TempDir dir;
  const auto data = dir.path() / "data";
  {
    auto server = ServerProcess::local(data);
    ASSERT_EQ(server.stop(SIGTERM), 0) << server.err();
  }
  const auto db = data / "pellix-backend.db";
  ASSERT_EQ(quroui::testkit::run_process(
                {"sqlite3", db.string(),
                 "INSERT INTO _sqlx_migrations (version, description, success, checksum, "
                 "execution_time) VALUES (9999, 'from a newer build', 1, x'00', 0)"})
                .status,
            0);
  const int lock = ::open((data / "pellix-backend.db.migrate.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  ServerProcess server(ServerProcess::local_arguments(data));
  ASSERT_TRUE(server.wait_for_announcement()) << server.err();
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // Both on one connection: /health is answered at once, the second waits
  // for the start.
  asio::write(socket, asio::buffer("GET /health HTTP/1.1\r\n" + host + "\r\n" +
                                   "GET /api/conversations HTTP/1.1\r\n" + host + "\r\n"));
  std::string answers;
  const auto read_until = [&](const std::function<bool()>& done) {
    char chunk[4096];
    boost::system::error_code ec;
    while (!done() && !ec) {
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      answers.append(chunk, n);
    }
  };
  const auto answer_count = [&] {
    std::size_t n = 0;
    for (auto at = answers.find("HTTP/1.1 "); at != std::string::npos;
         at = answers.find("HTTP/1.1 ", at + 1)) {
      ++n;
    }
    return n;
  };
  read_until([&] { return answers.find("\"status\":\"ok\"") != std::string::npos; });
  ASSERT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers;

  ::close(lock);
  read_until([&] { return answer_count() == 2 && answers.ends_with("}"); });
  const std::string second = answers.substr(answers.find("HTTP/1.1 ", 1));
  EXPECT_TRUE(second.starts_with("HTTP/1.1 503")) << second;
  const auto body = nlohmann::json::parse(second.substr(second.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["code"], "SERVICE_UNAVAILABLE");
  EXPECT_NE(body["error"].get<std::string>().find("database.migration"), std::string::npos) << body;
  EXPECT_EQ(server.wait(std::chrono::seconds(60)), 1);
  EXPECT_TRUE(server.err().starts_with("BOOTSTRAP_DATA_INIT_FAILED stage=database.migration"))
      << server.err();
}

TEST(Startup, SigintAlsoShutsDownGracefully) {
  TempDir dir;
  auto server = ServerProcess::local(dir.path());
  EXPECT_EQ(server.stop(SIGINT), 0);
  EXPECT_NE(server.out().find("Received SIGINT, shutting down..."), std::string::npos);
}

// The "Max open files" soft and hard limits of process `pid`.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

TEST(Startup, RaisesALowSoftOpenFileLimitToTheHardOne) {
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to tell";
  // The server inherits a soft limit of 256 from this process for its start.
  struct rlimit low = own;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TempDir dir;
  std::optional<ServerProcess> server;
  try {
    server.emplace(ServerProcess::local(dir.path()));
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &own);
    throw;
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  const auto [soft, hard] = open_file_limits(server->pid());
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(server->stop(SIGTERM), 0);
}

// A start on a full disk says so, whichever step ran out of room first.
TEST(Startup, AFullDiskIsNamedAsTheCause) {
  TempDir dir;
  const auto disk = dir.path() / "disk";
  std::filesystem::create_directories(disk);
  auto mounted = quroui::testkit::run_process(
      {"mount", "-t", "tmpfs", "-o", "size=4m,mode=0700", "tmpfs", disk.string()});
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount a small file system: " << mounted.err;
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { quroui::testkit::run_process({"umount", "-l", at.string()}); }
  } unmount{disk};
  // Filled to the last block, as a disk that ran full.
  {
    std::ofstream fill(disk / "filler", std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  RunResult r = run_to_exit({"--local", "--port", "0", "--managed-resources-mode", "bundled",
                             "--data-dir", (disk / "data").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  // One report line, with the usual stage, that names the full disk.
  EXPECT_TRUE(r.err.starts_with("BOOTSTRAP_")) << r.err;
  EXPECT_NE(r.err.find(" disk=full"), std::string::npos) << r.err;
}

TEST(Startup, RefusalsExitWithTheirClassAndOneLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole of stderr when set
  };
  const std::string data = dir.path().string();
  const Case cases[] = {
      {{"--local", "--port", "6000", "--data-dir", data},
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.port port=6000: invalid startup configuration\n"},
      {{"--local", "--port", "10080", "--data-dir", data}, 2, ""},
      {{"--local", "--port", "0", "--data-dir", data, "--allowed-origin", "*"},
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.allowed_origins origin=* "
       "reason=not_an_origin,_expected_scheme_//host[_port]_or_null: invalid startup "
       "configuration\n"},
      {{"--local", "--port", "0", "--data-dir", data, "--allowed-origin", "ui.example.com"}, 2, ""},
      // A browser's Origin has no path: one could never match.
      {{"--local", "--port", "0", "--data-dir", data, "--allowed-origin", "https://ui.example/app"},
       2,
       "BOOTSTRAP_CONFIG_INVALID stage=config.allowed_origins origin=https_//ui.example/app "
       "reason=an_origin_has_no_path,_query_or_fragment: invalid startup configuration\n"},
      {{"--bogus"}, 2, ""},
      {{"--port", "65536"}, 2, ""},
  };
  for (const auto& c : cases) {
    RunResult r = run_to_exit(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(r.out.find("PELLIXCORE_LISTENING"), std::string::npos);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A named proxy must be an address a socket peer can have, whether the
// command line or the environment names it; otherwise the start stops.
TEST(Startup, ATrustedProxyThatIsNoPeerAddressStopsTheStart) {
  TempDir dir;
  struct Case {
    const char* flag;  // --trusted-proxy, when set
    const char* env;   // QUROUI_TRUSTED_PROXIES, when set
    const char* fields;
  };
  const Case cases[] = {
      {"127.0.0.1,localhost", nullptr, "proxy=localhost reason=not_an_IP_address"},
      {nullptr, "::1, 10.0.0.0/8", "proxy=10.0.0.0/8 reason=not_an_IP_address"},
      {"0.0.0.0", nullptr, "proxy=0.0.0.0 reason=the_unspecified_address_is_never_a_peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    quroui::testkit::ScopedEnv env("QUROUI_TRUSTED_PROXIES",
                                   c.env ? std::optional<std::string>(c.env) : std::nullopt);
    std::vector<std::string> args = {"--port", "0", "--data-dir", dir.path().string()};
    if (c.flag != nullptr) args.insert(args.end(), {"--trusted-proxy", c.flag});
    RunResult r = run_to_exit(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out.find("PELLIXCORE_LISTENING"), std::string::npos);
    EXPECT_EQ(r.err, std::string("BOOTSTRAP_CONFIG_INVALID stage=config.trusted_proxies ") +
                         c.fields + ": invalid startup configuration\n");
  }
}

TEST(Startup, BusyPortIsBindFailure) {
  TempDir dir;
  auto first = ServerProcess::local(dir.path());
  TempDir other;
  RunResult r = run_to_exit({"--local", "--host", "127.0.0.1", "--port",
                             std::to_string(first.port()), "--data-dir", other.path().string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "BOOTSTRAP_BIND_FAILED stage=bind.listener address=127.0.0.1_" +
                       std::to_string(first.port()) + ": failed to bind HTTP listener\n");
}

TEST(Startup, UnwritableLogDirIsLoggingFailure) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  RunResult r = run_to_exit({"--local", "--port", "0", "--data-dir", dir.path().string(),
                             "--log-dir", (dir.path() / "file").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("BOOTSTRAP_LOGGING_INIT_FAILED stage=logging.dir logDir="))
      << r.err;
}

// The server is started by an intermediate process that plays the desktop
// host; once that process dies, the server notices and ends by itself.
TEST(Startup, EndsWhenTheParentProcessDies) {
  TempDir dir;
  // Orphans re-parent to this test process, so it can collect the server.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The host tells the server's pid, so that only the server is collected:
  // other orphans (the server's own short-lived children) re-parent here too.
  int pid_pipe[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  pid_t host = ::fork();
  if (host == 0) {
    pid_t server = ::fork();
    if (server == 0) {
      ::dup2(ready[1], 1);
      std::string parent = std::to_string(::getppid());
      std::string data = dir.path().string();
      std::string bin = server_binary();
      ::setenv("NO_COLOR", "1", 1);
      // Mode bundled: its start-up preparation downloads nothing.
      ::execl(bin.c_str(), bin.c_str(), "--managed-resources-mode", "bundled", "--local", "--port",
              "0", "--data-dir", data.c_str(), "--parent-pid", parent.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pid_pipe[1], &server, sizeof server);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(pid_pipe[1]);
  pid_t server = 0;
  ASSERT_EQ(::read(pid_pipe[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  ::close(pid_pipe[0]);
  // Wait for the announcement, then kill the host.
  std::string out;
  char buf[4096];
  while (out.find("PELLIXCORE_LISTENING") == std::string::npos) {
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(host, SIGKILL);
  int status;
  ::waitpid(host, &status, 0);
  // The orphaned server is now our child; it must exit cleanly on its own.
  bool exited = false;
  for (int i = 0; i < 1500 && !exited; ++i) {
    pid_t r = ::waitpid(server, &status, WNOHANG);
    if (r > 0) {
      exited = true;
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(exited);
  while (true) {
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  EXPECT_NE(out.find("Detected desktop parent exit, shutting down..."), std::string::npos);
}

// GET /api/system/info tells the UI the server's own directories: the work
// directory the server set up (the data directory here), a log directory
// given by variable, and the user's cache directory otherwise.
// A host that starts the server through a shell, or through a launcher
// script, and passes its own pid: the shell is the server's parent, yet the
// server serves while the host lives and ends once the host is gone.
TEST(Startup, OutlivesTheShellBetweenItAndTheHostAndEndsWithTheHost) {
  TempDir dir;
  const auto launcher = dir.path() / "launch.sh";
  // Not the last command, so that no shell replaces itself with the server.
  std::ofstream(launcher) << "#!/bin/sh\n\"$@\"\nexit $?\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
  };
  const std::vector<Case> cases = {
      {"sh -c", {"/bin/sh", "-c", "\"$0\" \"$@\"; exit $?"}},
      {"launcher script", {launcher.string()}},
  };
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = dir.path() / (std::string("data-") + std::to_string(&c - cases.data()));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    int pid_pipe[2];
    ASSERT_EQ(::pipe(pid_pipe), 0);
    pid_t host = ::fork();
    if (host == 0) {
      std::vector<std::string> args = c.prefix;
      for (std::string a : {server_binary(), std::string("--managed-resources-mode"),
                            std::string("bundled"), std::string("--local"), std::string("--port"),
                            std::string("0"), std::string("--data-dir"), data.string(),
                            std::string("--parent-pid"), std::to_string(::getpid())})
        args.push_back(std::move(a));
      pid_t shell = ::fork();
      if (shell == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("NO_COLOR", "1", 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      (void)!::write(pid_pipe[1], &shell, sizeof shell);
      ::pause();
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(pid_pipe[1]);
    pid_t shell = 0;
    ASSERT_EQ(::read(pid_pipe[0], &shell, sizeof shell), static_cast<ssize_t>(sizeof shell));
    ::close(pid_pipe[0]);
    std::string text;
    char buf[4096];
    auto read_until = [&](const std::string& needle) {
      while (text.find(needle) == std::string::npos) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) return false;
        text.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    };
    ASSERT_TRUE(read_until("\n")) << text;
    ASSERT_TRUE(read_until("Server listening on")) << text;
    const auto announced = text.find("PELLIXCORE_LISTENING ");
    ASSERT_NE(announced, std::string::npos) << text;
    const auto line_end = text.find('\n', announced);
    ASSERT_NE(line_end, std::string::npos);
    const auto port =
        nlohmann::json::parse(text.substr(announced + 21, line_end - announced - 21))["port"]
            .get<std::uint16_t>();
    // Served after the watcher has started: the server still takes requests.
    int served_status = 0;
    try {
      served_status = quroui::testkit::http_request(port, "GET", "/api/conversations").status;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(served_status, 200);
    ::kill(host, SIGKILL);
    int status = 0;
    ::waitpid(host, &status, 0);
    // Read to the end: the server and the shell have both exited.
    while (true) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ASSERT_EQ(::waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto served = text.find("path=/api/conversations status=200");
    const auto detected = text.find("Detected desktop parent exit, shutting down...");
    ASSERT_NE(detected, std::string::npos) << text;
    EXPECT_LT(served, detected) << text;
    EXPECT_NE(text.find("Server shut down gracefully"), std::string::npos) << text;
  }
}

TEST(Startup, SystemInfoReportsTheServersDirectories) {
  TempDir dir;
  const auto home = dir.path() / "home";
  quroui::testkit::ScopedEnv home_env("HOME", home.string());
  quroui::testkit::ScopedEnv cache("QUROUI_CACHE_DIR", std::nullopt);
  quroui::testkit::ScopedEnv xdg_cache("XDG_CACHE_HOME", std::nullopt);
  quroui::testkit::ScopedEnv work("QUROUI_WORK_DIR", std::nullopt);
  quroui::testkit::ScopedEnv logs("QUROUI_LOG_DIR", "/var/tmp/given logs");
  auto server = ServerProcess::local(dir.path() / "data");
  const auto info = success_data(server.call("GET", "/api/system/info"));
  EXPECT_EQ(info, (nlohmann::json{{"cache_dir", (home / ".cache/quroui").string()},
                                  {"work_dir", (dir.path() / "data").string()},
                                  {"log_dir", "/var/tmp/given logs"},
                                  {"platform", "linux"},
                                  {"arch", info.value("arch", "")}}));
  EXPECT_TRUE(info.value("arch", "") == "x64" || info.value("arch", "") == "arm64");
}

// A user whose login shell takes its time (a profile that sleeps, as heavy
// nvm or conda set-ups do) and puts a folder of their own tools on PATH.
class SlowLoginShell : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(late_bin_);
    write_profile(2);
    // Found only through the profile's PATH; tells the PATH it was given.
    write_tool("probe-me",
               "printf '%s' \"$PATH\" > '" + (dir_.path() / "probe-path").string() + "'");
    write_tool("claude", "exit 0");
  }

  // A profile that sleeps `seconds` before it puts late-bin on PATH.
  void write_profile(int seconds) {
    std::ofstream(home_ / ".bash_profile") << "echo $$ > \"$HOME/shell.pid\"\nsleep " << seconds
                                           << "\nexport PATH=\"$HOME/late-bin:$PATH\"\n"
                                           << ": > \"$HOME/profile-done\"\n";
  }

  void write_tool(const std::string& name, const std::string& body) {
    const auto file = late_bin_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TempDir dir_;
  std::filesystem::path home_ = dir_.path() / "home";
  std::filesystem::path late_bin_ = home_ / "late-bin";
  std::filesystem::path profile_done_ = home_ / "profile-done";
  quroui::testkit::ScopedEnv shell_{"SHELL", "/bin/bash"};
  quroui::testkit::ScopedEnv home_env_{"HOME", home_.string()};
  quroui::testkit::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
};

// The server answers while the profile still runs; what needs the login
// shell's PATH waits for it: a command started right after the announcement
// is found on that PATH and runs with it, and the agent catalogue finds a
// tool that only that PATH holds.
TEST_F(SlowLoginShell, HoldsUpOnlyWhatNeedsItsPath) {
  auto server = ServerProcess::local(dir_.path() / "data");
  EXPECT_EQ(server.get("/health").status, 200);

  auto probe = server.call("POST", "/api/agents/custom/try-connect", R"({"command":"probe-me"})");
  const auto data = success_data(probe);
  EXPECT_NE(data.value("step", ""), "fail_cli") << probe.body;
  EXPECT_TRUE(std::filesystem::exists(profile_done_));
  const std::string child_path = slurp(dir_.path() / "probe-path");
  EXPECT_TRUE(child_path.starts_with("/usr/bin:/bin:")) << child_path;
  EXPECT_NE(child_path.find(late_bin_.string()), std::string::npos) << child_path;

  auto agents = server.call("GET", "/api/agents");
  const auto list = success_data(agents);
  bool claude_available = false;
  for (const auto& entry : list) {
    if (entry.value("name", "") == "Claude Code")
      claude_available = entry.value("available", false);
  }
  EXPECT_TRUE(claude_available) << agents.body;

  EXPECT_EQ(server.stop(SIGTERM), 0);
  // The order of the announcement and the PATH's arrival in the output, not
  // a clock, shows that the start did not wait: a loaded machine may slow the
  // start past the profile's two seconds.
  const std::string out = server.out();
  const auto ready = out.find("startup: PATH ready");
  ASSERT_NE(ready, std::string::npos);
  EXPECT_LT(out.find("PELLIXCORE_LISTENING "), ready) << "the start-up waited for the login shell";
}

// A quit while the profile still runs does not wait for it: the shell is
// killed and reaped, and the server exits cleanly.
TEST_F(SlowLoginShell, AQuitDoesNotWaitForIt) {
  // Longer than a loaded machine's start and quit, so that the quit lands
  // while the profile runs.
  write_profile(60);
  auto server = ServerProcess::local(dir_.path() / "data");
  pid_t shell = 0;
  for (int i = 0; i < 500 && shell <= 0; ++i) {
    std::ifstream(home_ / "shell.pid") >> shell;
    if (shell <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(shell, 0) << "the login shell never ran";
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(profile_done_));
  EXPECT_NE(server.out().find("Server shut down gracefully"), std::string::npos);
  EXPECT_EQ(::kill(shell, 0), -1) << "the login shell outlived the server";
  EXPECT_EQ(errno, ESRCH);
}

// An extension whose activation hook holds the start-up's extension
// discovery until the test creates the file `release_`: what happens while
// discovery runs is then shown by order, not by a clock.
class HeldExtensionDiscovery : public testing::Test {
 protected:
  void SetUp() override {
    const auto extension = dir_.path() / "scan" / "held";
    std::filesystem::create_directories(extension / "hooks");
    std::ofstream(extension / "quro-extension.json") << R"({
      "name": "held", "version": "1.0.0", "permissions": {"shell": true},
      "lifecycle": {"onActivate": "hooks/activate.sh"}})";
    const auto hook = extension / "hooks" / "activate.sh";
    std::ofstream(hook) << "#!/bin/sh\n: > '" << started_.string() << "'\nwhile [ ! -e '"
                        << release_.string() << "' ]; do sleep 0.02; done\n";
    std::filesystem::permissions(hook, std::filesystem::perms::owner_all);
  }

  // Waits (a generous bound, never a measurement) for `file` to appear.
  static bool appears(const std::filesystem::path& file) {
    for (int i = 0; i < 3000; ++i) {
      if (std::filesystem::exists(file)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static void release(const std::filesystem::path& file) { std::ofstream(file) << "go\n"; }

  // The states file as the last run left it, read as JSON (a half-written
  // file fails the parse).
  nlohmann::json stored_states() {
    std::ifstream in(data_ / "extension-states.json");
    return nlohmann::json::parse(in, nullptr, false);
  }

  static constexpr std::string_view kListed =
      R"({"success":true,"data":[{"name":"held","version":"1.0.0","enabled":true,"source":"env"}]})";

  TempDir dir_;
  std::filesystem::path data_ = dir_.path() / "data";
  std::filesystem::path started_ = dir_.path() / "hook-started";
  std::filesystem::path release_ = dir_.path() / "release";
  quroui::testkit::ScopedEnv extensions_path_{"QUROUI_EXTENSIONS_PATH",
                                              (dir_.path() / "scan").string()};
};

// The first answers do not wait for extension discovery; a reader of the
// extensions waits for it and gets the complete list.
TEST_F(HeldExtensionDiscovery, FirstAnswersComeWhileItRunsAndItsReadersWaitForIt) {
  auto server = ServerProcess::local(data_);
  ASSERT_TRUE(appears(started_)) << "the activation hook never ran";
  EXPECT_EQ(server.get("/health").status, 200);
  EXPECT_EQ(server.get("/api/auth/status").status, 200);
  auto listing = std::async(std::launch::async, [port = server.port()] {
    return quroui::testkit::http_request(port, "GET", "/api/extensions");
  });
  release(release_);
  const auto listed = listing.get();
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, kListed);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A quit while discovery runs waits for it before the states are flushed
// and the database closes: the exit is clean, the states file whole, and
// the next start lists the extension.
TEST_F(HeldExtensionDiscovery, AQuitDuringItEndsCleanlyAndARestartListsTheExtension) {
  {
    auto server = ServerProcess::local(data_);
    ASSERT_TRUE(appears(started_)) << "the activation hook never ran";
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    ASSERT_TRUE(server.wait_for_output(
        [](const std::string& out) {
          return out.find("Received SIGTERM, shutting down...") != std::string::npos;
        },
        std::chrono::seconds(30)));
    release(release_);
    EXPECT_EQ(server.wait(std::chrono::seconds(30)), 0);
    EXPECT_NE(server.out().find("Server shut down gracefully"), std::string::npos);
    EXPECT_EQ(server.out().find("start-up stages still running at shutdown"), std::string::npos);
  }
  const auto states = stored_states();
  ASSERT_TRUE(states.is_object()) << "the states file is not whole";
  EXPECT_TRUE(states["extensions"].contains("held")) << states.dump();

  auto again = ServerProcess::local(data_);
  EXPECT_EQ(again.get("/api/extensions").body, kListed);
}

// A kill while discovery runs leaves a data directory the next start
// discovers from again, completely.
TEST_F(HeldExtensionDiscovery, ARestartAfterAKillDuringItListsTheExtension) {
  {
    auto server = ServerProcess::local(data_);
    ASSERT_TRUE(appears(started_)) << "the activation hook never ran";
    EXPECT_TRUE(server.stop(SIGKILL).has_value());
  }
  // The killed server's hook, orphaned, ends on the same file.
  release(release_);
  auto again = ServerProcess::local(data_);
  EXPECT_EQ(again.get("/api/extensions").body, kListed);
  EXPECT_EQ(again.get("/health").status, 200);
  EXPECT_EQ(again.stop(SIGTERM), 0);
  const auto states = stored_states();
  ASSERT_TRUE(states.is_object()) << "the states file is not whole";
  EXPECT_TRUE(states["extensions"].contains("held")) << states.dump();
}

}  // namespace
}  // namespace e2e
