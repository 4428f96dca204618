// Writing, copying, removal and renaming through the file service, on real
// files below a scratch root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

#include "base/testing.h"
#include "quroui_file/records.h"
#include "quroui_file/service.h"
#include "quroui_file/write_test_support.h"
#include "quroui_realtime/recording_broadcaster.h"
#include "support/refused_folder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;
using base::testing::run_task;
using Kind = FileError::Kind;
using test_files::mode_of;
using test_files::names_in;
using test_files::put;
using test_files::slurp;

class WriteTest : public test_files::ServiceFixture {
 protected:
  WriteTest() : ServiceFixture("quroui_file_write") {
    fs::create_directories(ws_);
    fs::create_directories(outside_);
    service_ = make_service({root_});
  }

  fs::path root_ = base_ / "root";
  fs::path ws_ = root_ / "ws";
  fs::path outside_ = base_ / "outside";
  std::shared_ptr<FileService> service_;
};

// --- write -------------------------------------------------------------------

TEST_F(WriteTest, WriteStoresTheBytesAndPublishesTheUpdate) {
  put(ws_ / "old.txt", "a much longer old content");
  struct Case {
    std::string name;
    fs::path file;
    std::string data;
    std::string workspace;
    base::Json event;
    std::string sent;  // the path as sent, when not `file` itself
  };
  const std::string bad_utf8("\xff\xfe raw", 6);
  const std::vector<Case> cases = {
      {"new file",
       ws_ / "a.txt",
       "hello",
       p(ws_),
       {{"file_path", p(ws_ / "a.txt")},
        {"content", "hello"},
        {"workspace", p(ws_)},
        {"relative_path", "a.txt"},
        {"operation", "write"}}},
      {"replaces the whole old content",
       ws_ / "old.txt",
       "new",
       p(ws_),
       {{"file_path", p(ws_ / "old.txt")},
        {"content", "new"},
        {"workspace", p(ws_)},
        {"relative_path", "old.txt"},
        {"operation", "write"}}},
      {"bytes that are not UTF-8 travel without content",
       ws_ / "bin",
       bad_utf8,
       p(ws_),
       {{"file_path", p(ws_ / "bin")},
        {"workspace", p(ws_)},
        {"relative_path", "bin"},
        {"operation", "write"}}},
      {"a workspace written through '.' and '//' is resolved first",
       ws_ / "sub.txt",
       "s",
       p(root_) + "//./ws",
       {{"file_path", p(ws_ / "sub.txt")},
        {"content", "s"},
        {"workspace", p(root_) + "//./ws"},
        {"relative_path", "sub.txt"},
        {"operation", "write"}}},
      {"a workspace that does not hold the file",
       root_ / "top.txt",
       "t",
       p(ws_),
       {{"file_path", p(root_ / "top.txt")},
        {"content", "t"},
        {"workspace", p(ws_)},
        {"relative_path", p(root_ / "top.txt")},
        {"operation", "write"}}},
      {"a workspace that does not resolve",
       ws_ / "u.txt",
       "u",
       "/no/such/workspace",
       {{"file_path", p(ws_ / "u.txt")},
        {"content", "u"},
        {"workspace", "/no/such/workspace"},
        {"relative_path", p(ws_ / "u.txt")},
        {"operation", "write"}}},
      {"the path written through '.' and '//' is reported resolved",
       ws_ / "dot.txt",
       "d",
       p(ws_),
       {{"file_path", p(ws_ / "dot.txt")},
        {"content", "d"},
        {"workspace", p(ws_)},
        {"relative_path", "dot.txt"},
        {"operation", "write"}},
       p(ws_) + "//./dot.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sent = c.sent.empty() ? p(c.file) : c.sent;
    const std::size_t before = events_->events().size();
    auto result = run_task(service_->write_file(sent, c.data, c.workspace));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(*result);
    EXPECT_EQ(slurp(c.file), c.data);
    const auto events = events_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, kContentUpdateEvent);
    EXPECT_EQ(events.back().data, c.event);
  }
  // Nothing but the written files: no sibling of a replacement stays.
  EXPECT_EQ(names_in(ws_),
            (std::vector<std::string>{"a.txt", "bin", "dot.txt", "old.txt", "sub.txt", "u.txt"}));
}

