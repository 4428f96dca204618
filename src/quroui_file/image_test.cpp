#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.h"
#include "quroui_common/base64.h"
#include "quroui_file/read_test_support.h"
#include "quroui_file/service.h"
#include "support/loopback_http_server.h"
#include "support/scoped_env.h"

namespace quroui::file {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::run_task;
using Kind = FileError::Kind;
using Server = testkit::LoopbackHttpServer;

std::string b64(std::string_view bytes) {
  return common::base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
std::string data_url(std::string_view mime, std::string_view bytes) {
  return "data:" + std::string(mime) + ";base64," + b64(bytes);
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";

TEST(Placeholder, IsTheGreySquareAsSvg) {
  const std::string svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" viewBox="0 0 200 200">)"
      R"(<rect fill="#f0f0f0" width="200" height="200"/><text x="100" y="96" )"
      R"(text-anchor="middle" fill="#999" font-family="sans-serif" font-size="14">)"
      R"(Image Unavailable</text></svg>)";
  const std::string url = placeholder_svg_data_url();
  const std::string prefix = "data:image/svg+xml;base64,";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  auto decoded = common::base64_decode(url.substr(prefix.size()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  const std::string text(decoded->begin(), decoded->end());
  EXPECT_EQ(text.size(), 258U);
  EXPECT_EQ(text, svg);
}

class ImageFileTest : public test_support::SandboxFixture {
 protected:
  void SetUp() override {
    std::ofstream(root_ / "PIC.PNG", std::ios::binary) << kPng;
    std::ofstream(root_ / "photo.jpg", std::ios::binary) << "jpeg-bytes";
    std::ofstream(root_ / "noext", std::ios::binary) << "raw";
    std::ofstream(root_ / "notes.txt") << "plain text";
    std::ofstream(outside_ / "secret.png", std::ios::binary) << kPng;
    fs::create_symlink(root_ / "photo.jpg", root_ / "shot.png");
    ASSERT_EQ(::mkfifo((root_ / "pipe.png").c_str(), 0600), 0);
    make_sparse(root_ / "huge.png", 268'435'457);
  }
};

TEST_F(ImageFileTest, FilesAsDataUrls) {
  const std::string secret = p(outside_ / "secret.png");
  struct Case {
    std::string path;
    std::optional<std::string> workspace;
    std::vector<std::string> stored;
    std::string url;  // empty: fails with `kind` and `message`
    Kind kind = Kind::Internal;
    std::string message;
  };
  const std::vector<Case> cases = {
      {p(root_ / "PIC.PNG"), std::nullopt, {}, data_url("image/png", kPng)},
      {p(root_ / "noext"), std::nullopt, {}, data_url("application/octet-stream", "raw")},
      {p(root_ / "notes.txt"), std::nullopt, {}, data_url("text/plain", "plain text")},
      // Typed by the link's target, not by the name that was asked for.
      {p(root_ / "shot.png"), std::nullopt, {}, data_url("image/jpeg", "jpeg-bytes")},
      {secret, p(outside_), {p(outside_)}, data_url("image/png", kPng)},
      {p(root_ / "sub/../PIC.PNG"),
       std::nullopt,
       {},
       "",
       Kind::BadRequest,
       "path '" + p(root_ / "sub/../PIC.PNG") + "' contains invalid traversal patterns"},
      {secret,
       std::nullopt,
       {},
       "",
       Kind::PathOutsideSandbox,
       "path '" + secret + "' is outside the allowed sandbox"},
      {secret,
       "/",
       {},
       "",
       Kind::PathOutsideSandbox,
       "path '" + secret + "' is outside the allowed sandbox"},
      {secret,
       p(outside_),
       {},
       "",
       Kind::PathOutsideSandbox,
       "path '" + secret + "' is outside the allowed sandbox"},
      {p(root_ / "missing.png"),
       std::nullopt,
       {},
       "",
       Kind::BadRequest,
       "cannot resolve path '" + p(root_ / "missing.png") +
           "': No such file or directory (os error 2)"},
      {p(root_ / "sub"),
       std::nullopt,
       {},
       "",
       Kind::NotFound,
       "cannot read image '" + p(root_ / "sub") + "': Is a directory (os error 21)"},
      {p(root_ / "pipe.png"),
       std::nullopt,
       {},
       "",
       Kind::BadRequest,
       "path '" + p(root_ / "pipe.png") + "' is not a regular file"},
      {p(root_ / "huge.png"),
       std::nullopt,
       {},
       "",
       Kind::BadRequest,
       "file '" + p(root_ / "huge.png") + "' exceeds 256 MB limit (268435457 bytes)"},
  };
  const test_support::PipeWatchdog watchdog(root_ / "pipe.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.workspace.value_or("(none)"));
    auto got = run_task(service(c.stored)->get_image_base64(c.path, c.workspace));
    if (!c.url.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.url);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  EXPECT_FALSE(watchdog.rescued()) << "a read waited for a writer on the named pipe";
}

class RemoteImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy set in the environment must not catch loopback requests.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  static std::shared_ptr<FileService> service(std::chrono::milliseconds limit = 30s) {
    FileServiceOptions options;
    options.allowed_roots = {fs::temp_directory_path()};
    options.images.allowed_hosts = {"127.0.0.1"};
    options.images.time_limit = limit;
    return std::make_shared<FileService>(std::move(options));
  }

  // Whether the fetch of `url` logged exactly `warning` and nothing else
  // (nothing at all for an empty `warning`). A `warning` ending in "…"
  // matches by its beginning.
  void expect_logged(const base::testing::LogCapture& logs, const std::string& warning) {
    const auto events = logs.events();
    if (warning.empty()) {
      EXPECT_TRUE(events.empty()) << logs.all_text();
      return;
    }
    ASSERT_EQ(events.size(), 1U) << logs.all_text();
    EXPECT_EQ(events[0].level, "warning");
    EXPECT_EQ(events[0].target, "quroui_file::service");
    if (warning.ends_with("…")) {
      const std::string start = warning.substr(0, warning.size() - std::string("…").size());
      EXPECT_TRUE(events[0].message.starts_with(start)) << events[0].message;
    } else {
      EXPECT_EQ(events[0].message, warning);
    }
  }
};

TEST_F(RemoteImageTest, ResponsesBecomeDataUrlsOrThePlaceholder) {
  const std::string exact(5'242'880, 'e');
  std::atomic<bool> closed_unread{false};
  Server server([&](int fd, const Server::Request& r) {
    const std::string& t = r.target;
    auto answer = [&](int status, std::vector<std::string> fields, std::string_view body) {
      Server::send_all(fd, Server::head(status, fields, body.size()) + std::string(body));
    };
    if (t == "/shot.png" || t == "/SHOT.png") {
      answer(200, {"Content-Type: image/png"}, kPng);
    } else if (t == "/param") {
      answer(200, {"Content-Type: image/png; charset=binary"}, kPng);
    } else if (t == "/logo.svg" || t == "/blob") {
      answer(200, {}, "<svg/>");
    } else if (t == "/page") {
      answer(200, {"Content-Type: text/html"}, "<p>hi</p>");
    } else if (t == "/odd-type.png") {
      answer(200, {"Content-Type: image/\xc3\xa9"}, kPng);
    } else if (t == "/missing") {
      answer(404, {"Content-Type: image/png"}, "gone");
    } else if (t == "/exact") {
      answer(200, {"Content-Type: image/gif"}, exact);
    } else if (t == "/declared-too-large") {
      // Announce one byte too many and send nothing: the client must hang
      // up without waiting for the body.
      Server::send_all(fd, Server::head(200, {"Content-Type: image/png"}, 5'242'881));
      closed_unread = Server::wait_for_close(fd, 10s);
    } else if (t == "/streamed-too-large") {
      Server::send_all(fd, Server::head(200, {"Content-Type: image/png"}, std::nullopt));
      const std::string piece(64 * 1024, 's');
      for (int i = 0; i < 256; ++i) Server::send_all(fd, piece);  // up to 16 MiB
    } else if (t.starts_with("/hop/")) {
      const int left = std::stoi(t.substr(5));
      if (left == 0) {
        answer(200, {"Content-Type: image/png"}, kPng);
      } else {
        answer(302, {"Location: /hop/" + std::to_string(left - 1)}, "");
      }
    } else if (t == "/relative") {
      answer(301, {"Location: shot.png"}, "");
    } else if (t == "/to-other-host") {
      answer(302, {"Location: http://localhost:" + std::to_string(server.port()) + "/shot.png"},
             "");
    } else if (t == "/to-ftp") {
      answer(307, {"Location: ftp://127.0.0.1/shot.png"}, "");
    } else if (t == "/no-location") {
      answer(302, {}, "");
    } else {
      answer(500, {}, "unexpected " + t);
    }
  });
  const std::string placeholder = placeholder_svg_data_url();
  const std::string other_host = "http://localhost:" + std::to_string(server.port()) + "/shot.png";
  struct Case {
    std::string url;
    std::string want;
    std::string warning;  // empty: nothing logged
    int requests;         // connections the fetch made
  };
  auto u = [&](std::string_view path) { return server.url(path); };
  const std::vector<Case> cases = {
      {u("/shot.png"), data_url("image/png", kPng), "", 1},
      {"HTTP://127.0.0.1:" + std::to_string(server.port()) + "/SHOT.png",
       data_url("image/png", kPng), "", 1},
      {u("/param"), data_url("image/png", kPng), "", 1},
      {u("/logo.svg"), data_url("image/svg+xml", "<svg/>"), "", 1},
      {u("/blob"), data_url("application/octet-stream", "<svg/>"), "", 1},
      {u("/page"), data_url("text/html", "<p>hi</p>"), "", 1},
      {u("/odd-type.png"), data_url("image/png", kPng), "", 1},
      {u("/exact"), data_url("image/gif", exact), "", 1},
      {u("/missing"), placeholder,
       "remote image fetch returned status 404 Not Found for '" + u("/missing") + "'", 1},
      {u("/declared-too-large"), placeholder,
       "remote image too large (5242881 bytes) for '" + u("/declared-too-large") + "'", 1},
      {u("/streamed-too-large"), placeholder, "remote image body too large (…", 1},
      {u("/hop/5"), data_url("image/png", kPng), "", 6},
      {u("/hop/6"), placeholder,
       "remote image fetch failed for '" + u("/hop/6") + "': too many redirects (more than 5)", 6},
      {u("/relative"), data_url("image/png", kPng), "", 2},
      {u("/to-other-host"), placeholder,
       "remote image fetch failed for '" + u("/to-other-host") + "': redirect to '" + other_host +
           "' refused: host 'localhost' is not in the allowed image host list",
       1},
      {u("/to-ftp"), placeholder,
       "remote image fetch failed for '" + u("/to-ftp") +
           "': redirect to 'ftp://127.0.0.1/shot.png' refused: unsupported protocol 'ftp', only "
           "HTTP/HTTPS allowed",
       1},
      {u("/no-location"), placeholder,
       "remote image fetch returned status 302 Found for '" + u("/no-location") + "'", 1},
  };
  auto images = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = server.heads().size();
    base::testing::LogCapture logs;
    const std::string got = run_task(images->fetch_remote_image(c.url));
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want) << got.substr(0, 200);
    expect_logged(logs, c.warning);
    EXPECT_EQ(server.heads().size() - before, static_cast<std::size_t>(c.requests));
  }
  EXPECT_TRUE(closed_unread) << "the announced oversized body was waited for";
}

TEST_F(RemoteImageTest, RefusedUrlsAreNeverFetched) {
  Server server([](int fd, const Server::Request&) {
    Server::send_all(fd, Server::head(200, {"Content-Type: image/png"}, kPng.size()) + kPng);
  });
  const std::string port = std::to_string(server.port());
  const std::string rejected = "remote image rejected: ";
  struct Case {
    std::string url;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1:" + port + "/a.png",
       rejected + "unsupported protocol 'ftp', only HTTP/HTTPS allowed"},
      {"file:///etc/passwd", rejected + "unsupported protocol 'file', only HTTP/HTTPS allowed"},
      {"", rejected + "invalid URL '': …"},
      {"images/a.png", rejected + "invalid URL 'images/a.png': …"},
      {"http://x.127.0.0.1:" + port + "/a.png",
       rejected + "host 'x.127.0.0.1' is not in the allowed image host list"},
      {"http://localhost:" + port + "/a.png",
       rejected + "host 'localhost' is not in the allowed image host list"},
      {"https://evil.github.com/a.png",
       rejected + "host 'evil.github.com' is not in the allowed image host list"},
      {"http:///a.png", rejected + "host 'unknown' is not in the allowed image host list"},
  };
  auto images = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    base::testing::LogCapture logs;
    EXPECT_EQ(run_task(images->fetch_remote_image(c.url)), placeholder_svg_data_url());
    expect_logged(logs, c.warning);
  }
  EXPECT_TRUE(server.heads().empty());
}

TEST_F(RemoteImageTest, OneTimeLimitForTheWholeFetch) {
  Server server([&](int fd, const Server::Request& r) {
    if (r.target == "/slow-body") {
      Server::send_all(fd, Server::head(200, {"Content-Type: image/png"}, 100) + "0123456789");
    } else if (r.target == "/slow-hop") {
      std::this_thread::sleep_for(300ms);
      Server::send_all(fd, Server::head(302, {"Location: /slow-hop"}, 0));
      return;
    }
    server.wait_for_stop();
  });
  struct Case {
    std::string path;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"/slow-head", "remote image fetch failed for '" + server.url("/slow-head") + "': …"},
      {"/slow-body", "failed to read remote image body for '" + server.url("/slow-body") + "': …"},
      // Each hop is quick, but together they outlast the one limit.
      {"/slow-hop", "remote image fetch failed for '" + server.url("/slow-hop") + "': …"},
  };
  auto images = service(700ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    base::testing::LogCapture logs;
    EXPECT_EQ(run_task(images->fetch_remote_image(server.url(c.path))), placeholder_svg_data_url());
    expect_logged(logs, c.warning);
  }
}

