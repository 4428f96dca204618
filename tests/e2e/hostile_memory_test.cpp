// What hostile requests can make the server hold, seen from outside (memory
// on the server's own /proc figures): an `extra` document the size of the
// request body limit, a WebSocket message near the old 64 MiB ceiling, and a
// client that asks for large replies it never reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "support/json_documents.h"
#include "support/process_memory.h"
#include "support/scoped_env.h"
#include "ws_client.h"

namespace e2e {
namespace {

using Json = nlohmann::json;
using quroui::testkit::process_memory_kib;
using std::chrono::milliseconds;

constexpr std::int64_t kMiB = 1024;  // in the KiB of /proc

// An `extra` of small keys of about `bytes` of text: the shape that costs
// a parsed document the most per byte.
std::string extra_of_small_keys(std::size_t bytes) {
  return quroui::testkit::object_of_small_keys(bytes, R"("backend":"claude")");
}

class HostileMemory : public testing::Test {
 protected:
  void SetUp() override {
    server_.emplace(ServerProcess::local(dir_.path()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->call("GET", "/api/conversations").status != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << server_->err();
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  std::int64_t kib(std::string_view field) { return process_memory_kib(server_->pid(), field); }

  // VmRSS once it has come back within `slack` of `target`, or the last
  // figure seen when it has not within `limit`.
  std::int64_t settled_rss(std::int64_t target, std::int64_t slack,
                           milliseconds limit = milliseconds(30000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::int64_t rss = kib("VmRSS");
      if (rss - target < slack || std::chrono::steady_clock::now() >= deadline) return rss;
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  // A registered /ws client: its own show-open answer came back.
  WsClient registered_client() { return registered_ws_client(server_->port()); }

  TempDir dir_{"e2e-hostile-memory"};
  std::optional<ServerProcess> server_;
};

TEST_F(HostileMemory, ParallelListsWithAMaximalExtraStayUnder200MB) {
#ifdef QUROUI_SANITIZED
  // A sanitized server holds several hundred MB before its first request
  // (shadow memory, quarantine); what the lists add is what is bounded.
  const std::int64_t baseline = kib("VmRSS");
#else
  const std::int64_t baseline = 0;
#endif
  // The attacker's document (9.5 MB, under the 10 MiB body limit) is refused
  // whole; the largest one the server takes is then listed by 8 clients at
  // once.
  auto hostile = server_->call("POST", "/api/conversations",
                               R"({"type":"acp","extra":)" + extra_of_small_keys(9'500'000) + "}");
  EXPECT_EQ(hostile.status, 400) << hostile.body.substr(0, 200);
  auto maximal = server_->call("POST", "/api/conversations",
                               R"({"type":"acp","extra":)" + extra_of_small_keys(250'000) + "}");
  ASSERT_EQ(maximal.status, 201) << maximal.body.substr(0, 200);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(
        server_
            ->call("POST", "/api/conversations", R"({"type":"acp","extra":{"backend":"claude"}})")
            .status,
        201);
  }

  ASSERT_TRUE(quroui::testkit::reset_resident_peak(server_->pid()));
  std::vector<std::thread> clients;
  std::vector<HttpResult> answers(8);
  for (auto& answer : answers) {
    clients.emplace_back([&] { answer = server_->request("GET", "/api/conversations?limit=100"); });
  }
  for (auto& client : clients) client.join();
  for (const auto& answer : answers) {
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(success_data(answer)["items"].size(), 21u);
  }
  EXPECT_LT(kib("VmHWM") - baseline, 200 * kMiB);
}

TEST_F(HostileMemory, OversizedWsMessageClosesItsClientWith1009Only) {
  // Under AddressSanitizer a freed buffer stays resident in its quarantine
  // (256 MB by default), so the part of the message read before the limit
  // would still count long after it was let go: the server gets a small
  // quarantine.
  server_.reset();
  const auto quarantine = quroui::testkit::small_asan_quarantine();
  SetUp();
  ASSERT_FALSE(HasFatalFailure());
  auto bystander = registered_client();
  const std::int64_t start = kib("VmRSS");

  auto hostile = WsClient::connect(server_->port());
  ASSERT_TRUE(hostile.upgraded()) << hostile.error();
  const std::string message = R"({"name":"pong","data":")" + std::string(60u << 20, 'x') + "\"}";
  hostile.send_text(message, milliseconds(60000));  // the server may stop reading midway
  auto closed = hostile.wait_for_close(milliseconds(60000));
  ASSERT_TRUE(closed.has_value()) << hostile.error();
  EXPECT_EQ(closed->code, 1009);

  EXPECT_TRUE(bystander.send_text(R"({"name":"subscribe-show-open","data":{"id":"still"}})"));
  auto reply = await_event(bystander, "show-open-request");
  ASSERT_TRUE(reply.has_value()) << bystander.error();
  EXPECT_EQ((*reply)["id"], "still");
  EXPECT_LT(settled_rss(start, 50 * kMiB) - start, 50 * kMiB);
}

TEST_F(HostileMemory, UnreadLargeRepliesCannotPileUp) {
  auto reader = registered_client();
  // Twelve show-open requests just under the message limit, each asking for
  // its properties back, and nothing read: each is refused on its own, so a
  // dozen shows it as well as more would (under the sanitizers each one
  // costs the server most of a CPU second to parse).
  std::string properties = "[";
  while (properties.size() < (1u << 20) - 1024) properties += R"("openFile",)";
  properties += R"("openDirectory"])";
  const std::string request =
      R"({"name":"subscribe-show-open","data":{"id":"big","data":{"properties":)" + properties +
      "}}}";
  ASSERT_LT(request.size(), 1u << 20);
  // Memory is the matter here, not speed: a loaded machine may take a while
  // to parse each megabyte, so a send gets a generous limit.
  constexpr int kLarge = 12;
  for (int i = 0; i < kLarge; ++i) {
    ASSERT_TRUE(reader.send_text(request, milliseconds(30000))) << i << reader.error();
  }
  // The last one is surely handled once a small request behind it is.
  ASSERT_TRUE(reader.send_text(R"({"name":"subscribe-show-open","data":{"id":"last"}})"));

  // None of them was echoed: each got the small invalid-message error.
  // Events the server sends every client meanwhile (the start-up
  // preparation's runtime status, say) are no answer to these and are
  // passed over, small as they must be too.
  int refused = 0;
  std::string others;
  for (;;) {
    auto frame = reader.read_text(milliseconds(30000));
    ASSERT_TRUE(frame.has_value()) << reader.error();
    ASSERT_LT(frame->size(), 4096u);
    const Json event = Json::parse(*frame);
    if (event["name"] == "show-open-request") {
      EXPECT_EQ(event["data"]["id"], "last");
      break;
    }
    if (event["name"] != "realtime.error") {
      others += *frame + "\n";
      continue;
    }
    EXPECT_EQ(event["data"]["code"], "REALTIME_INVALID_MESSAGE") << *frame;
    ++refused;
  }
  EXPECT_EQ(refused, kLarge) << "other events:\n" << others;
}

}  // namespace
}  // namespace e2e
