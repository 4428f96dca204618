#include "base/logging.h"

#include <fcntl.h>
#include <poll.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"

namespace base::log {
namespace {

constexpr char kFieldSeparator = '\x1f';
// Between the JSON and the text form of the fields. The JSON text never holds
// a raw control character, so the first one after the field separator ends it.
constexpr char kTextSeparator = '\x1e';

std::atomic<bool> g_installed{false};
// Set by the process entry: until install() there is nowhere to write.
std::atomic<bool> g_quiet_until_installed{false};
std::mutex g_install_mutex;
std::vector<Output> g_outputs;  // guarded by g_install_mutex

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Off:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    default:
      return Level::Off;
  }
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "OFF";
  }
}

// "2025-06-01T10:11:12.123456Z"
void append_timestamp(std::string& out, spdlog::log_clock::time_point tp) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(micros % 1000000));
  out += buf;
}

std::string utc_date(spdlog::log_clock::time_point tp) {
  std::time_t secs = spdlog::log_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

class TextFormatter final : public spdlog::formatter {
 public:
  explicit TextFormatter(bool colour) : colour_(colour) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    format_to(msg, line);
    dest.append(line.data(), line.data() + line.size());
  }

  // Appends the line, line end included, to `line`.
  void format_to(const spdlog::details::log_msg& msg, std::string& line) const {
    append_timestamp(line, msg.time);
    line += ' ';
    const char* level = level_name(msg.level);
    if (colour_) line += colour_of(msg.level);
    char padded[8];
    std::snprintf(padded, sizeof padded, "%5s", level);
    line += padded;
    if (colour_) line += "\x1b[0m";
    line += ' ';
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    auto parts = split_event(std::string_view(msg.payload.data(), msg.payload.size()));
    line += parts.message;
    line += parts.text_fields;
    line += '\n';
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<TextFormatter>(colour_);
  }

 private:
  static const char* colour_of(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
        return "\x1b[35m";
      case spdlog::level::debug:
        return "\x1b[34m";
      case spdlog::level::info:
        return "\x1b[32m";
      case spdlog::level::warn:
        return "\x1b[33m";
      default:
        return "\x1b[31m";
    }
  }
  bool colour_;
};

std::string json_line(const spdlog::details::log_msg& msg) {
  auto parts = split_event(std::string_view(msg.payload.data(), msg.payload.size()));
  const std::string_view message = parts.message;
  std::string line;
  line.reserve(128 + msg.payload.size());
  TextWriter w(line);
  w.begin_object();
  std::string ts;
  append_timestamp(ts, msg.time);
  w.key("timestamp");
  w.string(ts);
  w.key("level");
  w.string(level_name(msg.level));
  w.key("fields");
  w.begin_object();
  w.key("message");
  w.string(message);
  // The fields' JSON text is spliced in as it is. Only a field named
  // "message" (which the event's own message replaces) needs a re-read; as a
  // key it is the only place the raw text `"message":` can occur.
  std::string_view inner = parts.json_fields.substr(1, parts.json_fields.size() - 2);
  if (inner.find("\"message\":") == std::string_view::npos) {
    w.end_object();
    if (!inner.empty()) {
      line.pop_back();  // the object's "}": the fields go inside it
      line += ',';
      line += inner;
      line += '}';
    }
  } else {
    Json fields = Json::parse(parts.json_fields, nullptr, false);
    if (fields.is_object()) {
      for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it.key() == "message") continue;
        w.key(it.key());
        w.json(*it);
      }
    }
    w.end_object();
  }
  w.key("target");
  w.string(std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  w.end_object();
  line += '\n';
  return line;
}

// Applies an output's filter to the target (the logger name) of each event.
class FilteredSink final : public spdlog::sinks::sink {
 public:
  FilteredSink(std::shared_ptr<spdlog::sinks::sink> inner, Filter filter)
      : inner_(std::move(inner)), filter_(std::move(filter)) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (filter_.enabled(from_spdlog(msg.level),
                        std::string_view(msg.logger_name.data(), msg.logger_name.size()))) {
      inner_->log(msg);
    }
  }
  void flush() override { inner_->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<spdlog::sinks::sink> inner_;
  Filter filter_;
};

