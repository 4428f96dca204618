// Starting programs on the user's desktop: the default application for a
// file or URL, a terminal or file manager in a folder, the code editor.
//
// Two ways to start, because desktop programs end in two ways: a window
// (xdg-open's application, a terminal, a file manager) lives until the user
// closes it, so it is started detached and the request answers at once; a
// launcher (`code`, `dbus-send`) hands its work to a running instance and
// exits, so it is awaited, but at most `await_limit`, after which it is left
// running (never killed: killing a launcher can take the window it is
// opening with it). A non-zero exit is logged with its standard error and is
// no failure of the request.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/task.h"
#include "quroui_shell/error.h"

namespace quroui::shell {

class ISystemOpener {
 public:
  virtual ~ISystemOpener() = default;
  // Hands `target` (a path or URL) to the desktop's default opener and does
  // not wait for it. CommandFailed "open: …" when it cannot be started.
  virtual ShellResult<void> open_detached(const std::string& target) = 0;
  // Starts `program` with `args` detached (as open_detached). CommandFailed
  // "<program>: …" when it cannot be started.
  virtual ShellResult<void> start_detached(const std::string& program,
                                           std::vector<std::string> args) = 0;
  // Runs `program` with `args` until it ends or the await limit passes.
  // CommandFailed "<program>: …" when it cannot be started or waited for.
  virtual base::Task<ShellResult<void>> run_command(std::string program,
                                                    std::vector<std::string> args) = 0;
  // Whether an executable `name` is on the search path.
  virtual bool is_tool_available(const std::string& name) = 0;
};

// The outbound limit of an awaited command.
inline constexpr std::chrono::milliseconds kCommandAwaitLimit{30'000};

// Linux: xdg-open for targets; children through quroui_runtime's builder
// (bare names resolved on PATH, polluting variables removed, standard input
// and output on /dev/null).
class DefaultSystemOpener final : public ISystemOpener {
 public:
  explicit DefaultSystemOpener(std::chrono::milliseconds await_limit = kCommandAwaitLimit)
      : await_limit_(await_limit) {}

  ShellResult<void> open_detached(const std::string& target) override;
  ShellResult<void> start_detached(const std::string& program,
                                   std::vector<std::string> args) override;
  base::Task<ShellResult<void>> run_command(std::string program,
                                            std::vector<std::string> args) override;
  bool is_tool_available(const std::string& name) override;

 private:
  std::chrono::milliseconds await_limit_;
};

}  // namespace quroui::shell
