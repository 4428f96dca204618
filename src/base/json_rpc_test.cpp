#include "base/json_rpc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/testing.h"

namespace base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = std::expected<Json, RpcError>;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// One end of a pipe driven by Asio, standing in for a child's pipe.
class PipeEnd final : public ByteReader, public ByteWriter {
 public:
  PipeEnd(asio::io_context& io, int fd) : stream_(io, fd) {}

  Task<std::expected<std::size_t, std::error_code>> read_some(std::span<char> buffer) override {
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAsTuple);
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(ec);
    co_return n;
  }
  Task<std::expected<void, std::error_code>> write_all(std::string_view bytes) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    if (ec) co_return std::unexpected(ec);
    co_return std::expected<void, std::error_code>{};
  }

 private:
  asio::posix::stream_descriptor stream_;
};

// A peer over two pipes, its executor run by two threads, and the other
// process played by the test thread with blocking reads and writes.
class Fixture {
 public:
  explicit Fixture(JsonRpcPeer::Options options = {}) {
    int to_peer[2], from_peer[2];
    if (::pipe(to_peer) != 0 || ::pipe(from_peer) != 0) std::abort();
    fake_write_ = to_peer[1];
    fake_read_ = from_peer[0];
    peer = JsonRpcPeer::create(std::make_unique<PipeEnd>(io, to_peer[0]),
                               std::make_unique<PipeEnd>(io, from_peer[1]), std::move(options));
  }
  ~Fixture() {
    close_fake_write();
    close_fake_read();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  void start() {
    asio::co_spawn(io, peer->run(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }

  std::future<Outcome> request(std::string method, Json params = Json::object()) {
    return asio::co_spawn(io, peer->request(method, std::move(params)), asio::use_future);
  }
  std::future<Outcome> request_raw(std::string method, std::string params) {
    return asio::co_spawn(io, peer->request(method, RawJson{std::move(params)}), asio::use_future);
  }

  // The next line the peer wrote, parsed; fails the test after 5 s.
  Json read_message() {
    auto line = read_line();
    return line ? Json::parse(*line) : Json();
  }

  // The next line the peer wrote, as written (without its "\n").
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fake_read_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) {
        ADD_FAILURE() << "no message from the peer";
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::read(fake_read_, chunk, sizeof chunk);
      if (n <= 0) {
        ADD_FAILURE() << "the peer closed its output";
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fake_write_, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  int fake_read() const { return fake_read_; }

  void close_fake_write() {
    if (fake_write_ >= 0) ::close(std::exchange(fake_write_, -1));
  }
  void close_fake_read() {
    if (fake_read_ >= 0) ::close(std::exchange(fake_read_, -1));
  }

  asio::io_context io;
  std::shared_ptr<JsonRpcPeer> peer;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::vector<std::thread> threads_;
  int fake_write_ = -1;
  int fake_read_ = -1;
  std::string buffer_;
};

std::string response_text(const Json& id, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() + "\n";
}

template <class T>
bool ready_within(std::future<T>& f, std::chrono::milliseconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST(LineDecoder, CutsLinesWhateverTheChunkingAndSkipsLongOnes) {
  struct Case {
    std::string input;
    std::size_t max;
    std::vector<std::string> expected;  // lines, and "skip:<length>" for skipped ones
  };
  const std::vector<Case> cases = {
      {"a\nbc\n", 8, {"a", "bc"}},
      {"a\r\nb\r\r\n", 8, {"a", "b\r"}},
      {"\n\n", 8, {"", ""}},
      {"12345678\n123456789\nok\n", 8, {"12345678", "skip:9", "ok"}},
      {"12345678\r\n", 8, {"12345678"}},
      {"1234567890123456789\r\nx\n", 8, {"skip:20", "x"}},
      {"no end yet", 8, {}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, c.input.size()}) {
      LineDecoder decoder(c.max);
      std::vector<std::string> got;
      for (std::size_t at = 0; at < c.input.size(); at += chunk) {
        decoder.feed(
            std::string_view(c.input).substr(at, chunk),
            [&](std::string_view line) { got.emplace_back(line); },
            [&](std::size_t n) { got.push_back("skip:" + std::to_string(n)); });
        EXPECT_LE(decoder.buffered(), c.max + 1);
      }
      EXPECT_EQ(got, c.expected) << c.input << " in chunks of " << chunk;
    }
  }
}

TEST(JsonRpcPeer, OutgoingMessagesAreWholeLinesWithIncreasingIds) {
  Fixture f;
  f.start();
  auto first = f.request("initialize", Json{{"protocolVersion", 1}});
  EXPECT_EQ(f.read_message(), Json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize",
                                               "params":{"protocolVersion":1}})"));
  ASSERT_TRUE(f.peer->notify("session/cancel", Json{{"sessionId", "s"}}));
  EXPECT_EQ(f.read_message(), Json::parse(R"({"jsonrpc":"2.0","method":"session/cancel",
                                               "params":{"sessionId":"s"}})"));
  auto second = f.request("session/new", Json());
  EXPECT_EQ(f.read_message(), Json::parse(R"({"jsonrpc":"2.0","id":2,"method":"session/new"})"));
}

TEST(JsonRpcPeer, ClosingTheOutputWritesWhatIsQueuedThenEndsTheStreamButKeepsReading) {
  Fixture f;
  f.start();
  auto pending = f.request("session/prompt", Json{{"sessionId", "s"}});
  EXPECT_EQ(f.read_message()["method"], "session/prompt");
  ASSERT_TRUE(f.peer->notify("session/cancel", Json{{"sessionId", "s"}}));
  f.peer->close_output();
  f.peer->close_output();  // a second close changes nothing
  EXPECT_EQ(f.read_message()["method"], "session/cancel");
  // End of file after the queued lines.
  pollfd p{f.fake_read(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte = 0;
  EXPECT_EQ(::read(f.fake_read(), &byte, 1), 0);
  // Nothing new goes out, but the answer to what was sent still arrives.
  EXPECT_FALSE(f.peer->notify("session/cancel", Json{{"sessionId", "s"}}));
  f.send(response_text(1, Json{{"stopReason", "cancelled"}}));
  ASSERT_TRUE(ready_within(pending, 30s));
  EXPECT_EQ(pending.get(), Outcome(Json{{"stopReason", "cancelled"}}));
  EXPECT_FALSE(f.peer->ended());
}

// What a TakingWriter was given, in order.
struct Wire {
  std::mutex mu;
  std::string bytes;
  std::atomic<int> writing{0};
  std::atomic<bool> overlapped{false};
  void append(std::string_view more) {
    std::lock_guard lock(mu);
    bytes.append(more);
  }
  std::string seen() {
    std::lock_guard lock(mu);
    return bytes;
  }
};

// A stream that takes at most `take_now` bytes of each immediate write,
// slowly, and all of a write_all, which yields in its middle; two writes at
// once are recorded as an overlap.
class TakingWriter final : public ByteWriter {
 public:
  TakingWriter(std::size_t take_now, std::shared_ptr<Wire> wire)
      : take_now_(take_now), wire_(std::move(wire)) {}

  std::size_t write_now(std::string_view bytes) override {
    if (wire_->writing.fetch_add(1) != 0) wire_->overlapped = true;
    const std::size_t n = std::min(take_now_, bytes.size());
    wire_->append(bytes.substr(0, n));
    // Long enough for other senders to queue lines meanwhile.
    std::this_thread::sleep_for(100us);
    wire_->writing.fetch_sub(1);
    return n;
  }
  Task<std::expected<void, std::error_code>> write_all(std::string_view bytes) override {
    if (wire_->writing.fetch_add(1) != 0) wire_->overlapped = true;
    const std::size_t half = bytes.size() / 2;
    wire_->append(bytes.substr(0, half));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    wire_->append(bytes.substr(half));
    wire_->writing.fetch_sub(1);
    co_return std::expected<void, std::error_code>{};
  }

 private:
  std::size_t take_now_;
  std::shared_ptr<Wire> wire_;
};

TEST(JsonRpcPeer, ALineTheStreamTakesAtOnceIsWrittenByTheSenderItself) {
  int never[2];
  ASSERT_EQ(::pipe(never), 0);
  asio::io_context io;
  auto wire = std::make_shared<Wire>();
  auto peer = JsonRpcPeer::create(std::make_unique<PipeEnd>(io, never[0]),
                                  std::make_unique<TakingWriter>(SIZE_MAX, wire));
  // Nothing runs the peer: the line can only have been written by the call.
  ASSERT_TRUE(peer->notify("session/cancel", Json{{"sessionId", "s"}}));
  EXPECT_EQ(wire->seen(),
            R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})"
            "\n");
  ::close(never[1]);
}

// A stream that takes only part of a line at once: the rest goes out
// through the write loop ahead of later lines, and no two writes overlap,
// with senders on several threads.
TEST(JsonRpcPeer, WhatTheStreamDoesNotTakeAtOnceGoesOutInOrderBeforeLaterLines) {
  int never[2];
  ASSERT_EQ(::pipe(never), 0);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto wire = std::make_shared<Wire>();
  auto peer = JsonRpcPeer::create(std::make_unique<PipeEnd>(io, never[0]),
                                  std::make_unique<TakingWriter>(7, wire));
  asio::co_spawn(io, peer->run(), asio::detached);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  struct Stop {
    int fd;
    asio::executor_work_guard<asio::io_context::executor_type>& work;
    asio::io_context& io;
    std::vector<std::thread>& runners;
    ~Stop() {
      ::close(fd);  // end of file: the peer ends
      work.reset();
      io.stop();
      for (auto& t : runners) t.join();
    }
  } stop{never[1], work, io, runners};
  constexpr int kSenders = 3;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int n = 0; n < kEach; ++n) {
        ASSERT_TRUE(peer->notify("tick", Json{{"sender", s}, {"n", n}}));
      }
    });
  }
  for (auto& t : senders) t.join();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<std::string> lines;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string seen = wire->seen();
    lines.clear();
    std::size_t from = 0;
    for (std::size_t nl; (nl = seen.find('\n', from)) != std::string::npos; from = nl + 1) {
      lines.push_back(seen.substr(from, nl - from));
    }
    if (lines.size() == kSenders * kEach) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(lines.size(), std::size_t{kSenders * kEach});
  std::vector<int> next(kSenders, 0);
  for (const auto& line : lines) {
    const Json message = Json::parse(line, nullptr, false);
    ASSERT_TRUE(message.is_object()) << line;
    const int s = message["params"]["sender"];
    EXPECT_EQ(message["params"]["n"], next[s]++) << line;
  }
  EXPECT_FALSE(wire->overlapped);
}

