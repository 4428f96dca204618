#include "base/on_strand.h"
#include "quro_tools/child_capture.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace quro::tools {
namespace {

namespace asio = boost::asio;
using quroui::runtime::ChildPipe;

// Kills the child's process group when the run's frame goes away before
// the child was seen to exit on its own.
class CaptureGroupGuard {
 public:
  explicit CaptureGroupGuard(pid_t group) : group_(group) {}
  ~CaptureGroupGuard() { kill_now(); }
  CaptureGroupGuard(const CaptureGroupGuard&) = delete;
  CaptureGroupGuard& operator=(const CaptureGroupGuard&) = delete;
  void kill_now() {
    if (group_ > 1) {
      quroui::runtime::force_kill_process_tree(group_, static_cast<std::uint32_t>(group_));
    }
  }
  void disarm() { group_ = 0; }

 private:
  pid_t group_;
};

struct CaptureStream {
  BoundedCapture bytes;
  std::optional<std::size_t> line_limit;
  std::size_t lines = 0;
  std::error_code error;
  bool stopped = false;
};

// Reads `pipe` to its end into `stream`. When the stream wants no more it
// kills the group (so the child and the other reader finish) and returns.
base::Task<int> capture_drain(ChildPipe& pipe, CaptureStream& stream, CaptureGroupGuard& guard) {
  std::array<char, 64 * 1024> buffer;
  while (true) {
    auto n = co_await pipe.read_some(std::span<char>(buffer.data(), buffer.size()));
    if (!n) {
      stream.error = n.error();
      co_return 0;
    }
    if (*n == 0) co_return 0;
    std::string_view chunk(buffer.data(), *n);
    if (stream.line_limit) {
      // Keep the bytes up to and including the line feed that completes
      // the last wanted line.
      std::size_t pos = 0;
      while (stream.lines < *stream.line_limit) {
        const auto lf = chunk.find('\n', pos);
        if (lf == std::string_view::npos) break;
        ++stream.lines;
        pos = lf + 1;
      }
      if (stream.lines >= *stream.line_limit) chunk = chunk.substr(0, pos);
    }
    stream.bytes.append(chunk);
    if ((stream.line_limit && stream.lines >= *stream.line_limit) || stream.bytes.saturated()) {
      stream.stopped = true;
      guard.kill_now();
      co_return 0;
    }
  }
}

struct CaptureCollected {
  std::expected<quroui::runtime::ExitStatus, std::error_code> status;
};

base::Task<CaptureCollected> capture_collect(quroui::runtime::Child& child, ChildPipe& out,
                                             ChildPipe& err, CaptureStream& out_stream,
                                             CaptureStream& err_stream, CaptureGroupGuard& guard) {
  using namespace asio::experimental::awaitable_operators;
  auto [o, e, s] = co_await (capture_drain(out, out_stream, guard) &&
                             capture_drain(err, err_stream, guard) && child.wait());
  (void)o;
  (void)e;
  co_return CaptureCollected{std::move(s)};
}

}  // namespace

void BoundedCapture::append(std::string_view bytes) {
  total_ += bytes.size();
  if (head_.size() < head_limit_) {
    const auto take = std::min(bytes.size(), head_limit_ - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
  if (bytes.empty() || tail_limit_ == 0) return;
  tail_.append(bytes);
  if (tail_.size() > 2 * tail_limit_) tail_.erase(0, tail_.size() - tail_limit_);
}

std::size_t BoundedCapture::dropped() const {
  const auto kept_tail = std::min(tail_.size(), tail_limit_);
  return total_ - head_.size() - kept_tail;
}

std::string BoundedCapture::text() const {
  const std::string_view tail =
      std::string_view(tail_).substr(tail_.size() - std::min(tail_.size(), tail_limit_));
  const auto gap = dropped();
  if (gap == 0) return head_ + std::string(tail);
  return fmt::format("{}\n... [{} bytes of output dropped] ...\n{}", head_, gap, tail);
}

base::Task<std::expected<CapturedRun, CaptureError>> run_captured(
    quroui::runtime::Builder builder, CaptureOptions options) {
  using namespace asio::experimental::awaitable_operators;
  using quroui::runtime::Stdio;
  builder.stdin_mode(Stdio::Null).stdout_mode(Stdio::Pipe).stderr_mode(Stdio::Pipe);
  auto child = builder.spawn();
  if (!child) co_return std::unexpected(CaptureError{CaptureFailure::Spawn, child.error()});
  CaptureGroupGuard guard(*child->id());
  auto out = std::move(*child->take_stdout());
  auto err = std::move(*child->take_stderr());
  CaptureStream out_stream{BoundedCapture(options.stdout_head, options.stdout_tail),
                           options.stdout_line_limit};
  CaptureStream err_stream{BoundedCapture(options.stderr_head, options.stderr_tail), std::nullopt};

  asio::steady_timer timer(co_await asio::this_coro::executor, options.time_limit);
  auto racing = base::first_of(capture_collect(*child, out, err, out_stream, err_stream, guard),
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) {
    co_return std::unexpected(CaptureError{CaptureFailure::TimedOut, {}});
  }
  auto collected = std::move(std::get<0>(raced));
  if (!collected.status) {
    co_return std::unexpected(CaptureError{CaptureFailure::Io, collected.status.error()});
  }
  const bool stopped = out_stream.stopped;
  for (const auto* stream : {&out_stream, &err_stream}) {
    if (stream->error && !stopped) {
      co_return std::unexpected(CaptureError{CaptureFailure::Io, stream->error});
    }
  }
  // The child exited by itself (or by our early stop); whatever it left
  // running in the background with its own output is the command's affair.
  guard.disarm();
  CapturedRun run;
  run.status = *collected.status;
  run.stdout_bytes = out_stream.bytes.text();
  run.stderr_bytes = err_stream.bytes.text();
  run.stopped_early = stopped;
  co_return run;
}

}  // namespace quro::tools
