#include "base/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "support/child_process.h"
#include "support/loopback_http_server.h"
#include "support/temp_dir.h"

namespace base::http {
namespace {

namespace testkit = quroui::testkit;

namespace asio = boost::asio;
using namespace std::chrono_literals;

using ScriptedServer = testkit::LoopbackHttpServer;

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy set in the environment must not catch loopback requests.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }

  Client client(ClientOptions options = {}) {
    if (options.user_agent.empty()) options.user_agent = "qurocore/0.1.31";
    auto c = Client::create(std::move(options));
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  // Sends GET `url`; a failure is reported and gives an empty response
  // (status 0, no body), so that the caller's checks fail on their own.
  static Task<Response> get(const Client& c, std::string url) {
    ClientRequest request{.url = std::move(url)};
    auto r = co_await c.send(std::move(request));
    if (!r) {
      ADD_FAILURE() << "send failed: " << r.error().message;
      co_return Response();
    }
    co_return std::move(*r);
  }

  // Reads the whole body chunk by chunk.
  static Task<std::expected<std::vector<std::string>, ClientError>> chunks_of(Response& r) {
    std::vector<std::string> out;
    for (;;) {
      auto chunk = co_await r.next_chunk(30s);
      if (!chunk) co_return std::unexpected(chunk.error());
      if (!*chunk) co_return out;
      out.push_back(std::move(**chunk));
    }
  }
};

// Runs `task` to completion on a fresh io_context.
template <class T>
T run_http(Task<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

Task<void> http_client_test_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST_F(HttpClientTest, StreamsTheBodyInChunksAndSendsTheUserAgent) {
  ScriptedServer server([](int fd, const ScriptedServer::Request&) {
    ScriptedServer::send_all(fd, ScriptedServer::head(200, {"Content-Type: text/plain"}, 3000));
    for (char c : {'a', 'b', 'c'}) {
      ScriptedServer::send_all(fd, std::string(1000, c));
      std::this_thread::sleep_for(150ms);
    }
  });
  auto c = client();
  auto job = [&]() -> Task<void> {
    auto r = co_await get(c, server.url("/dist/node.tar.gz"));
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.content_length(), 3000u);
    EXPECT_EQ(r.header("content-type"), "text/plain");
    auto chunks = co_await chunks_of(r);
    if (!chunks) {
      ADD_FAILURE() << chunks.error().message;
      co_return;
    }
    EXPECT_GE(chunks->size(), 2u);
    std::string all;
    for (const auto& chunk : *chunks) {
      EXPECT_FALSE(chunk.empty());
      all += chunk;
    }
    EXPECT_EQ(all, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  };
  run_http(job());
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("GET /dist/node.tar.gz HTTP/1.1\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nUser-Agent: qurocore/0.1.31"), std::string::npos) << heads[0];
}

// A reader slower than the network: the body arrives whole and in order,
// and never more than about the read-ahead limit is buffered at once.
TEST_F(HttpClientTest, ASlowReaderGetsTheWholeBodyWithBoundedBuffering) {
  constexpr std::size_t kSize = 6 << 20;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  ScriptedServer server([&](int fd, const ScriptedServer::Request&) {
    ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, kSize));
    ScriptedServer::send_all(fd, body);
  });
  auto c = client();
  auto job = [&]() -> Task<void> {
    auto r = co_await get(c, server.url("/big"));
    std::string got;
    std::size_t largest = 0;
    for (;;) {
      co_await http_client_test_sleep(10ms);
      auto chunk = co_await r.next_chunk(30s);
      if (!chunk) {
        ADD_FAILURE() << chunk.error().message;
        co_return;
      }
      if (!*chunk) break;
      largest = std::max(largest, (*chunk)->size());
      got += **chunk;
    }
    EXPECT_TRUE(got == body) << "body differs; got " << got.size() << " bytes";
    EXPECT_LE(largest, (1u << 20) + (64u << 10));
  };
  run_http(job());
}

