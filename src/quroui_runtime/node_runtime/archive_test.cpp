#include "quroui_runtime/node_runtime/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_runtime/test_env.h"
#include "support/loopback_http_server.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace quroui::runtime::node_runtime::node_archive_test {
namespace {

namespace fs = std::filesystem;
using api_types::RuntimeFailureKind;
using api_types::RuntimeStatusPhase;
using ::quroui::runtime::testing::ScopedEnv;

constexpr std::string_view kTop = "node-v24.11.0-linux-x64";

// One entry of an archive written for a test.
struct Entry {
  enum class Type { File, Dir, Symlink, Hardlink } type = Type::File;
  std::string name;
  std::string data;  // file content, or the link target
  int mode = 0644;
};

Entry file(std::string name, std::string data, int mode = 0644) {
  return Entry{Entry::Type::File, std::move(name), std::move(data), mode};
}
Entry dir(std::string name) { return Entry{Entry::Type::Dir, std::move(name), "", 0755}; }
Entry symlink(std::string name, std::string target) {
  return Entry{Entry::Type::Symlink, std::move(name), std::move(target), 0777};
}
Entry hardlink(std::string name, std::string target) {
  return Entry{Entry::Type::Hardlink, std::move(name), std::move(target), 0644};
}

enum class Format { TarGz, Zip };

void write_archive(const fs::path& path, Format format, const std::vector<Entry>& entries) {
  struct archive* a = archive_write_new();
  if (format == Format::TarGz) {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  } else {
    archive_write_set_format_zip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.type) {
      case Entry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Type::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case Entry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
    }
    ASSERT_GE(archive_write_header(a, entry), ARCHIVE_WARN) << archive_error_string(a);
    if (e.type == Entry::Type::File && !e.data.empty()) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

int mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<int>(st.st_mode & 07777);
}

// Every path below `dir`, relative to it, links not followed.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string top(std::string_view rest) { return fmt::format("{}/{}", kTop, rest); }

// --- platform, source and message texts -------------------------------------

TEST(NodeArchivePlatform, OnlyLinuxX64IsSupported) {
  auto linux_x64 = platform_spec_for("linux", "x64");
  ASSERT_TRUE(linux_x64.has_value());
  EXPECT_EQ(linux_x64->platform, "linux-x64");
  EXPECT_EQ(linux_x64->archive_extension, "tar.gz");
  EXPECT_EQ(linux_x64->directory_name(), "node-v24.11.0-linux-x64");
  EXPECT_EQ(linux_x64->official_download_url(),
            "https://nodejs.org/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz");
  EXPECT_EQ(archive_download_path("/r/node", *linux_x64),
            fs::path("/r/node/node-v24.11.0-linux-x64.download"));

  for (auto [os, arch] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"linux", "arm64"}, {"darwin", "arm64"}, {"darwin", "x64"}, {"win", "x64"}}) {
    auto spec = platform_spec_for(os, arch);
    ASSERT_FALSE(spec.has_value()) << os << "-" << arch;
    EXPECT_EQ(spec.error().message(),
              fmt::format("unsupported platform for managed Node runtime: {}-{}", os, arch));
    EXPECT_EQ(classify_error(spec.error()).kind, RuntimeFailureKind::UnsupportedPlatform);
  }
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platform_spec(), linux_x64);
#endif
}

