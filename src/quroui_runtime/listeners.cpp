#include "quroui_runtime/listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

#include "quroui_runtime/file_io.h"

namespace quroui::runtime {
namespace {

// The whitespace-separated fields of one line, at most `limit` of them.
std::vector<std::string_view> listener_fields(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (out.size() < limit) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

template <class T>
bool listener_number(std::string_view text, T& value, int base) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<std::uint64_t> listening_socket_inodes(std::string_view table, std::uint16_t port) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt
  //  uid timeout inode ...", addresses as hex "ADDR:PORT", state 0A listen.
  constexpr std::size_t kInodeField = 9;
  constexpr std::string_view kListen = "0A";
  std::vector<std::uint64_t> out;
  bool header = true;
  while (!table.empty()) {
    const std::size_t newline = table.find('\n');
    const std::string_view line = table.substr(0, newline);
    table.remove_prefix(newline == std::string_view::npos ? table.size() : newline + 1);
    if (std::exchange(header, false)) continue;
    const auto fields = listener_fields(line, kInodeField + 1);
    if (fields.size() <= kInodeField || fields[3] != kListen) continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.rfind(':');
    unsigned local_port = 0;
    std::uint64_t inode = 0;
    if (colon == std::string_view::npos ||
        !listener_number(local.substr(colon + 1), local_port, 16) || local_port != port ||
        !listener_number(fields[kInodeField], inode, 10) || inode == 0) {
      continue;
    }
    out.push_back(inode);
  }
  return out;
}

bool group_listens_on(pid_t pgid, std::uint16_t port) {
  if (pgid <= 0) return false;
  std::vector<std::string> wanted;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto text = read_text_file(table);
    if (!text) continue;
    for (std::uint64_t inode : listening_socket_inodes(*text, port)) {
      wanted.push_back("socket:[" + std::to_string(inode) + "]");
    }
  }
  if (wanted.empty()) return false;
  DIR* procs = ::opendir("/proc");
  if (procs == nullptr) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(procs);
    if (entry == nullptr) break;
    pid_t pid = 0;
    if (!listener_number(std::string_view(entry->d_name), pid, 10) || pid <= 0) continue;
    if (::getpgid(pid) != pgid) continue;
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* fd = ::readdir(fds)) {
      if (fd->d_name[0] == '.') continue;
      char target[64];
      const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      if (std::find(wanted.begin(), wanted.end(),
                    std::string_view(target, static_cast<std::size_t>(n))) != wanted.end()) {
        found = true;
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

}  // namespace quroui::runtime