TEST(JsonRpcPeer, RawParamsGoOutByteForByte) {
  Fixture f;
  f.start();
  auto answer = f.request_raw("initialize", R"({"protocolVersion":1,"clientInfo":{"name":"x"}})");
  EXPECT_EQ(f.read_line(), R"({"jsonrpc":"2.0","id":1,"method":"initialize",)"
                           R"("params":{"protocolVersion":1,"clientInfo":{"name":"x"}}})");
  ASSERT_TRUE(f.peer->notify("session/cancel", RawJson{R"({"sessionId":"s","b":1,"a":2})"}));
  EXPECT_EQ(
      f.read_line(),
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s","b":1,"a":2}})");
}

TEST(JsonRpcPeer, ResponsesAnsweredOutOfOrderCompleteTheirOwnRequests) {
  struct Case {
    std::string method;
    std::string response_body;  // what follows "id":N in the response
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"a", R"("result":{"n":1})", Json{{"n", 1}}},
      {"b", R"("result":null)", Json()},
      {"c", R"("error":{"code":-32000,"message":"boom","data":{"x":[1]}})",
       std::unexpected(RpcError{-32000, "boom", Json{{"x", {1}}}})},
      {"d", R"("error":{"code":42,"message":"no data"})",
       std::unexpected(RpcError{42, "no data", std::nullopt})},
      {"e", R"("error":{"code":1,"message":"null data","data":null})",
       std::unexpected(RpcError{1, "null data", Json()})},
  };
  Fixture f;
  f.start();
  std::vector<std::future<Outcome>> futures;
  for (const auto& c : cases) futures.push_back(f.request(c.method));
  std::map<std::string, std::int64_t> id_of;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto msg = f.read_message();
    id_of[msg["method"].get<std::string>()] = msg["id"].get<std::int64_t>();
  }
  for (auto i = cases.size(); i-- > 0;) {
    f.send(fmt::format(R"({{"jsonrpc":"2.0","id":{},{}}})", id_of[cases[i].method],
                       cases[i].response_body) +
           "\n");
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(ready_within(futures[i], 30s)) << cases[i].method;
    EXPECT_EQ(futures[i].get(), cases[i].expected) << cases[i].method;
  }
  EXPECT_EQ(f.peer->pending_requests(), 0u);
}

