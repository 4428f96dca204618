#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <span>
#include <thread>

#include "base/blocking.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/testing.h"
#include "quroui_file/records.h"
#include "quroui_file/service.h"
#include "quroui_file/zip_writer.h"
#include "support/temp_dir.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;

std::string zip_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spill(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> zip_dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ZipEntry text_entry(std::string name, std::string text) {
  return ZipEntry{std::move(name), ZipEntry::Content{std::move(text)}};
}
ZipEntry file_entry(std::string name, const fs::path& path) {
  return ZipEntry{std::move(name), ZipEntry::FilePath{path.string()}};
}

std::string hex_of(std::string_view bytes) {
  return base::hex_lower(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Bytes that deflate poorly and hold every byte value, NUL included.
std::string noise(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

// Python's zipfile reads the archive: what it reports of every entry, and
// whether every CRC checks out.
constexpr std::string_view kInspectScript = R"(
import json, struct, sys, zipfile
out = {"entries": []}
with zipfile.ZipFile(sys.argv[1]) as z:
    out["bad_member"] = z.testzip()
    for info in z.infolist():
        ids, ut, extra, p = [], None, info.extra, 0
        while p + 4 <= len(extra):
            hid, size = struct.unpack("<HH", extra[p:p + 4])
            body = extra[p + 4:p + 4 + size]
            ids.append(hid)
            if hid == 0x5455 and size >= 5 and body[0] & 1:
                ut = struct.unpack("<I", body[1:5])[0]
            p += 4 + size
        out["entries"].append({
            "name": info.filename, "method": info.compress_type,
            "date_time": list(info.date_time), "extra_ids": ids, "ut_mtime": ut,
            "extract_version": info.extract_version, "is_dir": info.is_dir(),
            "data": z.read(info).hex()})
print(json.dumps(out))
)";

mode_t process_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool have_python() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::canonical(dir_.path());
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_ / "src");
    fs::create_directories(root_ / "out");
    fs::create_directories(outside_);
    spill(outside_ / "secret", "outside secret");
    service_ = std::make_shared<FileService>(FileServiceOptions{.allowed_roots = {root_}});
  }

  FileResult<bool> zip(const fs::path& path, std::vector<ZipEntry> entries,
                       std::optional<std::string> id = std::nullopt) {
    return base::testing::run_task(service_->create_zip(path.string(), std::move(entries), id));
  }

  base::Json inspect(const fs::path& archive) {
    const fs::path script = base_ / "inspect.py";
    spill(script, kInspectScript);
    const std::string command = "python3 '" + script.string() + "' '" + archive.string() + "'";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
      EXPECT_EQ(::pclose(pipe), 0) << "python3 failed on " << archive;
    }
    return base::Json::parse(text, nullptr, false);
  }

  testkit::TempDir dir_{"quroui_file_zip"};
  fs::path base_;
  fs::path root_;
  fs::path outside_;
  std::shared_ptr<FileService> service_;
};

