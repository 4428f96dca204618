#include "quroui_shell/opener.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/logging.h"
#include "base/utf8.h"
#include "base/within.h"
#include "quroui_runtime/resolver.h"
#include "quroui_runtime/spawn.h"

namespace quroui::shell {
namespace {

constexpr std::string_view kOpenerTarget = "quroui_shell::opener";

std::string opener_args_text(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:?}", args[i]);
  }
  return out + "]";
}

std::expected<runtime::Child, std::error_code> spawn_opener_child(
    const std::string& program, const std::vector<std::string>& args, bool capture_stderr) {
  auto builder =
      capture_stderr ? runtime::Builder::clean_cli(program) : runtime::Builder::make(program);
  builder.args(args)
      .stdin_mode(runtime::Stdio::Null)
      .stdout_mode(runtime::Stdio::Null)
      .stderr_mode(capture_stderr ? runtime::Stdio::Pipe : runtime::Stdio::Null);
  return builder.spawn();
}

// What one awaited command shares with the task that collects it, so the
// child outlives that task when the limit passes first.
struct AwaitedCommand {
  runtime::Child child;
  std::optional<runtime::ChildPipe> err;
  std::string stderr_text;
};

base::Task<std::expected<runtime::ExitStatus, std::error_code>> collect_command(
    std::shared_ptr<AwaitedCommand> run) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (run->err) {
    auto read = run->err->read_to_end(run->stderr_text);
    auto wait = run->child.wait();
    auto both = std::move(read) && std::move(wait);
    auto [read_done, status] = co_await std::move(both);
    (void)read_done;  // a read error only costs the warning its text
    co_return status;
  }
  co_return co_await run->child.wait();
}

}  // namespace

ShellResult<void> DefaultSystemOpener::open_detached(const std::string& target) {
  auto child = spawn_opener_child("xdg-open", {target}, false);
  if (!child)
    return std::unexpected(
        ShellError(ShellError::Kind::CommandFailed, "open: " + child.error().message()));
  child->detach();
  return {};
}

ShellResult<void> DefaultSystemOpener::start_detached(const std::string& program,
                                                      std::vector<std::string> args) {
  auto child = spawn_opener_child(program, args, false);
  if (!child) {
    return std::unexpected(ShellError(ShellError::Kind::CommandFailed,
                                      fmt::format("{}: {}", program, child.error().message())));
  }
  child->detach();
  return {};
}

base::Task<ShellResult<void>> DefaultSystemOpener::run_command(std::string program,
                                                               std::vector<std::string> args) {
  auto child = spawn_opener_child(program, args, true);
  if (!child) {
    co_return std::unexpected(ShellError(ShellError::Kind::CommandFailed,
                                         fmt::format("{}: {}", program, child.error().message())));
  }
  auto run = std::make_shared<AwaitedCommand>(AwaitedCommand{std::move(*child), {}, {}});
  run->err = run->child.take_stderr();
  auto collect = collect_command(run);
  auto bounded = base::within(std::move(collect), await_limit_);
  auto status = co_await std::move(bounded);
  if (!status) {
    run->child.detach();
    base::log::warn(kOpenerTarget, "command still running after the wait limit; left running",
                    {{"program", program},
                     {"args", opener_args_text(args)},
                     {"limit_ms", static_cast<std::int64_t>(await_limit_.count())}});
    co_return ShellResult<void>{};
  }
  if (!*status) {
    co_return std::unexpected(
        ShellError(ShellError::Kind::CommandFailed,
                   fmt::format("{}: {}", program, status->error().message())));
  }
  if (!(*status)->success()) {
    base::log::warn(kOpenerTarget, "command exited with non-zero status",
                    {{"program", program},
                     {"args", opener_args_text(args)},
                     {"stderr", base::utf8_lossy(run->stderr_text)}});
  }
  co_return ShellResult<void>{};
}

bool DefaultSystemOpener::is_tool_available(const std::string& name) {
  return runtime::resolve_command_path(name).has_value();
}

}  // namespace quroui::shell
