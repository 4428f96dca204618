#include "quroui_file/watch_limit.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

namespace quroui::file {
namespace {

// What editors' and IDEs' guides suggest, for a limit that is lower.
constexpr std::uint64_t kSuggestedLimit = 524'288;

std::optional<std::uint64_t> read_number(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

WatchLimit current_watch_limit(const std::filesystem::path& proc_sys) {
  WatchLimit limit{"fs.inotify.max_user_watches",
                   read_number(proc_sys / "fs/inotify/max_user_watches")};
  const auto own = read_number(proc_sys / "user/max_inotify_watches");
  if (own && (!limit.value || *own < *limit.value)) limit = {"user.max_inotify_watches", own};
  return limit;
}

std::string watch_limit_text(const WatchLimit& limit) {
  const std::string current = limit.value
                                  ? fmt::format("{} = {}", limit.setting, *limit.value)
                                  : fmt::format("{}, whose value could not be read", limit.setting);
  const std::uint64_t raised =
      limit.value ? std::max(*limit.value * 2, kSuggestedLimit) : kSuggestedLimit;
  return fmt::format(
      "the system's limit of file watches is reached ({}; every program of this user shares it, "
      "editors and file indexers included). Raise it with `sudo sysctl {}={}` (a file in "
      "/etc/sysctl.d keeps it after a restart), or close programs that watch many folders, then "
      "try again",
      current, limit.setting, raised);
}

}  // namespace quroui::file
