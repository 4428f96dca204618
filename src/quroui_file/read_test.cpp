#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_file/read_test_support.h"
#include "quroui_file/service.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;
using base::testing::run_task;
using Kind = FileError::Kind;

// What a read should answer: the content, no file, or an error.
struct Expect {
  enum class What { Content, Absent, Error };
  What what;
  std::string text;  // the content, or the error's message
  Kind kind = Kind::Internal;
};
Expect content(std::string text) { return {Expect::What::Content, std::move(text)}; }
Expect absent() { return {Expect::What::Absent, ""}; }
Expect error(Kind kind, std::string message) {
  return {Expect::What::Error, std::move(message), kind};
}

void check(const FileResult<std::optional<std::string>>& got, const Expect& want) {
  switch (want.what) {
    case Expect::What::Content:
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(got->has_value()) << "absent instead of content";
      EXPECT_EQ(**got, want.text);
      break;
    case Expect::What::Absent:
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_FALSE(got->has_value()) << "content: " << **got;
      break;
    case Expect::What::Error:
      ASSERT_FALSE(got.has_value()) << "succeeded";
      EXPECT_EQ(got.error().kind(), want.kind);
      EXPECT_EQ(got.error().message(), want.text);
      break;
  }
}

void set_mtime(const fs::path& path, time_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class FileReadTest : public test_support::SandboxFixture {
 protected:
  void SetUp() override {
    std::ofstream(root_ / "notes.txt") << "hello";
    std::ofstream(root_ / "empty.txt");
    std::ofstream(root_ / "latin1.txt") << "caf\xe9";
    std::ofstream(root_ / "utf16be.txt") << std::string("\xfe\xff\0h\0i", 6);
    std::ofstream(root_ / "bom.txt") << "\xef\xbb\xbf"
                                        "caf\xc3\xa9";
    std::ofstream(outside_ / "secret.txt") << "secret";
    fs::create_symlink(outside_, root_ / "out");                   // inside, leads out
    fs::create_symlink(root_ / "notes.txt", outside_ / "in.png");  // outside, leads in
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock = (root_ / "sock").string();
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override { ::close(socket_); }

  int socket_ = -1;
};

TEST_F(FileReadTest, TextAndBytes) {
  const std::string not_regular = "' is not a regular file";
  const std::string no_such = "': No such file or directory (os error 2)";
  struct Case {
    std::string path;
    Expect text;
    Expect bytes;
  };
  const std::vector<Case> cases = {
      {p(root_ / "notes.txt"), content("hello"), content("hello")},
      {p(root_) + "//./notes.txt", content("hello"), content("hello")},
      {p(outside_ / "in.png"), content("hello"), content("hello")},  // judged by its target
      {p(root_ / "empty.txt"), content(""), content("")},
      {p(root_ / "latin1.txt"),
       error(Kind::BadRequest,
             "file '" + p(root_ / "latin1.txt") +
                 "' is not UTF-8 text: its byte 0xE9 at offset 3 is not UTF-8 (the file may be in "
                 "another encoding, such as Latin-1 or Shift-JIS); only UTF-8 files are read as "
                 "text (read-buffer answers their bytes)"),
       content("caf\xe9")},
      {p(root_ / "utf16be.txt"),
       error(Kind::BadRequest, "file '" + p(root_ / "utf16be.txt") +
                                   "' is not UTF-8 text: it begins with a UTF-16 big-endian "
                                   "byte-order mark; only UTF-8 files are read as text "
                                   "(read-buffer answers their bytes)"),
       content(std::string("\xfe\xff\0h\0i", 6))},
      // UTF-8 with a byte-order mark is UTF-8: read as it is.
      {p(root_ / "bom.txt"),
       content("\xef\xbb\xbf"
               "caf\xc3\xa9"),
       content("\xef\xbb\xbf"
               "caf\xc3\xa9")},
      // No such file, but it could exist in the sandbox: nothing, not an error.
      {p(root_ / "missing.txt"), absent(), absent()},
      {p(root_ / "no/such/dir/missing.txt"), absent(), absent()},
      {p(outside_ / "missing.txt"),
       error(Kind::BadRequest, "cannot resolve path '" + p(outside_ / "missing.txt") + no_such),
       error(Kind::BadRequest, "cannot resolve path '" + p(outside_ / "missing.txt") + no_such)},
      {p(root_ / "sub/../notes.txt"),
       error(Kind::BadRequest,
             "path '" + p(root_ / "sub/../notes.txt") + "' contains invalid traversal patterns"),
       error(Kind::BadRequest,
             "path '" + p(root_ / "sub/../notes.txt") + "' contains invalid traversal patterns")},
      {p(root_ / "out/secret.txt"),
       error(Kind::PathOutsideSandbox,
             "path '" + p(root_ / "out/secret.txt") + "' is outside the allowed sandbox"),
       error(Kind::PathOutsideSandbox,
             "path '" + p(root_ / "out/secret.txt") + "' is outside the allowed sandbox")},
      {p(root_ / "sub"),
       error(Kind::BadRequest, "path '" + p(root_ / "sub") + "' is a directory; expected a file"),
       error(Kind::BadRequest, "path '" + p(root_ / "sub") + "' is a directory; expected a file")},
      // A pipe without a writer would hold a pool thread forever.
      {p(root_ / "pipe"), error(Kind::BadRequest, "path '" + p(root_ / "pipe") + not_regular),
       error(Kind::BadRequest, "path '" + p(root_ / "pipe") + not_regular)},
      {p(root_ / "sock"), error(Kind::BadRequest, "path '" + p(root_ / "sock") + not_regular),
       error(Kind::BadRequest, "path '" + p(root_ / "sock") + not_regular)},
  };
  auto files = service();
  const test_support::PipeWatchdog watchdog(root_ / "pipe");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    {
      SCOPED_TRACE("read_file");
      check(run_task(files->read_file(c.path, std::nullopt)), c.text);
    }
    {
      SCOPED_TRACE("read_file_buffer");
      check(run_task(files->read_file_buffer(c.path, std::nullopt)), c.bytes);
    }
  }
  EXPECT_FALSE(watchdog.rescued()) << "a read waited for a writer on the named pipe";
}

TEST_F(FileReadTest, NulByteIsTraversal) {
  const std::string path = p(root_ / "notes.txt") + std::string("\0x", 2);
  auto got = run_task(service()->read_file(path, std::nullopt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Kind::BadRequest);
  EXPECT_EQ(got.error().message(), "path '" + path + "' contains invalid traversal patterns");
}

TEST_F(FileReadTest, SizeLimitIs256MiB) {
  const fs::path at_limit = root_ / "at-limit.bin";
  const fs::path over = root_ / "over.bin";
  make_sparse(at_limit, 268'435'456);
  make_sparse(over, 268'435'457);
  auto files = service();
  const Expect too_large =
      error(Kind::BadRequest, "file '" + p(over) + "' exceeds 256 MB limit (268435457 bytes)");
  check(run_task(files->read_file(p(over), std::nullopt)), too_large);
  check(run_task(files->read_file_buffer(p(over), std::nullopt)), too_large);

  auto whole = run_task(files->read_file_buffer(p(at_limit), std::nullopt));
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ((*whole)->size(), 268'435'456U);
}

// A request's workspace widens the sandbox only when it lies inside a root
// or a conversation stores it; the no-such-file answer follows the same rule.
TEST_F(FileReadTest, WorkspaceCountsOnlyWhenAdmitted) {
  const std::string secret = p(outside_ / "secret.txt");
  const std::string missing = p(outside_ / "missing.txt");
  const std::string deep = p(outside_ / "none/missing.txt");
  const std::string no_such = "': No such file or directory (os error 2)";
  const Expect outside_secret =
      error(Kind::PathOutsideSandbox, "path '" + secret + "' is outside the allowed sandbox");
  struct Case {
    std::string path;
    std::optional<std::string> workspace;
    std::vector<std::string> stored;
    Expect want;
  };
  const std::vector<Case> cases = {
      {secret, "/", {}, outside_secret},
      {secret, p(outside_), {}, outside_secret},
      {secret, p(outside_), {p(outside_)}, content("secret")},
      {secret,
       p(base_ / "outside/"),
       {p(outside_)},
       content("secret")},                             // stored in canonical form
      {secret, p(root_ / "sub"), {}, outside_secret},  // admitted, but does not hold the file
      {missing, p(outside_), {p(outside_)}, absent()},
      {deep, p(outside_), {p(outside_)}, absent()},
      {missing,
       p(outside_),
       {},
       error(Kind::BadRequest, "cannot resolve path '" + missing + no_such)},
      {deep, "/", {}, error(Kind::BadRequest, "cannot resolve path '" + deep + no_such)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.workspace.value_or("(none)"));
    auto files = service(c.stored);
    check(run_task(files->read_file(c.path, c.workspace)), c.want);
    check(run_task(files->read_file_buffer(c.path, c.workspace)), c.want);
  }
  auto refused = run_task(service()->read_file(secret, "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().field(), "path");
  EXPECT_EQ(refused.error().operation(), "access");
}

TEST_F(FileReadTest, Metadata) {
  std::ofstream(root_ / "Makefile") << "all:";
  std::ofstream(root_ / "old.bin") << "x";
  set_mtime(root_ / "notes.txt", 1'700'000'000, 987'654'321);
  set_mtime(root_ / "sub", 1'600'000'000, 0);
  set_mtime(root_ / "Makefile", 5, 999'999);
  set_mtime(root_ / "old.bin", -5, 0);  // before the epoch
  fs::create_symlink(root_ / "notes.txt", root_ / "link.png");
  set_mtime(root_ / "pipe", 1'234, 0);
  struct stat sub {};
  ASSERT_EQ(::stat((root_ / "sub").c_str(), &sub), 0);
  const auto dir_size = static_cast<std::uint64_t>(sub.st_size);
  struct Case {
    std::string path;
    FileMetadata want;
  };
  const FileMetadata notes{"notes.txt", p(root_ / "notes.txt"), "text/plain",
                           5,           1'700'000'000'987,      false};
  const std::vector<Case> cases = {
      {p(root_ / "notes.txt"), notes},
      // No traversal test here: the sandbox resolves ".." and judges the target.
      {p(root_ / "sub/../notes.txt"), notes},
      // A link is described by its target, name and type included.
      {p(root_ / "link.png"), notes},
      {p(root_ / "sub"),
       {"sub", p(root_ / "sub"), "inode/directory", dir_size, 1'600'000'000'000, true}},
      {p(root_ / "Makefile"),
       {"Makefile", p(root_ / "Makefile"), "application/octet-stream", 4, 5'000, false}},
      {p(root_ / "old.bin"),
       {"old.bin", p(root_ / "old.bin"), "application/octet-stream", 1, 0, false}},
      // Described without being opened for reading.
      {p(root_ / "pipe"),
       {"pipe", p(root_ / "pipe"), "application/octet-stream", 0, 1'234'000, false}},
  };
  auto files = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = run_task(files->get_file_metadata(c.path, std::nullopt));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(FileReadTest, MetadataFailures) {
  const std::string missing = p(root_ / "missing.txt");
  const std::string secret = p(outside_ / "secret.txt");
  struct Case {
    std::string path;
    std::optional<std::string> workspace;
    std::vector<std::string> stored;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Missing is the sandbox's bad request, never an absent answer.
      {missing,
       std::nullopt,
       {},
       Kind::BadRequest,
       "cannot resolve path '" + missing + "': No such file or directory (os error 2)"},
      {secret,
       "/",
       {},
       Kind::PathOutsideSandbox,
       "path '" + secret + "' is outside the allowed sandbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = run_task(service(c.stored)->get_file_metadata(c.path, c.workspace));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().message(), c.message);
  }
  auto admitted = run_task(service({p(outside_)})->get_file_metadata(secret, p(outside_)));
  ASSERT_TRUE(admitted.has_value()) << admitted.error().message();
  EXPECT_EQ(admitted->path, secret);
  EXPECT_EQ(admitted->size, 6U);
}

}  // namespace
}  // namespace quroui::file
