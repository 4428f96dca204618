#include "quroui_extension/state_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async_test_support.h"
#include "base/testing.h"
#include "quroui_runtime/file_io.h"
#include "support/temp_dir.h"

namespace quroui::extension {
namespace state_store_test {

namespace fs = std::filesystem;

using base::async_test::BackgroundLoop;
using base::testing::LogCapture;
using testkit::TempDir;

std::string read_file(const fs::path& path) {
  return runtime::read_text_file(path).value_or("<unreadable>");
}

ExtensionState state(std::string name, bool enabled, std::string version = "1.0.0") {
  ExtensionState s;
  s.name = std::move(name);
  s.enabled = enabled;
  s.version = std::move(version);
  return s;
}

// Counts the renames onto one file name in a directory (IN_MOVED_TO).
class RenameWatch {
 public:
  RenameWatch(const fs::path& dir, std::string name)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), name_(std::move(name)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) {
      ADD_FAILURE() << "inotify unavailable";
    }
  }
  ~RenameWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  RenameWatch(const RenameWatch&) = delete;
  RenameWatch& operator=(const RenameWatch&) = delete;

  // Reads events until `until`; answers the renames seen so far.
  int collect_until(std::chrono::steady_clock::time_point until) {
    alignas(inotify_event) char buffer[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return renames_;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) ++renames_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  std::string name_;
  int renames_ = 0;
};

TEST(ExtensionStateStore, TenQuickChangesGiveTwoWritesOfTheSameContent) {
  TempDir dir("xstate");
  const fs::path path = dir / "extension-states.json";
  RenameWatch watch(dir.path(), "extension-states.json");
  BackgroundLoop loop;
  // A delay a loaded machine's ten quick changes all fit in.
  constexpr std::chrono::milliseconds kDelay{2000};
  ExtensionStateStore store(path, kDelay);

  const auto start = std::chrono::steady_clock::now();
  ExtensionStates expected;
  for (int i = 0; i < 10; ++i) {
    ExtensionState s = state("ext-" + std::to_string(i), i % 2 == 0);
    expected.insert_or_assign(s.name, s);
    loop.run(store.set(s));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Nothing reaches the disk before the writer's delay.
  ASSERT_FALSE(fs::exists(path));

  // The first write holds all ten changes; the wake-ups given during its
  // delay leave exactly one more, and then the writer waits.
  EXPECT_EQ(watch.collect_until(start + 3 * kDelay + std::chrono::seconds(1)), 2);
  EXPECT_EQ(read_file(path), format_extension_states(expected));
  EXPECT_EQ(loop.run(store.get_all()), expected);
}

TEST(ExtensionStateStore, FlushWritesAPendingChangeAtOnce) {
  TempDir dir("xstate");
  const fs::path path = dir / "extension-states.json";
  BackgroundLoop loop;
  ExtensionStateStore store(path);

  // Nothing changed: nothing to write.
  ASSERT_TRUE(loop.run(store.flush()).has_value());
  EXPECT_FALSE(fs::exists(path));

  loop.run(store.set(state("demo", false)));
  ASSERT_TRUE(loop.run(store.flush()).has_value());
  EXPECT_EQ(read_file(path), format_extension_states({{"demo", state("demo", false)}}));
}

TEST(ExtensionStateStore, LoadReplacesTheMapOnlyWhenTheFileIsGood) {
  TempDir dir("xstate");
  const fs::path path = dir / "extension-states.json";
  BackgroundLoop loop;
  ExtensionStateStore store(path);

  std::ofstream(path, std::ios::binary) << R"({"version": 2, "extensions": {}})";
  loop.run(store.set(state("kept", true)));
  auto refused = loop.run(store.load());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "State persistence failed: unsupported extension state file version 2 at " + path.string());
  EXPECT_EQ(loop.run(store.get_all()).count("kept"), 1u);

  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << R"({"version":1,"extensions":{"a":{"enabled":false},"b":{"enabled":true}}})";
  auto loaded = loop.run(store.load());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loop.run(store.get_all()), *loaded);
  EXPECT_EQ(loaded->size(), 2u);

  // set_all drops what it does not name, on disk as well.
  ExtensionStates only_b = {{"b", state("b", true, "2.0.0")}};
  loop.run(store.set_all(only_b));
  ASSERT_TRUE(loop.run(store.flush()).has_value());
  EXPECT_EQ(read_file(path), format_extension_states(only_b));
}

// Waits (at most 30 s) until the writer has logged a failed write.
void wait_for_failed_write(LogCapture& logs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (logs.with_message("failed to persist extension states").empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(ExtensionStateStore, AFailedWriteIsLoggedAndLeavesTheTemporaryFile) {
  TempDir dir("xstate");
  const fs::path path = dir / "extension-states.json";
  fs::create_directories(path / "occupied");
  LogCapture logs;
  BackgroundLoop loop;
  ExtensionStateStore store(path);

  loop.run(store.set(state("demo", true)));
  wait_for_failed_write(logs);
  auto errors = logs.with_message("failed to persist extension states");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, "error");
  EXPECT_EQ(read_file(dir / "extension-states.json.tmp"),
            format_extension_states({{"demo", state("demo", true)}}));
  // flush reports the same failure to its caller.
  EXPECT_FALSE(loop.run(store.flush()).has_value());
}

TEST(ExtensionStateStore, AFailedWriteIsWrittenAgainOnceTheFileCanBeWritten) {
  TempDir dir("xstate");
  const fs::path path = dir / "extension-states.json";
  fs::create_directories(path / "occupied");
  LogCapture logs;
  BackgroundLoop loop;
  ExtensionStateStore store(path, std::chrono::milliseconds(20));

  loop.run(store.set(state("demo", true)));
  wait_for_failed_write(logs);
  ASSERT_FALSE(logs.with_message("failed to persist extension states").empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The disk takes the file again; no further change is made.
  fs::remove_all(path);
  const std::string expected = format_extension_states({{"demo", state("demo", true)}});
  while (read_file(path) != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_file(path), expected);
  // Nothing is left to write.
  EXPECT_TRUE(loop.run(store.flush()).has_value());
}

}  // namespace state_store_test
}  // namespace quroui::extension
