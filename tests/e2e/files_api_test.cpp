// The /api/fs file service through the real binary, as the desktop UI and a
// hostile client use it (the scratch roots of file_sandbox.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_sandbox.h"
#include "server_process.h"
#include "sqlite_cli.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using quroui::testkit::LoopbackHttpServer;
using quroui::testkit::ScopedEnv;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class FilesApi : public FileSandboxTest {
 protected:
  FilesApi()
      : FileSandboxTest("e2e-files"),
        env_hosts_("QUROUI_ALLOWED_IMAGE_HOSTS", "127.0.0.1"),
        env_image_limit_("QUROUI_REMOTE_IMAGE_TIMEOUT_MS", "3000") {}

  HttpResult upload(const std::string& file_name, const std::string& content,
                    std::optional<std::string> conversation) {
    std::string body = "--BnD\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                       file_name + "\"\r\nContent-Type: text/plain\r\n\r\n" + content + "\r\n";
    if (conversation) {
      body += "--BnD\r\nContent-Disposition: form-data; name=\"conversation_id\"\r\n\r\n" +
              *conversation + "\r\n";
    }
    body += "--BnD--\r\n";
    return server_->request("POST", "/api/fs/upload",
                            {{"Content-Type", "multipart/form-data; boundary=BnD"}}, body);
  }

  ScopedEnv env_hosts_;
  ScopedEnv env_image_limit_;
};