// Standard output for the console sink: logging threads append whole lines
// to a buffer, one writer thread hands what has gathered to stdout in one
// write. A line costs its producer a copy under a short lock instead of a
// locked stdio write and a flush, and the writer sleeps a moment between
// batches so that a busy server wakes it about once per batch, not per line.
// Lines keep the order in which they were queued. The writer is made on
// first use and never destroyed (it must outlive every logger); an exit
// handler drains it.
class ConsoleWriter {
 public:
  static ConsoleWriter& instance() {
    static ConsoleWriter* writer = [] {
      auto* w = new ConsoleWriter();
      started_.store(w, std::memory_order_release);
      std::atexit([] { started_.load(std::memory_order_acquire)->flush(); });
      return w;
    }();
    return *writer;
  }

  // The writer if a console line was ever logged, else null.
  static ConsoleWriter* started() { return started_.load(std::memory_order_acquire); }

  void push(std::string_view line) {
    std::lock_guard lock(mu_);
    ++queued_;
    // Nobody reads standard output: what piles up is bounded, and what
    // did not fit is counted instead.
    if (pending_.size() + line.size() > kMaxPending) {
      ++dropped_;
    } else {
      pending_.append(line);
    }
    if (writer_idle_) wake_.notify_one();
  }

  // The queued lines and then `line`, written and flushed on this thread.
  void write_now(std::string_view line) {
    std::string batch;
    write_pending(batch, line);
  }

  // Returns once every line queued before the call is on stdout and stdout
  // is flushed.
  void flush() {
    std::unique_lock lock(mu_);
    const std::uint64_t target = queued_;
    ++flush_waiters_;
    wake_.notify_one();
    written_cv_.wait(lock, [&] { return written_ >= target; });
    --flush_waiters_;
  }

 private:
  // How long the writer lets lines gather after the first one arrives,
  // unless someone waits for them.
  static constexpr std::chrono::milliseconds kGather{1};
  // How long the writer stays awake after the last line it took.
  static constexpr std::chrono::milliseconds kLinger{50};
  // How much text waits for the writer at most.
  static constexpr std::size_t kMaxPending = 1u << 20;
  // How long one write waits for standard output to take bytes before the
  // rest of its batch is dropped: a host that stops reading its child's
  // output never holds a flush, the shutdown's included, for longer.
  static constexpr std::chrono::milliseconds kStall{1000};

  ConsoleWriter() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      writer_idle_ = true;
      wake_.wait(lock, [&] { return !pending_.empty() || flush_waiters_ > 0; });
      writer_idle_ = false;
      // Awake, the writer takes what has gathered every kGather without
      // being called, until nothing has come for kLinger: the lines of a
      // busy process cost no wake-up call each. A flush wakes it at once.
      auto quiet_since = std::chrono::steady_clock::now();
      for (;;) {
        if (flush_waiters_ == 0) {
          wake_.wait_for(lock, kGather, [&] { return flush_waiters_ > 0; });
        }
        if (!pending_.empty() || flush_waiters_ > 0) {
          lock.unlock();
          write_pending(batch, {});
          lock.lock();
          quiet_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quiet_since >= kLinger) {
          break;
        }
      }
    }
  }

  // Takes the queued lines and writes them, then `extra`, and flushes, all
  // under output_mu_, so that batches leave in the order they were taken.
  void write_pending(std::string& batch, std::string_view extra) {
    std::lock_guard output(output_mu_);
    std::uint64_t taken = 0;
    {
      std::lock_guard lock(mu_);
      batch.swap(pending_);
      taken = queued_;
    }
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mu_);
      dropped = std::exchange(dropped_, 0);
    }
    if (dropped > 0) {
      batch.append(std::to_string(dropped) +
                   " console lines dropped: standard output was not read\n");
    }
    batch.append(extra);
    write_bounded(batch);
    batch.clear();
    std::lock_guard lock(mu_);
    written_ = std::max(written_, taken);
    if (flush_waiters_ > 0) written_cv_.notify_all();
  }

  // Writes `text` to standard output, waiting at most kStall for it to
  // take each piece; once a wait has run out, later batches wait not at all
  // until the output takes bytes again. What is not written is dropped.
  // Under output_mu_.
  void write_bounded(std::string_view text) {
    std::fflush(stdout);  // whatever went through stdio before the writer existed
    while (!text.empty()) {
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      const int wait_ms = stalled_ ? 0 : static_cast<int>(kStall.count());
      const int polled = ::poll(&ready, 1, wait_ms);
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        stalled_ = true;
        return;
      }
      // An error or a closed reader: the output is gone.
      if (polled < 0 || (ready.revents & (POLLERR | POLLNVAL)) != 0) return;
      // A piece no larger than the pipe's atomic size fits once the pipe
      // reports room, so the write does not block.
      const std::size_t piece = std::min<std::size_t>(text.size(), PIPE_BUF);
      const ssize_t n = ::write(STDOUT_FILENO, text.data(), piece);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      stalled_ = false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  static inline std::atomic<ConsoleWriter*> started_{nullptr};
  bool stalled_ = false;       // under output_mu_
  std::uint64_t dropped_ = 0;  // under mu_: lines that found no room
  std::mutex output_mu_;       // held while a batch is written; taken before mu_
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::string pending_;        // whole lines, not yet taken by the writer
  std::uint64_t queued_ = 0;   // lines queued so far
  std::uint64_t written_ = 0;  // of those, lines on stdout and flushed
  int flush_waiters_ = 0;
  bool writer_idle_ = false;
};