TEST_F(ZipTest, WritesArchivesThatZipfileReadsBack) {
  // Packed in pieces: two whole ones and a part.
  const std::string binary = noise(2 * 1024 * 1024 + 300 * 1024);
  spill(root_ / "src/blob.bin", binary);
  spill(root_ / "src/notes.md", "# notes\n");
  spill(root_ / "src/empty", "");
  struct Case {
    std::string label;
    std::vector<ZipEntry> entries;
    std::vector<std::pair<std::string, std::string>> expected;  // name, bytes
  };
  const std::vector<Case> cases = {
      {"mixed sources, folders in names, non-ASCII names",
       {text_entry("hello.txt", "hello, world\n"),
        file_entry("data/blob.bin", root_ / "src/blob.bin"),
        file_entry("docs/readme.txt", root_ / "src/notes.md"),
        text_entry("docs/deep/ünïcødé €.txt", "grüße"), text_entry("empty.txt", ""),
        file_entry("empty.bin", root_ / "src/empty")},
       {{"hello.txt", "hello, world\n"},
        {"data/blob.bin", binary},
        {"docs/readme.txt", "# notes\n"},
        {"docs/deep/ünïcødé €.txt", "grüße"},
        {"empty.txt", ""},
        {"empty.bin", ""}}},
      // The request's form of the entries: inline content wins over a path,
      // and neither gives an empty entry.
      {"request entries",
       {to_zip_entry(ZipFileEntry{.name = "both.txt",
                                  .content = std::string("inline"),
                                  .file_path = (root_ / "src/notes.md").string()}),
        to_zip_entry(ZipFileEntry{
            .name = "neither.txt", .content = std::nullopt, .file_path = std::nullopt})},
       {{"both.txt", "inline"}, {"neither.txt", ""}}},
      {"no entries", {}, {}},
      {"the longest name a ZIP entry holds",
       {text_entry(std::string(65'531, 'n') + ".txt", "x")},
       {{std::string(65'531, 'n') + ".txt", "x"}}},
  };
  const bool python = have_python();
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path archive = root_ / "out" / ("case" + std::to_string(index++) + ".zip");
    const std::time_t before = std::time(nullptr);
    auto written = zip(archive, c.entries);
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_TRUE(*written);
    ASSERT_TRUE(fs::is_regular_file(archive));
    EXPECT_EQ(fs::status(archive).permissions(), static_cast<fs::perms>(0666 & ~process_umask()));
    if (!python) continue;

    const base::Json got = inspect(archive);
    ASSERT_TRUE(got.is_object()) << "unreadable zipfile output";
    EXPECT_TRUE(got["bad_member"].is_null()) << got["bad_member"];
    const auto& entries = got["entries"];
    ASSERT_EQ(entries.size(), c.expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      SCOPED_TRACE(c.expected[i].first);
      EXPECT_EQ(e["name"], c.expected[i].first);  // in order, no folder entries
      EXPECT_EQ(e["data"], hex_of(c.expected[i].second));
      EXPECT_EQ(e["method"], 8);
      EXPECT_FALSE(e["is_dir"].get<bool>());
      const auto ids = e["extra_ids"].get<std::vector<int>>();
      EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x0001), 0) << "ZIP64 extra field";
      EXPECT_LT(e["extract_version"].get<int>(), 45) << "needs a ZIP64 reader";
      EXPECT_EQ(e["date_time"], entries[0]["date_time"]);
      ASSERT_TRUE(e["ut_mtime"].is_number());
      EXPECT_GE(e["ut_mtime"].get<std::time_t>(), before);
      EXPECT_LE(e["ut_mtime"].get<std::time_t>(), after);
    }
  }
  if (!python) GTEST_SKIP() << "python3 not found: the archives were not read back";
}

// An entry's data may come in parts; the writer refuses more than the size
// it was given, a new entry or the end while an entry lacks bytes, and then
// leaves no archive.
TEST_F(ZipTest, TheWriterTakesAnEntryInPartsUpToItsSize) {
  const fs::path path = base_ / "parts.zip";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    auto zip = ZipWriter::open(fd, std::time(nullptr));
    ASSERT_TRUE(zip.has_value()) << zip.error();
    ASSERT_TRUE(zip->start_entry("a", 5));
    ASSERT_TRUE(zip->write_entry_data("ab"));
    ASSERT_TRUE(zip->write_entry_data(""));
    ASSERT_TRUE(zip->write_entry_data("cde"));
    EXPECT_EQ(zip->write_entry_data("f").error(), "no entry is open");
    ASSERT_TRUE(zip->start_entry("b", 3));
    EXPECT_EQ(zip->write_entry_data("abcd").error(), "4 bytes given where the entry needs 3 more");
    ASSERT_TRUE(zip->write_entry_data("a"));
    EXPECT_EQ(zip->start_entry("c", 1).error(), "the entry before needs 2 more bytes");
    EXPECT_EQ(zip->finish().error(), "the last entry needs 2 more bytes");
  }
  ::close(fd);
  // No end record: no reader takes it for an archive.
  EXPECT_EQ(zip_file_bytes(path).find(std::string("PK\x05\x06", 4)), std::string::npos);
}

// Refused before anything is touched: an older archive at the path stays
// as it was and nothing else appears in its folder.
// A tree whose files lie deeper than the system's paths reach (PATH_MAX):
// the file below `top` at the relative path returned, made one folder at
// a time from descriptors, as no single path can name it.
std::string deep_file(const fs::path& top, std::string_view bytes) {
  const std::string folder(200, 'd');
  std::string rel;
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int depth = 0; depth < 22; ++depth) {
    EXPECT_EQ(::mkdirat(dir, folder.c_str(), 0755), 0);
    const int next = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    rel += folder + "/";
  }
  const int fd = ::openat(dir, "deep.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::close(dir);
  return rel + "deep.txt";
}

TEST_F(ZipTest, AFileDeeperThanThePathLimitIsNamedAsSuch) {
  const std::string rel = deep_file(root_ / "src", "deep");
  const fs::path source = root_ / "src" / rel;
  ASSERT_GT(source.native().size(), std::size_t{PATH_MAX});
  const fs::path archive = root_ / "out/deep.zip";
  // As sent, and through a link halfway down whose own path is short.
  fs::path half;
  fs::path rest;
  int depth = 0;
  for (const auto& part : fs::path(rel).parent_path()) (depth++ < 10 ? half : rest) /= part;
  const fs::path link = root_ / "src" / half / "short";
  fs::create_symlink(rest, link);
  const fs::path via_link = link / "deep.txt";
  ASSERT_LT(via_link.native().size(), std::size_t{PATH_MAX});
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {source, fmt::format("is {} bytes long", source.native().size())},
      {via_link, "leads, through its links, to a longer one"},
  };
  for (const auto& [path, how] : cases) {
    SCOPED_TRACE(how);
    auto got = zip(archive, {text_entry("ok.txt", "x"), file_entry("deep.txt", path)});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), FileError::BadRequest(fmt::format(
                               "ZIP: cannot read source file '{}': its path {}, and the system "
                               "takes paths of at most 4095 bytes (PATH_MAX); move the files to a "
                               "folder less deep, or leave them out of the archive",
                               path.native(), how)));
    EXPECT_EQ(got.error().to_api_error().status(), 400);
    EXPECT_FALSE(fs::exists(archive));
  }
}