TEST_F(HttpClientTest, StatusesAndRedirects) {
  ScriptedServer server([](int fd, const ScriptedServer::Request& request) {
    const std::string& target = request.target;
    using S = ScriptedServer;
    if (target == "/missing") {
      S::send_all(fd, S::head(404, {}, 7) + "missing");
    } else if (target == "/old") {
      S::send_all(fd, S::head(302, {"Location: /new"}, 0));
    } else if (target == "/new") {
      S::send_all(fd, S::head(200, {}, 10) + "moved here");
    } else if (target == "/loop") {
      S::send_all(fd, S::head(302, {"Location: /loop"}, 0));
    }
  });
  auto c = client();
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string final_path;
  } cases[] = {
      {"/missing", 404, "missing", "/missing"},
      {"/old", 200, "moved here", "/new"},
  };
  for (const Case& k : cases) {
    auto job = [&]() -> Task<void> {
      auto r = co_await get(c, server.url(k.path));
      EXPECT_EQ(r.status(), k.status) << k.path;
      EXPECT_EQ(r.url(), server.url(k.final_path));
      auto body = co_await r.text();
      EXPECT_EQ(body.value_or("(error)"), k.body) << k.path;
    };
    run_http(job());
  }

  // At most 10 redirects are followed: 11 requests, then an error.
  const auto before = server.heads().size();
  auto loop = [&]() -> Task<std::expected<Response, ClientError>> {
    ClientRequest request{.url = server.url("/loop")};
    co_return co_await c.send(std::move(request));
  };
  auto r = run_http(loop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientError::Kind::Other);
  EXPECT_NE(r.error().message.find("redirect"), std::string::npos) << r.error().message;
  EXPECT_EQ(server.heads().size() - before, 11u);

  // Not following: the redirect itself is the answer, and the other place
  // is never asked.
  auto kept = client({.follow_redirects = false});
  auto once = [&]() -> Task<void> {
    auto r = co_await get(kept, server.url("/old"));
    EXPECT_EQ(r.status(), 302);
    EXPECT_EQ(r.header("location"), "/new");
    EXPECT_EQ(r.url(), server.url("/old"));
  };
  const auto before_kept = server.heads().size();
  run_http(once());
  EXPECT_EQ(server.heads().size() - before_kept, 1u);
}

TEST_F(HttpClientTest, AllHeadersOfTheFinalResponseInOrder) {
  ScriptedServer server([](int fd, const ScriptedServer::Request& request) {
    using S = ScriptedServer;
    if (request.target == "/old") {
      S::send_all(fd, S::head(302, {"Location: /new", "X-Old: gone"}, 0));
    } else {
      S::send_all(
          fd, S::head(200, {"Set-Cookie: a=1", "X-Mid:  padded ", "Set-Cookie: b=2"}, 2) + "ok");
    }
  });
  auto c = client();
  auto job = [&]() -> Task<void> {
    auto r = co_await get(c, server.url("/old"));
    std::vector<std::pair<std::string, std::string>> mine;
    for (const auto& field : r.headers()) {
      if (field.first.starts_with("X-") || field.first == "Set-Cookie") mine.push_back(field);
    }
    // Only the final answer's fields; a repeated name stays repeated.
    EXPECT_EQ(mine, (std::vector<std::pair<std::string, std::string>>{
                        {"Set-Cookie", "a=1"}, {"X-Mid", "padded"}, {"Set-Cookie", "b=2"}}));
  };
  run_http(job());
}

TEST_F(HttpClientTest, TextPiecesKeepCharactersWhole) {
  // Two- to four-byte characters, ill-formed bytes (a stray continuation, a
  // lead without its continuation, an overlong form, a surrogate) and a cut
  // character at the very end.
  const std::string body =
      "a\xC3\xA9"
      "b\xE2\x82\xAC\xF0\x9F\x98\x80\x80z\xC3(\xC0\xAF\xED\xA0\x80\xE2\x82";
  const std::string expected = utf8_lossy(body);
  for (std::size_t a = 0; a <= body.size(); ++a) {
    for (std::size_t b = a; b <= body.size(); ++b) {
      Utf8StreamDecoder decoder;
      std::string text = decoder.decode(body.substr(0, a));
      text += decoder.decode(body.substr(a, b - a));
      text += decoder.decode(body.substr(b));
      text += decoder.finish();
      ASSERT_EQ(text, expected) << "cut at " << a << " and " << b;
    }
  }

  // Over the network: the character cut between two writes arrives whole.
  ScriptedServer server([](int fd, const ScriptedServer::Request&) {
    ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, 6) + "caf\xC3");
    std::this_thread::sleep_for(50ms);
    ScriptedServer::send_all(fd, "\xA9\xE2");
  });
  auto c = client();
  auto job = [&]() -> Task<std::vector<std::string>> {
    auto r = co_await get(c, server.url("/"));
    std::vector<std::string> pieces;
    while (auto piece = co_await r.next_text(30s)) {
      if (!*piece) break;
      pieces.push_back(std::move(**piece));
    }
    co_return pieces;
  };
  std::string joined;
  for (const auto& piece : run_http(job())) {
    EXPECT_TRUE(is_valid_utf8(piece)) << piece;
    joined += piece;
  }
  EXPECT_EQ(joined, "caf\xC3\xA9\xEF\xBF\xBD");
}