TEST_F(FilesApi, ReadingAnswers) {
  put_file(t_ / "acc/b.txt", "bee");
  fs::create_directories(t_ / "acc/x");
  fs::create_directories(t_ / "acc/dir");
  put_file(t_ / "acc/bad.txt", "ok \xff\xfe");
  // "caf\u00e9" in Latin-1, "hi" in UTF-16 with its byte-order mark, and
  // "\u65e5\u672c\u8a9e" in Shift-JIS, as other editors save them.
  put_file(t_ / "acc/latin1.txt", "caf\xe9");
  put_file(t_ / "acc/utf16.txt", std::string("\xff\xfeh\0i\0", 6));
  put_file(t_ / "acc/sjis.txt", "\x93\xfa\x96\x7b\x8c\xea");
  {
    // One byte over the limit, without using the disk.
    const int fd = ::open((t_ / "acc/big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 268'435'457), 0);
    ::close(fd);
  }
  const std::string acc = (t_ / "acc").string();
  const auto not_utf8 = [](const std::string& path, const std::string& where) {
    return error_body("file '" + path + "' is not UTF-8 text: " + where +
                      " is not UTF-8 (the file may be in another encoding, such as Latin-1 or "
                      "Shift-JIS); only UTF-8 files are read as text (read-buffer answers their "
                      "bytes)");
  };
  struct Case {
    std::string route;
    std::string path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"read", acc + "/x/../b.txt", 400,
       error_body("path '" + acc + "/x/../b.txt' contains invalid traversal patterns")},
      {"read", acc + "/b.txt", 200, R"({"success":true,"data":"bee"})"},
      {"read", acc + "/missing.txt", 200, R"({"success":true,"data":null})"},
      {"read-buffer", acc + "/no/such/dir/f.txt", 200, R"({"success":true,"data":null})"},
      {"read", acc + "/dir", 400,
       error_body("path '" + acc + "/dir' is a directory; expected a file")},
      {"read", acc + "/big.bin", 400,
       error_body("file '" + acc + "/big.bin' exceeds 256 MB limit (268435457 bytes)")},
      {"read", acc + "/bad.txt", 400, not_utf8(acc + "/bad.txt", "its byte 0xFF at offset 3")},
      {"read", acc + "/latin1.txt", 400,
       not_utf8(acc + "/latin1.txt", "its byte 0xE9 at offset 3")},
      {"read", acc + "/sjis.txt", 400, not_utf8(acc + "/sjis.txt", "its byte 0x93 at offset 0")},
      {"read", acc + "/utf16.txt", 400,
       error_body("file '" + acc +
                  "/utf16.txt' is not UTF-8 text: it begins with a UTF-16 little-endian "
                  "byte-order mark; only UTF-8 files are read as text (read-buffer answers their "
                  "bytes)")},
      {"read-buffer", acc + "/utf16.txt", 200, R"({"success":true,"data":"//5oAGkA"})"},
      {"read-buffer", acc + "/bad.txt", 200, R"({"success":true,"data":"b2sg//4="})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.path);
    auto r = fs_call(c.route, {{"path", c.path}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Metadata resolves what the read refuses to.
  auto meta = success_data(fs_call("metadata", {{"path", acc + "/x/../b.txt"}}));
  EXPECT_EQ(meta["path"], acc + "/b.txt");
  EXPECT_EQ(meta["size"], 3);
  EXPECT_EQ(meta["type"], "text/plain");
  EXPECT_FALSE(meta.contains("is_directory"));
}

// A request's workspace widens the sandbox only when a conversation owns it;
// links inside a root lead nowhere outside it.
TEST_F(FilesApi, TheSandboxHoldsAgainstHostileRequests) {
  if (!quroui::testkit::find_executable("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  auto sandboxed = [](std::string_view operation) {
    return nlohmann::ordered_json{{"success", false},
                                  {"error", "Path is outside the allowed sandbox."},
                                  {"code", "PATH_OUTSIDE_SANDBOX"},
                                  {"details", {{"field", "path"}, {"operation", operation}}}}
        .dump();
  };
  EXPECT_EQ(fs_call("read", {{"path", "/etc/hostname"}, {"workspace", "/"}}).body,
            sandboxed("access"));
  EXPECT_EQ(fs_call("read", {{"path", "/etc/hostname"}}).body, sandboxed("access"));

  put_file(o_ / "owned/notes.txt", "outside but owned");
  EXPECT_EQ(fs_call("read", {{"path", (o_ / "owned/notes.txt").string()},
                             {"workspace", (o_ / "owned").string()}})
                .body,
            sandboxed("access"));
  sqlite::run_sql(data_ / kDatabaseFile,
                  "INSERT INTO conversations (id, user_id, name, type, extra, status, created_at, "
                  "updated_at) VALUES ('c-out', 'system_default_user', 'Chat', 'acp', " +
                      sqlite::sql_text(Json{{"workspace", (o_ / "owned").string()}}.dump()) +
                      ", 'finished', 1, 1);");
  EXPECT_EQ(fs_call("read", {{"path", (o_ / "owned/notes.txt").string()},
                             {"workspace", (o_ / "owned").string()}})
                .body,
            R"({"success":true,"data":"outside but owned"})");

  // A link inside a root to a folder outside.
  fs::create_directories(t_ / "ws");
  fs::create_directory_symlink("/etc", t_ / "ws/out");
  EXPECT_EQ(fs_call("read", {{"path", (t_ / "ws/out/hostname").string()}}).body,
            sandboxed("access"));

  // Writing through a final link that leads out is refused; the target
  // stays as it was.
  put_file(o_ / "target.txt", "original");
  fs::create_symlink(o_ / "target.txt", t_ / "ws/lnk");
  auto write = fs_call("write", {{"path", (t_ / "ws/lnk").string()}, {"data", "pwned"}});
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(write.body, sandboxed("write"));
  EXPECT_EQ(file_bytes(o_ / "target.txt"), "original");

  // Removing a link removes the link.
  auto removed = fs_call("remove", {{"path", (t_ / "ws/lnk").string()}});
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(t_ / "ws/lnk")));
  EXPECT_EQ(file_bytes(o_ / "target.txt"), "original");

  // A root itself cannot go.
  auto root = fs_call("remove", {{"path", h_.string()}});
  EXPECT_EQ(root.status, 400) << root.body;
  EXPECT_TRUE(fs::is_directory(h_));
}

// Every entry below `dir` with what it holds (links read, never followed),
// to tell whether a request changed anything on disk.
std::map<std::string, std::string> tree_state(const fs::path& dir) {
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string key = entry.path().lexically_relative(dir).string();
    if (entry.is_symlink()) {
      state[key] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      state[key] = "dir";
    } else {
      state[key] = "file " + file_bytes(entry.path());
    }
  }
  return state;
}

TEST_F(FilesApi, APathWithANulByteIsRefusedOnEveryRouteAndTouchesNothing) {
  const fs::path w = h_ / "nul-ws";
  put_file(w / "ok.txt", "ok");
  put_file(w / "pic.png", "\x89PNG");
  fs::create_directories(w / "sub");
  ASSERT_EQ(fs_call("snapshot/init", {{"workspace", w.string()}}).status, 200);
  // Each text is good up to its NUL and names something there: a route
  // that hands it to the system acts on that part.
  const std::string nul(1, '\0');
  const std::string ws = w.string();
  const std::string ok = (w / "ok.txt").string();
  const auto cut = [](const std::string& path) {
    std::string shown;
    for (char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    return "cannot resolve path '" + shown + "': Invalid argument (os error 22)";
  };
  const auto traversal = [](const std::string& path) {
    return "path '" + path + "' contains invalid traversal patterns";
  };
  const Json text_entry = {{"name", "a.txt"}, {"content", "x"}};
  struct Case {
    std::string route;
    Json body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"metadata", {{"path", ok + nul + "/../../etc/passwd"}}, cut(ok + nul + "/../../etc/passwd")},
      {"metadata", {{"path", ok}, {"workspace", ws + nul}}, cut(ws + nul)},
      {"read", {{"path", ok + nul + ".x"}}, traversal(ok + nul + ".x")},
      {"read", {{"path", ok}, {"workspace", ws + nul}}, cut(ws + nul)},
      {"read-buffer", {{"path", ok}, {"workspace", ws + nul + "x"}}, cut(ws + nul + "x")},
      {"image-base64",
       {{"path", (w / "pic.png").string()}, {"workspace", ws + nul}},
       cut(ws + nul)},
      {"write",
       {{"path", (w / "n.txt").string() + nul + ".sh"}, {"data", "x"}},
       traversal((w / "n.txt").string() + nul + ".sh")},
      {"write",
       {{"path", (w / "n.txt").string()}, {"data", "x"}, {"workspace", ws + nul}},
       cut(ws + nul)},
      {"copy",
       {{"file_paths", {ok + nul + ".bak"}}, {"workspace", (w / "sub").string()}},
       cut(ok + nul + ".bak")},
      {"copy",
       {{"file_paths", {ok}}, {"workspace", (w / "sub").string() + nul}},
       cut((w / "sub").string() + nul)},
      {"copy",
       {{"file_paths", {ok}}, {"workspace", (w / "sub").string()}, {"source_root", ws + nul}},
       cut(ws + nul)},
      {"remove", {{"path", ok + nul + "x"}}, traversal(ok + nul + "x")},
      {"remove", {{"path", ok}, {"workspace", ws + nul}}, cut(ws + nul)},
      {"rename", {{"path", ok + nul + "x"}, {"new_name", "b.txt"}}, traversal(ok + nul + "x")},
      {"rename",
       {{"path", ok}, {"new_name", "b.txt" + nul + ".x"}},
       "new name 'b.txt" + nul + ".x' must not contain a NUL byte"},
      {"temp",
       {{"file_name", "t.txt" + nul + "x"}},
       "file name 't.txt" + nul + "x' contains invalid traversal patterns"},
      {"dir", {{"dir", ws + nul}, {"root", ws}}, cut(ws + nul)},
      {"dir", {{"dir", ws}, {"root", ws + nul}}, cut(ws + nul)},
      {"list", {{"root", ws + nul}}, cut(ws + nul)},
      {"zip",
       {{"path", (w / "n2.zip").string() + nul + ".txt"}, {"files", {text_entry}}},
       cut((w / "n2.zip").string() + nul + ".txt")},
      {"zip",
       {{"path", (w / "n3.zip").string()},
        {"files", {{{"name", "a.txt"}, {"file_path", ok + nul + "x"}}}}},
       cut(ok + nul + "x")},
      {"zip",
       {{"path", (w / "n4.zip").string()},
        {"files", {{{"name", "a" + nul + "b"}, {"content", "x"}}}}},
       "ZIP entry name 'a" + nul + "b' must be a relative file path without '..', '\\' or NUL"},
      {"snapshot/init", {{"workspace", ws + nul + "x"}}, cut(ws + nul + "x")},
      {"snapshot/info", {{"workspace", ws + nul}}, cut(ws + nul)},
      {"snapshot/compare", {{"workspace", ws + nul}}, cut(ws + nul)},
      {"snapshot/branches", {{"workspace", ws + nul}}, cut(ws + nul)},
      {"snapshot/stage-all", {{"workspace", ws + nul}}, cut(ws + nul)},
      {"snapshot/unstage-all", {{"workspace", ws + nul}}, cut(ws + nul)},
      {"snapshot/dispose", {{"workspace", ws + nul}}, cut(ws + nul)},
      {"snapshot/baseline",
       {{"workspace", ws}, {"file_path", "ok.txt" + nul + "/x"}},
       cut("ok.txt" + nul + "/x")},
      {"snapshot/stage",
       {{"workspace", ws}, {"file_path", "ok.txt" + nul + "/x"}},
       cut("ok.txt" + nul + "/x")},
      {"snapshot/unstage",
       {{"workspace", ws}, {"file_path", "ok.txt" + nul + "/x"}},
       cut("ok.txt" + nul + "/x")},
      {"snapshot/discard",
       {{"workspace", ws}, {"file_path", "ok.txt" + nul + "/x"}, {"operation", "create"}},
       cut("ok.txt" + nul + "/x")},
      {"snapshot/reset",
       {{"workspace", ws}, {"file_path", "ok.txt" + nul + "/x"}, {"operation", "create"}},
       cut("ok.txt" + nul + "/x")},
      {"watch/start", {{"file_path", ok + nul + "x"}}, cut(ok + nul + "x")},
      {"watch/stop", {{"file_path", ok + nul + "x"}}, cut(ok + nul + "x")},
      {"office-watch/start", {{"workspace", ws + nul}}, cut(ws + nul)},
      {"office-watch/stop", {{"workspace", ws + nul}}, cut(ws + nul)},
  };
  const auto disk = [&] { return std::vector{tree_state(h_), tree_state(t_), tree_state(o_)}; };
  const auto refused = [&](const HttpResult& r, const std::string& error) {
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), error) << r.body;
  };
  const auto before = disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body.dump());
    refused(fs_call(c.route, c.body), c.error);
    EXPECT_EQ(disk(), before);
  }
  {
    SCOPED_TRACE("browse");
    refused(server_->call("GET", "/api/fs/browse?path=" + ws + "%00x"), "path contains null byte");
  }
  {
    SCOPED_TRACE("upload");
    const std::string body =
        "--BnD\r\nContent-Disposition: form-data; name=\"file\"; filename=\"u.txt\"\r\n\r\nx\r\n"
        "--BnD\r\nContent-Disposition: form-data; name=\"file_name\"\r\n\r\nu.txt" +
        nul + "x\r\n--BnD--\r\n";
    refused(server_->request("POST", "/api/fs/upload",
                             {{"Content-Type", "multipart/form-data; boundary=BnD"}}, body),
            "file name 'u.txt" + nul + "x' contains invalid traversal patterns");
  }
  EXPECT_EQ(disk(), before);
  // Cut at the NUL, the texts are good ones.
  EXPECT_EQ(success_data(fs_call("metadata", {{"path", ok}, {"workspace", ws}}))["name"], "ok.txt");
}

