// Tests only: the file service over one allowed root inside a scratch
// directory, with conversations that store exactly the workspaces a test
// names, and a way out for a read that would wait on a named pipe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quroui_file/service.h"
#include "support/temp_dir.h"

namespace quroui::file::test_support {

class StoredWorkspaces final : public IKnownWorkspaces {
 public:
  explicit StoredWorkspaces(std::vector<std::string> stored) : stored_(std::move(stored)) {}
  base::Task<bool> is_conversation_workspace(std::vector<std::string> paths) const override {
    bool found = false;
    for (const auto& path : paths) found = found || std::ranges::count(stored_, path) > 0;
    co_return found;
  }

 private:
  std::vector<std::string> stored_;
};

inline std::shared_ptr<FileService> service_over(const std::filesystem::path& root,
                                                 std::vector<std::string> stored = {}) {
  FileServiceOptions options;
  options.allowed_roots = {root};
  options.known_workspaces = std::make_shared<StoredWorkspaces>(std::move(stored));
  options.temp_dir = root.parent_path();
  return std::make_shared<FileService>(std::move(options));
}

// A scratch directory holding "root" (the one allowed root, with a folder
// "sub") and "outside" (in no root), all in canonical form.
class SandboxFixture : public ::testing::Test {
 protected:
  SandboxFixture()
      : base_(std::filesystem::canonical(dir_.path())),
        root_(base_ / "root"),
        outside_(base_ / "outside") {
    std::filesystem::create_directories(root_ / "sub");
    std::filesystem::create_directories(outside_);
  }

  std::shared_ptr<FileService> service(std::vector<std::string> stored = {}) const {
    return service_over(root_, std::move(stored));
  }
  static std::string p(const std::filesystem::path& path) { return path.string(); }
  // A file of `size` bytes that takes no disk space.
  static void make_sparse(const std::filesystem::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }

  testkit::TempDir dir_{"quroui_file_read"};
  std::filesystem::path base_;
  std::filesystem::path root_;
  std::filesystem::path outside_;
};

// While it lives, a read that has waited on the named pipe `fifo` for more
// than `patience` gets a writer that hangs up at once, so that the read
// ends and the test can fail on `rescued()` instead of hanging.
class PipeWatchdog {
 public:
  explicit PipeWatchdog(std::filesystem::path fifo,
                        std::chrono::milliseconds patience = std::chrono::seconds(30))
      : fifo_(std::move(fifo)), thread_([this, patience] { run(patience); }) {}
  ~PipeWatchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // True when some reader had to be let go.
  bool rescued() const {
    std::lock_guard lock(mu_);
    return rescued_;
  }
  PipeWatchdog(const PipeWatchdog&) = delete;
  PipeWatchdog& operator=(const PipeWatchdog&) = delete;

 private:
  void run(std::chrono::milliseconds patience) {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, patience, [this] { return stop_; })) return;
    while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; })) {
      // Succeeds only while a reader waits in open(2).
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
        rescued_ = true;
      }
    }
  }

  std::filesystem::path fifo_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool rescued_ = false;
  std::thread thread_;
};

}  // namespace quroui::file::test_support