TEST(HttpClientText, StatusDisplayAndOrigins) {
  EXPECT_EQ(status_display(500), "500 Internal Server Error");
  EXPECT_EQ(status_display(404), "404 Not Found");
  EXPECT_EQ(status_display(302), "302 Found");
  EXPECT_EQ(status_display(299), "299");

  struct Case {
    std::string url;
    std::optional<std::string> origin;
  } cases[] = {
      {"http://127.0.0.1:3001/sse?x=1", "http://127.0.0.1:3001"},
      {"HTTP://Example.COM/a", "http://example.com:80"},
      {"https://example.com", "https://example.com:443"},
      {"http://user:pw@example.com:8080/", "http://example.com:8080"},
      {"http://127.0.0.1:3001@evil.example/m", "http://evil.example:80"},
      {"ftp://example.com/", std::nullopt},
      {"example.com/a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& k : cases) EXPECT_EQ(url_origin(k.url), k.origin) << k.url;
}

// A server that sends its head and part of the body, then nothing: the
// per-chunk stall limit and the overall time limit both end the wait, and
// dropping the response closes the connection.
TEST_F(HttpClientTest, StallsAndTimeLimitsEndTheWaitAndDroppingClosesTheConnection) {
  std::atomic<int> closed_by_client{0};
  ScriptedServer server([&](int fd, const ScriptedServer::Request&) {
    ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, 100) + "0123456789");
    if (ScriptedServer::wait_for_close(fd, 10s)) ++closed_by_client;
  });

  auto stalled = client();
  auto stall_job = [&]() -> Task<void> {
    auto r = co_await get(stalled, server.url("/stall"));
    auto first = co_await r.next_chunk(30s);
    EXPECT_EQ(first.value_or(std::nullopt), "0123456789");
    auto second = co_await r.next_chunk(200ms);
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().kind, ClientError::Kind::Stalled);
    }
  };
  run_http(stall_job());

  auto limited = client({.request_timeout = 300ms});
  auto timeout_job = [&]() -> Task<void> {
    auto r = co_await get(limited, server.url("/stall"));
    auto body = co_await r.text();
    EXPECT_FALSE(body);
    if (!body) {
      EXPECT_EQ(body.error().kind, ClientError::Kind::Timeout) << body.error().message;
    }
  };
  run_http(timeout_job());

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (closed_by_client < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(closed_by_client.load(), 2);
}

// A request's own time limit replaces the client's, either way, and a limit
// of zero fails at once without a connection (libcurl alone would take zero
// for "no limit" and wait for ever).
TEST_F(HttpClientTest, ARequestsOwnTimeLimitReplacesTheClientsAndZeroSendsNothing) {
  ScriptedServer server([&](int fd, const ScriptedServer::Request& r) {
    if (r.target == "/slow") {
      std::this_thread::sleep_for(300ms);
      ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, 2) + "ok");
      return;
    }
    ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, 100) + "0123456789");
    ScriptedServer::wait_for_close(fd, 10s);
  });

  struct Case {
    const char* what;
    std::chrono::milliseconds client_limit;
    std::optional<std::chrono::milliseconds> request_limit;
    const char* path;
    std::optional<ClientError::Kind> failure;  // none: the whole body arrives
  };
  const Case cases[] = {
      {"the request's limit ends a stalled body", 0ms, 300ms, "/stall", ClientError::Kind::Timeout},
      {"a longer request limit outlasts the client's", 100ms, 5s, "/slow", std::nullopt},
      {"a shorter request limit wins over the client's", 10s, 100ms, "/slow",
       ClientError::Kind::Timeout},
      {"a limit beyond libcurl's range is none", 100ms, std::chrono::milliseconds::max(), "/slow",
       std::nullopt},
      {"zero fails before sending", 0ms, 0ms, "/slow", ClientError::Kind::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto limited = client({.request_timeout = c.client_limit});
    auto job = [&]() -> Task<std::expected<std::string, ClientError>> {
      ClientRequest request{.url = server.url(c.path), .timeout = c.request_limit};
      auto r = co_await limited.send(std::move(request));
      if (!r) co_return std::unexpected(r.error());
      co_return co_await r->text();
    };
    auto outcome = run_http(job());
    if (c.failure) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().kind, *c.failure) << outcome.error().message;
    } else {
      ASSERT_TRUE(outcome) << outcome.error().message;
      EXPECT_EQ(*outcome, "ok");
    }
  }
  // One connection for each case but the last.
  EXPECT_EQ(server.heads().size(), 4u);
}