class ConsoleSink final : public spdlog::sinks::sink {
 public:
  explicit ConsoleSink(bool colour) : formatter_(colour) {}

  // Out of line: inlined into a coroutine, its thread-local's address could
  // outlive a resumption on another thread (see the top CMakeLists.txt).
  [[gnu::noinline]] void log(const spdlog::details::log_msg& msg) override {
    thread_local std::string line;
    line.clear();
    formatter_.format_to(msg, line);
    ConsoleWriter::instance().push(line);
  }
  void flush() override { ConsoleWriter::instance().flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  TextFormatter formatter_;
};

class DailyJsonFileSink final : public spdlog::sinks::sink {
 public:
  DailyJsonFileSink(std::string dir, std::string suffix, std::size_t capacity,
                    std::size_t max_file_bytes, int keep_days)
      : dir_(std::move(dir)),
        suffix_(std::move(suffix)),
        capacity_(capacity),
        max_file_bytes_(max_file_bytes),
        keep_days_(keep_days) {}

  std::expected<void, std::string> open_today() {
    const auto now = spdlog::log_clock::now();
    std::string date = utc_date(now);
    // In seconds, so that no number of days overflows the clock's type.
    const std::time_t cutoff =
        spdlog::log_clock::to_time_t(now) - static_cast<std::time_t>(keep_days_) * 24 * 3600;
    prune_before(utc_date(spdlog::log_clock::from_time_t(std::max<std::time_t>(cutoff, 0))));
    if (auto opened = open_file(date); !opened) return opened;
    writer_ = std::thread([this] { run(); });
    return {};
  }

