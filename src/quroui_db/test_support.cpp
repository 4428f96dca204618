#include "quroui_db/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"

extern char** environ;

namespace quroui::db::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "quroui_db_test_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Undo permission changes made by a test so that everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Line> lines;
  mutable std::mutex read_mu;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mu);
    lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

// The module's logger is redirected in place (loggers are never replaced:
// callers keep them), and restored afterwards.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto logger = base::logger("quroui_db::database");
  saved_sinks_ = logger->sinks();
  saved_level_ = logger->level();
  logger->sinks() = {sink_};
  logger->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
  auto logger = base::logger("quroui_db::database");
  logger->sinks() = saved_sinks_;
  logger->set_level(saved_level_);
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard lock(sink_->read_mu);
  return sink_->lines;
}

std::vector<std::string> LogCapture::find(spdlog::level::level_enum level,
                                          std::string_view part) const {
  std::vector<std::string> out;
  for (const Line& l : lines()) {
    if (l.level == level && l.text.find(part) != std::string::npos) out.push_back(l.text);
  }
  return out;
}

std::string sqlite3_cli(const fs::path& db, const std::string& sql) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string path = db.string();
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-readonly"),
                             path.data(), const_cast<char*>(sql.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    std::array<char, 4096> buf;
    ssize_t n;
    while ((n = ::read(out[0], buf.data(), buf.size())) > 0) text.append(buf.data(), n);
    int status = 0;
    ::waitpid(pid, &status, 0);
  } else {
    text = "spawn failed";
  }
  ::close(out[0]);
  return text;
}

Connection open_plain(const fs::path& path) {
  ConnectOptions options;
  options.path = path;
  options.wal = false;
  options.foreign_keys = false;
  auto conn = Connection::open(options);
  if (!conn) {
    ADD_FAILURE() << "open " << path << ": " << conn.error().message();
    std::abort();
  }
  return std::move(*conn);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

int spawn_self(const std::string& test, const std::vector<std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + test;
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

int wait_exit(int pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quroui::db::testing
