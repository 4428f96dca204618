#include "quro_mcp/stdio.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.h"
#include "base/logging.h"
#include "base/oneshot.h"
#include "quro_mcp/line_framer.h"
#include "quroui_common/os_error.h"
#include "quroui_runtime/spawn.h"

namespace quro::mcp {

namespace {

constexpr std::string_view kStdioTarget = "quro_mcp::transport::stdio";
constexpr std::size_t kStdioReadChunk = 64 * 1024;

using StdioAnswer = std::expected<JsonRpcResponse, McpError>;

using Cause = McpErrorCause::Kind;

McpError stdio_stdout_closed() {
  return McpError::transport("Child process stdout closed", {.kind = Cause::EndOfOutput});
}

McpError stdio_system_failure(std::string_view what, Cause kind, const std::error_code& error) {
  const std::string text = quroui::common::os_error_text(error);
  return McpError::transport(std::string(what) + text,
                             {.kind = kind, .os_error = error.value(), .detail = text});
}

// Writing to a server that has gone must be an EPIPE error of that write,
// not the end of this process.
void stdio_ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

struct StdioTransport::Shared {
  struct Waiter {
    std::uint64_t seq;
    base::OneshotSender<StdioAnswer> answer;
  };

  std::string command;  // as configured, for log lines
  std::chrono::milliseconds request_timeout{kRequestTimeout};
  bool skip_unreadable_lines = false;

  base::AsyncMutex writer_lock;
  std::optional<quroui::runtime::ChildPipe> to_child;  // under writer_lock

  base::AsyncMutex child_lock;
  std::optional<quroui::runtime::Child> child;  // under child_lock
  std::atomic<pid_t> pid{0};                    // 0 once the child is reaped

  std::mutex mu;  // guards everything below; never held across a suspension
  std::optional<quroui::runtime::ChildPipe> from_child;  // until the reader takes it
  bool reader_started = false;
  std::optional<McpError> ended;  // why the reader ended, once it has
  std::uint64_t next_seq = 0;
  std::map<std::uint64_t, Waiter> waiting;  // by request id

  // The sender of the oldest waiting request, taken out of the table.
  std::optional<base::OneshotSender<StdioAnswer>> take_oldest_locked() {
    auto oldest = waiting.end();
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (oldest == waiting.end() || it->second.seq < oldest->second.seq) oldest = it;
    }
    if (oldest == waiting.end()) return std::nullopt;
    auto sender = std::move(oldest->second.answer);
    waiting.erase(oldest);
    return sender;
  }

  // Hands one trimmed, non-empty line of the server's output to whoever it
  // answers, or drops it.
  void dispatch_line(std::string_view line) {
    auto message = read_server_message(line);
    std::optional<base::OneshotSender<StdioAnswer>> target;
    StdioAnswer answer = std::unexpected(stdio_stdout_closed());
    {
      std::lock_guard lock(mu);
      if (!message) {
        // A log line is passed over when asked; a broken message never is:
        // its request would wait out its time for an answer already here.
        if (!skip_unreadable_lines || looks_like_json_rpc(line)) target = take_oldest_locked();
        answer = std::unexpected(
            McpError::transport(fmt::format("Failed to parse JSON-RPC response: {} \u2014 raw: {}",
                                            message.error(), line),
                                {.kind = Cause::Unreadable, .detail = message.error()}));
      } else if (!message->has_value()) {
        // The server's own request or notification: never an answer.
      } else if (auto& response = **message; response.id) {
        if (auto it = waiting.find(*response.id); it != waiting.end()) {
          target = std::move(it->second.answer);
          waiting.erase(it);
          answer = answer_or_error(std::move(response));
        }
      } else if (response.error) {
        // The server could not tell which request this answers.
        target = take_oldest_locked();
        answer = answer_or_error(std::move(response));
      }
    }
    if (target) {
      (void)target->send(std::move(answer));
    } else if (!message && skip_unreadable_lines && !looks_like_json_rpc(line)) {
      base::log::debug(kStdioTarget, "Line that is not JSON-RPC skipped", {{"command", command}});
    } else if (!message) {
      base::log::warn(kStdioTarget, "Unreadable line from MCP server dropped",
                      {{"command", command}, {"error", message.error()}});
    } else if (message->has_value()) {
      base::log::debug(kStdioTarget, "Answer for no waiting request dropped",
                       {{"command", command}});
    }
  }

  // The server's output is over (or no longer of interest): every waiting
  // request, and every later one, fails. The first reason stays.
  void finish(McpError why) {
    std::map<std::uint64_t, Waiter> orphans;
    {
      std::lock_guard lock(mu);
      if (!ended) ended = why;
      why = *ended;
      orphans.swap(waiting);
    }
    for (auto& [id, waiter] : orphans) (void)waiter.answer.send(std::unexpected(why));
  }