// A wait lost to a timer in an `||` gives up without losing data, and a
// cancelled `send` abandons its request.
TEST_F(HttpClientTest, CancelledWaitsLoseNothingAndAbandonTheRequest) {
  using namespace asio::experimental::awaitable_operators;
  std::atomic<bool> silent_closed{false};
  ScriptedServer server([&](int fd, const ScriptedServer::Request& request) {
    const std::string& target = request.target;
    if (target == "/late") {
      ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, 4));
      std::this_thread::sleep_for(300ms);
      ScriptedServer::send_all(fd, "late");
    } else if (ScriptedServer::wait_for_close(fd, 10s)) {
      silent_closed = true;  // never answered
    }
  });
  auto c = client();
  auto job = [&]() -> Task<void> {
    auto r = co_await get(c, server.url("/late"));
    auto raced = co_await (r.next_chunk() || http_client_test_sleep(50ms));
    EXPECT_EQ(raced.index(), 1u);
    auto chunk = co_await r.next_chunk(30s);
    EXPECT_EQ(chunk.value_or(std::nullopt), "late");

    ClientRequest silent{.url = server.url("/silent")};
    auto abandoned = co_await (c.send(std::move(silent)) || http_client_test_sleep(100ms));
    EXPECT_EQ(abandoned.index(), 1u);
  };
  run_http(job());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!silent_closed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(silent_closed.load());
}

// The shutdown is for good and process-wide, so it runs in a child process
// of its own (a death test, re-run from the start in threadsafe style).
TEST_F(HttpClientTest, ShutDownEndsTheTransfersInFlightAndRefusesLaterOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::atomic<bool> closed{false};
  ScriptedServer server([&](int fd, const ScriptedServer::Request&) {
    if (ScriptedServer::wait_for_close(fd, 10s)) closed = true;
  });
  auto body = [&] {
    auto c = client();
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto send = [&] {
      ClientRequest request{.url = server.url("/silent")};
      return asio::co_spawn(io, c.send(std::move(request)), asio::use_future);
    };
    auto in_flight = send();
    for (int i = 0; i < 500 && server.heads().empty(); ++i) std::this_thread::sleep_for(10ms);
    if (server.heads().empty()) std::_Exit(2);
    shut_down_client();
    auto ended = in_flight.get();
    auto later = send().get();
    const bool created = Client::create({}).has_value();
    work.reset();
    runner.join();
    const auto shut = [](const std::expected<Response, ClientError>& r) {
      return !r && r.error().kind == ClientError::Kind::Cancelled &&
             r.error().message == "the HTTP client has shut down";
    };
    // The transfer's connection went with it.
    for (int i = 0; i < 500 && !closed; ++i) std::this_thread::sleep_for(10ms);
    std::_Exit(shut(ended) && shut(later) && !created && closed ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

TEST_F(HttpClientTest, ARefusedConnectionIsAConnectError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // nothing listens there now
  auto c = client({.connect_timeout = 2s});
  auto job = [&]() -> Task<std::expected<Response, ClientError>> {
    ClientRequest request{.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"};
    co_return co_await c.send(std::move(request));
  };
  auto r = run_http(job());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ClientError::Kind::Connect) << r.error().message;
}

// A request's own time limit replaces the client's for that exchange, both
// ways: a short one ends the wait for a server that never answers, a long
// one outlasts the client's limit.
TEST_F(HttpClientTest, ARequestTimeLimitReplacesTheClients) {
  ScriptedServer server([](int fd, const ScriptedServer::Request& request) {
    if (request.target == "/late") {
      std::this_thread::sleep_for(800ms);
      ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, 4) + "late");
      return;
    }
    ScriptedServer::wait_for_close(fd, 10s);  // never a byte
  });
  auto patient = client({.request_timeout = 60s});
  auto hasty = client({.request_timeout = 300ms});
  auto job = [&]() -> Task<void> {
    ClientRequest silent{.url = server.url("/silent"), .timeout = 300ms};
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await patient.send(std::move(silent));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind, ClientError::Kind::Timeout) << r.error().message;
    }

    ClientRequest late{.url = server.url("/late"), .timeout = 10s};
    auto answered = co_await hasty.send(std::move(late));
    if (!answered) {
      ADD_FAILURE() << "send failed: " << answered.error().message;
      co_return;
    }
    auto body = co_await answered->text();
    EXPECT_EQ(body.value_or("failed: " + (body ? "" : body.error().message)), "late");
  };
  run_http(job());
}