TEST(JsonRpcPeer, ANotificationIsHandledBeforeALaterResponseCompletes) {
  Fixture f;
  std::atomic<int> updates{0};
  f.peer->on_notification("session/update", [&](const Json& params) {
    // Slow enough that a handler run anywhere but in line would lose the race.
    std::this_thread::sleep_for(50ms);
    updates += params["n"].get<int>();
  });
  f.start();
  auto answer = f.request("session/prompt");
  f.read_message();
  f.send(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})"
         "\n" +
         response_text(1, "done"));
  ASSERT_TRUE(ready_within(answer, 30s));
  EXPECT_EQ(updates.load(), 1);
  EXPECT_EQ(answer.get(), Outcome(Json("done")));
}

TEST(JsonRpcPeer, AWaitingNotificationHandlerHoldsBackEverythingReadAfterIt) {
  Fixture f;
  // The handler of the first notification waits until the test lets it go,
  // as a handler waiting for room in a full queue does.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> handled{0};
  f.peer->on_notification("session/update",
                          JsonRpcPeer::AsyncNotificationHandler([&](Json params, bool) -> Task<void> {
                            if (params["n"] == 1) {
                              auto ex = co_await asio::this_coro::executor;
                              while (released.wait_for(0s) != std::future_status::ready) {
                                asio::steady_timer t(ex, 5ms);
                                co_await t.async_wait(asio::use_awaitable);
                              }
                            }
                            handled += 1;
                          }));
  f.start();
  auto answer = f.request("session/prompt");
  f.read_message();
  f.send(R"({"jsonrpc":"2.0","method":"session/update","params":{"n":1}})"
         "\n"
         R"({"jsonrpc":"2.0","method":"session/update","params":{"n":2}})"
         "\n" +
         response_text(1, "done"));
  EXPECT_FALSE(ready_within(answer, 200ms));
  EXPECT_EQ(handled.load(), 0);
  release.set_value();
  ASSERT_TRUE(ready_within(answer, 30s));
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(answer.get(), Outcome(Json("done")));
}

