#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "base/testing.h"
#include "quroui_file/service.h"
#include "quroui_file/walk.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;
using base::testing::run_task;

void make_file(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TreeTest : public ::testing::Test {
 protected:
  FileService& service() { return service_; }
  std::string p(const fs::path& path) const { return path.string(); }

  std::vector<DirOrFile> tree(const fs::path& dir, const fs::path& root) {
    auto got = run_task(service_.get_files_by_dir(p(dir), p(root)));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::vector<DirOrFile>{};
  }
  std::vector<WorkspaceFlatFile> list(const std::string& root) {
    auto got = run_task(service_.list_workspace_files(root));
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? *got : std::vector<WorkspaceFlatFile>{};
  }
  static std::vector<std::string> names(const std::vector<DirOrFile>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n.name);
    return out;
  }
  static std::set<std::string> relative_paths(const std::vector<WorkspaceFlatFile>& files) {
    std::set<std::string> out;
    for (const auto& f : files) out.insert(f.relative_path);
    return out;
  }

  testkit::TempDir dir_{"quroui_file_tree"};
  fs::path root_ = fs::canonical(dir_.path());
  FileService service_{FileServiceOptions{.allowed_roots = {root_}}};
};

TEST_F(TreeTest, EntriesComeDirectoriesFirstThenByNameBytes) {
  struct Case {
    std::string label;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"mixed", {"z", "Y"}, {"b.txt", "A", "a.txt"}, {"Y", "z", "A", "a.txt", "b.txt"}},
      {"prefix and case", {"a.txt", "a", "B"}, {}, {"B", "a", "a.txt"}},
      {"bytes, hidden listed", {}, {"\xc3\xa9", "z", ".env"}, {".env", "z", "\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = root_ / c.label;
    fs::create_directories(dir);
    for (const auto& d : c.dirs) fs::create_directories(dir / d);
    for (const auto& f : c.files) make_file(dir / f);
    const auto nodes = tree(dir, root_);
    EXPECT_EQ(names(nodes), c.expected);
    for (const auto& n : nodes) {
      EXPECT_EQ(n.is_dir, std::ranges::count(c.dirs, n.name) == 1) << n.name;
      EXPECT_EQ(n.full_path, p(dir / n.name));
      EXPECT_EQ(n.relative_path, c.label + "/" + n.name);
    }
  }
}

TEST_F(TreeTest, SubdirectoriesListOneLevelAndLinksAreNotDirectories) {
  const fs::path dir = root_ / "d";
  make_file(dir / "sub" / "f.txt");
  make_file(dir / "sub" / "inner" / "deep.txt");
  make_file(dir / "sub" / "inner" / "deeper" / "x");
  fs::create_directories(dir / "empty");
  fs::create_directory_symlink(dir / "sub", dir / "dlink");
  fs::create_directory_symlink(dir / "sub" / "inner", dir / "sub" / "ilink");
  make_file(dir / "top.txt");

  const auto nodes = tree(dir, root_);
  ASSERT_EQ(names(nodes), (std::vector<std::string>{"empty", "sub", "dlink", "top.txt"}));
  EXPECT_TRUE(nodes[0].is_dir);
  EXPECT_TRUE(nodes[0].children.empty());
  const auto& sub = nodes[1];
  EXPECT_EQ(names(sub.children), (std::vector<std::string>{"inner", "f.txt", "ilink"}));
  const auto& inner = sub.children[0];
  EXPECT_TRUE(inner.is_dir);
  EXPECT_TRUE(inner.children.empty());  // nothing below the second level is read
  EXPECT_EQ(inner.full_path, p(dir / "sub" / "inner"));
  EXPECT_EQ(inner.relative_path, "d/sub/inner");
  EXPECT_FALSE(sub.children[2].is_dir);  // a link to a directory
  EXPECT_FALSE(nodes[2].is_dir);
  EXPECT_TRUE(nodes[2].children.empty());  // a link is never opened
  EXPECT_FALSE(nodes[3].is_dir);
}

TEST_F(TreeTest, PathsOutsideTheRootKeepTheirFullPath) {
  make_file(root_ / "d" / "sub" / "f.txt");
  fs::create_directories(root_ / "other");
  const auto nodes = tree(root_ / "d", root_ / "other");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].relative_path, nodes[0].full_path);
  ASSERT_EQ(nodes[0].children.size(), 1u);
  EXPECT_EQ(nodes[0].children[0].relative_path, p(root_ / "d" / "sub" / "f.txt"));
  // The root itself as the directory: relative paths are bare names.
  EXPECT_EQ(tree(root_ / "d", root_ / "d")[0].relative_path, "sub");
}

