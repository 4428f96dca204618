// The answers kept per folder about its Claude Code settings.
#include "quroui_ai_agent/manager/acp/folder_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace quroui::ai_agent {
namespace {

namespace fs = std::filesystem;

std::string trust_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FolderTrust, AnswersAreKeptPerFolderInAPrivateFileThatANewStoreReads) {
  testkit::TempDir dir("folder_trust");
  const fs::path file = folder_trust_file(dir.path() / "data");
  {
    const FolderTrustStore store(file);
    EXPECT_EQ(store.lookup("/a"), FolderTrust::kUnknown);
    ASSERT_TRUE(store.record("/a", FolderTrust::kTrusted));
    ASSERT_TRUE(store.record("/b", FolderTrust::kRefused));
    // A later answer replaces the folder's earlier one only.
    ASSERT_TRUE(store.record("/b", FolderTrust::kTrusted));
    ASSERT_TRUE(store.record("/c", FolderTrust::kRefused));
    EXPECT_FALSE(store.record("/d", FolderTrust::kUnknown));
  }
  const FolderTrustStore again(file);
  EXPECT_EQ(again.lookup("/a"), FolderTrust::kTrusted);
  EXPECT_EQ(again.lookup("/b"), FolderTrust::kTrusted);
  EXPECT_EQ(again.lookup("/c"), FolderTrust::kRefused);
  EXPECT_EQ(again.lookup("/d"), FolderTrust::kUnknown);
  // A folder is a key, never a pattern or a prefix.
  EXPECT_EQ(again.lookup("/a/sub"), FolderTrust::kUnknown);
  EXPECT_EQ(again.lookup("/"), FolderTrust::kUnknown);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FolderTrust, AFileOfAnotherFormTrustsNothingAndIsKeptAsideWhenAnAnswerComes) {
  testkit::TempDir dir("folder_trust_bad");
  const fs::path file = folder_trust_file(dir.path());
  for (const char* text : {"{\"folders\": {\"/a\": \"trusted\"", "[]", "{\"folders\": []}",
                           "{\"folders\": {\"/a\": true}}", "{\"folders\": {\"/a\": \"yes\"}}"}) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(FolderTrustStore(file).lookup("/a"), FolderTrust::kUnknown) << text;
  }
  const std::string broken = "{\"folders\": {\"/a\": \"trusted\"";
  std::ofstream(file, std::ios::trunc) << broken;
  const FolderTrustStore store(file);
  ASSERT_TRUE(store.record("/b", FolderTrust::kRefused));
  EXPECT_EQ(store.lookup("/b"), FolderTrust::kRefused);
  EXPECT_EQ(store.lookup("/a"), FolderTrust::kUnknown);
  EXPECT_EQ(trust_file_text(fs::path(file.string() + ".unreadable")), broken);
}

// Runs `call` on a thread of its own and gives its result, or nothing when
// it has not returned within a generous limit: a read that waits on a FIFO
// fails the test instead of hanging it. The waiting reader is then let go
// by opening `fifo` for writing and closing it, which it reads as the end.
template <class Result>
std::optional<Result> returns_at_once(const std::function<Result()>& call,
                                      const std::optional<fs::path>& fifo) {
  std::packaged_task<Result()> task(call);
  auto result = task.get_future();
  std::thread running(std::move(task));
  const bool returned = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  while (!returned && fifo &&
         result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const int writer = ::open(fifo->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  running.join();
  if (!returned) return std::nullopt;
  return result.get();
}

TEST(FolderTrust, WhatIsNoRegularFileOfTheRightSizeIsNeverWaitedOnAndIsMovedAsideForAnAnswer) {
  struct Case {
    const char* what;
    fs::file_type kept_as;
    // Puts the unreadable thing at `file`; the FIFO that a read would wait
    // on, if any.
    std::function<std::optional<fs::path>(const fs::path& file)> plant;
  };
  const std::string trusted_a = "{\"folders\": {\"/a\": \"trusted\"}}";
  const Case cases[] = {
      {"a FIFO", fs::file_type::fifo,
       [](const fs::path& file) -> std::optional<fs::path> {
         if (::mkfifo(file.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << file;
         return file;
       }},
      {"a link to a FIFO", fs::file_type::symlink,
       [](const fs::path& file) -> std::optional<fs::path> {
         const fs::path fifo = file.parent_path() / "elsewhere";
         if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << fifo;
         fs::create_symlink(fifo, file);
         return fifo;
       }},
      {"a directory", fs::file_type::directory,
       [](const fs::path& file) -> std::optional<fs::path> {
         fs::create_directory(file);
         return std::nullopt;
       }},
      // Of the right form, and trusting "/a", but past the size cap.
      {"a file past the size cap", fs::file_type::regular,
       [&](const fs::path& file) -> std::optional<fs::path> {
         std::ofstream(file) << trusted_a << std::string(kMaxFolderTrustFileBytes, ' ');
         return std::nullopt;
       }},
  };
  // One case at a time, so that a case which fails still lets the next run.
  const auto check = [](const Case& c) {
    testkit::TempDir dir("folder_trust_unreadable");
    const fs::path file = folder_trust_file(dir.path());
    const auto fifo = c.plant(file);
    const FolderTrustStore store(file);

    const auto looked_up = returns_at_once<FolderTrust>([&] { return store.lookup("/a"); }, fifo);
    ASSERT_TRUE(looked_up) << "lookup waited on the file";
    EXPECT_EQ(*looked_up, FolderTrust::kUnknown);
    const auto above = returns_at_once<bool>([&] { return store.trusted_above("/a"); }, fifo);
    ASSERT_TRUE(above) << "trusted_above waited on the file";
    EXPECT_FALSE(*above);

    const auto recorded = returns_at_once<std::expected<void, std::string>>(
        [&] { return store.record("/b", FolderTrust::kTrusted, {"/"}); }, fifo);
    ASSERT_TRUE(recorded) << "record waited on the file";
    ASSERT_TRUE(*recorded) << recorded->error();
    const fs::path aside = file.string() + ".unreadable";
    EXPECT_EQ(fs::symlink_status(aside).type(), c.kept_as);
    EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
    EXPECT_EQ(store.lookup("/b"), FolderTrust::kTrusted);
    EXPECT_TRUE(store.trusted_above("/"));
    EXPECT_EQ(store.lookup("/a"), FolderTrust::kUnknown);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check(c);
  }
}

}  // namespace
}  // namespace quroui::ai_agent