TEST(JsonRpcPeer, AnIncomingRequestWithoutHandlerGetsMethodNotFound) {
  Fixture f;
  f.start();
  f.send(R"({"jsonrpc":"2.0","id":"abc","method":"fs/read_text_file","params":{}})"
         "\n");
  EXPECT_EQ(f.read_message(), Json::parse(R"({"jsonrpc":"2.0","id":"abc","error":
      {"code":-32601,"message":"Method not found","data":"fs/read_text_file"}})"));
}

TEST(JsonRpcPeer, RequestHandlerOutcomesAreSentBack) {
  struct Case {
    std::string method;
    JsonRpcPeer::RequestHandler handler;
    std::string expected_response;
  };
  const std::vector<Case> cases = {
      {"echo",
       [](Json params) -> Task<Outcome> {
         co_return Json{{"got", params}};
       },
       R"({"jsonrpc":"2.0","id":1,"result":{"got":{"k":"v"}}})"},
      {"refuse",
       [](Json) -> Task<Outcome> {
         co_return std::unexpected(RpcError{-32602, "bad", Json(7)});
       },
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad","data":7}})"},
      {"throw",
       [](Json) -> Task<Outcome> {
         throw std::runtime_error("handler broke");
         co_return Json();
       },
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Internal error",
           "data":"handler broke"}})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.peer->on_request(c.method, c.handler);
    f.start();
    f.send(
        fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"{}","params":{{"k":"v"}}}})", c.method) +
        "\n");
    EXPECT_EQ(f.read_message(), Json::parse(c.expected_response)) << c.method;
  }
}

TEST(JsonRpcPeer, ASlowRequestHandlerDoesNotHoldUpLaterResponses) {
  Fixture f;
  Wakeup decision;
  f.peer->on_request("session/request_permission", [&](Json) -> Task<Outcome> {
    co_await decision.wait();
    co_return Json{{"outcome", "allowed"}};
  });
  f.start();
  auto answer = f.request("session/prompt");
  f.read_message();
  f.send(R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{}})"
         "\n" +
         response_text(1, "end_turn"));
  ASSERT_TRUE(ready_within(answer, 30s));
  EXPECT_EQ(answer.get(), Outcome(Json("end_turn")));

  decision.notify();
  EXPECT_EQ(f.read_message(), Json::parse(R"({"jsonrpc":"2.0","id":9,
                                               "result":{"outcome":"allowed"}})"));
}