TEST_F(ZipTest, RefusedRequestsTouchNothing) {
  const fs::path archive = root_ / "out/old.zip";
  const std::string old_bytes = "an older archive";
  spill(archive, old_bytes);
  spill(root_ / "src/a.txt", "a");
  fs::create_symlink(outside_ / "secret", root_ / "src/leads-out");
  using Kind = FileError::Kind;
  struct Case {
    std::string label;
    fs::path path;
    std::vector<ZipEntry> entries;
    Kind kind;
    std::string message;  // empty: not compared
  };
  const auto bad_name = [](std::string_view name) {
    return fmt::format("ZIP entry name '{}' must be a relative file path without '..', '\\' or NUL",
                       name);
  };
  std::vector<Case> cases = {
      {"absolute name",
       archive,
       {text_entry("/etc/passwd", "x")},
       Kind::BadRequest,
       bad_name("/etc/passwd")},
      {"parent component",
       archive,
       {text_entry("a/../../b", "x")},
       Kind::BadRequest,
       bad_name("a/../../b")},
      {"bare parent", archive, {text_entry("..", "x")}, Kind::BadRequest, bad_name("..")},
      {"backslash", archive, {text_entry("a\\b.txt", "x")}, Kind::BadRequest, bad_name("a\\b.txt")},
      {"NUL",
       archive,
       {text_entry(std::string("a\0b", 3), "x")},
       Kind::BadRequest,
       bad_name(std::string("a\0b", 3))},
      {"empty name", archive, {text_entry("", "x")}, Kind::BadRequest, bad_name("")},
      // A deep tree's path, longer than the format's 16-bit name length.
      {"name longer than a ZIP entry holds",
       archive,
       {text_entry(std::string(65'532, 'n') + ".txt", "x")},
       Kind::BadRequest,
       "ZIP entry name '" + std::string(64, 'n') +
           "…' is 65536 bytes long; a ZIP entry name holds at most 65535 bytes"},
      {"folder name", archive, {text_entry("docs/", "x")}, Kind::BadRequest, bad_name("docs/")},
      {"bad name after good ones",
       archive,
       {text_entry("ok.txt", "x"), file_entry("a.txt", root_ / "src/a.txt"),
        text_entry("../up.txt", "x")},
       Kind::BadRequest,
       bad_name("../up.txt")},
      {"source outside, as the last entry",
       archive,
       {text_entry("ok.txt", "x"), file_entry("s", outside_ / "secret")},
       Kind::PathOutsideSandbox,
       "path '" + (outside_ / "secret").string() + "' is outside the allowed sandbox"},
      {"source through a link that leads out",
       archive,
       {file_entry("s", root_ / "src/leads-out")},
       Kind::PathOutsideSandbox,
       ""},
      {"missing source",
       archive,
       {file_entry("m", root_ / "src/missing")},
       Kind::BadRequest,
       "cannot resolve path '" + (root_ / "src/missing").string() +
           "': No such file or directory (os error 2)"},
      {"archive folder missing",
       root_ / "nowhere/new.zip",
       {text_entry("a", "x")},
       Kind::BadRequest,
       ""},
      {"archive outside",
       outside_ / "new.zip",
       {text_entry("a", "x")},
       Kind::PathOutsideSandbox,
       ""},
  };
  const auto out_before = zip_dir_names(root_ / "out");
  const auto outside_before = zip_dir_names(outside_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = zip(c.path, c.entries);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message(), c.message);
    }
    EXPECT_EQ(zip_file_bytes(archive), old_bytes);
    EXPECT_EQ(zip_dir_names(root_ / "out"), out_before);
    EXPECT_EQ(zip_dir_names(outside_), outside_before);
  }
}

// Failures of the job itself are internal errors; the archive is built
// aside, so an older one at the path survives and no partial file remains.
TEST_F(ZipTest, FailedJobsLeaveTheOldArchiveAsItWas) {
  const fs::path archive = root_ / "out/old.zip";
  const std::string old_bytes = "an older archive";
  spill(archive, old_bytes);
  spill(root_ / "src/a.txt", "a");
  fs::create_directory(root_ / "src/folder");
  ASSERT_EQ(::mkfifo((root_ / "src/fifo").c_str(), 0600), 0);
  fs::create_directory(root_ / "out/taken.zip");
  // Sparse: no disk space, and refused before anything is read.
  spill(root_ / "src/huge.bin", "");
  fs::resize_file(root_ / "src/huge.bin", 1ULL << 32);
  struct Case {
    std::string label;
    fs::path path;
    std::vector<ZipEntry> entries;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a name used twice",
       archive,
       {text_entry("a.txt", "1"), text_entry("b.txt", "2"),
        file_entry("a.txt", root_ / "src/a.txt")},
       "ZIP: failed to start entry 'a.txt': an entry of that name is already in the archive"},
      {"a folder as source",
       archive,
       {file_entry("f", root_ / "src/folder")},
       "ZIP: cannot read source file '" + (root_ / "src/folder").string() +
           "': Is a directory (os error 21)"},
      // A FIFO would block the job forever if it were read.
      {"a FIFO as source",
       archive,
       {text_entry("a", "x"), file_entry("p", root_ / "src/fifo")},
       "ZIP: cannot read source file '" + (root_ / "src/fifo").string() + "': not a regular file"},
      {"a source of 4 GiB",
       archive,
       {file_entry("huge.bin", root_ / "src/huge.bin")},
       "ZIP: cannot read source file '" + (root_ / "src/huge.bin").string() +
           "': 4294967296 bytes, more than an entry without ZIP64 extensions holds"},
      {"a folder at the archive path",
       root_ / "out/taken.zip",
       {text_entry("a", "x")},
       "cannot create ZIP file '" + (root_ / "out/taken.zip").string() +
           "': Is a directory (os error 21)"},
  };
  const auto out_before = zip_dir_names(root_ / "out");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = zip(c.path, c.entries);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), FileError::Kind::Internal);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(zip_file_bytes(archive), old_bytes);
    EXPECT_EQ(zip_dir_names(root_ / "out"), out_before);
    EXPECT_TRUE(fs::is_empty(root_ / "out/taken.zip"));
  }
}

