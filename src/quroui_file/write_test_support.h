// File helpers of the writing tests (write_test.cpp, upload_test.cpp).
// Test code only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quroui_file/service.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/temp_dir.h"

namespace quroui::file::test_files {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void put(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The permission bits of the entry itself (a link is not followed).
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every name in `dir`, sorted, to see that nothing was left behind.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A scratch directory `base_` holding the service's temporary directory
// "tmp", and a bus that records what the service publishes.
class ServiceFixture : public ::testing::Test {
 protected:
  explicit ServiceFixture(std::string_view prefix)
      : dir_(prefix), base_(std::filesystem::canonical(dir_.path())), tmp_(base_ / "tmp") {
    std::filesystem::create_directories(tmp_);
  }

  std::shared_ptr<FileService> make_service(Roots roots) {
    return std::make_shared<FileService>(
        FileServiceOptions{.allowed_roots = std::move(roots), .events = events_, .temp_dir = tmp_});
  }

  static std::string p(const std::filesystem::path& path) { return path.string(); }

  testkit::TempDir dir_;
  std::filesystem::path base_;
  std::filesystem::path tmp_;
  std::shared_ptr<realtime::RecordingBroadcaster> events_ =
      std::make_shared<realtime::RecordingBroadcaster>();
};

}  // namespace quroui::file::test_files