TEST(JsonRpcPeer, LinesThatAreNotMessagesAreSkippedWithTheirLengthOnly) {
  testing::LogCapture logs;
  JsonRpcPeer::Options options;
  options.max_line_bytes = 256;
  Fixture f(options);
  f.start();
  auto answer = f.request("session/prompt");
  f.read_message();
  const std::vector<std::string> garbage = {
      "SECRET not json",
      "\xff\xfe SECRET",
      R"({"SECRET":1})",
      R"([{"jsonrpc":"2.0","id":1,"result":"SECRET"}])",
      R"({"jsonrpc":"1.0","id":1,"result":"SECRET"})",
      R"({"jsonrpc":"2.0","SECRET":true})",
      R"({"jsonrpc":"2.0","id":1,"SECRET":true})",
      R"({"jsonrpc":"2.0","id":1,"result":"SECRET","error":{"code":1,"message":"m"}})",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":"SECRET","message":"m"}})",
      R"({"jsonrpc":"2.0","id":{"SECRET":1},"result":1})",
      R"({"jsonrpc":"2.0","method":7,"params":"SECRET"})",
      R"({"jsonrpc":"2.0","id":1,"result":")" + std::string(1000, 'S') + "SECRET\"}",
  };
  std::string wire;
  for (const auto& line : garbage) wire += line + "\n";
  f.send(wire + response_text(1, "real") + "\r\n");
  ASSERT_TRUE(ready_within(answer, 30s));
  EXPECT_EQ(answer.get(), Outcome(Json("real")));

  // The peer keeps working after all of that.
  auto next = f.request("again");
  f.read_message();
  f.send(response_text(2, 2));
  ASSERT_TRUE(ready_within(next, 30s));
  EXPECT_EQ(next.get(), Outcome(Json(2)));

  std::vector<std::size_t> lengths;
  for (const auto& e : logs.events()) {
    if (e.message.starts_with("json-rpc line skipped")) {
      EXPECT_EQ(e.level, "debug");
      lengths.push_back(e.fields["length"].get<std::size_t>());
    }
  }
  std::vector<std::size_t> expected;
  for (const auto& line : garbage) expected.push_back(line.size());
  EXPECT_EQ(lengths, expected);
  EXPECT_EQ(logs.all_text().find("SECRET"), std::string::npos);
}

TEST(JsonRpcPeer, ALineOverTheLimitFailsTheRequestsWaitingBehindItAndThePeerReadsOn) {
  JsonRpcPeer::Options options;
  options.max_line_bytes = 256;
  options.fail_waiting_at_long_line = true;
  Fixture f(options);
  f.start();
  auto answered = f.request("session/new");
  auto lost = f.request("session/prompt");
  // The two requests take their ids on either of the peer's threads, in
  // either order.
  std::map<std::string, Json> id_of;
  for (int i = 0; i < 2; ++i) {
    const Json message = f.read_message();
    id_of[message.value("method", "")] = message.value("id", Json());
  }
  ASSERT_EQ(id_of.size(), 2u);
  // The answer ahead of the long line, in the same write, still counts.
  f.send(response_text(id_of["session/new"], "sess-1") + R"({"jsonrpc":"2.0","id":)" +
         id_of["session/prompt"].dump() + R"(,"result":")" + std::string(300, 'x') + "\"}\n");
  ASSERT_TRUE(ready_within(answered, 30s));
  EXPECT_EQ(answered.get(), Outcome(Json("sess-1")));
  ASSERT_TRUE(ready_within(lost, 30s));
  EXPECT_EQ(lost.get(),
            Outcome(std::unexpected(response_lost_in_long_line("session/prompt", 256))));

  // A late answer to the failed request is dropped; the peer goes on.
  auto next = f.request("again");
  f.read_message();
  f.send(response_text(id_of["session/prompt"], "late") + response_text(3, 3));
  ASSERT_TRUE(ready_within(next, 30s));
  EXPECT_EQ(next.get(), Outcome(Json(3)));
  EXPECT_FALSE(f.peer->ended());
}

