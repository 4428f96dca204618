#include "quroui_file/routes.h"

#include <gtest/gtest.h>

#include "base/testing.h"

namespace quroui::file {
namespace {

// A file service that answers what a test sets and remembers the arguments.
class FakeFileService final : public IFileService {
 public:
  std::optional<FileError> error;
  std::optional<std::string> read_answer;
  std::vector<std::string> calls;

  template <class T>
  FileResult<T> result(T value) {
    if (error) return std::unexpected(*error);
    return value;
  }

  base::Task<FileResult<std::vector<DirOrFile>>> get_files_by_dir(std::string dir,
                                                                  std::string root) override {
    calls.push_back("dir " + dir + " " + root);
    DirOrFile sub{"sub", "/r/sub", "sub", true, {}};
    DirOrFile file{"f", "/r/f", "f", false, {}};
    DirOrFile top{"d", "/r/d", "d", true, {sub, file}};
    co_return result(std::vector<DirOrFile>{top, file});
  }
  base::Task<FileResult<std::vector<WorkspaceFlatFile>>> list_workspace_files(
      std::string) override {
    co_return result(std::vector<WorkspaceFlatFile>{});
  }
  base::Task<FileResult<FileMetadata>> get_file_metadata(std::string,
                                                         std::optional<std::string>) override {
    co_return result(FileMetadata{"d", "/r/d", "inode/directory", 4096, 7, true});
  }
  base::Task<FileResult<std::optional<std::string>>> read_file(
      std::string path, std::optional<std::string> workspace) override {
    calls.push_back("read " + path + " " + workspace.value_or("-"));
    co_return result(read_answer);
  }
  base::Task<FileResult<std::optional<std::string>>> read_file_buffer(
      std::string, std::optional<std::string>) override {
    co_return result(read_answer);
  }
  base::Task<FileResult<bool>> write_file(std::string path, std::string data,
                                          std::string workspace) override {
    calls.push_back("write " + path + " " + data + " [" + workspace + "]");
    co_return result(true);
  }
  base::Task<FileResult<CopyResult>> copy_files_to_workspace(std::vector<std::string>, std::string,
                                                             std::optional<std::string>) override {
    co_return result(CopyResult{{"a"}, {"b"}});
  }
  base::Task<FileResult<void>> remove_entry(std::string path, std::string workspace) override {
    calls.push_back("remove " + path + " [" + workspace + "]");
    if (error) co_return std::unexpected(*error);
    co_return FileResult<void>{};
  }
  base::Task<FileResult<std::string>> rename_entry(std::string, std::string) override {
    co_return result(std::string("/new"));
  }
  base::Task<FileResult<std::string>> create_temp_file(std::string) override {
    co_return result(std::string("/tmp/quroui/x"));
  }
  base::Task<FileResult<std::string>> create_upload_file(
      std::string name, std::string data, std::optional<std::string> conversation) override {
    calls.push_back("upload " + name + " " + data + " " + conversation.value_or("-"));
    co_return result(std::string("/tmp/quroui/general/") + name);
  }
  base::Task<FileResult<std::string>> get_image_base64(std::string,
                                                       std::optional<std::string>) override {
    co_return result(std::string("data:image/png;base64,AA=="));
  }
  base::Task<std::string> fetch_remote_image(std::string) override { co_return "data:x"; }
  base::Task<FileResult<bool>> create_zip(std::string, std::vector<ZipEntry> entries,
                                          std::optional<std::string>) override {
    calls.push_back("zip " + std::to_string(entries.size()));
    co_return result(true);
  }
  base::Task<bool> cancel_zip(std::string) override { co_return false; }
};

struct Fixture {
  std::shared_ptr<FakeFileService> service = std::make_shared<FakeFileService>();
  base::http::Router router =
      file_routes(FileRouterState{{}, service, nullptr, nullptr, BrowseRoots()});