TEST(NodeArchiveSource, EnvironmentReplacesTheOfficialSourceOnlyWithBothVariables) {
  const PlatformSpec platform{"linux-x64", "tar.gz"};
  const auto official = ManagedNodeDownloadSource::official(platform);
  EXPECT_EQ(official.url, "https://nodejs.org/dist/v24.11.0/node-v24.11.0-linux-x64.tar.gz");
  EXPECT_EQ(official.sha256, "b3c071cdf47aab867c3b2aa287257df12ec5d7c962bf922b32fd33226c4295fd");
  EXPECT_EQ(official.label, "nodejs.org");
  // A platform without a pinned digest gets none, and is refused later.
  EXPECT_EQ(ManagedNodeDownloadSource::official({"darwin-arm64", "tar.gz"}).sha256, "");

  struct Row {
    std::optional<std::string> url;
    std::optional<std::string> sha256;
    bool overridden;
  };
  const std::vector<Row> rows = {
      {"http://127.0.0.1:1/n.tar.gz", "abc", true},
      {"http://127.0.0.1:1/n.tar.gz", std::nullopt, false},
      {std::nullopt, "abc", false},
      {"http://127.0.0.1:1/n.tar.gz", "", false},
      {"", "abc", false},
  };
  for (const auto& row : rows) {
    ScopedEnv url(std::string(kNodeDownloadUrlEnv), row.url);
    ScopedEnv sha(std::string(kNodeDownloadSha256Env), row.sha256);
    auto source = selected_download_source(platform);
    if (row.overridden) {
      EXPECT_EQ(source.url, *row.url);
      EXPECT_EQ(source.sha256, *row.sha256);
      EXPECT_EQ(source.label, "QUROUI_NODE_DOWNLOAD_URL");
    } else {
      EXPECT_EQ(source.url, official.url)
          << row.url.value_or("-") << " " << row.sha256.value_or("-");
      EXPECT_EQ(source.sha256, official.sha256);
    }
  }
}

TEST(NodeArchiveMessages, ProgressAndErrorTexts) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Row {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {100, 50 * kMiB, "downloading managed Node runtime from U (0MB / 50MB)"},
      {5 * kMiB + 1, 50 * kMiB - 1, "downloading managed Node runtime from U (5MB / 49MB)"},
      {12 * kMiB, std::nullopt, "downloading managed Node runtime from U (12MB)"},
      {12 * kMiB, 0, "downloading managed Node runtime from U (12MB)"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(download_progress_message("U", row.downloaded, row.total), row.expected);
  }
  auto timeout = timeout_error("read archive body", "U", 30);
  EXPECT_EQ(timeout.message(), "read archive body timed out after 30s for U");
  EXPECT_EQ(classify_error(timeout).kind, RuntimeFailureKind::Timeout);
}

TEST(NodeArchiveMessages, ProgressIsThrottledToFiveMebibyteBoundaries) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Row {
    std::string name;
    std::vector<std::uint64_t> chunks;
    std::vector<bool> reported;
  };
  const std::vector<Row> rows = {
      {"first chunk always, even below 1 MiB", {10, 10, 10}, {true, false, false}},
      {"exact boundary", {1 * kMiB, 4 * kMiB, 1, 5 * kMiB - 1}, {true, true, false, true}},
      // One chunk past three boundaries gives one report; the next waits
      // for 20 MiB, the first boundary above 16 MiB.
      {"several boundaries at once", {1, 16 * kMiB, 3 * kMiB, 1 * kMiB}, {true, true, false, true}},
      // An empty chunk leaves the count at 0, so the next one still counts
      // as the first.
      {"empty first chunk", {0, 1, 1}, {true, true, false}},
  };
  for (const auto& row : rows) {
    DownloadProgressThrottle throttle;
    std::vector<bool> reported;
    for (auto size : row.chunks) reported.push_back(throttle.add(size));
    EXPECT_EQ(reported, row.reported) << row.name;
  }
}

TEST(NodeArchiveMessages, CombinedRetryErrorIsClassifiedByTheSecondError) {
  std::vector<NodeRuntimeProgress> reports;
  NodeRuntimeProgressReporter reporter = [&](NodeRuntimeProgress p) { reports.push_back(p); };
  auto joined =
      combined_retry_error(NodeRuntimeError("download archive returned HTTP 404 for U"),
                           NodeRuntimeError("managed node executable missing: /x"), reporter);
  EXPECT_EQ(joined.message(),
            "download archive returned HTTP 404 for U; retry failed: managed node executable "
            "missing: /x");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            (NodeRuntimeProgress{.message = joined.message(),
                                 .status_code = std::nullopt,
                                 .phase = RuntimeStatusPhase::Failed,
                                 .failure_kind = RuntimeFailureKind::ValidationFailed}));
  // Without a reporter the same error comes back and nothing else happens.
  EXPECT_EQ(combined_retry_error(NodeRuntimeError("a"), NodeRuntimeError("b"), {}).message(),
            "a; retry failed: b");
}

