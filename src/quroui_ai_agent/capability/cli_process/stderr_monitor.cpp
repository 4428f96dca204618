#include "quroui_ai_agent/capability/cli_process/stderr_monitor.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_ai_agent/protocol/sanitize.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/spawn.h"

namespace quroui::ai_agent::stderr_monitor {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where to cut `text` so that at most `limit` bytes follow, moved forward
// to the start of a character.
std::size_t front_cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return 0;
  std::size_t cut = text.size() - limit;
  while (cut < text.size() && is_continuation_byte(text[cut])) ++cut;
  return cut;
}

// The longest prefix of `text` of at most `limit` bytes that does not end
// inside a character (at least one byte, so that a piece always progresses).
std::size_t piece_length(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  while (end > 1 && end < text.size() && is_continuation_byte(text[end])) --end;
  return end;
}

// Splits the byte stream into lines and hands each to `handle`.
class StderrLines {
 public:
  template <class Handle>
  void feed(std::string_view bytes, Handle&& handle) {
    while (!bytes.empty()) {
      const std::size_t nl = bytes.find('\n');
      pending_.append(bytes.substr(0, nl));
      if (nl == std::string_view::npos) break;
      bytes.remove_prefix(nl + 1);
      std::string_view line = pending_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handle(line);
      pending_.clear();
    }
    while (pending_.size() > kStderrMaxLineBytes) {
      const std::size_t n = piece_length(pending_, kStderrMaxLineBytes);
      handle(std::string_view(pending_).substr(0, n));
      pending_.erase(0, n);
    }
  }

  template <class Handle>
  void finish(Handle&& handle) {
    if (!pending_.empty()) handle(std::string_view(pending_));
    pending_.clear();
  }

 private:
  std::string pending_;
};

std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void log_left_out(std::uint32_t pid, StderrLogBudget& budget) {
  const auto [lines, bytes] = budget.take_left_out();
  if (lines == 0) return;
  base::log::warn(kCliProcessTarget, "CLI process stderr left out of the log",
                  {{"pid", pid}, {"lines", lines}, {"bytes", bytes}});
}

void handle_stderr_line(std::string_view raw, std::uint32_t pid, StderrBuffer& buffer,
                        StderrLogBudget& budget) {
  const std::string line = base::utf8_lossy(raw);
  const std::string_view trimmed = base::trim_unicode(line);
  if (!trimmed.empty()) {
    std::string_view logged = trimmed;
    std::string cut;
    if (logged.size() > kStderrLogLineBytes) {
      cut = fmt::format("{} ... ({} more bytes)",
                        logged.substr(0, piece_length(logged, kStderrLogLineBytes)),
                        logged.size() - piece_length(logged, kStderrLogLineBytes));
      logged = cut;
    }
    if (budget.admit(logged.size(), monotonic_ms())) {
      log_left_out(pid, budget);
      // Agents print request headers and keys when they fail; the log file
      // outlives the conversation, so it never gets them.
      base::log::warn(kCliProcessTarget, "CLI process stderr",
                      {{"pid", pid}, {"stderr", redact_secrets(logged)}});
    }
  }
  buffer.append_line(line);
}

AgentError kill_error(std::string_view what, std::uint64_t id, int err) {
  return AgentError::internal(
      fmt::format("Failed to kill {} {}: {}", what, id, common::os_error_text(err)));
}

}  // namespace

// --------------------------------------------------------- StderrLogBudget

bool StderrLogBudget::admit(std::size_t bytes, std::int64_t now_ms) {
  if (now_ms > refilled_ms_) {
    tokens_ = std::min(static_cast<double>(kStderrLogBurstBytes),
                       tokens_ + static_cast<double>(now_ms - refilled_ms_) *
                                     static_cast<double>(kStderrLogRateBytes) / 1000.0);
    refilled_ms_ = now_ms;
  }
  if (logged_ + bytes > kStderrLogTotalBytes || tokens_ < static_cast<double>(bytes)) {
    ++left_lines_;
    left_bytes_ += bytes;
    return false;
  }
  tokens_ -= static_cast<double>(bytes);
  logged_ += bytes;
  return true;
}

std::pair<std::size_t, std::size_t> StderrLogBudget::take_left_out() {
  return {std::exchange(left_lines_, 0), std::exchange(left_bytes_, 0)};
}

