// Hostile bytes on the wire: each malformed or oversized request is answered
// 400 or 431 in the error envelope and closed, and the server goes on
// serving.
#include <gtest/gtest.h>

#include <string>

#include "server_process.h"

namespace e2e {
namespace {

using quroui::testkit::http_exchange;

std::string head_of(std::uint16_t port, const std::string& request_line) {
  return request_line + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
}

// Sends `raw` and checks the answer: `status`, the envelope with `code`,
// the connection closed after it; then that the server still answers.
void expect_refused(ServerProcess& server, const std::string& what, const std::string& raw,
                    int status, const std::string& code) {
  HttpResult r;
  try {
    r = http_exchange(server.port(), raw, std::chrono::seconds(20));
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << e.what();
  }
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json") << what;
  EXPECT_TRUE(r.body.starts_with(R"({"success":false,"error":")")) << what << ": " << r.body;
  EXPECT_TRUE(r.body.ends_with(R"(","code":")" + code + "\"}")) << what << ": " << r.body;
  EXPECT_EQ(r.header("connection"), "close") << what;
  int alive = 0;
  try {
    alive = server.get("/health").status;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": the server is gone: " << e.what();
  }
  ASSERT_EQ(alive, 200) << what << ": the server no longer answers\n" << server.err();
}

std::string oversized_trailer(std::uint16_t port) {
  return head_of(port, "GET /health HTTP/1.1") +
         "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(70'000, 'a') + "\r\n\r\n";
}

TEST(MalformedHttp, OversizedTrailerIs431InBothModes) {
  for (const bool remote : {false, true}) {
    TempDir dir;
    auto server = remote ? ServerProcess::remote(dir.path()) : ServerProcess::local(dir.path());
    expect_refused(server, remote ? "remote" : "local", oversized_trailer(server.port()), 431,
                   "REQUEST_HEADER_FIELDS_TOO_LARGE");
  }
}

TEST(MalformedHttp, EachMalformedRequestIsAnsweredAndTheServerLives) {
  TempDir dir;
  auto server = ServerProcess::local(dir.path());
  const std::uint16_t port = server.port();
  std::string many_fields = head_of(port, "GET /health HTTP/1.1");
  for (int i = 0; i < 10'000; ++i) many_fields += "a: b\r\n";  // 60 kB: under the byte limit
  many_fields += "\r\n";
  const std::string post = head_of(port, "POST /health HTTP/1.1");

  struct Case {
    const char* what;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "\x16\x03\x01 hello there\r\n\r\n", 400},
      {"1 MB header field",
       head_of(port, "GET /health HTTP/1.1") + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       431},
      {"10,000 header fields", many_fields, 431},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400},
      {"chunk size overflowing 64 bits",
       post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nabc\r\n0\r\n\r\n", 400},
      {"Content-Length with Transfer-Encoding",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two differing Content-Lengths",
       post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"NUL in a header value",
       head_of(port, "GET /health HTTP/1.1") + std::string("X-A: a\0b\r\n\r\n", 12), 400},
      {"bare CR in a header", head_of(port, "GET /health HTTP/1.1") + "X-A: a\rb\r\n\r\n", 400},
      {"oversized trailer", oversized_trailer(port), 431},
  };
  for (const auto& c : cases) {
    expect_refused(server, c.what, c.raw, c.status,
                   c.status == 431 ? "REQUEST_HEADER_FIELDS_TOO_LARGE" : "BAD_REQUEST");
  }
}

}  // namespace
}  // namespace e2e
