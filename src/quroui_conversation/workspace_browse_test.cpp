#include "quroui_conversation/workspace_browse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quroui::conversation {
namespace {

namespace fs = std::filesystem;

// A workspace with one folder per rule under test, plus a directory beside
// it that a link inside the workspace points to.
class WorkspaceBrowseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make_file("README.md");
    make_file("src/main.cpp");
    make_dir("src/util");
    make_file("search/README.md");
    make_file("search/thread.txt");
    make_file("search/notes.txt");
    make_file("search/\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.TXT");  // Отчёт.TXT
    make_file("order/b");
    make_dir("order/A");
    make_file("order/a");
    make_file("order/.hidden");
    make_file("order/bad\xFFname");
    make_dir("a/b/c/d/e/f/g/h/i/j/k");
    make_file("links/real.txt");
    fs::create_symlink("missing-target", workspace() / "links/dangling");
    fs::create_symlink("loop", workspace() / "links/loop");
    ASSERT_EQ(::mkfifo((workspace() / "order/pipe").c_str(), 0600), 0);
    fs::create_directories(dir_ / "outside");
    std::ofstream(dir_ / "outside/secret.txt") << "x";
    fs::create_directory_symlink(dir_ / "outside", workspace() / "out");
  }

  fs::path workspace() const { return dir_ / "ws"; }
  void make_dir(const std::string& relative) { fs::create_directories(workspace() / relative); }
  void make_file(const std::string& relative) {
    fs::create_directories((workspace() / relative).parent_path());
    std::ofstream(workspace() / relative) << "x";
  }

  testkit::TempDir dir_{"quroui_workspace_browse"};
};

// Directories as "name/", files as "name", in answer order.
std::vector<std::string> listing_names(const std::vector<api_types::WorkspaceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    EXPECT_TRUE(e.type == "directory" || e.type == "file") << e.type;
    out.push_back(e.type == "directory" ? e.name + "/" : e.name);
  }
  return out;
}

TEST_F(WorkspaceBrowseTest, ListsOneLevelDirectoriesFirst) {
  using Names = std::vector<std::string>;
  const Names root = {"a/", "links/", "order/", "out/", "search/", "src/", "README.md"};
  const Names src = {"util/", "main.cpp"};
  struct Case {
    std::string path;
    std::optional<std::string> search;
    Names expected;
  };
  const Case cases[] = {
      {"/", std::nullopt, root},
      {"//", std::nullopt, root},
      {".", std::nullopt, root},
      {"src", std::nullopt, src},
      {"src/", std::nullopt, src},
      {"/src", std::nullopt, src},
      {"//src//", std::nullopt, src},
      {"./src/.", std::nullopt, src},
      // Case-insensitive filter, not trimmed; empty filters nothing.
      {"search", "Read", {"README.md", "thread.txt"}},
      {"search", " read", {}},
      {"search",
       "",
       {"notes.txt", "README.md", "thread.txt", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.TXT"}},
      {"search",
       "\xD0\x9E\xD0\xA2\xD0\xA7\xD0\x81\xD0\xA2",
       {"\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.TXT"}},  // ОТЧЁТ
      // Directories first, then by lower-cased name; dot names, invalid
      // UTF-8 (replaced) and special files are listed too.
      {"order", std::nullopt, {"A/", ".hidden", "a", "b", "bad\xEF\xBF\xBDname", "pipe"}},
      // Ten components are allowed ...
      {"a/b/c/d/e/f/g/h/i/j", std::nullopt, {"k/"}},
      {"a/./b/c/d/e/f/g/h/i//j/", std::nullopt, {"k/"}},
      // ... and links whose target is missing or loops are left out, with or
      // without a filter, instead of failing the whole listing.
      {"links", std::nullopt, {"real.txt"}},
      {"links", "REAL", {"real.txt"}},
      {"links", "o", {}},
      // A link inside the workspace is followed wherever it leads.
      {"out", std::nullopt, {"secret.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " search=" + c.search.value_or("<none>"));
    auto listed = browse_workspace_directory(workspace().string(), c.path, c.search);
    ASSERT_TRUE(listed.has_value()) << listed.error().reason();
    EXPECT_EQ(listing_names(*listed), c.expected);
  }
}

TEST_F(WorkspaceBrowseTest, RefusesOrFailsWithTheRuleThatBroke) {
  using Kind = ConversationError::Kind;
  const std::string traversal = "Path traversal outside workspace is not allowed";
  const std::string too_deep = "Directory depth exceeds maximum of 10";
  struct Case {
    std::string path;
    std::optional<std::string> search;
    Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      {"a/../b", std::nullopt, Kind::BadRequest, traversal},
      {"../x", std::nullopt, Kind::BadRequest, traversal},
      {"/..", std::nullopt, Kind::BadRequest, traversal},
      {"src/..", std::nullopt, Kind::BadRequest, traversal},
      {"nope", std::nullopt, Kind::NotFoundReason, "Directory not found"},
      {std::string("src\0x", 5), std::nullopt, Kind::NotFoundReason, "Directory not found"},
      {"a/b/c/d/e/f/g/h/i/j/k", std::nullopt, Kind::BadRequest, too_deep},
      {"./a/b/c/d/e/f/g/h/i/j", std::nullopt, Kind::BadRequest, too_deep},  // "." counts first
      {"a/b/c/d/e/f/g/h/i/j/k/l", std::nullopt, Kind::NotFoundReason, "Directory not found"},
      // A file is a wrong request, not a server fault.
      {"README.md", std::nullopt, Kind::BadRequest, "Path is not a directory"},
      {"links/real.txt", std::nullopt, Kind::BadRequest, "Path is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " search=" + c.search.value_or("<none>"));
    auto listed = browse_workspace_directory(workspace().string(), c.path, c.search);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), c.kind);
    EXPECT_EQ(listed.error().reason(), c.reason);
  }
}

TEST_F(WorkspaceBrowseTest, AWorkspaceThatCannotBeResolvedIsAnInternalError) {
  struct Case {
    std::string workspace;
    std::string reason;
  };
  const Case cases[] = {
      {(dir_ / "deleted").string(),
       "Failed to resolve workspace path: No such file or directory (os error 2)"},
      {(workspace() / "README.md/sub").string(),
       "Failed to resolve workspace path: Not a directory (os error 20)"},
      {workspace().string() + std::string("\0/etc", 5),
       "Failed to resolve workspace path: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    // The traversal check comes first; any other path meets the resolver.
    auto traversal = browse_workspace_directory(c.workspace, "../x", std::nullopt);
    ASSERT_FALSE(traversal.has_value());
    EXPECT_EQ(traversal.error().kind(), ConversationError::Kind::BadRequest);
    auto listed = browse_workspace_directory(c.workspace, "/", std::nullopt);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), ConversationError::Kind::Internal);
    EXPECT_EQ(listed.error().reason(), c.reason);
  }
}

TEST_F(WorkspaceBrowseTest, AWorkspaceReachedThroughALinkListsTheSame) {
  fs::create_directory_symlink(workspace(), dir_ / "ws-link");
  for (const std::string& workspace_path : {(dir_ / "ws-link").string(), workspace().string() + "/",
                                            (dir_ / "outside/../ws").string()}) {
    SCOPED_TRACE(workspace_path);
    auto listed = browse_workspace_directory(workspace_path, "src", std::nullopt);
    ASSERT_TRUE(listed.has_value()) << listed.error().reason();
    EXPECT_EQ(listing_names(*listed), (std::vector<std::string>{"util/", "main.cpp"}));
  }
}

}  // namespace
}  // namespace quroui::conversation