TEST_F(WriteTest, RefusedWritesTouchNothing) {
  fs::create_directories(ws_ / "dir");
  put(outside_ / "secret", "s");
  struct Case {
    std::string path;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {p(ws_) + "/../ws/a.txt", Kind::BadRequest,
       "path '" + p(ws_) + "/../ws/a.txt' contains invalid traversal patterns"},
      {p(ws_) + std::string("/a\0b", 4), Kind::BadRequest,
       "path '" + p(ws_) + std::string("/a\0b", 4) + "' contains invalid traversal patterns"},
      {p(ws_ / "missing/a.txt"), Kind::BadRequest,
       "cannot resolve parent of '" + p(ws_ / "missing/a.txt") +
           "': No such file or directory (os error 2)"},
      {p(outside_ / "secret"), Kind::PathOutsideSandbox,
       "path '" + p(outside_ / "secret") + "' is outside the allowed sandbox"},
      {p(ws_ / "dir"), Kind::Internal,
       "cannot write file '" + p(ws_ / "dir") + "': Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = run_task(service_->write_file(c.path, "x", p(ws_)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_FALSE(fs::exists(ws_ / "missing"));
  EXPECT_EQ(slurp(outside_ / "secret"), "s");
  EXPECT_EQ(names_in(ws_), std::vector<std::string>{"dir"});
  EXPECT_TRUE(events_->events().empty());
}

// The sandbox checked the folder; the final name is a link.
TEST_F(WriteTest, AFinalLinkIsWrittenThroughOnlyIntoARoot) {
  put(ws_ / "real.txt", "old");
  put(outside_ / "secret", "secret");
  fs::create_symlink(ws_ / "real.txt", ws_ / "to-real");
  fs::create_symlink("real.txt", ws_ / "to-real-relative");
  fs::create_symlink(ws_ / "to-real", ws_ / "to-to-real");
  fs::create_symlink(ws_ / "fresh.txt", ws_ / "to-fresh");  // dangling, inside
  fs::create_symlink(outside_ / "secret", ws_ / "to-secret");
  fs::create_symlink(ws_ / "to-secret", ws_ / "to-to-secret");
  fs::create_symlink(outside_ / "planted", ws_ / "to-planted");  // dangling, outside
  fs::create_symlink("../../outside/secret", ws_ / "to-secret-relative");
  fs::create_symlink(ws_ / "loop-b", ws_ / "loop-a");
  fs::create_symlink(ws_ / "loop-a", ws_ / "loop-b");
  struct Case {
    std::string link;
    std::optional<fs::path> written;  // nullopt: refused as outside
  };
  const std::vector<Case> cases = {
      {"to-real", ws_ / "real.txt"},    {"to-real-relative", ws_ / "real.txt"},
      {"to-to-real", ws_ / "real.txt"}, {"to-fresh", ws_ / "fresh.txt"},
      {"to-secret", std::nullopt},      {"to-to-secret", std::nullopt},
      {"to-planted", std::nullopt},     {"to-secret-relative", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto result = run_task(service_->write_file(p(ws_ / c.link), "via " + c.link, p(ws_)));
    EXPECT_TRUE(fs::is_symlink(ws_ / c.link));
    if (c.written) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(slurp(*c.written), "via " + c.link);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), Kind::PathOutsideSandbox);
      EXPECT_EQ(result.error().message(),
                "path '" + p(ws_ / c.link) + "' is outside the allowed sandbox");
      EXPECT_EQ(result.error().field(), "path");
      EXPECT_EQ(result.error().operation(), "write");
    }
  }
  EXPECT_EQ(slurp(outside_ / "secret"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
  auto loop = run_task(service_->write_file(p(ws_ / "loop-a"), "x", p(ws_)));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind(), Kind::Internal);
}

TEST_F(WriteTest, AnExistingFileKeepsItsModeAndOwnerAndANewOneGetsTheUsualBits) {
  const mode_t old_mask = ::umask(022);
  put(ws_ / "script.sh", "#!/bin/sh\n");
  ::chmod((ws_ / "script.sh").c_str(), 0750);
  put(ws_ / "private", "p");
  ::chmod((ws_ / "private").c_str(), 0600);
  // Only where the test may hand a file to another user (as root).
  const bool given_away = ::chown((ws_ / "private").c_str(), 65534, 65534) == 0;
  ASSERT_TRUE(run_task(service_->write_file(p(ws_ / "script.sh"), "echo", p(ws_))).has_value());
  ASSERT_TRUE(run_task(service_->write_file(p(ws_ / "private"), "q", p(ws_))).has_value());
  ASSERT_TRUE(run_task(service_->write_file(p(ws_ / "new.txt"), "n", p(ws_))).has_value());
  ::umask(old_mask);
  EXPECT_EQ(mode_of(ws_ / "script.sh"), 0750);
  EXPECT_EQ(mode_of(ws_ / "private"), 0600);
  if (given_away) {
    struct stat st {};
    ASSERT_EQ(::lstat((ws_ / "private").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
  EXPECT_EQ(mode_of(ws_ / "new.txt"), 0644);
}

// A file size limit makes the write fail half-way, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(WriteTest, AFailedReplacementLeavesTheOldFileAsItWas) {
  const std::string big(64 * 1024, 'b');
  put(ws_ / "kept.txt", "the old content");
  fs::create_directories(root_ / "src");
  put(root_ / "src/kept.txt", big);
  const std::string key = p(ws_);
  service_->store_listing(key, {WorkspaceFlatFile{"kept.txt", p(ws_ / "kept.txt"), "kept.txt"}});
  struct Case {
    std::string name;
    // What the operation answered; checked once the limit is gone, so that
    // a failure report is not cut short by the limit itself.
    std::function<std::string()> run;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"write",
       [&] {
         auto result = run_task(service_->write_file(p(ws_ / "kept.txt"), big, p(ws_)));
         return result ? std::string("written") : result.error().message();
       },
       "cannot write file '" + p(ws_ / "kept.txt") + "': File too large (os error 27)"},
      {"copy",
       [&] {
         auto result =
             run_task(service_->copy_files_to_workspace({p(root_ / "src/kept.txt")}, p(ws_), {}));
         if (!result) return result.error().message();
         return result->failed.empty() ? std::string("copied") : std::string("failed");
       },
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer;
    {
      FileSizeLimit limit(4096);
      answer = c.run();
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(slurp(ws_ / "kept.txt"), "the old content");
    EXPECT_EQ(names_in(ws_), std::vector<std::string>{"kept.txt"});
  }
  EXPECT_TRUE(events_->events().empty());
  EXPECT_TRUE(service_->cached_listing(key).has_value());
}

// --- copy --------------------------------------------------------------------

TEST_F(WriteTest, CopyHandlesEachEntryOnItsOwn) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "sub/deep");
  fs::create_directories(src / "folder");
  put(src / "a.txt", "new a");
  ::chmod((src / "a.txt").c_str(), 0751);
  put(src / "sub/deep/b.txt", "b");
  put(outside_ / "secret", "s");
  fs::create_symlink(src / "a.txt", src / "link-to-a");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  put(ws_ / "a.txt", "old a, longer than the new one");
  put(ws_ / "self.txt", "myself");

  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::optional<std::string> source_root;
    CopyResult expected;
    std::vector<std::pair<fs::path, std::string>> files;  // what the workspace then holds
  };
  const std::vector<Case> cases = {
      {"with a source root the subfolders are kept",
       {p(src / "a.txt"), p(src / "sub/deep/b.txt")},
       p(src),
       {{p(src / "a.txt"), p(src / "sub/deep/b.txt")}, {}},
       {{ws_ / "a.txt", "new a"}, {ws_ / "sub/deep/b.txt", "b"}}},
      {"without one the files land flat",
       {p(src / "sub/deep/b.txt")},
       std::nullopt,
       {{p(src / "sub/deep/b.txt")}, {}},
       {{ws_ / "b.txt", "b"}}},
      {"a file below no source root lands flat",
       {p(src / "sub/deep/b.txt")},
       p(src / "folder"),
       {{p(src / "sub/deep/b.txt")}, {}},
       {{ws_ / "b.txt", "b"}}},
      {"a link is copied as the file it leads to",
       {p(src / "link-to-a")},
       std::nullopt,
       {{p(src / "link-to-a")}, {}},
       {{ws_ / "a.txt", "new a"}}},
      {"folders, pipes, missing and outside entries fail, the rest goes on",
       {p(src / "folder"), p(src / "pipe"), p(root_ / "missing"), p(outside_ / "secret"),
        p(src / "a.txt")},
       std::nullopt,
       {{p(src / "a.txt")},
        {p(src / "folder"), p(src / "pipe"), p(root_ / "missing"), p(outside_ / "secret")}},
       {{ws_ / "a.txt", "new a"}}},
      {"a file copied onto itself stays whole",
       {p(ws_ / "self.txt")},
       std::nullopt,
       {{p(ws_ / "self.txt")}, {}},
       {{ws_ / "self.txt", "myself"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_task(service_->copy_files_to_workspace(c.entries, p(ws_), c.source_root));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, c.expected);
    for (const auto& [file, text] : c.files) EXPECT_EQ(slurp(file), text) << file;
  }
  EXPECT_EQ(mode_of(ws_ / "a.txt"), 0751);
  EXPECT_FALSE(fs::exists(ws_ / "folder"));
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(WriteTest, CopyNeverCreatesThroughALinkInTheWorkspace) {
  const fs::path src = root_ / "src";
  fs::create_directories(src / "sub");
  put(src / "sub/b.txt", "b");
  fs::create_directory_symlink(outside_, ws_ / "sub");
  auto result = run_task(service_->copy_files_to_workspace({p(src / "sub/b.txt")}, p(ws_), p(src)));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->failed, std::vector<std::string>{p(src / "sub/b.txt")});
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(WriteTest, CopyWithABadWorkspaceOrSourceRootFailsAsAWhole) {
  put(root_ / "a.txt", "a");
  struct Case {
    std::string workspace;
    std::optional<std::string> source_root;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {p(root_ / "missing"), std::nullopt, Kind::BadRequest},
      {p(outside_), std::nullopt, Kind::PathOutsideSandbox},
      {p(ws_), p(root_ / "missing"), Kind::BadRequest},
      {p(ws_), p(outside_), Kind::PathOutsideSandbox},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace + " " + c.source_root.value_or("-"));
    auto result = run_task(
        service_->copy_files_to_workspace({p(root_ / "a.txt")}, c.workspace, c.source_root));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
  }
  EXPECT_TRUE(fs::is_empty(ws_));
  EXPECT_TRUE(fs::is_empty(outside_));
}

// --- remove ------------------------------------------------------------------

TEST_F(WriteTest, RemoveTakesAwayTheEntryAndNeverWhatALinkLeadsTo) {
  put(outside_ / "secret", "s");
  fs::create_directories(outside_ / "tree");
  put(outside_ / "tree/kept", "k");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string entry;
  };
  const std::vector<Case> cases = {
      {"a file", [&] { put(ws_ / "a.txt", "a"); }, "a.txt"},
      {"a folder with everything below it, links inside removed themselves",
       [&] {
         fs::create_directories(ws_ / "tree/deeper/deepest");
         put(ws_ / "tree/deeper/deepest/f", "f");
         put(ws_ / "tree/top", "t");
         fs::create_directory_symlink(outside_ / "tree", ws_ / "tree/deeper/out-dir");
         fs::create_symlink(outside_ / "secret", ws_ / "tree/out-file");
       },
       "tree"},
      {"a link to a folder outside",
       [&] { fs::create_directory_symlink(outside_ / "tree", ws_ / "out"); }, "out"},
      {"a link to a file inside",
       [&] {
         put(root_ / "target.txt", "t");
         fs::create_symlink(root_ / "target.txt", ws_ / "in");
       },
       "in"},
      {"a dangling link", [&] { fs::create_symlink(ws_ / "nothing", ws_ / "dangling"); },
       "dangling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::size_t before = events_->events().size();
    auto result = run_task(service_->remove_entry(p(ws_ / c.entry), p(ws_)));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ws_ / c.entry, ec)));
    const auto events = events_->events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, kContentUpdateEvent);
    EXPECT_EQ(events.back().data, (base::Json{{"file_path", p(ws_ / c.entry)},
                                              {"workspace", p(ws_)},
                                              {"relative_path", c.entry},
                                              {"operation", "delete"}}));
  }
  EXPECT_EQ(slurp(outside_ / "secret"), "s");
  EXPECT_EQ(slurp(outside_ / "tree/kept"), "k");
  EXPECT_EQ(slurp(root_ / "target.txt"), "t");
  EXPECT_TRUE(fs::is_empty(ws_));
}