TEST_F(TreeTest, UnreadableSubdirectoryHasNoChildren) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  make_file(root_ / "d" / "locked" / "f.txt");
  fs::permissions(root_ / "d" / "locked", fs::perms::none);
  const auto nodes = tree(root_ / "d", root_);
  fs::permissions(root_ / "d" / "locked", fs::perms::owner_all);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_TRUE(nodes[0].is_dir);
  EXPECT_TRUE(nodes[0].children.empty());
}

TEST_F(TreeTest, RefusedRequests) {
  testkit::TempDir outside("quroui_file_tree_out");
  make_file(root_ / "file.txt");
  fs::create_directories(root_ / "d");
  struct Case {
    std::string label;
    std::string dir;
    std::string root;
    FileError::Kind kind;
    std::string message;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {"dir is a file", p(root_ / "file.txt"), p(root_), FileError::Kind::BadRequest,
       "cannot read directory '" + p(root_ / "file.txt") + "': Not a directory (os error 20)"},
      {"dir missing", p(root_ / "missing"), p(root_), FileError::Kind::BadRequest,
       "cannot resolve path '" + p(root_ / "missing") +
           "': No such file or directory (os error 2)"},
      {"root missing", p(root_ / "d"), p(root_ / "missing"), FileError::Kind::BadRequest, ""},
      {"dir outside", p(outside.path()), p(root_), FileError::Kind::PathOutsideSandbox, ""},
      {"root outside", p(root_ / "d"), p(outside.path()), FileError::Kind::PathOutsideSandbox, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = run_task(service().get_files_by_dir(c.dir, c.root));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  const std::vector<std::pair<std::string, FileError::Kind>> list_cases = {
      {p(root_ / "missing"), FileError::Kind::BadRequest},
      {p(outside.path()), FileError::Kind::PathOutsideSandbox},
  };
  for (const auto& [root, kind] : list_cases) {
    SCOPED_TRACE(root);
    auto got = run_task(service().list_workspace_files(root));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), kind);
    EXPECT_FALSE(service().cached_listing(root).has_value());
  }
}