  ~DailyJsonFileSink() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (writer_.joinable()) writer_.join();
    if (file_) std::fclose(file_);
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::string line = json_line(msg);
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= capacity_) return;  // full: drop, never block
      queue_.emplace_back(utc_date(msg.time), std::move(line));
      // A writer that is gathering a batch needs no wake-up call.
      if (writer_idle_) cv_.notify_one();
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  // Opens the day's file, or says why not; the file in use stays then.
  std::expected<void, std::string> open_file(const std::string& date) {
    std::string path = dir_ + "/" + date + "." + suffix_;
    // Log lines carry paths, commands and conversation ids: the file is for
    // this user alone. Created 0600, so it is never readable by others, and
    // set to 0600 through the descriptor, so that neither the umask nor an
    // older file of another mode decides. Close-on-exec, so no child can
    // write lines of its own. A link is not followed and a file of another
    // user is not written: in a folder others may write, either would send
    // our lines (request paths an attacker chose among them) into a file of
    // theirs, a shell's start-up file say, or let them read every line. Non-
    // blocking, so that a fifo put there fails instead of hanging the start.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP) return std::unexpected("log file " + path + " is a link; remove it");
      return std::unexpected("cannot open log file " + path + ": " + std::strerror(error));
    }
    struct stat st {};
    std::string refused;
    if (::fstat(fd, &st) != 0) {
      refused = "cannot examine log file " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      refused = "log file " + path + " is not a regular file; remove it";
    } else if (st.st_uid != ::geteuid()) {
      refused = "log file " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                "); remove it or make it yours (chown)";
    } else if (::fchmod(fd, 0600) != 0) {
      refused = "cannot make log file " + path + " private: " + std::strerror(errno);
    }
    if (!refused.empty()) {
      ::close(fd);
      return std::unexpected(refused);
    }
    FILE* f = ::fdopen(fd, "a");
    if (f == nullptr) {
      ::close(fd);
      return std::unexpected("cannot open log file " + path + ": " + std::strerror(errno));
    }
    if (file_) std::fclose(file_);
    file_ = f;
    date_ = date;
    bytes_ = static_cast<std::size_t>(st.st_size);
    return {};
  }

  // The day's file grew past its bound: it becomes "<file>.1" and a new one
  // begins. Writer thread only.
  void rotate() {
    if (!file_) return;
    std::fflush(file_);
    const std::string path = dir_ + "/" + date_ + "." + suffix_;
    std::fclose(file_);
    file_ = nullptr;
    (void)std::rename(path.c_str(), (path + ".1").c_str());
    (void)open_file(date_);
  }

  // Removes this suffix's files dated before `cutoff` ("YYYY-MM-DD").
  void prune_before(const std::string& cutoff) const {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // "<date>.<suffix>" or "<date>.<suffix>.1"
      if (name.size() < 11 || name[10] != '.') continue;
      const std::string rest = name.substr(11);
      if (rest != suffix_ && rest != suffix_ + ".1") continue;
      const std::string date = name.substr(0, 10);
      if (date.find_first_not_of("0123456789-") != std::string::npos || date >= cutoff) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
          st.st_uid != ::geteuid()) {
        continue;
      }
      ::unlink(it->path().c_str());
    }
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      writer_idle_ = true;
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      writer_idle_ = false;
      // Awake, the writer takes what has gathered every kGather without
      // being called (one write per batch, not per line, and no wake-up
      // call for each), until nothing has come for kLinger.
      auto quiet_since = std::chrono::steady_clock::now();
      for (;;) {
        if (queue_.empty() && stopping_) return;
        if (!stopping_) cv_.wait_for(lock, kGather, [this] { return stopping_; });
        if (queue_.empty()) {
          if (stopping_ || std::chrono::steady_clock::now() - quiet_since >= kLinger) break;
          continue;
        }
        std::deque<std::pair<std::string, std::string>> batch;
        batch.swap(queue_);
        lock.unlock();
        for (auto& [date, line] : batch) {
          if (date != date_) (void)open_file(date);
          if (file_ && bytes_ + line.size() > max_file_bytes_ && bytes_ > 0) rotate();
          if (file_) {
            std::fwrite(line.data(), 1, line.size(), file_);
            bytes_ += line.size();
          }
        }
        if (file_) std::fflush(file_);
        lock.lock();
        quiet_since = std::chrono::steady_clock::now();
      }
    }
  }

  std::string dir_;
  std::string suffix_;
  std::size_t capacity_;
  std::size_t max_file_bytes_;
  int keep_days_;
  std::size_t bytes_ = 0;  // in the day's file; writer thread only, after open_today
  std::mutex mu_;
  std::condition_variable cv_;
  static constexpr std::chrono::milliseconds kGather{1};
  // How long the writer stays awake after the last line it took.
  static constexpr std::chrono::milliseconds kLinger{50};

  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  bool writer_idle_ = false;
  std::thread writer_;
  FILE* file_ = nullptr;  // writer thread only, after open_today
  std::string date_;
};

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

std::expected<Filter, std::string> Filter::parse(std::string_view text, bool strict) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        filter.directives_.push_back(Directive{"", *level});
      } else if (part.find_first_of(" []{}\"") == std::string_view::npos) {
        filter.directives_.push_back(Directive{std::string(part), Level::Trace});
      } else if (strict) {
        return std::unexpected("invalid directive `" + std::string(part) + "`");
      }
      continue;
    }
    std::string_view target = part.substr(0, eq);
    auto level = parse_level(part.substr(eq + 1));
    if (!level || target.empty()) {
      if (strict) return std::unexpected("invalid directive `" + std::string(part) + "`");
      continue;
    }
    filter.directives_.push_back(Directive{std::string(target), *level});
  }
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  // Without any default directive only errors pass, as with an empty filter.
  Level best = Level::Error;
  std::size_t best_len = 0;
  bool found_target = false;
  for (const auto& d : directives_) {
    if (d.target.empty()) {
      if (!found_target) best = d.level;
      continue;
    }
    if (target.starts_with(d.target) && (!found_target || d.target.size() >= best_len)) {
      best = d.level;
      best_len = d.target.size();
      found_target = true;
    }
  }
  return best;
}

namespace {

// A text value goes into a console line as it is, unless a reader could not
// tell where it ends: one that is empty or holds a space, a quote, an "=",
// a backslash or a control character is quoted, with JSON's escapes inside.
void append_text_value(std::string& out, std::string_view value) {
  bool quote = value.empty();
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 32 || c == 127 || c == '"' || c == '=' || c == '\\') {
      quote = true;
      break;
    }
  }
  if (!quote) {
    out += value;
    return;
  }
  TextWriter(out).string(value);
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  return base::logger(target)->should_log(to_spdlog(level));
}