// The idle limit: a connection quiet for that long fails, before or after
// its head; one that keeps trickling bytes does not, however long it lasts.
TEST_F(HttpClientTest, AQuietConnectionFailsAfterTheIdleLimit) {
  ScriptedServer server([](int fd, const ScriptedServer::Request& request) {
    if (request.target == "/trickle") {
      ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, 8));
      for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        ScriptedServer::send_all(fd, "x");
      }
      return;
    }
    if (request.target == "/after-head") {
      ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, 100) + "0123");
    }
    ScriptedServer::wait_for_close(fd, 10s);
  });
  auto c = client({.idle_timeout = 300ms});
  auto job = [&]() -> Task<void> {
    ClientRequest silent{.url = server.url("/silent")};
    auto no_head = co_await c.send(std::move(silent));
    EXPECT_FALSE(no_head);
    if (!no_head) {
      EXPECT_EQ(no_head.error().kind, ClientError::Kind::Idle) << no_head.error().message;
      EXPECT_EQ(no_head.error().message, "no data received for 300 ms");
    }

    auto r = co_await get(c, server.url("/after-head"));
    auto body = co_await r.text();
    EXPECT_FALSE(body);
    if (!body) {
      EXPECT_EQ(body.error().kind, ClientError::Kind::Idle) << body.error().message;
    }

    auto trickle = co_await get(c, server.url("/trickle"));
    auto whole = co_await trickle.text();
    EXPECT_EQ(whole.value_or("failed: " + (whole ? "" : whole.error().message)), "xxxxxxxx");
  };
  run_http(job());
}

// A reader that stops taking the body holds the transfer paused; the idle
// clock stands still meanwhile, and the body arrives whole afterwards.
TEST_F(HttpClientTest, APausedTransferIsNotIdle) {
  constexpr std::size_t kSize = 16 << 20;
  const std::string body(kSize, 'p');
  ScriptedServer server([&](int fd, const ScriptedServer::Request&) {
    ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, kSize));
    ScriptedServer::send_all(fd, body);
  });
  auto c = client({.idle_timeout = 200ms});
  auto job = [&]() -> Task<void> {
    auto r = co_await get(c, server.url("/big"));
    auto first = co_await r.next_chunk(30s);
    EXPECT_TRUE(first && *first);
    std::size_t got = first && *first ? (*first)->size() : 0;
    // Far longer than the idle limit, without taking anything.
    co_await http_client_test_sleep(1000ms);
    for (;;) {
      auto chunk = co_await r.next_chunk(30s);
      if (!chunk) {
        ADD_FAILURE() << chunk.error().message;
        co_return;
      }
      if (!*chunk) break;
      const bool halfway = got < kSize / 2 && got + (*chunk)->size() >= kSize / 2;
      got += (*chunk)->size();
      // Once more, after a resume.
      if (halfway) co_await http_client_test_sleep(500ms);
    }
    EXPECT_EQ(got, kSize);
  };
  run_http(job());
}