// Each case is its own folder; the workspace is its "ws" below it, so the
// case folder (and everything above) holds the ancestors' ignore files.
TEST_F(TreeTest, ListFollowsTheIgnoreFiles) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;  // path in the case folder, text
    std::set<std::string> expected;                          // relative to ws
    std::string workspace = "ws";
  };
  const std::vector<Case> cases = {
      {"root gitignore without a repository",
       {{"ws/.gitignore", "secret.txt\n"},
        {"ws/secret.txt", ""},
        {"ws/sub/secret.txt", ""},
        {"ws/Secret.txt", ""},
        {"ws/.env", ""}},
       {".gitignore", "Secret.txt", ".env"}},
      {".ignore decides after .gitignore",
       {{"ws/.gitignore", "*.log\n"},
        {"ws/.ignore", "!keep.log\n"},
        {"ws/a.log", ""},
        {"ws/keep.log", ""}},
       {".gitignore", ".ignore", "keep.log"}},
      {"a directory's rules stay below it",
       {{"ws/sub/.gitignore", "*.tmp\n"},
        {"ws/sub/a.tmp", ""},
        {"ws/sub/deeper/b.tmp", ""},
        {"ws/a.tmp", ""},
        {"ws/sib1/c.tmp", ""},
        {"ws/sib2/d.tmp", ""},
        {"ws/sib3/e.tmp", ""}},
       {"sub/.gitignore", "a.tmp", "sib1/c.tmp", "sib2/d.tmp", "sib3/e.tmp"}},
      {"an excluded directory is not entered",
       {{"ws/.gitignore", "build/\n"},
        {"ws/build/.gitignore", "!out.o\n"},
        {"ws/build/out.o", ""},
        {"ws/notdir/build", ""}},
       {".gitignore", "notdir/build"}},
      {"ancestors' files, the nearer deciding",
       {{".gitignore", "*.cfg\n*.bak\n"},
        {"mid/.ignore", "!app.cfg\n"},
        {"mid/ws/.gitignore", "!keep.bak\n"},
        {"mid/ws/app.cfg", ""},
        {"mid/ws/other.cfg", ""},
        {"mid/ws/d/x.cfg", ""},
        {"mid/ws/d/app.cfg", ""},
        {"mid/ws/keep.bak", ""},
        {"mid/ws/drop.bak", ""}},
       {".gitignore", "app.cfg", "d/app.cfg", "keep.bak"},
       "mid/ws"},
      {"repository: exclude below the tree's files, .git listed",
       {{"ws/.git/HEAD", "ref: refs/heads/main\n"},
        {"ws/.git/info/exclude", "*.md\nexcluded.txt\n"},
        {"ws/.gitignore", "!README.md\n"},
        {"ws/README.md", ""},
        {"ws/notes.md", ""},
        {"ws/excluded.txt", ""},
        {"ws/kept.txt", ""}},
       {".git/HEAD", ".git/info/exclude", ".gitignore", "README.md", "kept.txt"}},
      {"repository above the root: exclude below the ancestors",
       {{".git/info/exclude", "*.tmp\n!x.bak\n"},
        {".gitignore", "*.bak\n"},
        {"ws/t.tmp", ""},
        {"ws/x.bak", ""},
        {"ws/y.txt", ""}},
       {"y.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path base = root_ / ("case " + std::to_string(&c - cases.data()));
    for (const auto& [path, text] : c.files) make_file(base / path, text);
    const auto files = list(p(base / c.workspace));
    EXPECT_EQ(relative_paths(files), c.expected);
    for (const auto& f : files) {
      EXPECT_EQ(f.full_path, p(base / c.workspace / f.relative_path));
      EXPECT_EQ(f.name, fs::path(f.relative_path).filename().string());
    }
  }
}

TEST_F(TreeTest, ListNeverGoesThroughLinks) {
  testkit::TempDir outside("quroui_file_tree_out");
  make_file(outside / "secret.txt");
  const fs::path ws = root_ / "ws";
  make_file(ws / "file.txt");
  make_file(ws / "sub" / "inner.txt");
  fs::create_symlink(ws / "file.txt", ws / "flink");
  fs::create_directory_symlink(ws / "sub", ws / "dlink");
  fs::create_directory_symlink(outside.path(), ws / "out");
  fs::create_symlink(ws / "missing", ws / "dangling");
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  // A pipe in an ignore file's place would hold a reader for ever.
  ASSERT_EQ(::mkfifo((ws / "sub" / ".gitignore").c_str(), 0600), 0);

  base::testing::LogCapture logs;
  const auto files = list(p(ws));
  EXPECT_EQ(relative_paths(files), (std::set<std::string>{"file.txt", "flink", "pipe",
                                                          "sub/inner.txt", "sub/.gitignore"}));
  const auto dangling = logs.with_message("skipping unreadable workspace entry");
  ASSERT_EQ(dangling.size(), 1u);
  EXPECT_EQ(dangling[0].level, "warning");
  EXPECT_EQ(dangling[0].fields.value("path", ""), p(ws / "dangling"));
  EXPECT_EQ(dangling[0].fields.value("error", ""), "No such file or directory (os error 2)");
  EXPECT_NE(logs.all_text().find("skipping unreadable entry: ignore file '" +
                                 p(ws / "sub" / ".gitignore") + "' is not a regular file"),
            std::string::npos);
}

TEST_F(TreeTest, ListOfAFileIsThatFile) {
  make_file(root_ / "ws" / "one.txt");
  const auto files = list(p(root_ / "ws" / "one.txt"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], (WorkspaceFlatFile{"one.txt", p(root_ / "ws" / "one.txt"), ""}));
}

// The names a plain readdir walk gives, depth first, a directory's entries
// right after it: the order the list must keep when it cuts.
void readdir_order(const fs::path& dir, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (fs::is_directory(fs::symlink_status(dir / name))) {
      readdir_order(dir / name, out);
    } else {
      out.push_back((dir / name).string());
    }
  }
  ::closedir(d);
}

TEST_F(TreeTest, ListStopsAtTwentyThousandInWalkOrder) {
  const fs::path ws = root_ / "ws";
  for (const auto& [sub, count] : {std::pair{"a", 15'000}, std::pair{"b", 10'000}}) {
    fs::create_directories(ws / sub);
    for (int i = 0; i < count; ++i) {
      std::ofstream(ws / sub / ("f" + std::to_string(i)));
    }
  }
  std::vector<std::string> expected;
  readdir_order(ws, expected);
  ASSERT_EQ(expected.size(), 25'000u);
  expected.resize(kMaxWorkspaceFiles);

  const auto files = list(p(ws));
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.full_path);
  EXPECT_EQ(got, expected);
}

TEST_F(TreeTest, ListAnswersFromTheCacheUntilInvalidated) {
  const fs::path ws = root_ / "ws";
  make_file(ws / "a.txt");
  const auto first = list(p(ws));
  EXPECT_EQ(relative_paths(first), std::set<std::string>{"a.txt"});
  EXPECT_EQ(service().cached_listing(p(ws)), first);

  make_file(ws / "b.txt");
  // Another spelling of the same root finds the same entry.
  EXPECT_EQ(list(p(root_) + "/./ws/"), first);
  EXPECT_EQ(list(p(ws)), first);

  service().invalidate_cache(p(ws));
  EXPECT_EQ(relative_paths(list(p(ws))), (std::set<std::string>{"a.txt", "b.txt"}));
}

}  // namespace
}  // namespace quroui::file