  // The request `id` (of sequence `seq`) waited too long: it fails.
  void expire(std::uint64_t id, std::uint64_t seq) {
    std::optional<base::OneshotSender<StdioAnswer>> target;
    {
      std::lock_guard lock(mu);
      if (auto it = waiting.find(id); it != waiting.end() && it->second.seq == seq) {
        target = std::move(it->second.answer);
        waiting.erase(it);
      }
    }
    if (!target) return;
    base::log::warn(kStdioTarget, "MCP request timed out",
                    {{"command", command},
                     {"id", id},
                     {"timeout_ms", static_cast<std::int64_t>(request_timeout.count())}});
    (void)target->send(std::unexpected(request_timed_out(request_timeout)));
  }

  // Kills the child's process group if the child has not been reaped.
  void kill_group() {
    pid_t p = pid.load();
    if (p > 0) {
      (void)quroui::runtime::force_kill_process_tree(p, static_cast<std::uint32_t>(p));
    }
  }
};

namespace {

using StdioShared = StdioTransport::Shared;

// Reads the server's output line by line until it ends or the transport
// stops the reader.
base::Task<void> stdio_read_loop(std::shared_ptr<StdioShared> shared,
                                 quroui::runtime::ChildPipe from_child) {
  McpError why = stdio_stdout_closed();
  try {
    std::vector<char> chunk(kStdioReadChunk);
    LineFramer framer;
    const auto dispatch = [&](std::string_view line) { shared->dispatch_line(line); };
    for (;;) {
      auto read = co_await from_child.read_some(std::span<char>(chunk));
      if (!read) {
        why = stdio_system_failure("Read from stdout failed: ", Cause::Read, read.error());
        break;
      }
      if (*read == 0) {
        if (auto last = framer.finish()) shared->dispatch_line(*last);
        break;
      }
      if (!framer.feed(std::string_view(chunk.data(), *read), dispatch)) {
        why = McpError::transport(fmt::format("Output line longer than {} bytes", kMaxMessageBytes),
                                  {.kind = Cause::TooLarge, .detail = "line too long"});
        break;
      }
    }
  } catch (const std::exception& e) {
    why = McpError::transport(std::string("Read from stdout failed: ") + e.what(),
                              {.kind = Cause::Read, .detail = e.what()});
  }
  base::log::debug(kStdioTarget, "MCP server output ended",
                   {{"command", shared->command}, {"reason", why.message()}});
  shared->finish(std::move(why));
}

template <class Executor>
void stdio_ensure_reader(const std::shared_ptr<StdioShared>& shared, const Executor& executor) {
  std::optional<quroui::runtime::ChildPipe> pipe;
  {
    std::lock_guard lock(shared->mu);
    if (shared->reader_started || shared->ended) return;
    shared->reader_started = true;
    pipe = std::move(shared->from_child);
  }
  boost::asio::co_spawn(executor, stdio_read_loop(shared, std::move(*pipe)), boost::asio::detached);
}

// Writes one whole line; concurrent writers never interleave.
base::Task<std::expected<void, McpError>> stdio_send(std::shared_ptr<StdioShared> shared,
                                                     std::string line) {
  auto guard = co_await shared->writer_lock.lock();
  if (!shared->to_child) {
    co_return std::unexpected(McpError::transport("Flush stdin failed: closed",
                                                  {.kind = Cause::Write, .detail = "closed"}));
  }
  auto written = co_await shared->to_child->write_all(line);
  if (!written) {
    co_return std::unexpected(
        stdio_system_failure("Flush stdin failed: ", Cause::Write, written.error()));
  }
  co_return std::expected<void, McpError>();
}

// Removes a request's entry from the waiting table when the request is done
// with it (answered, failed, timed out or cancelled), unless the reader
// already took it.
struct StdioWaitingEntry {
  std::shared_ptr<StdioShared> shared;
  std::uint64_t id;
  std::uint64_t seq;