void quiet_until_installed() { g_quiet_until_installed.store(true, std::memory_order_release); }

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  if (g_quiet_until_installed.load(std::memory_order_acquire) &&
      !g_installed.load(std::memory_order_acquire)) {
    return;
  }
  auto logger = base::logger(target);
  auto lvl = to_spdlog(level);
  if (!logger->should_log(lvl)) return;
  std::string payload(message);
  if (fields.size() > 0) {
    const bool installed = g_installed.load(std::memory_order_acquire);
    std::string text;
    for (const auto& f : fields) {
      text += ' ';
      text += f.key;
      text += '=';
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              append_text_value(text, v);
            } else if constexpr (std::is_same_v<V, bool>) {
              text += v ? "true" : "false";
            } else if constexpr (std::is_same_v<V, double>) {
              TextWriter(text).number(v);
            } else {
              text += std::to_string(v);
            }
          },
          f.value);
    }
    if (installed) {
      payload.push_back(kFieldSeparator);
      TextWriter w(payload);
      w.begin_object();
      for (const auto& f : fields) {
        w.key(f.key);
        std::visit(
            [&](const auto& v) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, std::string>) {
                w.string(v);
              } else if constexpr (std::is_same_v<V, std::int64_t>) {
                w.integer(v);
              } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                w.unsigned_integer(v);
              } else if constexpr (std::is_same_v<V, double>) {
                w.number(v);
              } else {
                w.boolean(v);
              }
            },
            f.value);
      }
      w.end_object();
      payload.push_back(kTextSeparator);
    }
    // Without set-up, a readable line through whatever spdlog writes to.
    payload += text;
  }
  logger->log(lvl, std::string_view(payload));
}

EventParts split_event(std::string_view payload) {
  auto sep = payload.find(kFieldSeparator);
  if (sep == std::string_view::npos) return {payload, "{}", {}};
  auto text = payload.find(kTextSeparator, sep + 1);
  if (text == std::string_view::npos) return {payload.substr(0, sep), "{}", {}};
  return {payload.substr(0, sep), payload.substr(sep + 1, text - sep - 1),
          payload.substr(text + 1)};
}

std::shared_ptr<spdlog::sinks::sink> console_sink(bool colour) {
  return std::make_shared<ConsoleSink>(colour);
}

void flush_console() {
  if (auto* writer = ConsoleWriter::started()) writer->flush();
}

void write_to_console_now(std::string_view line) {
  if (auto* writer = ConsoleWriter::started()) {
    writer->write_now(line);
    return;
  }
  ConsoleWriter::instance().write_now(line);
}

std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> daily_json_file_sink(
    const std::string& dir, const std::string& suffix, std::size_t capacity,
    std::size_t max_file_bytes, int keep_days) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("failed to create log directory '" + dir + "': " + ec.message());
  auto sink = std::make_shared<DailyJsonFileSink>(dir, suffix, capacity, max_file_bytes, keep_days);
  if (auto opened = sink->open_today(); !opened) return std::unexpected(opened.error());
  return sink;
}

void install(std::vector<Output> outputs) {
  std::lock_guard lock(g_install_mutex);
  std::vector<spdlog::sink_ptr> sinks;
  for (const auto& o : outputs) sinks.push_back(std::make_shared<FilteredSink>(o.sink, o.filter));
  g_outputs = std::move(outputs);
  auto lowest = [](std::string_view target) {
    Level lowest = Level::Off;
    for (const auto& o : g_outputs) lowest = std::min(lowest, o.filter.level_for(target));
    return lowest;
  };
  auto root = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  root->set_level(spdlog::level::trace);
  spdlog::set_default_logger(root);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
    if (logger->name().empty()) return;
    logger->sinks() = sinks;
    logger->set_level(to_spdlog(lowest(logger->name())));
  });
  set_logger_level_policy([lowest = std::move(lowest)](std::string_view target) {
    std::lock_guard lock(g_install_mutex);
    return to_spdlog(lowest(target));
  });
  g_installed.store(true, std::memory_order_release);
}

void uninstall() {
  std::lock_guard lock(g_install_mutex);
  g_installed.store(false, std::memory_order_release);
  spdlog::apply_all(
      [&](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().clear(); });
  g_outputs.clear();
}

}  // namespace base::log