// --- checksum ----------------------------------------------------------------

TEST(NodeArchiveChecksum, ComparesTheSha256DigestIgnoringCase) {
  testkit::TempDir tmp("node-archive");
  fs::path path = tmp / "a.download";
  write_file(path, "abc");
  // sha256("abc")
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(verify_archive_checksum(path, digest).has_value());
  EXPECT_TRUE(verify_archive_checksum(path, upper).has_value());
  for (std::string expected :
       {digest.substr(0, 63), digest + "0", std::string(64, '0'), std::string()}) {
    auto result = verify_archive_checksum(path, expected);
    ASSERT_FALSE(result.has_value()) << expected;
    EXPECT_EQ(result.error().message(),
              fmt::format("managed node archive checksum mismatch for {}: expected {}, got {}",
                          path.string(), expected, digest));
    EXPECT_EQ(classify_error(result.error()).kind, RuntimeFailureKind::ChecksumMismatch);
  }
  auto missing = verify_archive_checksum(tmp / "missing", digest);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// --- extraction ----------------------------------------------------------------

// A scratch directory holding the destination root and, beside it, a
// directory that no extraction may touch.
struct ExtractDirs {
  testkit::TempDir tmp{"node-archive"};
  fs::path outside = tmp / "outside";
  fs::path root = tmp / "root";

  ExtractDirs() {
    fs::create_directories(outside);
    fs::create_directories(root);
  }
};

TEST(NodeArchiveExtract, TarGzUnpacksFilesModesAndLinksUnderTheTopDirectory) {
  ExtractDirs dirs;
  const auto& [tmp, outside, root] = dirs;
  fs::path archive = tmp / "node.tar.gz";
  write_archive(
      archive, Format::TarGz,
      {dir(top("")), dir(top("bin")), file(top("bin/node"), "#!node", 0755),
       file(top("lib/node_modules/npm/bin/npm-cli.js"), "npm", 0644),
       symlink(top("bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js"),
       hardlink(top("bin/node-copy"), top("bin/node")), file(top("README.md"), "read me", 04755)});
  // An earlier file in the way is replaced.
  fs::create_directories(root / kTop);
  write_file(root / kTop / "README.md", "old");

  auto result = extract_tar_gz(archive, root, kTop);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  fs::path node = root / kTop;
  EXPECT_EQ(read_file(node / "bin/node"), "#!node");
  EXPECT_EQ(mode_of(node / "bin/node"), 0755);
  EXPECT_EQ(mode_of(node / "lib/node_modules/npm/bin/npm-cli.js"), 0644);
  ASSERT_TRUE(fs::is_symlink(node / "bin/npm"));
  EXPECT_EQ(fs::read_symlink(node / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_EQ(read_file(node / "bin/npm"), "npm");
  EXPECT_EQ(fs::hard_link_count(node / "bin/node"), 2u);
  EXPECT_EQ(read_file(node / "README.md"), "read me");
  EXPECT_EQ(mode_of(node / "README.md"), 0755) << "set-user-ID bit dropped";
  EXPECT_EQ(fs::last_write_time(node / "bin/node").time_since_epoch(),
            fs::file_time_type::clock::from_sys(
                std::chrono::sys_seconds(std::chrono::seconds(1700000000)))
                .time_since_epoch());
}

// Archives that try to write outside the top directory: each is refused and
// nothing appears beside the destination.
TEST(NodeArchiveExtract, TarGzRefusesEveryEntryOutsideTheTopDirectory) {
  struct Row {
    std::string name;
    std::vector<Entry> entries;
    std::string reason;  // the expected text after "extract tar.gz failed: "
  };
  // Paths are relative to the destination root; "../outside" is the
  // directory that must stay empty.
  const std::vector<Row> rows = {
      {"dot-dot entry",
       {dir(top("")), file("../outside/pwned", "x")},
       "archive entry ../outside/pwned escapes the destination directory"},
      {"dot-dot inside the top directory",
       {file(top("../../outside/pwned"), "x")},
       fmt::format("archive entry {} escapes the destination directory",
                   top("../../outside/pwned"))},
      {"absolute entry",
       {file("OUTSIDE/pwned", "x")},  // OUTSIDE is replaced by the absolute path
       "archive entry OUTSIDE/pwned escapes the destination directory"},
      {"sibling of the top directory",
       {file("node-v1.0.0-linux-x64/bin/node", "x")},
       fmt::format("archive entry node-v1.0.0-linux-x64/bin/node lies outside {}", kTop)},
      {"symlink to an absolute path, then a file through it",
       {dir(top("")), symlink(top("evil"), "OUTSIDE"), file(top("evil/pwned"), "x")},
       fmt::format("archive entry {} links to OUTSIDE outside {}", top("evil"), kTop)},
      {"symlink climbing out, then a file through it",
       {symlink(top("bin/up"), "../../../outside"), file(top("bin/up/pwned"), "x")},
       fmt::format("archive entry {} links to ../../../outside outside {}", top("bin/up"), kTop)},
      {"hard link to a file outside",
       {hardlink(top("passwd"), "OUTSIDE/secret")},
       fmt::format("archive entry {} links to OUTSIDE/secret outside {}", top("passwd"), kTop)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ExtractDirs dirs;
    const auto& [tmp, outside, root] = dirs;
    write_file(outside / "secret", "secret");
    auto replace = [&](std::string text) {
      for (std::size_t at; (at = text.find("OUTSIDE")) != std::string::npos;) {
        text.replace(at, 7, outside.string());
      }
      return text;
    };
    std::vector<Entry> entries = row.entries;
    for (auto& e : entries) {
      e.name = replace(e.name);
      e.data = replace(e.data);
    }
    write_archive(tmp / "evil.tar.gz", Format::TarGz, entries);

    auto result = extract_tar_gz(tmp / "evil.tar.gz", root, kTop);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "extract tar.gz failed: " + replace(row.reason));
    EXPECT_EQ(listing(outside), std::vector<std::string>{"secret"});
    EXPECT_EQ(read_file(outside / "secret"), "secret");
    EXPECT_EQ(listing(tmp.path()).size(), listing(root).size() + 4)
        << "only root, outside, outside/secret and the archive beside the root's contents";
  }
}

TEST(NodeArchiveExtract, TarGzDoesNotWriteThroughALinkAlreadyInTheDestination) {
  ExtractDirs dirs;
  const auto& [tmp, outside, root] = dirs;
  fs::create_directory_symlink(outside, root / kTop);
  write_archive(tmp / "a.tar.gz", Format::TarGz, {file(top("bin/node"), "x", 0755)});

  auto result = extract_tar_gz(tmp / "a.tar.gz", root, kTop);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("extract tar.gz failed: "))
      << result.error().message();
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(NodeArchiveExtract, BrokenArchivesFailWithTheirStepText) {
  ExtractDirs dirs;
  const auto& [tmp, outside, root] = dirs;
  write_file(tmp / "garbage", "this is not an archive at all");

  auto missing = extract_tar_gz(tmp / "missing.tar.gz", root, kTop);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");

  auto tar = extract_tar_gz(tmp / "garbage", root, kTop);
  ASSERT_FALSE(tar.has_value());
  EXPECT_TRUE(tar.error().message().starts_with("extract tar.gz failed: "))
      << tar.error().message();

  auto zip = extract_zip(tmp / "garbage", root, kTop);
  ASSERT_FALSE(zip.has_value());
  EXPECT_TRUE(zip.error().message().starts_with("open zip failed: ")) << zip.error().message();
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(NodeArchiveExtract, ZipSkipsUnsafeNamesAndAppliesModes) {
  ExtractDirs dirs;
  const auto& [tmp, outside, root] = dirs;
  write_archive(tmp / "node.zip", Format::Zip,
                {dir(top("")), file("../outside/pwned", "x"), file((outside / "abs").string(), "x"),
                 file(top("node.exe"), "MZ", 0755), file(top("lib/readme.txt"), "hello", 0600)});

  auto result = extract_zip(tmp / "node.zip", root, kTop);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(listing(root), (std::vector<std::string>{std::string(kTop), top("lib"),
                                                     top("lib/readme.txt"), top("node.exe")}));
  EXPECT_EQ(read_file(root / kTop / "node.exe"), "MZ");
  EXPECT_EQ(mode_of(root / kTop / "node.exe"), 0755);
  EXPECT_EQ(mode_of(root / kTop / "lib/readme.txt"), 0600);

  write_archive(tmp / "sibling.zip", Format::Zip, {file("elsewhere/x", "x")});
  auto sibling = extract_zip(tmp / "sibling.zip", root, kTop);
  ASSERT_FALSE(sibling.has_value());
  EXPECT_EQ(sibling.error().message(),
            fmt::format("read zip entry failed: archive entry elsewhere/x lies outside {}", kTop));
}

// --- download ----------------------------------------------------------------

// What the loopback server answers to one request.
struct Reply {
  int status = 200;
  std::string body;
  bool content_length = true;
  std::vector<std::string> headers;  // extra "Name: value" lines
  // When set, only this many body bytes are sent, then the connection
  // hangs until the server stops.
  std::optional<std::size_t> stall_after;
};

// A loopback server answering each request with the reply `pick` chooses
// for its path and connection number.
class LoopbackServer {
 public:
  using Handler = std::function<Reply(const std::string& path, int index)>;

  explicit LoopbackServer(Handler pick)
      : server_([this, pick = std::move(pick)](int fd, const Request& request) {
          answer(fd, pick(request.target, request.index));
        }) {}

  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<std::string> request_heads() const { return server_.heads(); }

 private:
  using Server = testkit::LoopbackHttpServer;
  using Request = Server::Request;

  void answer(int fd, const Reply& reply) {
    std::optional<std::size_t> length;
    if (reply.content_length) length = reply.body.size();
    std::size_t sent = std::min(reply.body.size(), reply.stall_after.value_or(reply.body.size()));
    Server::send_all(
        fd, Server::head(reply.status, reply.headers, length) + reply.body.substr(0, sent));
    if (reply.stall_after) server_.wait_for_stop();
  }

  Server server_;
};

std::string sha256_of(const fs::path& path) {
  // Any wrong digest fails verify_archive_checksum with the right one in its
  // text, which saves a second digest implementation here.
  auto result = verify_archive_checksum(path, "");
  std::string text = result.error().message();
  return text.substr(text.rfind(' ') + 1);
}

NodeRuntimeProgress step(RuntimeStatusPhase phase, std::string message) {
  return NodeRuntimeProgress{.message = std::move(message), .phase = phase};
}

// Bytes that gzip cannot shrink, so the archive is as large as its content.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 rng(42);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// A root with an archive served over loopback and the environment pointing
// the download at it.
struct DownloadFixture {
  // A proxy set in the environment must not catch loopback requests.
  ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
  ScopedEnv no_proxy_upper{"NO_PROXY", "127.0.0.1,localhost"};
  testkit::TempDir tmp{"node-archive"};
  fs::path root = tmp / "node";
  fs::path archive = tmp / "served.tar.gz";
  std::string archive_bytes;
  std::vector<NodeRuntimeProgress> reports;
  NodeRuntimeProgressReporter reporter = [this](NodeRuntimeProgress p) {
    reports.push_back(std::move(p));
  };
  const PlatformSpec platform{"linux-x64", "tar.gz"};

  explicit DownloadFixture(std::vector<Entry> entries) {
    fs::create_directories(root);
    write_archive(archive, Format::TarGz, entries);
    archive_bytes = read_file(archive);
  }

  std::expected<void, NodeRuntimeError> install(const std::string& url, const std::string& sha256,
                                                ArchiveDownloadLimits limits = {}) {
    ScopedEnv url_env(std::string(kNodeDownloadUrlEnv), url);
    ScopedEnv sha_env(std::string(kNodeDownloadSha256Env), sha256);
    return base::testing::run_task(install_archive_with_retry(root, platform, reporter, limits));
  }

  std::vector<RuntimeStatusPhase> phases() const {
    std::vector<RuntimeStatusPhase> out;
    for (const auto& r : reports) out.push_back(r.phase);
    return out;
  }
};

std::vector<Entry> small_node_tree() {
  return {dir(top("")), file(top("bin/node"), "#!node", 0755),
          symlink(top("bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js"),
          file(top("lib/node_modules/npm/bin/npm-cli.js"), "npm")};
}

TEST(NodeArchiveDownload, SuccessfulInstallReportsEachStepAndCleansUp) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  std::vector<Entry> entries = small_node_tree();
  entries.push_back(file(top("lib/big.bin"), random_bytes(11 * kMiB + 12345)));
  DownloadFixture fx(entries);
  LoopbackServer server([&](const std::string& path, int) {
    if (path == "/mirror/node.tar.gz") {
      return Reply{.status = 302, .headers = {"Location: /dist/node.tar.gz"}};
    }
    return Reply{.body = fx.archive_bytes};
  });
  // Leftovers of an earlier failed attempt: a half-written download and a
  // half-unpacked directory that is a link to a directory elsewhere, whose
  // contents must survive (removal does not follow links).
  fs::path elsewhere = fx.tmp / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "keep", "keep");
  fs::create_directory_symlink(elsewhere, fx.root / kTop);
  write_file(fx.root / (std::string(kTop) + ".download"), "partial");

  const std::string url = server.url("/mirror/node.tar.gz");
  base::testing::LogCapture logs;
  auto result = fx.install(url, sha256_of(fx.archive));
  ASSERT_TRUE(result.has_value()) << result.error().message();

  ASSERT_EQ(fx.archive_bytes.size() / kMiB, 11u);
  const std::string from = "downloading managed Node runtime from " + url;
  // The client hands over whatever arrived since the last read (up to about
  // 1 MiB), so a report shows the count a little past its boundary: the
  // first chunk's report shows 0 or 1 MB, the one at 5 MiB 5 or 6 MB, …
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> shown_mb = {{0, 1}, {5, 6}, {10, 11}};
  ASSERT_EQ(fx.reports.size(), 3 + shown_mb.size());
  EXPECT_EQ(fx.reports[0], step(RuntimeStatusPhase::Downloading, from));
  for (std::size_t i = 0; i < shown_mb.size(); ++i) {
    const auto& report = fx.reports[1 + i];
    EXPECT_EQ(report.phase, RuntimeStatusPhase::Downloading);
    EXPECT_FALSE(report.status_code.has_value() || report.failure_kind.has_value());
    bool in_range = false;
    for (auto mb = shown_mb[i].first; mb <= shown_mb[i].second; ++mb) {
      in_range |= report.message == fmt::format("{} ({}MB / 11MB)", from, mb);
    }
    EXPECT_TRUE(in_range) << report.message;
  }
  EXPECT_EQ(fx.reports[4],
            step(RuntimeStatusPhase::Validating, "verifying managed Node artifact checksum"));
  EXPECT_EQ(fx.reports[5], step(RuntimeStatusPhase::Extracting,
                                "extracting managed Node runtime into " + fx.root.string()));

  EXPECT_TRUE(fs::is_directory(fx.root / kTop) && !fs::is_symlink(fx.root / kTop));
  EXPECT_EQ(read_file(fx.root / kTop / "bin/node"), "#!node");
  EXPECT_EQ(fs::read_symlink(fx.root / kTop / "bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
  EXPECT_FALSE(fs::exists(fx.root / (std::string(kTop) + ".download")));
  EXPECT_EQ(read_file(elsewhere / "keep"), "keep");

  auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 2u) << "the redirect and the archive";
  for (const auto& head : heads) {
    EXPECT_NE(head.find("\r\nUser-Agent: qurocore/0.1.31"), std::string::npos) << head;
  }
  auto selected = logs.with_message("managed node runtime download source selected");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].target, "quroui_runtime::node_runtime::managed");
  EXPECT_EQ(selected[0].fields["version"], "24.11.0");
  EXPECT_EQ(selected[0].fields["platform"], "linux-x64");
  EXPECT_EQ(selected[0].fields["source"], "QUROUI_NODE_DOWNLOAD_URL");
  EXPECT_EQ(selected[0].fields["url"], url);
  EXPECT_TRUE(logs.with_message("managed node runtime install attempt failed; retrying").empty());
}

TEST(NodeArchiveDownload, FailedAttemptsAreRetriedOnceAndReportedOnce) {
  struct Row {
    std::string name;
    // The reply to request 0, 1, … (the last one repeats).
    std::vector<Reply> replies;
    bool wrong_digest = false;
    std::string message;  // "URL" stands for the download URL
    RuntimeFailureKind kind;
    std::optional<std::uint16_t> status;
    // The download goes to a port nobody listens on, and `message` is only
    // the start of the error (the rest is the client's own text).
    bool unreachable = false;
  };
  const std::string archive_marker = "<archive>";
  const std::vector<Row> rows = {
      {"not found twice",
       {Reply{.status = 404, .body = "missing"}},
       false,
       "download archive returned HTTP 404 for URL",
       RuntimeFailureKind::HttpStatus,
       404},
      {"server error twice",
       {Reply{.status = 503}},
       false,
       "download archive returned HTTP 503 for URL",
       RuntimeFailureKind::HttpStatus,
       503},
      {"digest differs",
       {Reply{.body = archive_marker}},
       true,
       "managed node archive checksum mismatch for ROOT/node-v24.11.0-linux-x64.download: "
       "expected " +
           std::string(64, 'a') + ", got DIGEST",
       RuntimeFailureKind::ChecksumMismatch,
       std::nullopt},
      {"body stalls",
       {Reply{.body = archive_marker, .stall_after = 100}},
       false,
       "read archive body timed out after 1s for URL",
       RuntimeFailureKind::Timeout,
       std::nullopt},
      {"nobody listening",
       {Reply{}},
       false,
       "download archive connect failed for URL: ",
       RuntimeFailureKind::DownloadFailed,
       std::nullopt,
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadFixture fx(small_node_tree());
    auto replies = row.replies;
    for (auto& r : replies) {
      if (r.body == archive_marker) r.body = fx.archive_bytes;
    }
    LoopbackServer server([&](const std::string&, int index) {
      return replies[std::min<std::size_t>(static_cast<std::size_t>(index), replies.size() - 1)];
    });
    const std::string url = row.unreachable ? fmt::format("http://127.0.0.1:{}/node.tar.gz",
                                                          testkit::unused_loopback_port())
                                            : server.url("/node.tar.gz");
    const std::string digest = sha256_of(fx.archive);
    base::testing::LogCapture logs;
    auto result = fx.install(url, row.wrong_digest ? std::string(64, 'a') : digest,
                             ArchiveDownloadLimits{.chunk_timeout = std::chrono::seconds(1)});

    std::string message = row.message;
    for (auto [from, to] :
         {std::pair{std::string("URL"), url}, std::pair{std::string("ROOT"), fx.root.string()},
          std::pair{std::string("DIGEST"), digest}}) {
      if (auto at = message.find(from); at != std::string::npos)
        message.replace(at, from.size(), to);
    }
    ASSERT_FALSE(result.has_value());
    // curl's text of a refused connection names the milliseconds it took,
    // which may differ between the two attempts: the warning (attempt 1)
    // and the failure (attempt 2) are each checked against the known part.
    const std::string expected_prefix = message;
    if (row.unreachable) {
      ASSERT_TRUE(result.error().message().starts_with(message)) << result.error().message();
      message = result.error().message();
    } else {
      EXPECT_EQ(result.error().message(), message);
      EXPECT_EQ(server.request_heads().size(), 2u) << "two attempts";
    }

    auto warns = logs.with_message("managed node runtime install attempt failed; retrying");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, "warning");
    EXPECT_EQ(warns[0].fields["attempt"], 1);
    EXPECT_EQ(warns[0].fields["max_attempts"], 2);
    if (row.unreachable) {
      EXPECT_TRUE(warns[0].fields["error"].get<std::string>().starts_with(expected_prefix))
          << warns[0].fields["error"];
    } else {
      EXPECT_EQ(warns[0].fields["error"], message);
    }
    EXPECT_EQ(warns[0].fields["root"], fx.root.string());

    std::vector<NodeRuntimeProgress> failed;
    for (const auto& r : fx.reports) {
      if (r.phase == RuntimeStatusPhase::Failed) failed.push_back(r);
    }
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (NodeRuntimeProgress{.message = message,
                                              .status_code = row.status,
                                              .phase = RuntimeStatusPhase::Failed,
                                              .failure_kind = row.kind}));
    EXPECT_EQ(fx.reports.back(), failed[0]);
    EXPECT_FALSE(fs::exists(fx.root / kTop)) << "nothing extracted";
  }
}

TEST(NodeArchiveDownload, SecondAttemptRescuesTheFirst) {
  DownloadFixture fx(small_node_tree());
  LoopbackServer server([&](const std::string&, int index) {
    return index == 0 ? Reply{.status = 500} : Reply{.body = fx.archive_bytes};
  });
  base::testing::LogCapture logs;
  auto result = fx.install(server.url("/node.tar.gz"), sha256_of(fx.archive));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(logs.with_message("managed node runtime install attempt failed; retrying").size(), 1u);
  // The first attempt got as far as its first report; no failed step.
  EXPECT_EQ(fx.phases(), (std::vector<RuntimeStatusPhase>{
                             RuntimeStatusPhase::Downloading, RuntimeStatusPhase::Downloading,
                             RuntimeStatusPhase::Downloading, RuntimeStatusPhase::Validating,
                             RuntimeStatusPhase::Extracting}));
  EXPECT_TRUE(fs::is_regular_file(fx.root / kTop / "bin/node"));
}

TEST(NodeArchiveDownload, RefusesSourcesItCannotVerifyOrUnpack) {
  DownloadFixture fx(small_node_tree());
  LoopbackServer server([&](const std::string&, int) { return Reply{.body = fx.archive_bytes}; });
  const std::string url = server.url("/node.tar.gz");

  // No pinned digest for this platform: refused before any request.
  auto unpinned = base::testing::run_task(
      install_archive(fx.root, PlatformSpec{"darwin-arm64", "tar.gz"}, fx.reporter));
  ASSERT_FALSE(unpinned.has_value());
  EXPECT_EQ(unpinned.error().message(),
            "refusing to download managed node archive without a checksum: "
            "https://nodejs.org/dist/v24.11.0/node-v24.11.0-darwin-arm64.tar.gz");
  EXPECT_TRUE(fx.reports.empty());

  // An extension without an extractor fails after the download and the
  // extracting report, and leaves the verified download for the next attempt.
  ScopedEnv url_env(std::string(kNodeDownloadUrlEnv), url);
  ScopedEnv sha_env(std::string(kNodeDownloadSha256Env), sha256_of(fx.archive));
  auto upper = base::testing::run_task(
      install_archive(fx.root, PlatformSpec{"linux-x64", "TAR.GZ"}, fx.reporter));
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(), "unsupported archive extension: TAR.GZ");
  EXPECT_EQ(fx.reports.back().phase, RuntimeStatusPhase::Extracting);
  EXPECT_FALSE(fs::exists(fx.root / kTop));
}

}  // namespace
}  // namespace quroui::runtime::node_runtime::node_archive_test