TEST_F(RemoteImageTest, ConnectionFailureAnswersThePlaceholder) {
  std::string url;
  {
    Server gone([](int, const Server::Request&) {});
    url = gone.url("/a.png");
  }
  base::testing::LogCapture logs;
  EXPECT_EQ(run_task(service()->fetch_remote_image(url)), placeholder_svg_data_url());
  expect_logged(logs, "remote image fetch failed for '" + url + "': …");
}

TEST(RemoteImageOptions, FromEnvironment) {
  const auto defaults = RemoteImageOptions::default_allowed_image_hosts();
  struct Case {
    std::optional<std::string> hosts;
    std::optional<std::string> timeout;
    std::vector<std::string> want_hosts;
    std::chrono::milliseconds want_limit;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, defaults, 30s},
      {"127.0.0.1", "250", {"127.0.0.1"}, 250ms},
      {" a.example , ,b.example,,", std::nullopt, {"a.example", "b.example"}, 30s},
      {"", "0", {}, 30s},
      {std::nullopt, "-5", defaults, 30s},
      {std::nullopt, "12ms", defaults, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts.value_or("(unset)") + " / " + c.timeout.value_or("(unset)"));
    testkit::ScopedEnv hosts("QUROUI_ALLOWED_IMAGE_HOSTS", c.hosts);
    testkit::ScopedEnv timeout("QUROUI_REMOTE_IMAGE_TIMEOUT_MS", c.timeout);
    const auto options = RemoteImageOptions::from_env();
    EXPECT_EQ(options.allowed_hosts, c.want_hosts);
    EXPECT_EQ(options.time_limit, c.want_limit);
    EXPECT_EQ(options.max_bytes, 5'242'880U);
    EXPECT_EQ(options.max_redirects, 5U);
  }
}

}  // namespace
}  // namespace quroui::file