  ~StdioWaitingEntry() {
    std::lock_guard lock(shared->mu);
    if (auto it = shared->waiting.find(id); it != shared->waiting.end() && it->second.seq == seq) {
      shared->waiting.erase(it);
    }
  }
};

}  // namespace

std::expected<std::unique_ptr<StdioTransport>, McpError> StdioTransport::start(
    const config::McpServerConfig& config, std::chrono::milliseconds request_timeout) {
  return start(config, StdioOptions{.request_timeout = request_timeout});
}

std::expected<std::unique_ptr<StdioTransport>, McpError> StdioTransport::start(
    const config::McpServerConfig& config, StdioOptions options) {
  if (!config.command && !options.program) {
    return std::unexpected(McpError::initialization("stdio transport requires 'command'"));
  }
  stdio_ignore_sigpipe();
  const std::string command = config.command ? *config.command : options.program->program.string();
  auto builder = options.program ? quroui::runtime::Builder::from_resolved(*options.program)
                                 : quroui::runtime::Builder::make(command);
  if (config.args) builder.args(*config.args);
  if (config.env) {
    for (const auto& [name, value] : *config.env) builder.env(name, value);
  }
  builder.stdin_mode(quroui::runtime::Stdio::Pipe)
      .stdout_mode(quroui::runtime::Stdio::Pipe)
      .stderr_mode(options.discard_stderr ? quroui::runtime::Stdio::Null
                                          : quroui::runtime::Stdio::Inherit);
  auto child = builder.spawn();
  if (!child) {
    const std::string text = quroui::common::os_error_text(child.error());
    return std::unexpected(McpError::transport(
        fmt::format("Failed to spawn '{}': {}", command, text),
        {.kind = Cause::Spawn, .os_error = child.error().value(), .detail = text}));
  }
  auto to_child = child->take_stdin();
  if (!to_child) return std::unexpected(McpError::transport("Failed to capture child stdin"));
  auto from_child = child->take_stdout();
  if (!from_child) return std::unexpected(McpError::transport("Failed to capture child stdout"));

  auto shared = std::make_shared<Shared>();
  shared->command = command;
  shared->request_timeout = options.request_timeout;
  shared->skip_unreadable_lines = options.skip_unreadable_lines;
  shared->to_child = std::move(*to_child);
  shared->from_child = std::move(*from_child);
  shared->pid = child->id().value_or(0);
  shared->child = std::move(*child);
  base::log::info(kStdioTarget, "MCP stdio server started",
                  {{"command", command},
                   {"args", config.args ? config.args->size() : std::size_t{0}},
                   {"pid", static_cast<std::int64_t>(shared->pid.load())}});
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(shared)));
}

StdioTransport::~StdioTransport() {
  shared_->kill_group();
  std::optional<quroui::runtime::Child> child;
  if (auto guard = shared_->child_lock.try_lock()) {
    child = std::move(shared_->child);  // dropped below: reaped in the background
    shared_->child.reset();
  }
  shared_->pid = 0;
  // The group is dead, so the reader sees the end of the output; should a
  // process outside the group still hold it open, the reader lingers until
  // that one exits, but nothing waits on it any more.
  shared_->finish(stdio_stdout_closed());
}

std::optional<pid_t> StdioTransport::pid() const {
  pid_t p = shared_->pid.load();
  if (p > 0) return p;
  return std::nullopt;
}

base::Task<std::expected<JsonRpcResponse, McpError>> StdioTransport::request(
    JsonRpcRequest request) {
  auto shared = shared_;
  if (!request.id) co_return std::unexpected(McpError::transport("Request without id"));
  const std::uint64_t id = *request.id;
  auto executor = co_await boost::asio::this_coro::executor;
  stdio_ensure_reader(shared, executor);

  auto channel = base::oneshot<StdioAnswer>();
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(shared->mu);
    if (shared->ended) co_return std::unexpected(*shared->ended);
    if (shared->waiting.contains(id)) {
      co_return std::unexpected(
          McpError::transport(fmt::format("Request id {} is already waiting for an answer", id)));
    }
    seq = shared->next_seq++;
    shared->waiting.emplace(id, Shared::Waiter{seq, std::move(channel.sender)});
  }
  StdioWaitingEntry entry{shared, id, seq};

  std::string line = write_request(request);
  line.push_back('\n');
  auto sent = co_await stdio_send(shared, std::move(line));
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  // The deadline answers in the server's place (a plain handler rather than
  // a race of two coroutines keeps the round trip cheap).
  boost::asio::steady_timer deadline(executor, shared->request_timeout);
  deadline.async_wait([shared, id, seq](const boost::system::error_code& error) {
    if (!error) shared->expire(id, seq);
  });
  auto received = co_await channel.receiver.recv();
  if (!received) co_return std::unexpected(stdio_stdout_closed());
  co_return std::move(*received);
}

base::Task<std::expected<void, McpError>> StdioTransport::notify(JsonRpcRequest notification) {
  auto shared = shared_;
  auto executor = co_await boost::asio::this_coro::executor;
  stdio_ensure_reader(shared, executor);
  std::string line = write_request(notification);
  line.push_back('\n');
  co_return co_await stdio_send(shared, std::move(line));
}

base::Task<std::expected<void, McpError>> StdioTransport::close() {
  auto shared = shared_;
  {
    auto guard = co_await shared->child_lock.lock();
    if (shared->child) {
      auto pid = shared->child->id();
      bool killed =
          pid && quroui::runtime::force_kill_process_tree(*pid, static_cast<std::uint32_t>(*pid))
                     .has_value();
      if (killed) (void)co_await shared->child->wait();
      shared->pid = 0;
      shared->child.reset();
    }
  }
  shared->finish(stdio_stdout_closed());
  co_return std::expected<void, McpError>();
}

}  // namespace quro::mcp