// A POST body goes out at once, without waiting for "100 Continue".
TEST_F(HttpClientTest, APostBodyIsSentWithoutExpectContinue) {
  const std::string body(2 << 20, 'b');
  ScriptedServer server([](int fd, const ScriptedServer::Request& request) {
    const std::string size = std::to_string(request.body.size());
    ScriptedServer::send_all(fd, ScriptedServer::head(200, {}, size.size()) + size);
  });
  auto c = client();
  auto job = [&]() -> Task<std::string> {
    ClientRequest request{.method = "POST", .url = server.url("/post"), .body = body};
    auto r = co_await c.send(std::move(request));
    if (!r) co_return "failed: " + r.error().message;
    auto text = co_await r->text();
    co_return text.value_or("failed");
  };
  EXPECT_EQ(run_http(job()), std::to_string(body.size()));
  ASSERT_EQ(server.heads().size(), 1u);
  EXPECT_EQ(utf8_to_lower(server.heads()[0]).find("expect:"), std::string::npos)
      << server.heads()[0];
}

// A TLS server whose certificate comes from a CA made for this test: trusted
// with that CA as `ca_file`, refused without it.
class HttpClientTlsTest : public HttpClientTest {
 protected:
  void SetUp() override {
    if (!testkit::find_executable("openssl")) GTEST_SKIP() << "openssl is not on PATH";
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is missing";
    const std::string dir = dir_.path().string();
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=http client test CA", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
    run({"openssl",  "req",
         "-x509",    "-newkey",
         "rsa:2048", "-nodes",
         "-days",    "1",
         "-subj",    "/CN=127.0.0.1",
         "-addext",  "subjectAltName=IP:127.0.0.1",
         "-CA",      dir + "/ca.pem",
         "-CAkey",   dir + "/ca.key",
         "-keyout",  dir + "/server.key",
         "-out",     dir + "/server.pem"});
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
         "/CN=another CA", "-keyout", dir + "/other.key", "-out", dir + "/other.pem"});
    {
      std::ofstream script(dir + "/server.py");
      script << R"(import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"tls ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    }
    server_.emplace(std::vector<std::string>{"/usr/bin/python3", dir + "/server.py",
                                             dir + "/server.pem", dir + "/server.key"},
                    testkit::ProcessOptions{.stderr_path = dir + "/server.err"});
    ASSERT_TRUE(server_->wait_for_output(
        [](const std::string& out) { return out.find('\n') != std::string::npos; }, 10s))
        << "the TLS server did not start";
    url_ = "https://127.0.0.1:" + server_->out().substr(0, server_->out().find('\n')) + "/";
  }

  void run(std::vector<std::string> argv) {
    testkit::ChildProcess p(std::move(argv), {.stderr_path = "/dev/null"});
    ASSERT_EQ(p.wait(30s), 0) << "openssl failed";
  }

  std::expected<std::string, ClientError> fetch(ClientOptions options) {
    auto c = client(std::move(options));
    auto job = [](Client c, std::string url) -> Task<std::expected<std::string, ClientError>> {
      ClientRequest request{.url = std::move(url)};
      auto r = co_await c.send(std::move(request));
      if (!r) co_return std::unexpected(r.error());
      auto text = co_await r->text();
      co_return text;
    };
    return run_http(job(c, url_));
  }

  testkit::TempDir dir_{"http-client-tls"};
  std::optional<testkit::ChildProcess> server_;
  std::string url_;
};

TEST_F(HttpClientTlsTest, AnExtraTrustAnchorFileIsTrusted) {
  auto trusted = fetch({.connect_timeout = 10s, .ca_file = (dir_ / "ca.pem").string()});
  EXPECT_EQ(trusted.value_or("failed: " + (trusted ? "" : trusted.error().message)), "tls ok");

  struct Case {
    const char* name;
    std::optional<std::string> ca_file;
  };
  const Case refused[] = {
      {"system store only", std::nullopt},
      {"another CA", (dir_ / "other.pem").string()},
      {"missing file", (dir_ / "none.pem").string()},
  };
  for (const auto& c : refused) {
    auto r = fetch({.connect_timeout = 10s, .ca_file = c.ca_file});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ClientError::Kind::Connect) << c.name << ": " << r.error().message;
  }
}

}  // namespace
}  // namespace base::http