// ------------------------------------------------------------ StderrBuffer

void StderrBuffer::append_line(std::string_view line) {
  std::lock_guard lock(mu_);
  text_.append(line);
  text_.push_back('\n');
  if (const std::size_t cut = front_cut(text_, kStderrTailBytes); cut > 0) text_.erase(0, cut);
}

std::string StderrBuffer::tail(std::size_t lines) const {
  if (lines == 0) return {};
  std::lock_guard lock(mu_);
  std::string_view rest = text_;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.empty()) return {};
  // Walk back over `lines` separators; the tail starts after the last one.
  std::size_t start = rest.size();
  for (std::size_t taken = 0; taken < lines; ++taken) {
    const std::size_t nl = start == 0 ? std::string_view::npos : rest.rfind('\n', start - 1);
    if (nl == std::string_view::npos) {
      start = 0;
      break;
    }
    start = nl;
    if (taken + 1 == lines) ++start;
  }
  return std::string(rest.substr(start));
}

std::string StderrBuffer::take() {
  std::lock_guard lock(mu_);
  return std::exchange(text_, {});
}

void StderrBuffer::clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

std::string StderrBuffer::contents() const {
  std::lock_guard lock(mu_);
  return text_;
}

// ------------------------------------------------------------- the reader

base::Task<void> read_stderr(runtime::ChildPipe pipe, std::uint32_t pid,
                             std::shared_ptr<StderrBuffer> buffer) {
  std::vector<char> chunk(kStderrReadBytes);
  StderrLines lines;
  StderrLogBudget budget(monotonic_ms());
  auto handle = [&](std::string_view line) { handle_stderr_line(line, pid, *buffer, budget); };
  for (;;) {
    auto n = co_await pipe.read_some(std::span<char>(chunk));
    if (!n || *n == 0) break;
    lines.feed(std::string_view(chunk.data(), *n), handle);
  }
  lines.finish(handle);
  log_left_out(pid, budget);
  base::log::debug(kCliProcessTarget, "Stderr reader finished", {{"pid", pid}});
}

// ------------------------------------------------------------------- kills

std::expected<void, AgentError> kill_pid(std::uint32_t pid) {
  // 0 would signal this backend's own group, 1 is init, and a value that
  // turns negative as a pid_t would name a whole group.
  if (pid < 2 || pid > static_cast<std::uint32_t>(INT_MAX)) {
    base::log::error(kCliProcessTarget, "Direct SIGKILL failed",
                     {{"pid", pid}, {"error", common::os_error_text(EINVAL)}});
    return std::unexpected(kill_error("process", pid, EINVAL));
  }
  if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
    base::log::debug(kCliProcessTarget, "Direct SIGKILL sent successfully", {{"pid", pid}});
    return {};
  }
  const int err = errno;
  if (err == ESRCH) {
    base::log::debug(kCliProcessTarget, "Process already exited before SIGKILL", {{"pid", pid}});
    return {};
  }
  base::log::error(kCliProcessTarget, "Direct SIGKILL failed",
                   {{"pid", pid}, {"error", common::os_error_text(err)}});
  return std::unexpected(kill_error("process", pid, err));
}

std::expected<void, AgentError> force_kill(std::uint32_t pid,
                                           std::optional<std::uint32_t> process_group) {
  if (!process_group || *process_group < 2) return kill_pid(pid);
  const std::uint32_t group = *process_group;
  // Negating an id beyond pid_t's range would wrap into a process id.
  const int err = group > static_cast<std::uint32_t>(INT_MAX)
                      ? EINVAL
                      : (::kill(-static_cast<pid_t>(group), SIGKILL) == 0 ? 0 : errno);
  if (err == 0) {
    base::log::debug(kCliProcessTarget, "SIGKILL sent successfully",
                     {{"pid", pid}, {"process_group", group}});
    return {};
  }
  if (err == ESRCH) {
    base::log::debug(kCliProcessTarget, "Process group already exited before SIGKILL",
                     {{"pid", pid}, {"process_group", group}});
    return kill_pid(pid);
  }
  base::log::error(kCliProcessTarget, "Failed to send SIGKILL to process group",
                   {{"pid", pid}, {"process_group", group}, {"error", common::os_error_text(err)}});
  return std::unexpected(kill_error("process group", group, err));
}

}  // namespace quroui::ai_agent::stderr_monitor
