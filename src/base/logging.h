// Structured logging: events with a target (the module path), a level, a
// message and named fields, filtered per output by directive texts such as
// "info,quroui_mcp=trace", written as plain text lines on the console and as
// one JSON object per line into daily files.
//
//   base::log::info("quroui_db::database", "startup: database initialized",
//                   {{"elapsed_ms", 12}, {"path", path}});
//
// Events travel through spdlog (base::logger(target)); the fields ride in the
// payload after a unit separator, written once as a JSON object and once as
// " key=value" text, so that neither output has to re-read them. Plain spdlog
// calls keep working and come out with a message and no fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace base::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

struct Field {
  std::string_view key;
  Value value;

  Field(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v) {}
  Field(std::string_view k, double v) : key(k), value(v) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) Field(std::string_view k, I v)
      : key(k) {
    if constexpr (std::is_signed_v<I>) {
      value = static_cast<std::int64_t>(v);
    } else {
      value = static_cast<std::uint64_t>(v);
    }
  }
};

// Whole milliseconds since `since` (fractions cut off): the `elapsed_ms`
// field of start-up and timing lines.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

// Whether an event at `level` for `target` reaches any output.
bool enabled(Level level, std::string_view target);

// From now on events emitted before install() are dropped instead of going
// to spdlog's default logger: the process entry calls it first, since its
// standard output carries the port announcement and nothing else may come
// before it.
void quiet_until_installed();

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);
inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  emit(Level::Error, t, m, f);
}

// A list of directives: bare levels set the default, `target=level` sets the
// level of a target and every target that starts with it. For one target a
// later directive replaces an earlier one; the longest matching target wins.
class Filter {
 public:
  // Strict parsing fails on the first directive that does not read
  // ("invalid directive `x`"); lenient parsing skips it. A bare word that is
  // not a level is a target (enabled at every level).
  static std::expected<Filter, std::string> parse(std::string_view text, bool strict);

  Level level_for(std::string_view target) const;
  bool enabled(Level level, std::string_view target) const {
    Level threshold = level_for(target);
    return threshold != Level::Off && level >= threshold;
  }

 private:
  struct Directive {
    std::string target;  // empty: the default
    Level level;
  };
  std::vector<Directive> directives_;
};

std::optional<Level> parse_level(std::string_view text);

// One output of the process log.
struct Output {
  std::shared_ptr<spdlog::sinks::sink> sink;
  Filter filter;
};

// A console sink writing plain text lines to standard output (colour codes
// on the level when `colour`). Lines reach stdout in batches, in the order
// they were logged, through a writer thread shared by every console sink;
// the process's normal exit drains it.
std::shared_ptr<spdlog::sinks::sink> console_sink(bool colour);

// Returns once every console line logged before the call is written to
// stdout and stdout is flushed. Call it before writing to stdout directly
// (so that nothing logged earlier comes out later) and before a failure
// report on stderr.
void flush_console();

// Writes the console lines logged so far and then `line` to stdout on this
// thread, at once, and flushes stdout: for a line that a reader of stdout
// waits for (the port announcement), which should not wait for the console
// writer's turn. Nothing logged earlier comes out later, and no line is cut
// into by another.
void write_to_console_now(std::string_view line);

// A sink writing one JSON object per line into "<dir>/<UTC date>.<suffix>",
// appended, a new file when the UTC date changes; every file it opens is
// 0600, whatever the umask or the mode it had. Lines go through a queue of
// at most `capacity` lines to a writer thread; when the queue is full, lines
// are dropped. The writer flushes and stops when the last reference goes.
// A day's file that grows past `max_file_bytes` is renamed to
// "<file>.1" (replacing an earlier one) and a new one begun, so a day keeps
// at most about twice that much. When the sink opens, the files of this
// suffix whose date is more than `keep_days` days old (and their ".1") are
// removed: regular files of this user only, never through a link.
// Fails when the directory cannot be created or the file cannot be opened.
inline constexpr std::size_t kLogFileMaxBytes = 64u << 20;
inline constexpr int kLogFileKeepDays = 14;
std::expected<std::shared_ptr<spdlog::sinks::sink>, std::string> daily_json_file_sink(
    const std::string& dir, const std::string& suffix, std::size_t capacity = 128000,
    std::size_t max_file_bytes = kLogFileMaxBytes, int keep_days = kLogFileKeepDays);

// Installs the outputs for the whole process (replacing any earlier set-up):
// every logger, existing and future, writes to them, each output applying
// its own filter.
void install(std::vector<Output> outputs);

// Removes every output (the file writers flush and stop once their sinks are
// released).
void uninstall();

// The parts of an event payload as emit() writes them: the message, the
// fields as one JSON object text ("{}" when none) and the same fields as
// " key=value" text (empty when none).
struct EventParts {
  std::string_view message;
  std::string_view json_fields;
  std::string_view text_fields;
};
EventParts split_event(std::string_view payload);

}  // namespace base::log