TEST_F(WriteTest, RefusedRemovalsTouchNothing) {
  put(ws_ / "a.txt", "a");
  put(outside_ / "secret", "s");
  fs::create_directories(ws_ / "inner");
  const auto nested = make_service({root_, ws_ / "inner"});
  struct Case {
    std::string name;
    std::shared_ptr<FileService> service;
    std::string path;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"traversal", service_, p(ws_) + "/../ws/a.txt", Kind::BadRequest,
       "path '" + p(ws_) + "/../ws/a.txt' contains invalid traversal patterns"},
      {"missing", service_, p(ws_ / "missing"), Kind::BadRequest,
       "cannot resolve path '" + p(ws_ / "missing") + "': No such file or directory (os error 2)"},
      {"outside", service_, p(outside_ / "secret"), Kind::PathOutsideSandbox,
       "path '" + p(outside_ / "secret") + "' is outside the allowed sandbox"},
      {"a root itself", service_, p(root_), Kind::BadRequest,
       "cannot remove '" + p(root_) + "': it is an allowed root or holds one"},
      {"a root written with a trailing separator", service_, p(root_) + "/", Kind::BadRequest,
       "cannot remove '" + p(root_) + "': it is an allowed root or holds one"},
      {"a folder that holds a root", nested, p(ws_), Kind::BadRequest,
       "cannot remove '" + p(ws_) + "': it is an allowed root or holds one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_task(c.service->remove_entry(c.path, p(ws_)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
  }
  EXPECT_EQ(slurp(ws_ / "a.txt"), "a");
  EXPECT_EQ(slurp(outside_ / "secret"), "s");
  EXPECT_TRUE(fs::is_directory(ws_ / "inner"));
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(WriteTest, TheHomeAndTemporaryFoldersOfTheDefaultRootsCannotBeRemoved) {
  fs::create_directories(base_ / "home/docs");
  fs::create_directories(base_ / "systmp");
  testkit::ScopedEnv home("HOME", p(base_ / "home"));
  testkit::ScopedEnv tmp("TMPDIR", p(base_ / "systmp"));
  const auto service = make_service(default_allowed_roots(ws_));
  for (const fs::path& root : {base_ / "home", base_ / "systmp", ws_}) {
    SCOPED_TRACE(root);
    auto result = run_task(service->remove_entry(p(root), p(root)));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::BadRequest);
    EXPECT_TRUE(fs::is_directory(root));
  }
  EXPECT_TRUE(
      run_task(service->remove_entry(p(base_ / "home/docs"), p(base_ / "home"))).has_value());
  EXPECT_FALSE(fs::exists(base_ / "home/docs"));
}

