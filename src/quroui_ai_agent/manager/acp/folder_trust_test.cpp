// The answers kept per folder about its Claude Code settings.
#include "quroui_ai_agent/manager/acp/folder_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
}  // namespace quroui::ai_agent
