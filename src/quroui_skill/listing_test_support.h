// Skill folders as the listing's tests write them. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string_view>

namespace quroui::skill::testing {

// `dir`/SKILL.md with the given front matter (made or rewritten).
inline void write_listed_skill(const std::filesystem::path& dir, std::string_view name,
                               std::string_view description = "does things") {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: " << description
                                  << "\n---\nbody\n";
}

// Sets `path`'s own times (a final link not followed) to `secs`.
inline void set_listed_mtime(const std::filesystem::path& path, long secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace quroui::skill::testing