TEST_F(FilesApi, WritesAreAnnouncedAndEndTheCachedList) {
  fs::create_directories(t_ / "proj");
  put_file(t_ / "proj/one.txt", "1");
  auto ws = registered_ws_client(server_->port());
  const std::string proj = (t_ / "proj").string();
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& f : success_data(fs_call("list", {{"root", proj}}))) out.push_back(f["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"one.txt"}));
  put_file(t_ / "proj/behind.txt", "made elsewhere");
  EXPECT_EQ(names(), (std::vector<std::string>{"one.txt"}));  // still the cached list

  EXPECT_EQ(
      fs_call("write", {{"path", proj + "/two.txt"}, {"data", "zwei"}, {"workspace", proj}}).body,
      R"({"success":true,"data":true})");
  auto event = await_event(ws, "fileStream.contentUpdate");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, (Json{{"file_path", proj + "/two.txt"},
                          {"content", "zwei"},
                          {"workspace", proj},
                          {"relative_path", "two.txt"},
                          {"operation", "write"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"behind.txt", "one.txt", "two.txt"}));

  auto taken = fs_call("rename", {{"path", proj + "/one.txt"}, {"new_name", "two.txt"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.body, error_body("target '" + proj + "/two.txt' already exists"));
  EXPECT_EQ(file_bytes(t_ / "proj/two.txt"), "zwei");
}

TEST_F(FilesApi, Uploads) {
  std::vector<std::string> stored;
  for (int i = 0; i < 3; ++i) {
    auto r = upload("a.txt", "upload " + std::to_string(i), "c1");
    stored.push_back(success_data(r).get<std::string>());
  }
  const fs::path c1 = t_ / "quroui/c1";
  EXPECT_EQ(stored, (std::vector<std::string>{(c1 / "a.txt").string(), (c1 / "a(2).txt").string(),
                                              (c1 / "a(3).txt").string()}));
  EXPECT_EQ(file_bytes(c1 / "a(3).txt"), "upload 2");
  struct stat st {};
  ASSERT_EQ(::lstat((t_ / "quroui").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(upload("a.txt", "x", "../x").status, 400);
  EXPECT_FALSE(fs::exists(t_ / "x"));

  // A link planted in the shared temporary directory is not followed, and
  // the answer says which folder was refused and why.
  fs::create_directory_symlink(t_ / "elsewhere", t_ / "quroui/planted");
  auto refused = upload("a.txt", "x", "planted");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            error_body("cannot create upload directory: '" + (t_ / "quroui/planted").string() +
                           "' is a link or not a folder; refusing to use it",
                       "INTERNAL_ERROR"));

  // A declared length one byte over the limit is refused before the body.
  const std::string head =
      "POST /api/fs/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=BnD\r\nContent-Length: 31457281\r\n\r\n--BnD\r\n";
  auto big = quroui::testkit::http_exchange(server_->port(), head, std::chrono::seconds(20));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, error_body("Request body is too large.", "PAYLOAD_TOO_LARGE"));
}

TEST_F(FilesApi, TreesListsAndBrowsing) {
  const fs::path d = t_ / "tree";
  for (const char* f : {"b.txt", "A", "a.txt"}) put_file(d / f, "x");
  fs::create_directories(d / "z");
  fs::create_directories(d / "Y");
  std::vector<std::string> order;
  for (const auto& n : success_data(fs_call("dir", {{"dir", d.string()}, {"root", d.string()}}))) {
    order.push_back(n["name"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Y", "z", "A", "a.txt", "b.txt"}));

  // A root that is no repository still has its .gitignore honoured; files
  // under .git are listed.
  const fs::path w = t_ / "plain";
  put_file(w / ".gitignore", "*.log\n");
  put_file(w / "keep.txt", "k");
  put_file(w / "drop.log", "d");
  put_file(w / ".git/config", "c");
  std::vector<std::string> listed;
  for (const auto& f : success_data(fs_call("list", {{"root", w.string()}}))) {
    listed.push_back(f["relative_path"]);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{".git/config", ".gitignore", "keep.txt"}));

  const fs::path many = t_ / "many";
  for (int dir = 0; dir < 25; ++dir) {
    const fs::path sub = many / std::to_string(dir);
    fs::create_directories(sub);
    for (int i = 0; i < 1000; ++i) {
      const int fd = ::open((sub / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  EXPECT_EQ(success_data(fs_call("list", {{"root", many.string()}})).size(), 20'000u);

  auto home = success_data(server_->call("GET", "/api/fs/browse?path=~"));
  EXPECT_EQ(home["currentPath"], h_.string());
  const fs::path folders = t_ / "folders";
  for (int i = 0; i < 501; ++i) fs::create_directories(folders / ("f" + std::to_string(i)));
  auto cut = success_data(server_->call("GET", "/api/fs/browse?path=" + folders.string()));
  EXPECT_EQ(cut["items"].size(), 500u);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(server_->call("GET", "/api/fs/browse?path=%2Ftmp%00x").status, 400);
}

TEST_F(FilesApi, ZipArchives) {
  const fs::path z = t_ / "zips";
  put_file(z / "src.txt", "from a file");
  const std::string archive = (z / "out.zip").string();
  auto made =
      fs_call("zip", {{"path", archive},
                      {"files",
                       {{{"name", "inline.txt"}, {"content", "inline text"}},
                        {{"name", "sub/file.txt"}, {"file_path", (z / "src.txt").string()}}}}});
  ASSERT_EQ(made.body, R"({"success":true,"data":true})");
  if (quroui::testkit::find_executable("python3")) {
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "infos = z.infolist()\n"
        "assert [i.compress_type for i in infos] == [8, 8], infos\n"
        "assert len({i.date_time for i in infos}) == 1\n"
        "assert all(b'\\x01\\x00' not in i.extra[:2] for i in infos)\n"
        "print('|'.join(i.filename + '=' + z.read(i).decode() for i in infos))\n";
    auto r =
        quroui::testkit::run_process({"python3", "-c", script, archive}, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "inline.txt=inline text|sub/file.txt=from a file\n");
  }
  const std::string before = file_bytes(archive);
  auto twice = fs_call(
      "zip", {{"path", archive},
              {"files", {{{"name", "a"}, {"content", "1"}}, {{"name", "a"}, {"content", "2"}}}}});
  EXPECT_EQ(twice.status, 500);
  EXPECT_EQ(file_bytes(archive), before);
  auto escape =
      fs_call("zip", {{"path", archive}, {"files", {{{"name", "../x"}, {"content", "1"}}}}});
  EXPECT_EQ(escape.status, 400);
  EXPECT_EQ(file_bytes(archive), before);
}

TEST_F(FilesApi, Images) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  put_file(t_ / "img/p.png", png);
  EXPECT_EQ(success_data(fs_call("image-base64", {{"path", (t_ / "img/p.png").string()}})),
            "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==");

  LoopbackHttpServer remote([&](int fd, const LoopbackHttpServer::Request& req) {
    if (req.target == "/p.png") {
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(200, {"Content-Type: image/png"}, png.size()) + png);
    } else if (req.target == "/huge.png") {
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(200, {"Content-Type: image/png"}, 5'242'881));
      LoopbackHttpServer::wait_for_close(fd, std::chrono::seconds(10));
    } else if (req.target == "/away.png") {
      LoopbackHttpServer::send_all(
          fd, LoopbackHttpServer::head(302, {"Location: http://localhost:1/p.png"}, 0));
    }
  });
  auto fetch = [&](const std::string& url) {
    return success_data(fs_call("fetch-remote-image", {{"url", url}})).get<std::string>();
  };
  const std::string placeholder = fetch("http://127.0.0.1:1/nothing-listens");
  EXPECT_TRUE(placeholder.starts_with("data:image/svg+xml;base64,")) << placeholder;
  EXPECT_EQ(fetch(remote.url("/p.png")), "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==");
  EXPECT_EQ(fetch(remote.url("/huge.png")), placeholder);
  EXPECT_EQ(fetch(remote.url("/away.png")), placeholder);
  EXPECT_EQ(fetch("ftp://127.0.0.1/p.png"), placeholder);
  EXPECT_TRUE(server_->wait_for_output(
      [](const std::string& out) {
        return out.find("remote image rejected: ") != std::string::npos;
      },
      std::chrono::seconds(5)))
      << server_->out();
}

}  // namespace
}  // namespace e2e