TEST_F(ZipTest, ReplacesWhatIsAtThePathAndFollowsNoLink) {
  spill(root_ / "out/old.zip", "an older archive");
  spill(outside_ / "victim", "must stay");
  fs::create_symlink(outside_ / "victim", root_ / "out/link.zip");
  const std::string long_name = std::string(251, 'n') + ".zip";  // NAME_MAX is 255
  for (const std::string& name : {std::string("old.zip"), std::string("link.zip"), long_name}) {
    SCOPED_TRACE(name);
    auto got = zip(root_ / "out" / name, {text_entry("a.txt", "new")});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_TRUE(*got);
    EXPECT_FALSE(fs::is_symlink(root_ / "out" / name));
    EXPECT_EQ(zip_file_bytes(root_ / "out" / name).substr(0, 4), std::string("PK\3\4"));
  }
  EXPECT_EQ(zip_file_bytes(outside_ / "victim"), "must stay");
  EXPECT_EQ(zip_dir_names(root_ / "out"),
            (std::vector<std::string>{"link.zip", long_name, "old.zip"}));
}

// Occupies every thread of the blocking pool until released, so that a job
// posted meanwhile is queued behind and starts only afterwards: what a test
// does in between happens, for certain, after the job was admitted and
// before it wrote anything.
class BlockingPoolGate {
 public:
  // More holders than the pool has threads (it has at least two, at most
  // one per hardware thread).
  static std::size_t holders() { return 2 * std::max(2u, std::thread::hardware_concurrency()); }

