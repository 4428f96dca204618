#include "quroui_file/work_tree.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quroui_file/shadow_repo.h"
#include "support/git_cli.h"
#include "support/temp_dir.h"

namespace quroui::file::shadow {
namespace {

namespace fs = std::filesystem;
using testkit::run_git;

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class WorkTreeTest : public testing::Test {
 protected:
  WorkTreeTest() : dir_("work-tree"), base_(fs::canonical(dir_.path())), ws_(base_ / "ws") {
    ensure_libgit2();
    write_bytes(ws_ / "a.txt", "a\n");
    write_bytes(ws_ / "src/deep/b.txt", "b\n");
    write_bytes(ws_ / ".gitignore", "build/\n");
    write_bytes(ws_ / "build/out.o", "o\n");
    write_bytes(ws_ / "vendor/v.txt", "v\n");
  }
  ~WorkTreeTest() override {
    if (socket_ >= 0) ::close(socket_);
  }

  void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
  }
  void make_socket(const fs::path& path) {
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(socket_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // The workspace as its own repository, everything not ignored committed.
  Repository repository() {
    EXPECT_EQ(run_git(ws_, {"init", "-q", "-b", "main"}).status, 0);
    EXPECT_EQ(run_git(ws_ / "vendor", {"init", "-q"}).status, 0);
    EXPECT_EQ(run_git(ws_, {"add", "a.txt", "src", ".gitignore"}).status, 0);
    EXPECT_EQ(run_git(ws_, {"commit", "-q", "-m", "first"}).status, 0);
    git_repository* raw = nullptr;
    EXPECT_EQ(git_repository_open(&raw, ws_.c_str()), 0);
    return Repository(raw);
  }
  static std::string message_of(const FileResult<void>& result) {
    return result ? std::string("accepted") : result.error().message();
  }

  testkit::TempDir dir_;
  fs::path base_;
  fs::path ws_;
  int socket_ = -1;
};

TEST_F(WorkTreeTest, AnEntryIsJudgedAsItStandsNeverFollowed) {
  make_fifo(ws_ / "pipe");
  make_socket(ws_ / "sock");
  make_fifo(base_ / "outside-pipe");
  fs::create_symlink(base_ / "outside-pipe", ws_ / "to-pipe");
  fs::create_symlink("nowhere", ws_ / "dangling");
  struct Case {
    std::string rel;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"pipe",
       "Cannot act on pipe: it is a FIFO (named pipe), not a file or a link; it was left as it is"},
      {"sock", "Cannot act on sock: it is a socket, not a file or a link; it was left as it is"},
      {"a.txt", "accepted"},
      {"src", "accepted"},
      {"to-pipe", "accepted"},
      {"dangling", "accepted"},
      {"missing", "accepted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(refuse_special_entry(ws_, c.rel, c.rel)), c.answer) << c.rel;
  }
  EXPECT_FALSE(entry_at(ws_, "missing"));
  EXPECT_TRUE(S_ISLNK(entry_at(ws_, "dangling")->st_mode));
  EXPECT_EQ(special_kind(S_IFCHR), "a character device");
  EXPECT_EQ(special_kind(S_IFBLK), "a block device");
}

// Only the folders on the way to the file: the workspace's and each one
// down to the file's, a link to a FIFO counting as one.
TEST_F(WorkTreeTest, TheRulesOnTheWayToAFileAreLookedAt) {
  make_fifo(ws_ / "src/.gitattributes");
  make_fifo(base_ / "outside-pipe");
  fs::create_directories(ws_ / "other");
  fs::create_symlink(base_ / "outside-pipe", ws_ / "other/.gitignore");
  const std::string src_refused =
      "Cannot read the git rules in src/.gitattributes: it is a FIFO (named pipe), not a file; "
      "remove it or make it a file";
  EXPECT_EQ(message_of(refuse_special_rules_on_the_way(ws_, "src/deep/b.txt")), src_refused);
  EXPECT_EQ(message_of(refuse_special_rules_on_the_way(ws_, "src/new/gone.txt")), src_refused);
  EXPECT_EQ(message_of(refuse_special_rules_on_the_way(ws_, "a.txt")), "accepted");
  EXPECT_EQ(message_of(refuse_special_rules_on_the_way(ws_, "other/x.txt")),
            "Cannot read the git rules in other/.gitignore: it is a FIFO (named pipe), not a "
            "file; remove it or make it a file");
  fs::remove(ws_ / "src/.gitattributes");
  EXPECT_EQ(message_of(refuse_special_rules_on_the_way(ws_, "src/deep/b.txt")), "accepted");
}

// The folders a whole-tree walk of libgit2 enters, and only those: an
// ignored folder is entered only for files of the index in it, a nested
// repository only where the snapshot takes its files.
TEST_F(WorkTreeTest, TheRulesOfEveryFolderAWalkEntersAreLookedAt) {
  Repository repo = repository();
  ASSERT_TRUE(repo);
  EXPECT_EQ(message_of(refuse_special_rules(repo.get(), ws_, true)), "accepted");
  make_fifo(ws_ / "build/.gitignore");
  make_fifo(ws_ / "vendor/.gitattributes");
  EXPECT_EQ(message_of(refuse_special_rules(repo.get(), ws_, false)), "accepted");
  EXPECT_EQ(message_of(refuse_special_rules(repo.get(), ws_, true)),
            "Cannot read the git rules in vendor/.gitattributes: it is a FIFO (named pipe), not a "
            "file; remove it or make it a file");
  fs::remove(ws_ / "vendor/.gitattributes");
  // A file of the index inside the ignored folder takes the walk there.
  ASSERT_EQ(run_git(ws_, {"add", "-f", "build/out.o"}).status, 0);
  repo = repository();
  EXPECT_EQ(message_of(refuse_special_rules(repo.get(), ws_, false)),
            "Cannot read the git rules in build/.gitignore: it is a FIFO (named pipe), not a "
            "file; remove it or make it a file");
  fs::remove(ws_ / "build/.gitignore");
  make_fifo(ws_ / "src/deep/.gitignore");
  EXPECT_EQ(message_of(refuse_special_rules(repo.get(), ws_, false)),
            "Cannot read the git rules in src/deep/.gitignore: it is a FIFO (named pipe), not a "
            "file; remove it or make it a file");
  fs::remove(ws_ / "src/deep/.gitignore");
  make_socket(ws_ / ".gitattributes");
  EXPECT_EQ(message_of(refuse_special_rules(repo.get(), ws_, false)),
            "Cannot read the git rules in .gitattributes: it is a socket, not a file; remove it or "
            "make it a file");
}

// A folder the user may not list is refused by name only when the index
// holds files in it (libgit2 would take them for deleted); an untracked
// one is left out, as libgit2 leaves it. Root passes over permission
// bits, so as root the walk runs as another user (glibc changes the
// effective user of every thread) on the repository opened before.
TEST_F(WorkTreeTest, AnUnreadableFolderIsRefusedWhenItHoldsTrackedFiles) {
  write_bytes(ws_ / "notes/n.txt", "n\n");
  auto repo = repository();
  fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  struct Case {
    std::string name;
    fs::path folder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"untracked", ws_ / "notes", "accepted"},
      {"tracked", ws_ / "src",
       "Cannot read the work tree of " + ws_.native() +
           ": the folder src cannot be read (Permission denied (os error 13)), and the files of "
           "the index in it would count as deleted; give the server's user the permission to "
           "read it (chmod, chown) and try again"},
      {"tracked, further down", ws_ / "src/deep",
       "Cannot read the work tree of " + ws_.native() +
           ": the folder src/deep cannot be read (Permission denied (os error 13)), and the "
           "files of the index in it would count as deleted; give the server's user the "
           "permission to read it (chmod, chown) and try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(c.folder, fs::perms::none);
    const bool as_other = ::geteuid() == 0;
    if (as_other) ASSERT_EQ(::seteuid(65534), 0) << std::strerror(errno);
    const auto result = refuse_special_rules(repo.get(), ws_, false);
    if (as_other) ASSERT_EQ(::seteuid(0), 0);
    fs::permissions(c.folder, static_cast<fs::perms>(0755));
    EXPECT_EQ(message_of(result), c.message);
    if (!result) EXPECT_EQ(result.error().kind(), FileError::Kind::Denied);
  }
}

}  // namespace
}  // namespace quroui::file::shadow