  base::HttpResponse send(std::string_view path, std::string body,
                          std::string content_type = "application/json",
                          std::string method = "POST") {
    base::http::Request req;
    req.method = std::move(method);
    req.target = req.path = std::string(path);
    if (!content_type.empty()) req.headers.add("content-type", content_type);
    req.body = std::move(body);
    return base::testing::run_task(router.handle(req));
  }
};

TEST(FileRoutes, BodiesAndAnswers) {
  Fixture f;
  struct Case {
    std::string path;
    std::string body;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"/api/fs/read", R"({"path":"/a"})", 200, R"({"success":true,"data":null})"},
      {"/api/fs/read", R"({"workspace":"/w"})", 400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})"},
      {"/api/fs/read", R"({"path":"/a","path":"/b"})", 400,
       R"({"success":false,"error":"Invalid JSON request body.","code":"BAD_REQUEST"})"},
      {"/api/fs/read", R"({"path":"/a","workspace":null,"extra":1})", 200,
       R"({"success":true,"data":null})"},
      {"/api/fs/remove", R"({"path":"/w/a"})", 200, R"({"success":true})"},
      {"/api/fs/dir", R"({"dir":"/r","root":"/r"})", 200,
       R"({"success":true,"data":[{"name":"d","full_path":"/r/d","relative_path":"d","is_dir":true,)"
       R"("is_file":false,"children":[{"name":"sub","full_path":"/r/sub","relative_path":"sub",)"
       R"("is_dir":true,"is_file":false,"children":[]},{"name":"f","full_path":"/r/f",)"
       R"("relative_path":"f","is_dir":false,"is_file":true}]},{"name":"f","full_path":"/r/f",)"
       R"("relative_path":"f","is_dir":false,"is_file":true}]})"},
      {"/api/fs/metadata", R"({"path":"/r/d"})", 200,
       R"({"success":true,"data":{"name":"d","path":"/r/d","size":4096,"type":"inode/directory",)"
       R"("last_modified":7,"is_directory":true}})"},
      {"/api/fs/copy", R"({"file_paths":["a","b"],"workspace":"/w"})", 200,
       R"({"success":true,"data":{"copied_files":["a"],"failed_files":["b"]}})"},
      {"/api/fs/zip", R"({"path":"/w/a.zip","files":[{"name":"x"},{"name":"y","content":"c"}]})",
       200, R"({"success":true,"data":true})"},
      {"/api/fs/zip/cancel", R"({"request_id":"r"})", 200, R"({"success":true,"data":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto res = f.send(c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
  EXPECT_EQ(f.send("/api/fs/read", R"({"path":"/a"})", "text/plain").status, 415u);
  EXPECT_EQ(f.send("/api/fs/read", "", "", "GET").status, 405u);
  EXPECT_EQ(f.send("/api/fs/browse", "", "", "POST").status, 405u);
}

TEST(FileRoutes, AnAbsentWorkspaceIsThePathsParent) {
  Fixture f;
  EXPECT_EQ(f.send("/api/fs/write", R"({"path":"/w/sub/a.txt","data":"x"})").status, 200u);
  EXPECT_EQ(f.send("/api/fs/write", R"({"path":"a.txt","data":"x"})").status, 200u);
  EXPECT_EQ(f.send("/api/fs/remove", R"({"path":"/w/b","workspace":"/else"})").status, 200u);
  EXPECT_EQ(f.service->calls,
            (std::vector<std::string>{"write /w/sub/a.txt x [/w/sub]", "write a.txt x []",
                                      "remove /w/b [/else]"}));
}

TEST(FileRoutes, FileErrorsAsTheClientSeesThem) {
  struct Case {
    FileError error;
    unsigned status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {FileError::BadRequest("path 'x' is a directory; expected a file"), 400,
       R"({"success":false,"error":"path 'x' is a directory; expected a file","code":"BAD_REQUEST"})"},
      {FileError::Forbidden("no"), 403,
       R"({"success":false,"error":"Forbidden.","code":"FORBIDDEN"})"},
      {FileError::PathOutsideSandbox("path '/etc' is outside the allowed sandbox", "path",
                                     "access"),
       403,
       R"({"success":false,"error":"Path is outside the allowed sandbox.","code":"PATH_OUTSIDE_SANDBOX",)"
       R"("details":{"field":"path","operation":"access"}})"},
      {FileError::NotFound("cannot read metadata for 'x': gone"), 404,
       R"({"success":false,"error":"cannot read metadata for 'x': gone","code":"NOT_FOUND"})"},
      {FileError::Internal("read file task failed: boom"), 500,
       R"({"success":false,"error":"Internal server error.","code":"INTERNAL_ERROR"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    Fixture f;
    f.service->error = c.error;
    auto res = f.send("/api/fs/read", R"({"path":"/a"})");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.answer);
  }
}

std::string form(std::initializer_list<std::string> parts) {
  std::string body;
  for (const auto& p : parts) body += "--XyZ\r\n" + p;
  return body + "--XyZ--\r\n";
}

TEST(FileRoutes, UploadForm) {
  const std::string file_win =
      "Content-Disposition: form-data; name=\"file\"; "
      "filename=\"C:\\Users\\me\\a.txt\"\r\n\r\nAAA\r\n";
  const std::string file_bare = "Content-Disposition: form-data; name=\"file\"\r\n\r\nBBB\r\n";
  const std::string name_b =
      "Content-Disposition: form-data; name=\"file_name\"\r\n\r\n  b.txt \r\n";
  const std::string name_blank =
      "Content-Disposition: form-data; name=\"file_name\"\r\n\r\n   \r\n";
  const std::string conv =
      "Content-Disposition: form-data; name=\"conversation_id\"\r\n\r\n c1 \r\n";
  const std::string conv_blank =
      "Content-Disposition: form-data; name=\"conversation_id\"\r\n\r\n  \r\n";
  const std::string other = "Content-Disposition: form-data; name=\"FILE\"\r\n\r\nZZZ\r\n";
  struct Case {
    std::string body;
    std::string want;  // "content|name|conversation" or the error
  };
  const std::vector<Case> cases = {
      {form({file_win}), "AAA|a.txt|-"},
      {form({file_bare, name_b}), "BBB|b.txt|-"},
      {form({name_b, file_win}), "AAA|b.txt|-"},
      {form({file_win, name_blank}), "AAA|a.txt|-"},
      {form({file_win, file_bare, name_blank}),
       "missing file name: provide 'file_name' or a multipart filename"},
      {form({file_win, conv}), "AAA|a.txt|c1"},
      {form({file_win, conv_blank}), "AAA|a.txt|-"},
      {form({name_b, conv}), "missing 'file' field"},
      {form({other}), "missing 'file' field"},
      {"--XyZ\r\n" + file_win, "multipart error: missing closing boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = extract_upload_multipart(c.body, "XyZ");
    if (got) {
      EXPECT_EQ(got->content + "|" + got->file_name + "|" + got->conversation_id.value_or("-"),
                c.want);
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(FileRoutes, UploadRoute) {
  Fixture f;
  const std::string body =
      form({"Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n"});
  auto ok = f.send("/api/fs/upload", body, "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"success":true,"data":"/tmp/quroui/general/a.txt"})");
  EXPECT_EQ(f.send("/api/fs/upload", body, "application/json").status, 400u);
  auto missing = f.send("/api/fs/upload", form({}), "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(missing.body,
            R"({"success":false,"error":"missing 'file' field","code":"BAD_REQUEST"})");
  EXPECT_EQ(f.service->calls, (std::vector<std::string>{"upload a.txt hello -"}));
  EXPECT_EQ(f.router.body_limit("POST", "/api/fs/upload"), kUploadBodyLimit);
  EXPECT_EQ(f.router.body_limit("POST", "/api/fs/write"), std::nullopt);
}

}  // namespace
}  // namespace quroui::file