  void hold_on(boost::asio::io_context& io) {
    for (std::size_t i = 0; i < holders(); ++i) {
      boost::asio::co_spawn(io, hold(this), boost::asio::detached);
    }
  }
  void release() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  static base::Task<void> hold(BlockingPoolGate* gate) {
    std::function<void()> wait = [gate] {
      std::unique_lock lock(gate->mutex_);
      gate->cv_.wait(lock, [gate] { return gate->open_; });
    };
    co_await base::run_blocking(std::move(wait));
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct CancelOutcome {
  std::optional<FileResult<bool>> zip = std::nullopt;
  bool first_cancel = false;
  bool second_cancel = true;
};

base::Task<void> cancel_then_release(std::shared_ptr<FileService> service, std::string id,
                                     BlockingPoolGate* gate, CancelOutcome* outcome) {
  outcome->first_cancel = co_await service->cancel_zip(id);
  outcome->second_cancel = co_await service->cancel_zip(id);
  gate->release();
}

base::Task<void> run_zip(std::shared_ptr<FileService> service, std::string path,
                         std::vector<ZipEntry> entries, std::optional<std::string> id,
                         CancelOutcome* outcome) {
  outcome->zip = co_await service->create_zip(std::move(path), std::move(entries), std::move(id));
}

TEST_F(ZipTest, ACancelledJobAnswersFalseAndLeavesTheOldArchive) {
  const fs::path archive = root_ / "out/old.zip";
  const std::string old_bytes = "an older archive";
  spill(archive, old_bytes);
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 50; ++i) entries.push_back(text_entry(fmt::format("e{}.txt", i), "text"));

  boost::asio::io_context io;
  BlockingPoolGate gate;
  CancelOutcome outcome;
  gate.hold_on(io);
  boost::asio::co_spawn(io, run_zip(service_, archive.string(), entries, "job-1", &outcome),
                        boost::asio::detached);
  boost::asio::co_spawn(io, cancel_then_release(service_, "job-1", &gate, &outcome),
                        boost::asio::detached);
  io.run();

  EXPECT_TRUE(outcome.first_cancel);
  EXPECT_FALSE(outcome.second_cancel) << "a job is found by its first cancel only";
  ASSERT_TRUE(outcome.zip.has_value());
  ASSERT_TRUE(outcome.zip->has_value()) << (*outcome.zip).error().message();
  EXPECT_FALSE(**outcome.zip);
  EXPECT_EQ(zip_file_bytes(archive), old_bytes);
  EXPECT_EQ(zip_dir_names(root_ / "out"), std::vector<std::string>{"old.zip"});
  // The id is free again: a new job under it is not cancelled by the old
  // request's flag, and a cancel after the end finds nothing.
  auto again = zip(archive, entries, "job-1");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  EXPECT_FALSE(base::testing::run_task(service_->cancel_zip("job-1")));
}

TEST_F(ZipTest, CancelsThatFindNoRunningJobAnswerFalse) {
  EXPECT_FALSE(base::testing::run_task(service_->cancel_zip("never-registered")));
  spill(root_ / "src/a.txt", "a");
  const std::vector<std::pair<std::string, std::vector<ZipEntry>>> ended = {
      {"written", {text_entry("a", "x")}},
      {"failed", {text_entry("a", "x"), text_entry("a", "y")}},
  };
  for (const auto& [label, entries] : ended) {
    SCOPED_TRACE(label);
    (void)zip(root_ / "out/x.zip", entries, "done-" + label);
    EXPECT_FALSE(base::testing::run_task(service_->cancel_zip("done-" + label)));
  }
}

// Between the sandbox's check and the job's work, a source or the
// archive's folder is swapped for a link out of the sandbox: the job fails
// instead of reading or writing outside.
TEST_F(ZipTest, LinksSwappedInAfterTheCheckAreNotFollowed) {
  spill(root_ / "src/a.txt", "a");
  fs::create_directories(root_ / "dest");
  struct Case {
    std::string label;
    fs::path archive;
    std::vector<ZipEntry> entries;
    fs::path swapped;  // replaced by a link to outside_
    std::string message;
  };
  const std::vector<Case> cases = {
      {"source file",
       root_ / "out/a.zip",
       {file_entry("a.txt", root_ / "src/a.txt")},
       root_ / "src/a.txt",
       "ZIP: cannot read source file '" + (root_ / "src/a.txt").string() +
           "': Too many levels of symbolic links (os error 40)"},
      {"archive folder",
       root_ / "dest/a.zip",
       {text_entry("a.txt", "x")},
       root_ / "dest",
       "cannot create ZIP file '" + (root_ / "dest/a.zip").string() +
           "': Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    boost::asio::io_context io;
    BlockingPoolGate gate;
    CancelOutcome outcome;
    gate.hold_on(io);
    boost::asio::co_spawn(io, run_zip(service_, c.archive.string(), c.entries, "x", &outcome),
                          boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [](fs::path swapped, fs::path target, BlockingPoolGate* gate) -> base::Task<void> {
          fs::rename(swapped, swapped.string() + ".moved");
          fs::create_symlink(target, swapped);
          gate->release();
          co_return;
        }(c.swapped, c.swapped.filename() == "a.txt" ? outside_ / "secret" : outside_, &gate),
        boost::asio::detached);
    io.run();
    ASSERT_TRUE(outcome.zip.has_value());
    ASSERT_FALSE(outcome.zip->has_value());
    EXPECT_EQ(outcome.zip->error().kind(), FileError::Kind::Internal);
    EXPECT_EQ(outcome.zip->error().message(), c.message);
    EXPECT_EQ(zip_dir_names(outside_), std::vector<std::string>{"secret"});
    EXPECT_FALSE(fs::exists(root_ / "out/a.zip"));
  }
}

}  // namespace
}  // namespace quroui::file
