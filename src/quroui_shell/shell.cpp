#include "quroui_shell/shell.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "base/utf8.h"
#include "quroui_shell/url.h"

namespace quroui::shell {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> canonical_entry(const std::string& path) {
  std::error_code ec;
  auto canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::string path_text(const fs::path& path) { return base::utf8_lossy(path.native()); }

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

ShellError nul_path_error(const std::string& path) {
  return ShellError(ShellError::Kind::InvalidPath, base::utf8_lossy_showing_nul(path));
}

constexpr std::array<std::string_view, 5> kLinuxTerminals = {
    "gnome-terminal", "konsole", "xfce4-terminal", "x-terminal-emulator", "terminator"};

}  // namespace

ShellResult<void> validate_url(std::string_view url) {
  if (holds_nul(url)) {
    return std::unexpected(
        ShellError(ShellError::Kind::InvalidUrl, base::utf8_lossy_showing_nul(url)));
  }
  auto parsed = parse_absolute_url(url);
  if (!parsed) return std::unexpected(ShellError(ShellError::Kind::InvalidUrl, std::string(url)));
  if (parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto")
    return {};
  return std::unexpected(ShellError(ShellError::Kind::InvalidUrl,
                                    fmt::format("scheme '{}' is not allowed", parsed->scheme)));
}

ShellResult<fs::path> validate_file_exists(const std::string& path) {
  if (holds_nul(path)) return std::unexpected(nul_path_error(path));
  auto canonical = canonical_entry(path);
  std::error_code ec;
  if (!canonical || !fs::is_regular_file(*canonical, ec)) {
    return std::unexpected(ShellError(ShellError::Kind::FileNotFound, path));
  }
  return *canonical;
}

ShellResult<fs::path> validate_path_exists(const std::string& path) {
  if (holds_nul(path)) return std::unexpected(nul_path_error(path));
  auto canonical = canonical_entry(path);
  std::error_code ec;
  if (!canonical || !fs::exists(fs::status(*canonical, ec)) || ec) {
    return std::unexpected(ShellError(ShellError::Kind::FileNotFound, path));
  }
  return *canonical;
}

ShellResult<fs::path> validate_directory_exists(const std::string& path) {
  if (holds_nul(path)) return std::unexpected(nul_path_error(path));
  auto canonical = canonical_entry(path);
  std::error_code ec;
  if (!canonical || !fs::is_directory(*canonical, ec)) {
    return std::unexpected(ShellError(ShellError::Kind::DirectoryNotFound, path));
  }
  return *canonical;
}

std::string file_uri(const fs::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

base::Task<ShellResult<void>> ShellService::show_item_in_folder(std::string file_path) const {
  auto entry = validate_path_exists(file_path);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!opener_->is_tool_available("dbus-send")) {
    // Without D-Bus the entry cannot be selected; its folder is the next
    // best thing.
    auto parent = entry->has_parent_path() ? entry->parent_path() : *entry;
    co_return opener_->open_detached(path_text(parent));
  }
  std::vector<std::string> args = {"--session",
                                   "--print-reply",
                                   "--dest=org.freedesktop.FileManager1",
                                   "--type=method_call",
                                   "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1.ShowItems",
                                   "array:string:" + file_uri(*entry),
                                   "string:"};
  co_return co_await opener_->run_command("dbus-send", std::move(args));
}

bool ShellService::vscode_available() const {
  std::error_code ec;
  return opener_->is_tool_available("code") ||
         fs::exists(fs::status(fs::path(kVscodeBundleLauncher), ec));
}

bool ShellService::check_tool_installed(ShellTool tool) const {
  if (tool == ShellTool::Vscode) return vscode_available();
  return true;
}

base::Task<ShellResult<void>> ShellService::open_folder_vscode(std::string dir) const {
  if (!vscode_available()) {
    co_return std::unexpected(ShellError(ShellError::Kind::ToolNotInstalled, "vscode"));
  }
  // Only the package's launcher may be there; the bare name would not be
  // found then.
  std::string program =
      opener_->is_tool_available("code") ? std::string("code") : std::string(kVscodeBundleLauncher);
  std::vector<std::string> args = {std::move(dir)};
  co_return co_await opener_->run_command(std::move(program), std::move(args));
}

ShellResult<void> ShellService::try_linux_terminal(const std::string& dir) const {
  for (auto name : kLinuxTerminals) {
    const std::string program(name);
    if (!opener_->is_tool_available(program)) continue;
    const std::string flag = name == "konsole" ? "--workdir" : "--working-directory";
    return opener_->start_detached(program, {flag, dir});
  }
  return std::unexpected(ShellError(ShellError::Kind::ToolNotInstalled, "terminal emulator"));
}

base::Task<ShellResult<void>> ShellService::open_folder_with(std::string folder_path,
                                                             ShellTool tool) const {
  auto dir = validate_directory_exists(folder_path);
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  std::string text = path_text(*dir);
  switch (tool) {
    case ShellTool::Vscode:
      co_return co_await open_folder_vscode(std::move(text));
    case ShellTool::Terminal:
      co_return try_linux_terminal(text);
    case ShellTool::Explorer:
      co_return opener_->open_detached(text);
  }
  co_return ShellResult<void>{};
}

}  // namespace quroui::shell