TEST(JsonRpcPeer, EndOfFileFailsOutstandingAndLaterRequests) {
  Fixture f;
  f.start();
  auto prompt = f.request("session/prompt");
  auto load = f.request("session/load");
  f.read_message();
  f.read_message();
  f.close_fake_write();
  for (auto [future, method] : {std::pair{&prompt, "session/prompt"}, {&load, "session/load"}}) {
    ASSERT_TRUE(ready_within(*future, 30s)) << method;
    auto outcome = future->get();
    ASSERT_FALSE(outcome) << method;
    EXPECT_EQ(outcome.error(), response_never_received(method));
    const auto data = outcome.error().data->get<std::string>();
    EXPECT_NE(data.find(fmt::format("`{}`", method)), std::string::npos) << data;
    EXPECT_NE(data.find("never received"), std::string::npos) << data;
    EXPECT_EQ(outcome.error().code, kRpcInternalError);
  }
  EXPECT_TRUE(f.peer->ended());
  auto later = f.request("session/new");
  ASSERT_TRUE(ready_within(later, 30s));
  EXPECT_EQ(later.get(), Outcome(std::unexpected(response_never_received("session/new"))));
  EXPECT_FALSE(f.peer->notify("session/cancel", Json()));
  EXPECT_EQ(f.peer->pending_requests(), 0u);
}

TEST(JsonRpcPeer, WritingToAClosedPipeFailsTheRequestInsteadOfKillingTheProcess) {
  Fixture f;
  f.start();
  f.close_fake_read();
  auto answer = f.request("initialize");
  ASSERT_TRUE(ready_within(answer, 30s));
  EXPECT_EQ(answer.get(), Outcome(std::unexpected(response_never_received("initialize"))));
  EXPECT_TRUE(f.peer->ended());
}

TEST(JsonRpcPeer, ACancelledRequestLeavesNothingBehind) {
  Fixture f;
  f.start();
  // A cancellation signal is emitted where its operation runs: the request
  // runs on a strand and the cancellation is posted to that strand.
  auto strand = asio::make_strand(f.io);
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(strand, f.peer->request("session/prompt", Json::object()),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(f.read_message()["id"], 1);
  EXPECT_EQ(f.peer->pending_requests(), 1u);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(ready_within(cancelled, 30s));
  try {
    cancelled.get();
    ADD_FAILURE() << "a cancelled request completed";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(f.peer->pending_requests(), 0u);

  // Its late response goes nowhere; the next request is answered as usual.
  auto next = f.request("session/load");
  EXPECT_EQ(f.read_message()["id"], 2);
  f.send(response_text(1, "late") + response_text(2, "ok"));
  ASSERT_TRUE(ready_within(next, 30s));
  EXPECT_EQ(next.get(), Outcome(Json("ok")));
  EXPECT_EQ(f.peer->pending_requests(), 0u);
}

TEST(JsonRpcPeer, ARequestWhoseCoroutineIsDestroyedLeavesNothingBehind) {
  Fixture f;
  f.start();
  {
    asio::io_context other;
    asio::co_spawn(other, f.peer->request("session/prompt", Json::object()), asio::detached);
    other.poll();
    EXPECT_EQ(f.peer->pending_requests(), 1u);
  }  // the suspended request dies with its io_context
  EXPECT_EQ(f.peer->pending_requests(), 0u);
  EXPECT_EQ(f.read_message()["id"], 1);
  f.send(response_text(1, "late"));
  auto next = f.request("again");
  f.read_message();
  f.send(response_text(2, "ok"));
  ASSERT_TRUE(ready_within(next, 30s));
  EXPECT_EQ(next.get(), Outcome(Json("ok")));
}

TEST(JsonRpcPeer, RequestsFromSeveralThreadsEachGetTheirOwnAnswer) {
  constexpr int kThreads = 4, kEach = 25;
  Fixture f;
  f.start();
  std::vector<std::vector<std::future<Outcome>>> futures(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        futures[t].push_back(f.request("echo", Json{{"v", t * 100 + i}}));
    });
  }
  std::set<std::int64_t> ids;
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto msg = f.read_message();
    ids.insert(msg["id"].get<std::int64_t>());
    f.send(response_text(msg["id"], msg["params"]["v"]));
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_TRUE(ready_within(futures[t][i], 30s));
      EXPECT_EQ(futures[t][i].get(), Outcome(Json(t * 100 + i)));
    }
  }
}

}  // namespace
}  // namespace base
