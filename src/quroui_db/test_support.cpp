#include "quroui_db/test_support.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "quroui_db/embedded_migrations.h"

namespace quroui::db::testing {

namespace fs = std::filesystem;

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

std::int64_t migration_count() {
  return static_cast<std::int64_t>(detail::embedded_migrations().size());
}

std::string sqlite3_cli(const fs::path& db, const std::string& sql) {
  auto result = testkit::run_process({"sqlite3", "-readonly", db.string(), sql});
  return result.status == 0 ? result.out : result.out + result.err;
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

testkit::ChildProcess spawn_self(const std::string& test, const std::vector<std::string>& env) {
  return testkit::ChildProcess(
      {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test}, {.env = env});
}

}  // namespace quroui::db::testing
