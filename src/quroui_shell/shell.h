// The shell service: the checks of the opener requests and the folder
// openers, over an ISystemOpener.
//
// Linux choices: show-item-in-folder asks the file manager over D-Bus
// (org.freedesktop.FileManager1.ShowItems with the entry's file:// URI) and,
// where dbus-send is missing, opens the entry's parent folder; "explorer"
// opens the folder with xdg-open; the terminal is the first of
// gnome-terminal, konsole, xfce4-terminal, x-terminal-emulator and
// terminator on PATH, started detached in the folder; the code editor is
// `code` on PATH or the launcher of the Debian package,
// /usr/share/code/bin/code.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/task.h"
#include "quroui_shell/error.h"
#include "quroui_shell/opener.h"
#include "quroui_shell/records.h"

namespace quroui::shell {

// The editor's launcher where the Debian package installs it.
inline constexpr std::string_view kVscodeBundleLauncher = "/usr/share/code/bin/code";

// Success for an absolute http, https or mailto URL; InvalidUrl with the
// text as sent when it is no absolute URL or holds a NUL byte (each shown
// as "\0"), with "scheme 'x' is not allowed" for another scheme. A NUL
// would pass the URL rules (it is percent-encoded in a path) and then cut
// the opener's argument short, opening a URL other than the one checked.
ShellResult<void> validate_url(std::string_view url);
// The three path checks refuse a path that holds a NUL byte with
// InvalidPath before they look anything up: the system would read the path
// only up to the NUL and open another entry than the one sent.
//
// The canonical path (links resolved, relative to the working directory)
// of an existing regular file; FileNotFound with the path as sent.
ShellResult<std::filesystem::path> validate_file_exists(const std::string& path);
// The canonical path of any existing entry; FileNotFound with the path as
// sent.
ShellResult<std::filesystem::path> validate_path_exists(const std::string& path);
// The canonical path of an existing directory; DirectoryNotFound with the
// path as sent.
ShellResult<std::filesystem::path> validate_directory_exists(const std::string& path);

// "file://" and the path, every byte outside the unreserved characters and
// '/' percent-encoded.
std::string file_uri(const std::filesystem::path& path);

class ShellService {
 public:
  explicit ShellService(std::shared_ptr<ISystemOpener> opener) : opener_(std::move(opener)) {}

  ISystemOpener& opener() const { return *opener_; }

  base::Task<ShellResult<void>> show_item_in_folder(std::string file_path) const;
  base::Task<ShellResult<void>> open_folder_with(std::string folder_path, ShellTool tool) const;
  bool check_tool_installed(ShellTool tool) const;

 private:
  base::Task<ShellResult<void>> open_folder_vscode(std::string dir) const;
  ShellResult<void> try_linux_terminal(const std::string& dir) const;
  bool vscode_available() const;

  std::shared_ptr<ISystemOpener> opener_;
};

}  // namespace quroui::shell