// --- rename ------------------------------------------------------------------

TEST_F(WriteTest, RenameMovesWithinTheFolderAndNeverReplaces) {
  put(ws_ / "a.txt", "a");
  put(ws_ / "taken.txt", "taken");
  fs::create_symlink(ws_ / "nowhere", ws_ / "dangling");
  struct Case {
    std::string name;
    std::string path;
    std::string new_name;
    std::optional<std::string> renamed;  // the new path; nullopt: refused
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an existing name", p(ws_ / "a.txt"), "taken.txt", std::nullopt,
       "target '" + p(ws_ / "taken.txt") + "' already exists"},
      {"a dangling link's name is taken too", p(ws_ / "a.txt"), "dangling", std::nullopt,
       "target '" + p(ws_ / "dangling") + "' already exists"},
      {"an empty name", p(ws_ / "a.txt"), "", std::nullopt,
       "target '" + p(ws_) + "/' already exists"},
      {"dot", p(ws_ / "a.txt"), ".", std::nullopt, "target '" + p(ws_) + "/.' already exists"},
      {"dot dot", p(ws_ / "a.txt"), "..", std::nullopt,
       "target '" + p(ws_) + "/..' already exists"},
      {"a slash", p(ws_ / "a.txt"), "x/y", std::nullopt,
       "new name 'x/y' must not contain path separators"},
      {"a backslash", p(ws_ / "a.txt"), "x\\y", std::nullopt,
       "new name 'x\\y' must not contain path separators"},
      {"a NUL byte", p(ws_ / "a.txt"), std::string("b\0c", 3), std::nullopt,
       "new name '" + std::string("b\0c", 3) + "' must not contain a NUL byte"},
      {"traversal", p(ws_) + "/../ws/a.txt", "b.txt", std::nullopt,
       "path '" + p(ws_) + "/../ws/a.txt' contains invalid traversal patterns"},
      {"a root", p(root_), "moved", std::nullopt,
       "cannot rename '" + p(root_) + "': it is an allowed root or holds one"},
      {"a free name", p(ws_ / "a.txt"), "b.txt", p(ws_ / "b.txt"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_task(service_->rename_entry(c.path, c.new_name));
    if (c.renamed) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *c.renamed);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), Kind::BadRequest);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  EXPECT_EQ(names_in(ws_), (std::vector<std::string>{"b.txt", "dangling", "taken.txt"}));
  EXPECT_EQ(slurp(ws_ / "b.txt"), "a");
  EXPECT_EQ(slurp(ws_ / "taken.txt"), "taken");
  EXPECT_TRUE(fs::is_symlink(ws_ / "dangling"));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(events_->events().empty());
}

