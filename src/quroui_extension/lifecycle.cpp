#include "quroui_extension/lifecycle.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <system_error>

#include "base/on_strand.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "quroui_extension/contained_file.h"
#include "quroui_runtime/spawn.h"

namespace quroui::extension {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kLifecycleTarget = "quroui_extension::lifecycle";

// Reads the script's standard output to its end and keeps none of it.
base::Task<void> hook_discard_output(runtime::ChildPipe& pipe) {
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    if (!n || *n == 0) co_return;
  }
}

// Reads standard error to its end, keeping its last kHookStderrTail bytes.
base::Task<void> hook_keep_error_tail(runtime::ChildPipe& pipe, std::string& tail) {
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto n = co_await pipe.read_some(buffer);
    if (!n || *n == 0) co_return;
    tail.append(buffer.data(), *n);
    if (tail.size() > 2 * kHookStderrTail) tail.erase(0, tail.size() - kHookStderrTail);
  }
}

base::Task<std::expected<runtime::ExitStatus, std::error_code>> hook_collect(
    runtime::Child& child, runtime::ChildPipe& out, runtime::ChildPipe& err, std::string& tail) {
  using namespace asio::experimental::awaitable_operators;
  // The two readers give nothing back: the result is the wait's alone.
  co_return co_await (hook_discard_output(out) && hook_keep_error_tail(err, tail) && child.wait());
}

std::string_view hook_trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view hook_display_name(LifecycleHook hook) {
  switch (hook) {
    case LifecycleHook::Install:
      return "onInstall";
    case LifecycleHook::Uninstall:
      return "onUninstall";
    case LifecycleHook::Activate:
      return "onActivate";
    case LifecycleHook::Deactivate:
      return "onDeactivate";
  }
  return "onActivate";
}

std::chrono::seconds HookLimits::of(LifecycleHook hook) const {
  switch (hook) {
    case LifecycleHook::Install:
      return install;
    case LifecycleHook::Uninstall:
      return uninstall;
    case LifecycleHook::Activate:
      return activate;
    case LifecycleHook::Deactivate:
      return deactivate;
  }
  return activate;
}

std::optional<std::string> resolve_hook_path(const LifecycleHooks& hooks, LifecycleHook hook) {
  const std::optional<std::string>* declared = nullptr;
  switch (hook) {
    case LifecycleHook::Install:
      declared = &hooks.on_install;
      break;
    case LifecycleHook::Uninstall:
      declared = &hooks.on_uninstall;
      break;
    case LifecycleHook::Activate:
      declared = &hooks.on_activate;
      break;
    case LifecycleHook::Deactivate:
      declared = &hooks.on_deactivate;
      break;
  }
  if (declared == nullptr || !*declared || (*declared)->empty()) return std::nullopt;
  return **declared;
}

base::Task<std::expected<void, ExtensionError>> execute_hook(fs::path directory, std::string script,
                                                             LifecycleHook hook,
                                                             std::string extension_name,
                                                             HookLimits limits) {
  const std::string_view hook_name = hook_display_name(hook);
  const auto limit = limits.of(hook);
  const auto limit_secs = static_cast<std::uint64_t>(limit.count());
  const fs::path full = directory / fs::path(script);
  const std::string full_text = display_path(full);
  std::error_code ec;
  if (const auto st = fs::status(full, ec); ec || !fs::exists(st)) {
    base::log::warn(kLifecycleTarget, "lifecycle hook script not found, skipping",
                    {{"extension", extension_name}, {"hook", hook_name}, {"path", full_text}});
    co_return std::unexpected(ExtensionError::hook_script_not_found(full_text));
  }
  // The script must be the extension's own: a path or link leading out of
  // its directory would run any program of the host.
  const fs::path canon_dir = fs::canonical(directory, ec);
  const fs::path canon = ec ? fs::path() : fs::canonical(full, ec);
  if (ec || !lies_under(canon, canon_dir)) {
    const std::string reason = ec ? ec.message() : "Path traversal detected: " + script;
    base::log::warn(kLifecycleTarget, "lifecycle hook I/O error",
                    {{"extension", extension_name}, {"hook", hook_name}, {"error", reason}});
    co_return std::unexpected(
        ExtensionError::hook_failed(std::string(hook_name), extension_name, reason));
  }
  base::log::info(kLifecycleTarget, "executing lifecycle hook",
                  {{"extension", extension_name},
                   {"hook", hook_name},
                   {"path", full_text},
                   {"timeout_secs", limit_secs}});

  auto builder = runtime::Builder::clean_cli(full.string());
  builder.current_dir(directory).kill_group_on_exit();
  auto child = builder.spawn();
  if (!child) {
    const std::string text = ExtensionError::io(child.error()).message();
    base::log::warn(kLifecycleTarget, "lifecycle hook I/O error",
                    {{"extension", extension_name}, {"hook", hook_name}, {"error", text}});
    co_return std::unexpected(
        ExtensionError::hook_failed(std::string(hook_name), extension_name, text));
  }
  auto out = std::move(*child->take_stdout());
  auto err = std::move(*child->take_stderr());
  std::string tail;

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto racing = base::first_of(hook_collect(*child, out, err, tail),
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  auto raced = co_await std::move(racing);
  if (raced.index() == 1) {
    // Dropping the handle kills the script's whole group.
    child = std::unexpected(std::error_code());
    base::log::warn(
        kLifecycleTarget, "lifecycle hook timed out",
        {{"extension", extension_name}, {"hook", hook_name}, {"timeout_secs", limit_secs}});
    co_return std::unexpected(
        ExtensionError::hook_timeout(std::string(hook_name), limit_secs, extension_name));
  }
  auto status = std::move(std::get<0>(raced));
  if (!status) {
    const std::string text = ExtensionError::io(status.error()).message();
    base::log::warn(kLifecycleTarget, "lifecycle hook I/O error",
                    {{"extension", extension_name}, {"hook", hook_name}, {"error", text}});
    co_return std::unexpected(
        ExtensionError::hook_failed(std::string(hook_name), extension_name, text));
  }
  if (!status->success()) {
    if (tail.size() > kHookStderrTail) tail.erase(0, tail.size() - kHookStderrTail);
    const std::string stderr_text = base::utf8_lossy(tail);
    const std::string code = status->code ? std::to_string(*status->code) : "signal";
    base::log::warn(kLifecycleTarget, "lifecycle hook exited with error",
                    {{"extension", extension_name},
                     {"hook", hook_name},
                     {"exit_code", code},
                     {"stderr", stderr_text}});
    co_return std::unexpected(ExtensionError::hook_failed(
        std::string(hook_name), extension_name,
        "exit code " + code + ": " + std::string(hook_trimmed(stderr_text))));
  }
  base::log::info(kLifecycleTarget, "lifecycle hook completed successfully",
                  {{"extension", extension_name}, {"hook", hook_name}});
  co_return std::expected<void, ExtensionError>();
}

}  // namespace quroui::extension
