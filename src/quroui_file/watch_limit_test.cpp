#include "quroui_file/watch_limit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "quroui_file/error.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(WatchLimit, TheBindingSettingIsNamedWithItsValueAndTheCommandToRaiseIt) {
  struct Case {
    const char* name;
    std::optional<std::string> fs_value;   // fs/inotify/max_user_watches
    std::optional<std::string> own_value;  // user/max_inotify_watches
    std::string setting;
    std::optional<std::uint64_t> value;
    std::string text;
  };
  const Case cases[] = {
      {"a desktop: both files hold the one limit", "8192\n", "8192\n",
       "fs.inotify.max_user_watches", 8192,
       "the system's limit of file watches is reached (fs.inotify.max_user_watches = 8192; every "
       "program of this user shares it, editors and file indexers included). Raise it with `sudo "
       "sysctl fs.inotify.max_user_watches=524288` (a file in /etc/sysctl.d keeps it after a "
       "restart), or close programs that watch many folders, then try again"},
      {"a high limit is doubled", "1000000\n", std::nullopt, "fs.inotify.max_user_watches", 1000000,
       "the system's limit of file watches is reached (fs.inotify.max_user_watches = 1000000; "
       "every program of this user shares it, editors and file indexers included). Raise it with "
       "`sudo sysctl fs.inotify.max_user_watches=2000000` (a file in /etc/sysctl.d keeps it after "
       "a restart), or close programs that watch many folders, then try again"},
      {"a user namespace set lower", "206309\n", "40\n", "user.max_inotify_watches", 40,
       "the system's limit of file watches is reached (user.max_inotify_watches = 40; every "
       "program of this user shares it, editors and file indexers included). Raise it with `sudo "
       "sysctl user.max_inotify_watches=524288` (a file in /etc/sysctl.d keeps it after a "
       "restart), or close programs that watch many folders, then try again"},
      {"nothing readable", "many", std::nullopt, "fs.inotify.max_user_watches", std::nullopt,
       "the system's limit of file watches is reached (fs.inotify.max_user_watches, whose value "
       "could not be read; every program of this user shares it, editors and file indexers "
       "included). Raise it with `sudo sysctl fs.inotify.max_user_watches=524288` (a file in "
       "/etc/sysctl.d keeps it after a restart), or close programs that watch many folders, "
       "then try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir proc;
    if (c.fs_value) write(proc.path() / "fs/inotify/max_user_watches", *c.fs_value);
    if (c.own_value) write(proc.path() / "user/max_inotify_watches", *c.own_value);
    const WatchLimit limit = current_watch_limit(proc.path());
    EXPECT_EQ(limit.setting, c.setting);
    EXPECT_EQ(limit.value, c.value);
    EXPECT_EQ(watch_limit_text(limit), c.text);
  }
}

TEST(WatchLimit, IsAnsweredAsALimitNotAsAFullDisk) {
  const auto answer = FileError::WatchLimitReached("failed to watch /w: the limit").to_api_error();
  EXPECT_EQ(answer.status(), 503);
  EXPECT_EQ(answer.code(), "WATCH_LIMIT_REACHED");
  EXPECT_EQ(answer.public_message(), "failed to watch /w: the limit");
}

}  // namespace
}  // namespace quroui::file