// --- the listing cache ---------------------------------------------------------

TEST_F(WriteTest, OnlyWritesAndRemovalsDropTheWorkspaceListing) {
  put(root_ / "src.txt", "s");
  const std::string key = p(ws_);
  const std::string other = p(root_);
  struct Case {
    std::string name;
    std::function<bool()> run;  // true on success
    bool drops;
  };
  const std::vector<Case> cases = {
      {"write",
       [&] { return run_task(service_->write_file(p(ws_ / "w.txt"), "w", p(ws_))).has_value(); },
       true},
      {"write with a workspace written another way",
       [&] {
         return run_task(service_->write_file(p(ws_ / "w.txt"), "w", p(root_) + "/./ws/"))
             .has_value();
       },
       true},
      {"remove",
       [&] { return run_task(service_->remove_entry(p(ws_ / "w.txt"), p(ws_))).has_value(); },
       true},
      {"write with a workspace that does not resolve",
       [&] {
         return run_task(service_->write_file(p(ws_ / "w.txt"), "w", "/no/such")).has_value();
       },
       false},
      {"rename",
       [&] { return run_task(service_->rename_entry(p(ws_ / "w.txt"), "r.txt")).has_value(); },
       false},
      {"copy",
       [&] {
         return run_task(service_->copy_files_to_workspace({p(root_ / "src.txt")}, p(ws_), {}))
             .has_value();
       },
       false},
      {"temp file", [&] { return run_task(service_->create_temp_file("t.txt")).has_value(); },
       false},
      {"upload",
       [&] {
         return run_task(service_->create_upload_file("u.txt", "u", std::nullopt)).has_value();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_->store_listing(key, {WorkspaceFlatFile{"x", p(ws_ / "x"), "x"}});
    service_->store_listing(other, {});
    ASSERT_TRUE(c.run());
    EXPECT_EQ(service_->cached_listing(key).has_value(), !c.drops);
    // Only the workspace's own entry goes, not one of a root that holds it.
    EXPECT_TRUE(service_->cached_listing(other).has_value());
  }
}

// Sees what is cached when the event arrives.
class CacheWitness final : public realtime::EventBroadcaster {
 public:
  void broadcast(api_types::WsMessage) override {
    cached_at_event.push_back(service->cached_listing(key).has_value());
  }
  const FileService* service = nullptr;
  std::string key;
  std::vector<bool> cached_at_event;
};

TEST_F(WriteTest, TheEventGoesOutBeforeTheListingIsDropped) {
  auto witness = std::make_shared<CacheWitness>();
  auto service = std::make_shared<FileService>(
      FileServiceOptions{.allowed_roots = {root_}, .events = witness, .temp_dir = tmp_});
  witness->service = service.get();
  witness->key = p(ws_);
  service->store_listing(p(ws_), {});
  ASSERT_TRUE(run_task(service->write_file(p(ws_ / "a.txt"), "a", p(ws_))).has_value());
  service->store_listing(p(ws_), {});
  ASSERT_TRUE(run_task(service->remove_entry(p(ws_ / "a.txt"), p(ws_))).has_value());
  EXPECT_EQ(witness->cached_at_event, (std::vector<bool>{true, true}));
  EXPECT_FALSE(service->cached_listing(p(ws_)).has_value());
}

// --- the file system's refusals -------------------------------------------------

// A write or removal the file system refuses names the cause and what to
// do, with the status of its kind, and leaves the entry as it was.
TEST_F(WriteTest, RefusalsOfTheFileSystemAreNamed) {
  fs::create_directories(ws_ / "ro");
  fs::create_directories(ws_ / "locked");
  put(ws_ / "ro/old.txt", "old");
  put(ws_ / "locked/old.txt", "old");
  testkit::ReadOnlyMount mount(ws_ / "ro");
  testkit::UnwritableFolder unwritable(ws_ / "locked");
  struct Case {
    std::string name;
    const std::optional<std::string>& unavailable;
    std::function<base::Task<FileResult<void>>()> call;
    std::string message;
    std::uint16_t status;
  };
  const auto write = [this](fs::path path) {
    return [this, path]() -> base::Task<FileResult<void>> {
      auto done = co_await service_->write_file(p(path), "new", p(ws_));
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return FileResult<void>();
    };
  };
  const auto remove = [this](fs::path path) {
    return [this, path] { return service_->remove_entry(p(path), p(ws_)); };
  };
  const auto rename = [this](fs::path path, std::string name) {
    return [this, path, name]() -> base::Task<FileResult<void>> {
      auto done = co_await service_->rename_entry(p(path), name);
      if (!done) co_return std::unexpected(std::move(done.error()));
      co_return FileResult<void>();
    };
  };
  const std::string read_only =
      "Read-only file system (os error 30); the file system there is mounted read-only: "
      "remount it read-write, or work on a copy in a writable folder";
  const std::vector<Case> cases = {
      {"a write over a file on a read-only mount", mount.why(), write(ws_ / "ro/old.txt"),
       "cannot write file '" + p(ws_ / "ro/old.txt") + "': " + read_only, 409},
      {"a new file on a read-only mount", mount.why(), write(ws_ / "ro/new.txt"),
       "cannot write file '" + p(ws_ / "ro/new.txt") + "': " + read_only, 409},
      {"a removal on a read-only mount", mount.why(), remove(ws_ / "ro/old.txt"),
       "cannot remove file '" + p(ws_ / "ro/old.txt") + "': " + read_only, 409},
      {"a new file in a folder the user may not change", unwritable.why(),
       write(ws_ / "locked/new.txt"),
       "cannot write file '" + p(ws_ / "locked/new.txt") + "': ", 403},
      {"a removal from that folder", unwritable.why(), remove(ws_ / "locked/old.txt"),
       "cannot remove file '" + p(ws_ / "locked/old.txt") + "': ", 403},
      {"a rename on a read-only mount", mount.why(), rename(ws_ / "ro/old.txt", "renamed.txt"),
       "cannot rename '" + p(ws_ / "ro/old.txt") + "' to '" + p(ws_ / "ro/renamed.txt") +
           "': " + read_only,
       409},
      {"a rename in a folder the user may not change", unwritable.why(),
       rename(ws_ / "locked/old.txt", "renamed.txt"),
       "cannot rename '" + p(ws_ / "locked/old.txt") + "' to '" + p(ws_ / "locked/renamed.txt") +
           "': ",
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unavailable) {
      std::cout << "not tried: " << c.name << ": " << *c.unavailable << "\n";
      continue;
    }
    auto result = run_task(c.call());
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message();
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    if (c.status == 403) {
      EXPECT_EQ(result.error().kind(), Kind::Denied);
      EXPECT_TRUE(
          message.ends_with("; the system does not let the server's user do that there: "
                            "give that user the permission (chmod, chown, or chattr -i "
                            "for an immutable entry) and try again"))
          << message;
    } else {
      EXPECT_EQ(result.error().kind(), Kind::Conflict);
    }
    const auto api = result.error().to_api_error();
    EXPECT_EQ(api.status(), c.status);
    EXPECT_EQ(api.public_message(), message);
  }
  EXPECT_EQ(slurp(ws_ / "ro/old.txt"), "old");
  EXPECT_EQ(slurp(ws_ / "locked/old.txt"), "old");
  EXPECT_EQ(names_in(ws_ / "ro"), std::vector<std::string>{"old.txt"});
  EXPECT_EQ(names_in(ws_ / "locked"), std::vector<std::string>{"old.txt"});
}

}  // namespace
}  // namespace quroui::file
